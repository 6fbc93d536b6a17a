/*
 * Turns already parsed JSON into typed values, or into one failure message in a fixed wording. The
 * scalar readers check a value's type and range, while read_record, read_tagged and read_enum look
 * only at the outer shape and hand inner values back to the caller: through a callback, as a
 * separate rest, or as a pointer. A union is therefore read in two steps, the tag first and then
 * the rest with read_record. Failures return as soon as they are met, so the order of the checks
 * decides which message a caller sees. The one state kept between calls is a per-thread flag that
 * changes how null is worded.
 */
#include "engine/base/record_reader.hpp"

#include <cmath>

#include <fmt/format.h>

#include "engine/base/text.hpp"

namespace nuvro {

namespace {

// The type test must come first: an unsigned 18446744073709551615 read as a signed 64-bit number
// would come out as -1. The signed type alone does not prove a negative number either, since a
// value built from a signed C++ integer has that type even when it is 5.
bool is_negative_integer(const auto& v) {
  return v.type() == nlohmann::detail::value_t::number_integer && v.template get<std::int64_t>() < 0;
}

constexpr std::string_view kVariantIdentifier = "variant identifier";

// The variant a union tag names. Strings name it; in SetAside mode a non-negative integer is
// its index.
template <JsonNode J>
ReadResult<std::size_t> read_variant_tag(const J& tag, const TaggedSpec& spec, ReadMode mode) {
  if (tag.is_string()) {
    const auto& name = tag.template get_ref<const std::string&>();
    for (std::size_t i = 0; i < spec.variants.size(); ++i)
      if (spec.variants[i] == name) return i;
    // The catch-all is consulted only after every name has failed, so a known name keeps its own
    // variant. It covers unknown strings and, below, indexes past the end; a tag of another type,
    // such as null or a boolean, still fails.
    if (spec.catch_all) return *spec.catch_all;
    return std::unexpected(unknown_variant(name, spec.variants));
  }
  // With two variants, tag 1 selects the second, and tag 2 takes the catch-all or fails with
  // "expected variant index 0 <= i < 2". A negative integer, or an integer in another mode, skips
  // this branch and is reported as a wrong type.
  if (mode == ReadMode::SetAside && tag.is_number_integer() && !is_negative_integer(tag)) {
    const auto index = tag.template get<std::uint64_t>();
    if (index < spec.variants.size()) return static_cast<std::size_t>(index);
    if (spec.catch_all) return *spec.catch_all;
    return std::unexpected(
        invalid_value(describe_value(tag), fmt::format("variant index 0 <= i < {}", spec.variants.size())));
  }
  return std::unexpected(invalid_type(tag, kVariantIdentifier));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------------

// Plain decimal with a point, as reader messages show floats: 1e20 -> "100000000000000000000.0".
std::string describe_float(double v) { return float_display_point(v); }

namespace {
// Per thread, so a scope opened by one reader does not change the messages of readers running on
// other threads.
thread_local bool null_as_unit_value = false;
}  // namespace

// The earlier value is saved rather than assumed false, so leaving an inner scope keeps the
// wording of the outer one. Messages are built at the moment of failure, so the scope has to be
// alive during the read, not when the message is shown.
NullAsUnitValue::NullAsUnitValue() : previous_(null_as_unit_value) { null_as_unit_value = true; }
NullAsUnitValue::~NullAsUnitValue() { null_as_unit_value = previous_; }

template <JsonNode J>
std::string describe_value(const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      return null_as_unit_value ? "unit value" : "null";
    case value_t::boolean:
      return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    // Signed and unsigned integers are fetched by their own type, so values above the signed
    // 64-bit maximum are not printed as negative.
    case value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case value_t::number_integer:
      return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case value_t::number_float:
      return fmt::format("floating point `{}`", describe_float(v.template get<double>()));
    case value_t::string:
      return "string " + quoted(std::string_view(v.template get_ref<const std::string&>()));
    case value_t::binary:
      return "byte array";
    case value_t::array:
      return "sequence";
    case value_t::object:
      return "map";
  }
  return "null";
}

// The wording depends on the count: two names are joined with "or", while three or more become a
// comma list after "one of", with no "or" before the last.
std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
      }
      return out;
    }
  }
}

