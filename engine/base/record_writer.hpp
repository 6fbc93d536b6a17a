#pragma once
// Field writers shared by the engine's record writers. A record writer starts an empty object
// (`record_begin`), writes its fields through these members and hands the object on (to the JSON
// bridge, mostly). Objects keep their members in ascending key order, so the order of the writes
// never shows; a second write of a key replaces the first.
//
//   Json o = record_begin();
//   json_field_str(o, "tool_id", "search");
//   json_field_opt_string(o, "run_id", std::nullopt);   // "run_id": null
//   json_field_finish_reason(o, reason);                // "finish_reason": "stop" / null
//
// A member fails only when handed something that is not an object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/base/utc_time.hpp"

namespace nuvro {

// An empty object under construction.
inline Json record_begin() { return Json::object(); }

Result<void> json_field_str(Json& obj, std::string_view key, std::string_view value);
Result<void> json_field_opt_str(Json& obj, std::string_view key, std::optional<std::string_view> value);
Result<void> json_field_opt_string(Json& obj, std::string_view key, const std::optional<std::string>& value);
Result<void> json_field_bool(Json& obj, std::string_view key, bool value);
Result<void> json_field_u32(Json& obj, std::string_view key, std::uint32_t value);
Result<void> json_field_u64(Json& obj, std::string_view key, std::uint64_t value);
// Signed: time stamps in milliseconds, negative before the epoch.
Result<void> json_field_i64(Json& obj, std::string_view key, std::int64_t value);
Result<void> json_field_string_list(Json& obj, std::string_view key, const std::vector<std::string>& value);
// A JSON value copied unchanged.
Result<void> json_field_value(Json& obj, std::string_view key, Json value);
// A 32-bit float widened exactly (0.1f is written 0.10000000149011612); not finite: null.
Result<void> json_field_f32(Json& obj, std::string_view key, float value);
Result<void> json_field_opt_f32(Json& obj, std::string_view key, std::optional<float> value);
Result<void> json_field_opt_u32(Json& obj, std::string_view key, std::optional<std::uint32_t> value);
Result<void> json_field_opt_u16(Json& obj, std::string_view key, std::optional<std::uint16_t> value);
// "agent_id": text.
Result<void> json_field_agent_id(Json& obj, std::string_view agent_id);

// The spellings of the finish reason, by value: 0 "stop", 1 "length", 2 "tool_calls",
// 3 "content_filter", 4 "error".
std::string_view finish_reason_spelling(std::uint8_t value);
// "finish_reason": the spelling, or null when absent.
Result<void> json_field_finish_reason_value(Json& obj, std::optional<std::uint8_t> value);
template <class E>
  requires std::is_enum_v<E>
Result<void> json_field_finish_reason(Json& obj, std::optional<E> value) {
  return json_field_finish_reason_value(obj, value ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*value))
                                                   : std::nullopt);
}

// ---- channel records ----------------------------------------------------------------------

// The same as json_field_str, for writers that hold the text in another form.
inline Result<void> json_field_str_slice(Json& obj, std::string_view key, std::string_view value) {
  return json_field_str(obj, key, value);
}
inline Result<void> json_field_str_pair(Json& obj, std::string_view key, std::string_view value) {
  return json_field_str(obj, key, value);
}
// "peer": text. Templates, as the members below built over others: they serve every record kind
// that has those (bindings/frame/py_record.hpp).
template <class Record>
Result<void> json_field_peer(Record& obj, std::string_view peer) {
  return json_field_str(obj, "peer", peer);
}
// "thread_id": text, or null when absent.
template <class Record>
Result<void> json_field_thread_id(Record& obj, std::optional<std::string_view> thread_id) {
  return json_field_opt_str(obj, "thread_id", thread_id);
}
Result<void> json_field_usize(Json& obj, std::string_view key, std::size_t value);
// The RFC 3339 text of rfc3339_utc.
Result<void> json_field_datetime(Json& obj, std::string_view key, const UtcDateTime& value);

}  // namespace nuvro
