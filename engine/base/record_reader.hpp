#pragma once
// Reading typed records out of JSON values with the fixed failure texts
// ("missing field `x`", "invalid type: string \"a\", expected u64", ...).
//
// A record reader is written against these pieces: scalar readers, list / map / optional
// combinators, read_record for records (object form and list form), read_tagged for internally
// tagged unions and read_enum for enumerations of names. Every piece takes either a `Json`
// (members in key order) or a `JsonOrdered` from json_parse_ordered (members in text order,
// repeated keys kept so that read_record can report them), and a ReadMode that carries the
// few rules that differ by where the value came from. The first failure ends the read.
//
//   struct Mount { std::string source, target; bool read_only = false; };
//
//   template <JsonNode J>
//   ReadResult<Mount> read_mount(const J& v, ReadMode mode) {
//     static constexpr FieldSpec kFields[] = {{"source"}, {"target"}, {"read_only", false}};
//     static constexpr RecordSpec kSpec{"struct DockerMount", kFields};
//     Mount m;
//     auto r = read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
//       switch (field) {
//         case 0: return assign(m.source, read_string(x));
//         case 1: return assign(m.target, read_string(x));
//         default: return assign(m.read_only, read_bool(x));
//       }
//     });
//     if (!r) return std::unexpected(r.error());
//     return m;
//   }
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/base/json.hpp"