RecordReadError invalid_type(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}
RecordReadError invalid_value(std::string_view unexpected, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}
RecordReadError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }
RecordReadError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }
// The count is whatever the caller found telling: read_record passes the index of the first absent
// element for a short list, but the full element count for a long one.
RecordReadError invalid_length(std::size_t count, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", count, expected)};
}
RecordReadError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return {fmt::format("unknown variant `{}`, expected {}", name, expected_names(names))};
}
RecordReadError untagged_mismatch(std::string_view enum_name) {
  return {fmt::format("data did not match any variant of untagged enum {}", enum_name)};
}

// ---------------------------------------------------------------------------------------------
// Scalars
// ---------------------------------------------------------------------------------------------

template <JsonNode J>
ReadResult<std::string> read_string(const J& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.template get_ref<const std::string&>();
}

template <JsonNode J>
ReadResult<std::string> read_path(const J& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "path string"));
  return v.template get_ref<const std::string&>();
}

template <JsonNode J>
ReadResult<bool> read_bool(const J& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.template get<bool>();
}

// Zero up to and including `max` is accepted. With max 255 and expected "u8", 256 gives "invalid
// value: integer `256`, expected u8", while 1.0 gives an invalid type failure.
template <JsonNode J>
ReadResult<std::uint64_t> read_unsigned(const J& v, std::uint64_t max, std::string_view expected) {
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, expected));
  // Must precede the unsigned conversion: -1 would turn into 18446744073709551615 and pass the
  // range check when `max` is the full 64-bit range.
  if (is_negative_integer(v)) return std::unexpected(invalid_value(v, expected));
  const auto n = v.template get<std::uint64_t>();
  if (n > max) return std::unexpected(invalid_value(v, expected));
  return n;
}

// Integers beyond 2^53 in size may be rounded, since a double cannot hold all of them exactly.
template <JsonNode J>
ReadResult<double> read_f64(const J& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.template get<double>();
}

template <JsonNode J>
ReadResult<float> read_f32(const J& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  return static_cast<float>(v.template get<double>());
}

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

template <JsonNode J>
ReadResult<void> read_record(const J& v, const RecordSpec& spec, ReadMode mode,
                             std::type_identity_t<FieldReader<J>> read_field) {
  const auto& fields = spec.fields;
  if (v.is_object()) {
    // One flag per entry of spec.fields, at the same index that read_field receives. Reordering a
    // record's fields therefore means changing its callback's cases too.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.template get_ref<const typename J::object_t&>()) {
      const auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldSpec& f) { return f.name == key; });
      // Skipped before the duplicate check, so an unknown key may be repeated without failing.
      if (it == fields.end()) continue;
      const auto index = static_cast<std::size_t>(it - fields.begin());
      // Tested before read_field, so the second value never overwrites the first. The first has
      // already been handed over by then, so after a failure the caller's record may be partly
      // filled and should be dropped.
      if (seen[index]) return std::unexpected(duplicate_field(key));
      seen[index] = true;
      if (auto r = read_field(index, value); !r) return r;
    }
    // A key given with null counts as seen; whether null is acceptable is left to read_field. An
    // optional field left out causes no call, so the caller's default stays.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return std::unexpected(missing_field(fields[i].name));
    return {};
  }
  if (v.is_array() && spec.accepts_array) {
    const auto& items = v.template get_ref<const typename J::array_t&>();
    // The loop runs over the fields, not the elements, so a short list may stop early if the
    // remaining fields allow it. With two required fields and a third optional one that is not
    // needed in lists, two elements read cleanly, while one element fails with "invalid length 1"
    // and "with 3 elements".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        if (auto r = read_field(i, items[i]); !r) return r;
      } else if (fields[i].required || fields[i].needed_in_list) {
        return std::unexpected(invalid_length(
            i, fmt::format("{} with {} element{}", spec.name_text, fields.size(), fields.size() == 1 ? "" : "s")));
      }
    }
    // Checked after the known positions were read, so a bad element among them is reported ahead
    // of the surplus. Four elements for three fields give "invalid length 4, expected 3 elements
    // in sequence" in SetAside mode.
    if (items.size() > fields.size()) {
      switch (mode) {
        case ReadMode::Value:
          return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
        case ReadMode::SetAside:
          return std::unexpected(invalid_length(
              items.size(), fmt::format("{} element{} in sequence", fields.size(), fields.size() == 1 ? "" : "s")));
        case ReadMode::Text:
          return std::unexpected(RecordReadError{"trailing characters"});
      }
    }
    return {};
  }
  // An array also ends here when the record does not accept the list form, and is then described
  // as "sequence".
  return std::unexpected(invalid_type(v, spec.name_text));
}

