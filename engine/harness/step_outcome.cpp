/*
 * Turns JSON into a StepOutcome, choosing the reading by the value's shape. read_step_outcome is
 * the entry: a string under "kind" sends an object to read_kind_form, while a bare string or a
 * one-key object goes to deserialize_step_outcome. That function checks the variant name first,
 * then reads the fields through a RecordSpec. The kind form fills in what is missing, whereas the
 * tagged form reports it as an error.
 */
#include "engine/harness/step_outcome.hpp"

#include <string>

#include "engine/base/text.hpp"

namespace nuvro::harness {
namespace {

// The positions matter: deserialize_step_outcome compares against index 0 for Continue and index 1
// for Done.
constexpr std::string_view kVariants[] = {"Continue", "Done"};

// The payload comes first and the label second in both lists, because the field callback tells
// them apart by index alone.
constexpr FieldSpec kContinueFields[] = {{"working_memory"}, {"label"}};
constexpr FieldSpec kDoneFields[] = {{"output"}, {"label"}};
// Only the object form: a list under the variant is refused like any other non-object.
constexpr RecordSpec kContinueSpec{"struct variant StepOutcome::Continue", kContinueFields, false};
constexpr RecordSpec kDoneSpec{"struct variant StepOutcome::Done", kDoneFields, false};

ReadResult<StepOutcome> read_kind_form(const Json& object, const std::string& kind) {
  std::string label = "step";
  if (auto l = object.find("label"); l != object.end() && l->is_string()) label = l->get<std::string>();
  // The error below quotes the lowered text, so "STOP" is reported as "unknown StepOutcome kind
  // stop".
  const std::string lowered = ascii_lower(kind);
  // For each kind only its own value is looked at.
  auto value_of = [&](const char* key) {
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
  };
  if (lowered == "done") return StepOutcome::done(value_of("output"), std::move(label));
  if (lowered == "continue") return StepOutcome::continue_with(value_of("working_memory"), std::move(label));
  return std::unexpected(RecordReadError{"unknown StepOutcome kind " + lowered});
}

}  // namespace

ReadResult<StepOutcome> deserialize_step_outcome(std::string_view variant, const Json* value) {
  // Exact comparison, unlike the kind form: "done" is an unknown variant here.
  const bool done = variant == kVariants[1];
  if (!done && variant != kVariants[0]) return std::unexpected(unknown_variant(variant, kVariants));
  if (!value) return std::unexpected(invalid_type("unit variant", "struct variant"));
  if (!value->is_object()) return std::unexpected(invalid_type(*value, "struct variant"));
  Json payload;
  std::string label;
  auto r = read_record(*value, done ? kDoneSpec : kContinueSpec, ReadMode::Value,
                       [&](std::size_t field, const Json& x) -> ReadResult<void> {
                         // The payload is taken as it stands, null included; only the label must
                         // be a string.
                         if (field == 0) {
                           payload = x;
                           return {};
                         }
                         return assign(label, read_string(x));
                       });
  if (!r) return std::unexpected(std::move(r.error()));
  return done ? StepOutcome::done(std::move(payload), std::move(label))
              : StepOutcome::continue_with(std::move(payload), std::move(label));
}

ReadResult<StepOutcome> read_step_outcome(const Json& value) {
  if (value.is_object()) {
    // A "kind" that is not a string falls through to the tagged form: {"kind": 5} has one key, so
    // it fails as the unknown variant `kind`.
    if (auto k = value.find("kind"); k != value.end() && k->is_string())
      return read_kind_form(value, k->get_ref<const std::string&>());
  }
  if (value.is_string()) return deserialize_step_outcome(value.get_ref<const std::string&>(), nullptr);
  if (!value.is_object()) return std::unexpected(invalid_type(value, "string or map"));
  // This also refuses the empty object, so begin() below refers to a real entry.
  if (value.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
  auto only = value.begin();
  return deserialize_step_outcome(only.key(), &only.value());
}

}  // namespace nuvro::harness
