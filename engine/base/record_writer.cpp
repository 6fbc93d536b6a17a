/*
 * Stores typed C++ values in a JSON object under a given key, one call per field. Each writer
 * turns its argument into a JSON value and passes it to put, directly or through another writer;
 * put alone tests the target and does the store. Absent optionals and non-finite floats become
 * null, so their key still appears in the record. No state is kept between calls, and the returned
 * Result must be checked to notice a target of the wrong kind.
 */
#include "engine/base/record_writer.hpp"

#include <cmath>
#include <utility>

namespace nuvro {

namespace {

Result<void> put(Json& obj, std::string_view key, Json value) {
  // This test has to come before the subscript: a null or an array is not an object either, and is
  // reported with the key's name and left as it was.
  if (!obj.is_object()) return fail(CoreError::internal("record field " + std::string(key) + ": not an object"));
  obj[std::string(key)] = std::move(value);
  return {};
}

}  // namespace

Result<void> json_field_str(Json& obj, std::string_view key, std::string_view value) {
  return put(obj, key, Json(std::string(value)));
}

Result<void> json_field_opt_str(Json& obj, std::string_view key, std::optional<std::string_view> value) {
  // An empty optional becomes null, while a present text of length zero is written as "".
  return put(obj, key, value ? Json(std::string(*value)) : Json(nullptr));
}

Result<void> json_field_opt_string(Json& obj, std::string_view key, const std::optional<std::string>& value) {
  return put(obj, key, value ? Json(*value) : Json(nullptr));
}

Result<void> json_field_bool(Json& obj, std::string_view key, bool value) { return put(obj, key, Json(value)); }

Result<void> json_field_u32(Json& obj, std::string_view key, std::uint32_t value) { return put(obj, key, Json(value)); }

Result<void> json_field_u64(Json& obj, std::string_view key, std::uint64_t value) { return put(obj, key, Json(value)); }

Result<void> json_field_i64(Json& obj, std::string_view key, std::int64_t value) { return put(obj, key, Json(value)); }

Result<void> json_field_string_list(Json& obj, std::string_view key, const std::vector<std::string>& value) {
  return put(obj, key, Json(value));
}

Result<void> json_field_value(Json& obj, std::string_view key, Json value) { return put(obj, key, std::move(value)); }

Result<void> json_field_f32(Json& obj, std::string_view key, float value) {
  // JSON has no number for NaN or infinity, so null takes their place.
  return put(obj, key, std::isfinite(value) ? Json(static_cast<double>(value)) : Json(nullptr));
}

Result<void> json_field_opt_f32(Json& obj, std::string_view key, std::optional<float> value) {
  if (!value) return put(obj, key, Json(nullptr));
  // A present NaN also ends up as null here, so a reader of the record can't tell it from an
  // absent value.
  return json_field_f32(obj, key, *value);
}

Result<void> json_field_opt_u32(Json& obj, std::string_view key, std::optional<std::uint32_t> value) {
  return put(obj, key, value ? Json(*value) : Json(nullptr));
}

Result<void> json_field_opt_u16(Json& obj, std::string_view key, std::optional<std::uint16_t> value) {
  return put(obj, key, value ? Json(*value) : Json(nullptr));
}

Result<void> json_field_agent_id(Json& obj, std::string_view agent_id) {
  return json_field_str(obj, "agent_id", agent_id);
}

// The value is used as an index, so the order of the names must match the numbers callers pass.
// The range test keeps the read inside the array: 4 gives "error", 5 falls back to "stop".
std::string_view finish_reason_spelling(std::uint8_t value) {
  static constexpr std::string_view kNames[] = {"stop", "length", "tool_calls", "content_filter", "error"};
  return value < std::size(kNames) ? kNames[value] : kNames[0];
}

Result<void> json_field_finish_reason_value(Json& obj, std::optional<std::uint8_t> value) {
  return put(obj, "finish_reason", value ? Json(std::string(finish_reason_spelling(*value))) : Json(nullptr));
}

Result<void> json_field_usize(Json& obj, std::string_view key, std::size_t value) {
  return json_field_u64(obj, key, static_cast<std::uint64_t>(value));
}

Result<void> json_field_datetime(Json& obj, std::string_view key, const UtcDateTime& value) {
  return put(obj, key, Json(rfc3339_utc(value)));
}

}  // namespace nuvro