// ---------------------------------------------------------------------------------------------
// Tagged unions and enumerations
// ---------------------------------------------------------------------------------------------

// `Src` is `const J` (the members are copied into the rest) or `J` (they are moved there).
template <JsonNode J, class Src>
ReadResult<TaggedValue<J>> tagged_of(Src& v, const TaggedSpec& spec, ReadMode mode) {
  // The constness of Src picks moving or copying at compile time. Only values are moved; keys are
  // copied in both cases.
  constexpr bool kTake = !std::is_const_v<Src>;
  using Object = std::conditional_t<kTake, typename J::object_t&, const typename J::object_t&>;
  using Array = std::conditional_t<kTake, typename J::array_t&, const typename J::array_t&>;
  if (v.is_object()) {
    std::optional<std::size_t> variant;
    J rest = J::object();
    auto& kept = rest.template get_ref<typename J::object_t&>();
    for (auto& [key, value] : v.template get_ref<Object>()) {
      if (key != spec.tag) {
        if constexpr (std::same_as<J, JsonOrdered> && kTake) {
          // Appends to the container beneath the ordered object instead of going through the
          // object's own emplace, so a key repeated in the text stays repeated in the rest and
          // read_record can still report it.
          static_cast<typename J::object_t::Container&>(kept).emplace_back(key, std::move(value));
        } else if constexpr (std::same_as<J, JsonOrdered>) {
          static_cast<typename J::object_t::Container&>(kept).emplace_back(key, value);
        } else if constexpr (kTake) {
          kept.emplace(key, std::move(value));
        } else {
          kept.emplace(key, value);
        }
        continue;
      }
      // A second tag fails even when it names the same variant.
      if (variant) return std::unexpected(duplicate_field(spec.tag));
      auto r = read_variant_tag(value, spec, mode);
      if (!r) return std::unexpected(std::move(r.error()));
      variant = *r;
    }
    // Known only after the whole object was walked, because the tag may stand anywhere in it. When
    // taking, the other members have been moved out by now, so `v` cannot be tried again after
    // this failure.
    if (!variant) return std::unexpected(missing_field(spec.tag));
    return TaggedValue<J>{*variant, std::move(rest)};
  }
  if (v.is_array()) {
    auto& items = v.template get_ref<Array>();
    if (items.empty()) return std::unexpected(missing_field(spec.tag));
    auto r = read_variant_tag(items.front(), spec, mode);
    if (!r) return std::unexpected(std::move(r.error()));
    J rest = J::array();
    auto& tail = rest.template get_ref<typename J::array_t&>();
    if constexpr (kTake) {
      // The empty case returned above, so begin() + 1 is valid. With variants "a" and "b", ["b",
      // 7] gives variant 1 and the rest [7], whose positions again start at 0 for a list-form
      // record.
      tail.assign(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
    } else {
      tail.assign(items.begin() + 1, items.end());
    }
    return TaggedValue<J>{*r, std::move(rest)};
  }
  return std::unexpected(invalid_type(v, spec.name_text));
}

// The source stays const and whole, so the same value can be read again, as read_untagged does
// when it tries one alternative after another.
template <JsonNode J>
ReadResult<TaggedValue<J>> read_tagged(const J& v, const TaggedSpec& spec, ReadMode mode) {
  return tagged_of<J, const J>(v, spec, mode);
}

template <JsonNode J>
ReadResult<TaggedValue<J>> take_tagged(J& v, const TaggedSpec& spec, ReadMode mode) {
  return tagged_of<J, J>(v, spec, mode);
}

template <JsonNode J>
ReadResult<EnumValue<J>> read_enum(const J& v, std::span<const VariantName> names, ReadMode mode) {
  std::string_view name;
  // Stays null for a bare string, which is how the checks below tell "x" from {"x": null}.
  const J* value = nullptr;
  if (v.is_string()) {
    name = v.template get_ref<const std::string&>();
  } else if (v.is_object()) {
    const auto& members = v.template get_ref<const typename J::object_t&>();
    // The size counts repeated members, so an ordered object holding one key twice fails here too.
    if (members.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    name = members.begin()->first;
    value = &members.begin()->second;
  } else {
    return std::unexpected(invalid_type(v, "string or map"));
  }
  const auto it = std::find_if(names.begin(), names.end(), [&](const VariantName& n) { return n.name == name; });
  if (it == names.end()) {
    // The plain name list is gathered only on failure, because unknown_variant takes names without
    // their carries_value flags.
    std::vector<std::string_view> all;
    all.reserve(names.size());
    for (const auto& n : names) all.push_back(n.name);
    return std::unexpected(unknown_variant(name, all));
  }
  const auto index = static_cast<std::size_t>(it - names.begin());
  if (it->carries_value) {
    if (!value) return std::unexpected(invalid_type("unit variant", "newtype variant"));
    // Points into `v`, so the result may be used only while `v` lives unchanged.
    return EnumValue<J>{index, value};
  }
  if (value) {
    // {"x": {}} is thus accepted for a plain name in SetAside mode and refused in the others.
    const bool empty_object = value->is_object() && value->empty();
    if (!value->is_null() && !(mode == ReadMode::SetAside && empty_object))
      return std::unexpected(invalid_type(*value, "unit"));
  }
  return EnumValue<J>{index, nullptr};
}

// Trailing JSON whitespace is stepped over, so `end` is the offset just past the value. For
// {"a":1} followed by a space and a newline, 9 bytes in all, it goes from 9 to 7. Text of
// whitespace alone stops at 0.
JsonError record_error_in_text(std::string_view text, const RecordReadError& error) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  return json_error_at(text, end, error.message);
}

// The header only declares these templates, so their code must be instantiated here for other
// sources to link. A new reader template defined in this source needs its own line in the list,
// with a signature matching its declaration.
#define NUVRO_RECORD_READER_FOR(J)                                                                          \
  template std::string describe_value<J>(const J&);                                                         \
  template ReadResult<std::string> read_string<J>(const J&);                                                \
  template ReadResult<std::string> read_path<J>(const J&);                                                  \
  template ReadResult<bool> read_bool<J>(const J&);                                                         \
  template ReadResult<std::uint64_t> read_unsigned<J>(const J&, std::uint64_t, std::string_view);           \
  template ReadResult<double> read_f64<J>(const J&);                                                        \
  template ReadResult<float> read_f32<J>(const J&);                                                         \
  template ReadResult<void> read_record<J>(const J&, const RecordSpec&, ReadMode, FieldReader<J>);          \
  template ReadResult<TaggedValue<J>> read_tagged<J>(const J&, const TaggedSpec&, ReadMode);                \
  template ReadResult<TaggedValue<J>> take_tagged<J>(J&, const TaggedSpec&, ReadMode);                      \
  template ReadResult<EnumValue<J>> read_enum<J>(const J&, std::span<const VariantName>, ReadMode);

// These are the two types the JsonNode concept admits; a third would need both the concept and a
// line here.
NUVRO_RECORD_READER_FOR(Json)
NUVRO_RECORD_READER_FOR(JsonOrdered)

#undef NUVRO_RECORD_READER_FOR

}  // namespace nuvro
