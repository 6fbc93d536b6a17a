#pragma once
// More field writers over record_writer.hpp: the remaining plain value kinds, the fixed-key
// members and the spelling tables of the enumerations the records write. Members over a record
// another area defines live with that record (the speech members, with the sample format and
// backend names, in engine/speech/record_fields).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/record_writer.hpp"
#include "engine/base/utc_time.hpp"

namespace nuvro {

// Text, for writers that hold it in another form.
inline Result<void> json_field_str_owned(Json& obj, std::string_view key, std::string value) {
  return json_field_str(obj, key, value);
}
inline Result<void> json_field_str_b(Json& obj, std::string_view key, std::string_view value) {
  return json_field_str(obj, key, value);
}
// Null when absent or not finite.
Result<void> json_field_opt_f64(Json& obj, std::string_view key, std::optional<double> value);
// The value copied, or null when `value` is null.
Result<void> json_field_opt_value(Json& obj, std::string_view key, const Json* value);
inline Result<void> json_field_opt_value(Json& obj, std::string_view key, const std::optional<Json>& value) {
  return json_field_opt_value(obj, key, value ? &*value : nullptr);
}
Result<void> json_field_opt_u64(Json& obj, std::string_view key, std::optional<std::uint64_t> value);  // or null
Result<void> json_field_string_map(Json& obj, std::string_view key, const std::map<std::string, std::string>& value);
// The RFC 3339 text, or null when absent.
Result<void> json_field_opt_datetime(Json& obj, std::string_view key, const std::optional<UtcDateTime>& value);

// ---- fixed keys ---------------------------------------------------------------------------

// Templates over the record kind, as json_field_peer.
template <class Record>
Result<void> json_field_run_id(Record& obj, std::string_view run_id) {  // "run_id"
  return json_field_str(obj, "run_id", run_id);
}
Result<void> json_field_snapshot(Json& obj, std::string_view snapshot);  // "snapshot"
template <class Record>
Result<void> json_field_session_id(Record& obj, const std::optional<std::string>& id) {  // "session_id", or null
  return json_field_opt_string(obj, "session_id", id);
}
template <class Record>
Result<void> json_field_exit_code(Record& obj, std::optional<std::int32_t> code) {  // "exit_code", or null
  return code ? json_field_i64(obj, "exit_code", *code)
              : json_field_opt_value(obj, "exit_code", static_cast<const Json*>(nullptr));
}
template <class Record>
Result<void> json_field_cost_usd(Record& obj, std::optional<double> cost) {  // "cost_usd", null unless finite
  return json_field_opt_f64(obj, "cost_usd", cost);
}
// "fields": an object copied from the map.
Result<void> json_field_fields(Json& obj, const std::map<std::string, Json>& fields);
// "usage": {"cost_usd", "input_tokens", "output_tokens"}.
Result<void> json_field_usage(Json& obj, std::uint64_t input_tokens, std::uint64_t output_tokens,
                              std::optional<double> cost_usd);
struct McpServerStatus {
  std::string name;
  std::optional<std::string> status;
  bool operator==(const McpServerStatus&) const = default;
};
// "mcp_servers": [{"name", "status" (left out when absent)}].
Result<void> json_field_mcp_servers_status(Json& obj, std::span<const McpServerStatus> servers);
// A new object for one variant of a tagged union: {tag: variant}.
Json json_voice_event_part(std::string_view tag, std::string_view variant);

// ---- spellings, by value ------------------------------------------------------------------

std::string_view effort_spelling(std::uint8_t v);             // low, medium, high, xhigh, max
std::string_view setting_source_spelling(std::uint8_t v);     // user, project, local
std::string_view hook_event_spelling(std::uint8_t v);         // PreToolUse ... PreCompact
std::string_view voice_gender_spelling(std::uint8_t v);       // female, male, neutral, unspecified
std::string_view channel_provider_spelling(std::uint8_t v);   // whats_app, signal, discord, memory
// Written order, which differs from the reading order (stdio, sse, http, in_process).
std::string_view mcp_transport_spelling(std::uint8_t v);      // stdio, http, sse, in_process
std::string_view permission_mode_spelling(std::uint8_t v);    // allow_all, deny_all, allow_list, ask
std::string_view voice_library_spelling(std::uint8_t v);      // none, static, dynamic

// A tagged event's newtype payload: an object's members are written into `obj`, null writes
// nothing, anything else fails with "cannot serialize tagged newtype variant {variant}
// containing a string" (a boolean, an integer, a float, a sequence).
Result<void> json_merge_newtype(Json& obj, const Json& value, std::string_view variant);

}  // namespace nuvro
