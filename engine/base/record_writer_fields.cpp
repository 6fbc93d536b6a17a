#include "engine/base/record_writer_fields.hpp"

#include <cmath>
#include <utility>

namespace nuvro {

namespace {

Result<void> put(Json& obj, std::string_view key, Json value) {
  if (!obj.is_object()) return fail(CoreError::internal("record field " + std::string(key) + ": not an object"));
  obj[std::string(key)] = std::move(value);
  return {};
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

template <std::size_t N>
std::string_view spelled(const std::string_view (&names)[N], std::uint8_t v) {
  return v < N ? names[v] : names[0];
}

}  // namespace

Result<void> json_field_opt_u32(Json& obj, std::string_view key, std::optional<std::uint32_t> value) {
  return put(obj, key, value ? Json(*value) : Json(nullptr));
}
Result<void> json_field_opt_u16(Json& obj, std::string_view key, std::optional<std::uint16_t> value) {
  return put(obj, key, value ? Json(*value) : Json(nullptr));
}
Result<void> json_field_f32(Json& obj, std::string_view key, float value) {
  return put(obj, key, finite_or_null(static_cast<double>(value)));
}
Result<void> json_field_opt_f32(Json& obj, std::string_view key, std::optional<float> value) {
  return put(obj, key, value ? finite_or_null(static_cast<double>(*value)) : Json(nullptr));
}
Result<void> json_field_opt_f64(Json& obj, std::string_view key, std::optional<double> value) {
  return put(obj, key, value ? finite_or_null(*value) : Json(nullptr));
}
Result<void> json_field_opt_value(Json& obj, std::string_view key, const Json* value) {
  return put(obj, key, value ? *value : Json(nullptr));
}
Result<void> json_field_string_map(Json& obj, std::string_view key, const std::map<std::string, std::string>& value) {
  Json m = Json::object();
  for (const auto& [k, v] : value) m[k] = v;
  return put(obj, key, std::move(m));
}
Result<void> json_field_opt_datetime(Json& obj, std::string_view key, const std::optional<UtcDateTime>& value) {
  return put(obj, key, value ? Json(rfc3339_utc(*value)) : Json(nullptr));
}

Result<void> json_field_run_id(Json& obj, std::string_view run_id) { return json_field_str(obj, "run_id", run_id); }
Result<void> json_field_snapshot(Json& obj, std::string_view snapshot) {
  return json_field_str(obj, "snapshot", snapshot);
}
Result<void> json_field_session_id(Json& obj, const std::optional<std::string>& id) {
  return json_field_opt_string(obj, "session_id", id);
}
Result<void> json_field_id_u8(Json& obj, std::uint8_t id) { return json_field_u32(obj, "id", id); }
Result<void> json_field_channels(Json& obj, std::uint16_t channels) { return json_field_u32(obj, "channels", channels); }
Result<void> json_field_exit_code(Json& obj, std::optional<std::int32_t> code) {
  return put(obj, "exit_code", code ? Json(*code) : Json(nullptr));
}
Result<void> json_field_cost_usd(Json& obj, std::optional<double> cost) { return json_field_opt_f64(obj, "cost_usd", cost); }
Result<void> json_field_status(Json& obj, bool is_final) {
  return json_field_str(obj, "status", is_final ? "final" : "partial");
}
Result<void> json_field_fields(Json& obj, const std::map<std::string, Json>& fields) {
  Json m = Json::object();
  for (const auto& [k, v] : fields) m[k] = v;
  return put(obj, "fields", std::move(m));
}
Result<void> json_field_usage(Json& obj, std::uint64_t input_tokens, std::uint64_t output_tokens,
                              std::optional<double> cost_usd) {
  Json u = record_begin();
  if (auto r = json_field_u64(u, "input_tokens", input_tokens); !r) return r;
  if (auto r = json_field_u64(u, "output_tokens", output_tokens); !r) return r;
  if (auto r = json_field_cost_usd(u, cost_usd); !r) return r;
  return put(obj, "usage", std::move(u));
}
Result<void> json_field_mcp_servers_status(Json& obj, std::span<const McpServerStatus> servers) {
  Json list = Json::array();
  for (const auto& s : servers) {
    Json e = record_begin();
    if (auto r = json_field_str(e, "name", s.name); !r) return r;
    if (s.status)
      if (auto r = json_field_str(e, "status", *s.status); !r) return r;
    list.push_back(std::move(e));
  }
  return put(obj, "mcp_servers", std::move(list));
}
Result<void> json_field_languages(Json& obj, const std::optional<std::vector<std::string>>& codes) {
  Json l = json_voice_event_part("kind", codes ? "subset" : "all");
  if (codes)
    if (auto r = json_field_string_list(l, "codes", *codes); !r) return r;
  return put(obj, "languages", std::move(l));
}
Json json_voice_event_part(std::string_view tag, std::string_view variant) {
  Json o = record_begin();
  o[std::string(tag)] = std::string(variant);
  return o;
}

std::string_view sample_format_spelling(std::uint8_t v) {
  static constexpr std::string_view k[] = {"i16", "i32", "f32"};
  return spelled(k, v);
}
std::string_view effort_spelling(std::uint8_t v) {
  static constexpr std::string_view k[] = {"low", "medium", "high", "xhigh", "max"};
  return spelled(k, v);
}
std::string_view setting_source_spelling(std::uint8_t v) {
  static constexpr std::string_view k[] = {"user", "project", "local"};
  return spelled(k, v);
}
std::string_view hook_event_spelling(std::uint8_t v) {
  static constexpr std::string_view k[] = {"PreToolUse", "PostToolUse", "UserPromptSubmit",
                                           "Stop",       "SubagentStop", "PreCompact"};
  return spelled(k, v);
}
std::string_view voice_gender_spelling(std::uint8_t v) {
  static constexpr std::string_view k[] = {"female", "male", "neutral", "unspecified"};
  return spelled(k, v);
}
std::string_view stt_backend_spelling(std::uint8_t v) {
  static constexpr std::string_view k[] = {"openai", "deepgram", "assemblyai", "whisper_local"};
  return spelled(k, v);
}
std::string_view channel_provider_spelling(std::uint8_t v) {
  static constexpr std::string_view k[] = {"whats_app", "signal", "discord", "memory"};
  return spelled(k, v);
}
std::string_view mcp_transport_spelling(std::uint8_t v) {
  static constexpr std::string_view k[] = {"stdio", "http", "sse", "in_process"};
  return spelled(k, v);
}
std::string_view permission_mode_spelling(std::uint8_t v) {
  static constexpr std::string_view k[] = {"allow_all", "deny_all", "allow_list", "ask"};
  return spelled(k, v);
}
std::string_view voice_library_spelling(std::uint8_t v) {
  static constexpr std::string_view k[] = {"none", "static", "dynamic"};
  return spelled(k, v);
}

}  // namespace nuvro