namespace nuvro {

// One reading failure: the message alone, without a position.
struct RecordReadError {
  std::string message;
  bool operator==(const RecordReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, RecordReadError>;

template <class J>
concept JsonNode = std::same_as<J, Json> || std::same_as<J, JsonOrdered>;

// Where the value being read came from.
enum class ReadMode : std::uint8_t {
  // A JSON value (the Python bridge, json_parse). The default.
  Value,
  // A neutral copy an enclosing reader made first: the fields beside a union's tag, options
  // merged into a request, a value tried against untagged alternatives, and everything nested
  // in them. There a union tag may also be its variant's index, a plain enumeration name in
  // the one-key form may carry {} as well as null, and a list-form record with elements left
  // over fails with "N elements in sequence".
  SetAside,
  // Text read member by member (json_parse_ordered): list-form records with elements left over
  // fail with "trailing characters".
  Text,
};

// A non-owning reference to a callable; valid while the referenced callable lives.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
  FnRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(o), std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// ---------------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------------

// What a value is called in a message: "null", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"a\\\"b\"", "sequence", "map".
template <JsonNode J>
std::string describe_value(const J& v);

// While one is alive on this thread, describe_value names null "unit value" instead of "null",
// as the readers of message contents word it. Scopes nest.
class NullAsUnitValue {
 public:
  NullAsUnitValue();
  ~NullAsUnitValue();
  NullAsUnitValue(const NullAsUnitValue&) = delete;
  NullAsUnitValue& operator=(const NullAsUnitValue&) = delete;

 private:
  bool previous_;
};
// Shortest text that reads back as the same double; integral values keep ".0".
std::string describe_float(double v);
// The accepted names of an enumeration: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

RecordReadError invalid_type(std::string_view unexpected, std::string_view expected);
template <JsonNode J>
RecordReadError invalid_type(const J& v, std::string_view expected) {
  return invalid_type(describe_value(v), expected);
}
RecordReadError invalid_value(std::string_view unexpected, std::string_view expected);
template <JsonNode J>
RecordReadError invalid_value(const J& v, std::string_view expected) {
  return invalid_value(describe_value(v), expected);
}
RecordReadError missing_field(std::string_view key);
RecordReadError duplicate_field(std::string_view key);
RecordReadError invalid_length(std::size_t count, std::string_view expected);
RecordReadError unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "data did not match any variant of untagged enum NAME"
RecordReadError untagged_mismatch(std::string_view enum_name);

// Stores a read value into a field: `return assign(rec.name, read_string(v));`
template <class T, class U>
ReadResult<void> assign(T& target, ReadResult<U>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  target = std::move(*r);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Scalars
// ---------------------------------------------------------------------------------------------

// A string only; numbers are not converted. Expected-word "a string".
template <JsonNode J>
ReadResult<std::string> read_string(const J& v);
// A filesystem path given as a string. Expected-word "path string".
template <JsonNode J>
ReadResult<std::string> read_path(const J& v);
// true or false. Expected-word "a boolean".
template <JsonNode J>
ReadResult<bool> read_bool(const J& v);
// A non-negative integer up to `max`. A negative or larger integer fails with invalid value, a
// double (even an integral one, or an integer beyond 64 bits) and everything else with invalid
// type; `expected` names the width ("u64", "u32", "u8", "usize").
template <JsonNode J>
ReadResult<std::uint64_t> read_unsigned(const J& v, std::uint64_t max, std::string_view expected);
template <JsonNode J>
ReadResult<std::uint64_t> read_u64(const J& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
// The same for a narrower unsigned type T; `expected` names its width.
template <class T, JsonNode J>
ReadResult<T> read_unsigned_as(const J& v, std::string_view expected) {
  auto r = read_unsigned(v, std::numeric_limits<T>::max(), expected);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<T>(*r);
}
template <JsonNode J>
ReadResult<std::uint32_t> read_u32(const J& v) {
  return read_unsigned_as<std::uint32_t>(v, "u32");
}
template <JsonNode J>
ReadResult<std::uint16_t> read_u16(const J& v) {
  return read_unsigned_as<std::uint16_t>(v, "u16");
}
template <JsonNode J>
ReadResult<std::uint8_t> read_u8(const J& v) {
  return read_unsigned_as<std::uint8_t>(v, "u8");
}
template <JsonNode J>
ReadResult<std::size_t> read_usize(const J& v) {
  return read_unsigned_as<std::size_t>(v, "usize");
}
// Any number, integers converted. Expected-word "f64".
template <JsonNode J>
ReadResult<double> read_f64(const J& v);
// Any number, integers converted and doubles narrowed. Expected-word "f32".
template <JsonNode J>
ReadResult<float> read_f32(const J& v);
// Any JSON value, as a Json (members sorted; of a repeated key the last value wins).
template <JsonNode J>
Json read_any(const J& v) {
  if constexpr (std::same_as<J, Json>) {
    return v;
  } else {
    return json_from_ordered(v);
  }
}

// ---------------------------------------------------------------------------------------------
// Combinators
// ---------------------------------------------------------------------------------------------

template <class F, class J>
using ReadValueT = typename std::invoke_result_t<F&, const J&>::value_type;

// null reads as not given; anything else by `read`.
template <JsonNode J, class F>
ReadResult<std::optional<ReadValueT<F, J>>> read_optional(const J& v, F&& read) {
  if (v.is_null()) return std::optional<ReadValueT<F, J>>{};
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<ReadValueT<F, J>>{std::move(*r)};
}

// An array only ("a sequence"); elements read in order by `read_item`, the first bad one ending
// the read. Room is reserved for no more elements than fit in 1 MiB.
template <JsonNode J, class F>
ReadResult<std::vector<ReadValueT<F, J>>> read_list(const J& v, F&& read_item) {
  using T = ReadValueT<F, J>;
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  const auto& items = v.template get_ref<const typename J::array_t&>();
  std::vector<T> out;
  out.reserve(std::min(items.size(), std::size_t{1024 * 1024} / std::max<std::size_t>(sizeof(T), 1)));
  for (const auto& item : items) {
    auto r = read_item(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// An object only ("a map"); values read by `read_value`; keys come out in ascending byte order,
// and of a repeated key the last value wins.
template <JsonNode J, class F>
ReadResult<std::map<std::string, ReadValueT<F, J>>> read_map(const J& v, F&& read_value) {
  using T = ReadValueT<F, J>;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (const auto& [key, value] : v.template get_ref<const typename J::object_t&>()) {
    auto r = read_value(value);
    if (!r) return std::unexpected(std::move(r.error()));
    out.insert_or_assign(key, std::move(*r));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

struct FieldSpec {
  std::string_view name;
  // A required field must be given; the others keep whatever the record was built with (their
  // default, or "not given" for optional fields).
  bool required = true;
  // For a field that is not required: the list form must still reach its position (a plain
  // optional field without a default, which may be null but not left out of a list).
  bool needed_in_list = false;
};

struct RecordSpec {
  // The record's name text, e.g. "struct DockerMount" or "struct variant IsolationSpec::Docker".
  std::string_view name_text;
  // The fields in declaration order (also the element order of the list form).
  std::span<const FieldSpec> fields;
  // Whether an array is read as the list form; when false only an object is accepted.
  bool accepts_array = true;
};

template <JsonNode J>
using FieldReader = FnRef<ReadResult<void>(std::size_t field, const J& value)>;

// Reads a record: `read_field` is called with each given field's index and value, in the
// order met (object keys in the value's order; list elements in field order). Unknown keys are
// skipped unread. Failures: a non-object, non-array value ("invalid type: …, expected <name
// text>"); a key met twice in text ("duplicate field `k`"); a required field absent ("missing
// field `k`", the first in declaration order, checked after every key read cleanly); a list
// too short for a required or needed_in_list field ("invalid length <its index>, expected <name text> with N
// elements") or too long (by mode: "invalid length <count>, expected fewer elements in array",
// "… expected N elements in sequence", or "trailing characters").
template <JsonNode J>
ReadResult<void> read_record(const J& v, const RecordSpec& spec, ReadMode mode,
                             std::type_identity_t<FieldReader<J>> read_field);

// ---------------------------------------------------------------------------------------------
// Internally tagged unions
// ---------------------------------------------------------------------------------------------

struct TaggedSpec {
  // The tag key, e.g. "kind".
  std::string_view tag;
  // The union's name text, e.g. "internally tagged enum IsolationSpec".
  std::string_view name_text;
  // The variants' tag names in declaration order.
  std::span<const std::string_view> variants;
  // The variant that takes an unknown tag instead of failing, if the union has one.
  std::optional<std::size_t> catch_all = std::nullopt;
};

template <JsonNode J>
struct TaggedValue {
  std::size_t variant;
  // What came with the tag: an object of the other members, or an array of the elements after
  // the tag. A variant with fields reads them with read_record(rest, …, ReadMode::SetAside, …);
  // a variant without fields ignores it.
  J rest;
};

// An object whose tag member names the variant, or an array whose first element does. The tag
// must be a string naming a variant ("invalid type: …, expected variant identifier", "unknown
// variant `x`, expected …"); in SetAside mode a non-negative integer is taken as the variant's
// index ("invalid value: integer `n`, expected variant index 0 <= i < N" past the last). No tag
// (or an empty array) fails with "missing field `<tag>`"; any other value with invalid type and
// the union's name text.
template <JsonNode J>
ReadResult<TaggedValue<J>> read_tagged(const J& v, const TaggedSpec& spec, ReadMode mode);
// As read_tagged, moving the members into the rest instead of copying them: `v` is left taken
// apart (a value read once, straight from its text).
template <JsonNode J>
ReadResult<TaggedValue<J>> take_tagged(J& v, const TaggedSpec& spec, ReadMode mode);

// ---------------------------------------------------------------------------------------------
// Untagged unions
// ---------------------------------------------------------------------------------------------

// Tries each alternative, in the order given, on the same value in SetAside mode: each is a
// callable `(const J&, ReadMode) -> ReadResult<U>` with U convertible to T. The first that reads
// wins; a failed try leaves nothing behind. None reading gives "data did not match any variant
// of untagged enum <enum_name>".
template <class T, JsonNode J, class... F>
ReadResult<T> read_untagged(const J& v, std::string_view enum_name, F&&... alternatives) {
  std::optional<T> won;
  auto attempt = [&](auto& alternative) {
    if (won) return;
    auto r = alternative(v, ReadMode::SetAside);
    if (r) won.emplace(std::move(*r));
  };
  (attempt(alternatives), ...);
  if (!won) return std::unexpected(untagged_mismatch(enum_name));
  return std::move(*won);
}

// ---------------------------------------------------------------------------------------------
// Enumerations of names
// ---------------------------------------------------------------------------------------------

struct VariantName {
  std::string_view name;
  // A value-carrying name requires the one-key object form and hands its value on.
  bool carries_value = false;
};

template <JsonNode J>
struct EnumValue {
  std::size_t variant;
  // The value that came with a value-carrying name (points into the value read); else null.
  const J* value = nullptr;
};

// A bare string naming a variant, or an object of exactly one member whose key names it
// ("invalid value: map, expected map with a single key" otherwise); anything else fails with
// "invalid type: …, expected string or map". Unknown names fail with "unknown variant `x`,
// expected …". A plain name takes null as its value (also {} in SetAside mode), else "invalid
// type: …, expected unit"; a value-carrying name given as a bare string fails with "invalid
// type: unit variant, expected newtype variant".
template <JsonNode J>
ReadResult<EnumValue<J>> read_enum(const J& v, std::span<const VariantName> names, ReadMode mode);

// ---------------------------------------------------------------------------------------------
// Records straight from text
// ---------------------------------------------------------------------------------------------

// The position a reading failure of a whole text is reported at: the value's last byte.
JsonError record_error_in_text(std::string_view text, const RecordReadError& error);

// Reads one record from JSON text with `read`, which receives the value with members in text
// order (so repeated keys are reported) and should read it in ReadMode::Text. Syntax errors
// keep the reader's message and position; reading failures get the position of the value's end.
// As read_json_text, handing `read` the parsed value to take apart.
template <class T>
std::expected<T, JsonError> read_json_text_taking(std::string_view text, FnRef<ReadResult<T>(JsonOrdered&)> read) {
  auto doc = json_parse_ordered(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto r = read(*doc);
  if (!r) return std::unexpected(record_error_in_text(text, r.error()));
  return std::move(*r);
}

template <class T>
std::expected<T, JsonError> read_json_text(std::string_view text, FnRef<ReadResult<T>(const JsonOrdered&)> read) {
  return read_json_text_taking<T>(text, [&](JsonOrdered& v) { return read(v); });
}

}  // namespace nuvro
