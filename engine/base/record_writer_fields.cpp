/*
 * Builds the larger pieces of a record, such as nested objects, lists and enumeration names, on
 * top of the basic field writers. Values reach the target through the local put or a basic writer,
 * so the test for a non-object target stays in one place. Nested pieces are completed in a local
 * value and attached last, which means an early error return leaves the target unchanged. The
 * spelling functions share one bounded table lookup, and json_merge_newtype copies a payload's
 * members straight into the target instead of nesting them.
 */
#include "engine/base/record_writer_fields.hpp"

#include <cmath>
#include <utility>

namespace nuvro {

namespace {

Result<void> put(Json& obj, std::string_view key, Json value) { return json_field_value(obj, key, std::move(value)); }

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// N is deduced from the table, so adding a name widens the accepted range by itself. Values past
// the end give the first name: with the three setting sources, 2 gives "local" and 3 gives "user".
template <std::size_t N>
std::string_view spelled(const std::string_view (&names)[N], std::uint8_t v) {
  return v < N ? names[v] : names[0];
}

}  // namespace

Result<void> json_field_opt_f64(Json& obj, std::string_view key, std::optional<double> value) {
  // Two different cases end as null: no value at all, and a value that is NaN or infinite.
  return put(obj, key, value ? finite_or_null(*value) : Json(nullptr));
}
Result<void> json_field_opt_value(Json& obj, std::string_view key, const Json* value) {
  return put(obj, key, value ? *value : Json(nullptr));
}
Result<void> json_field_opt_u64(Json& obj, std::string_view key, std::optional<std::uint64_t> value) {
  return put(obj, key, value ? Json(*value) : Json(nullptr));
}
Result<void> json_field_string_map(Json& obj, std::string_view key, const std::map<std::string, std::string>& value) {
  // Starting from an explicit object makes an empty map come out as {} and not as null.
  Json m = Json::object();
  for (const auto& [k, v] : value) m[k] = v;
  return put(obj, key, std::move(m));
}
Result<void> json_field_opt_datetime(Json& obj, std::string_view key, const std::optional<UtcDateTime>& value) {
  return value ? json_field_datetime(obj, key, *value) : put(obj, key, Json(nullptr));
}

Result<void> json_field_snapshot(Json& obj, std::string_view snapshot) {
  return json_field_str(obj, "snapshot", snapshot);
}
Result<void> json_field_fields(Json& obj, const std::map<std::string, Json>& fields) {
  Json m = Json::object();
  for (const auto& [k, v] : fields) m[k] = v;
  return put(obj, "fields", std::move(m));
}
Result<void> json_field_usage(Json& obj, std::uint64_t input_tokens, std::uint64_t output_tokens,
                              std::optional<double> cost_usd) {
  // The counts and the cost go into a separate object first; obj gets its "usage" key only once
  // all three writes have succeeded. An absent cost still appears, as null.
  Json u = record_begin();
  if (auto r = json_field_u64(u, "input_tokens", input_tokens); !r) return r;
  if (auto r = json_field_u64(u, "output_tokens", output_tokens); !r) return r;
  if (auto r = json_field_cost_usd(u, cost_usd); !r) return r;
  return put(obj, "usage", std::move(u));
}
Result<void> json_field_mcp_servers_status(Json& obj, std::span<const McpServerStatus> servers) {
  // The list keeps the order of the span, and an empty span is written as [].
  Json list = Json::array();
  for (const auto& s : servers) {
    Json e = record_begin();
    if (auto r = json_field_str(e, "name", s.name); !r) return r;
    // Unlike the optional fields elsewhere, a missing status drops the key: a server "a" without
    // one becomes {"name": "a"}.
    if (s.status)
      if (auto r = json_field_str(e, "status", *s.status); !r) return r;
    list.push_back(std::move(e));
  }
  return put(obj, "mcp_servers", std::move(list));
}
Json json_voice_event_part(std::string_view tag, std::string_view variant) {
  Json o = record_begin();
  // The object was created one line above, so a direct store can't meet a wrong target and no
  // Result is needed.
  o[std::string(tag)] = std::string(variant);
  return o;
}

// This table and those below are indexed by the enumeration's number, so inserting or reordering
// names changes what existing values are written as. New names belong at the end, in step with the
// enumeration.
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

// Merging flattens the payload: {"a": 1} merged into {"type": "x"} gives {"a": 1, "type": "x"}. A
// payload key that obj already has replaces the earlier value, so the order of tag and payload
// writes matters when keys overlap.
Result<void> json_merge_newtype(Json& obj, const Json& value, std::string_view variant) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      // put fails only for a non-object target, which shows at the first member, so an error never
      // leaves half a payload behind. An empty payload object returns success without testing obj.
      if (auto r = put(obj, k, v); !r) return r;
    }
    return {};
  }
  if (value.is_null()) return {};
  // Objects and null have returned by now. Kinds not named in the switch keep this general wording
  // in the message.
  std::string_view holds = "a value";
  switch (value.type()) {
    case Json::value_t::boolean: holds = "a boolean"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: holds = "an integer"; break;
    case Json::value_t::number_float: holds = "a float"; break;
    case Json::value_t::string: holds = "a string"; break;
    case Json::value_t::array: holds = "a sequence"; break;
    default: break;
  }
  std::string text = "cannot serialize tagged newtype variant ";
  text += variant;
  text += " containing ";
  text += holds;
  return fail(CoreError::serialization(JsonError{std::move(text)}));
}

}  // namespace nuvro
