/*
 * Turns agent-SDK option values into JSON members of an object the caller owns. Helpers in the
 * unnamed namespace build one record per policy, server, hook or agent; the exported writers
 * collect those records and attach the result under a fixed key. The helpers discard the results
 * of their own field writes, so the Result a caller receives is that of the final write to its
 * object. Nothing is kept between calls.
 */
#include "engine/agent_sdk/fields.hpp"

#include "engine/base/record_writer.hpp"
#include "engine/base/record_writer_fields.hpp"

namespace nuvro::agent_sdk {

namespace {

Json policy_json(const PermissionPolicy& p) {
  Json o = record_begin();
  (void)json_field_str(o, "mode", policy_mode_name(p.mode));
  // Tools held by a policy in another mode are left out of the record.
  if (p.mode == PermissionPolicy::Mode::AllowList) (void)json_field_string_list(o, "tools", p.tools);
  return o;
}

Json server_json(const McpServerConfig& s) {
  Json o = record_begin();
  (void)json_field_str(o, "transport", transport_name(s.transport));
  // The transport decides which members are read: a Stdio config that also has a url yields only
  // command, args and env. Sse and Http share one shape and differ only in the transport name.
  switch (s.transport) {
    case McpServerConfig::Transport::Stdio:
      (void)json_field_str(o, "command", s.command);
      (void)json_field_string_list(o, "args", s.args);
      (void)json_field_string_map(o, "env", s.env);
      break;
    case McpServerConfig::Transport::Sse:
    case McpServerConfig::Transport::Http:
      (void)json_field_str(o, "url", s.url);
      (void)json_field_string_map(o, "headers", s.headers);
      break;
    case McpServerConfig::Transport::InProcess:
      (void)json_field_str(o, "name", s.name);
      break;
  }
  return o;
}

Json hook_json(const HookConfig& h) {
  Json o = record_begin();
  (void)json_field_str(o, "event", hook_event_name(h.event));
  Json handler = record_begin();
  (void)json_field_str(handler, "name", h.handler.name);
  (void)json_field_value(o, "handler", std::move(handler));
  // An unset matcher omits the key, while a matcher set to an empty string is still written.
  if (h.matcher) (void)json_field_str(o, "matcher", *h.matcher);
  return o;
}

Json agent_json(const SubagentDef& a) {
  Json o = record_begin();
  (void)json_field_str(o, "description", a.description);
  (void)json_field_str(o, "prompt", a.prompt);
  // An empty list drops the key here, unlike the allow-list policy, which writes its empty list.
  if (!a.tools.empty()) (void)json_field_string_list(o, "tools", a.tools);
  if (a.model) (void)json_field_str(o, "model", *a.model);
  return o;
}

}  // namespace

Result<void> json_field_effort(Json& obj, Effort effort) { return json_field_str(obj, "effort", effort_name(effort)); }

Result<void> json_field_setting_sources(Json& obj, const std::vector<SettingSource>& sources) {
  Json a = Json::array();
  for (SettingSource s : sources) a.push_back(std::string(setting_source_name(s)));
  return json_field_value(obj, "setting_sources", std::move(a));
}

Result<void> json_field_permission_policy(Json& obj, const std::optional<PermissionPolicy>& policy) {
  return json_field_value(obj, "permission_policy", policy ? policy_json(*policy) : Json(nullptr));
}

Result<void> json_field_mcp_servers(Json& obj, const std::map<std::string, McpServerConfig>& servers) {
  Json o = Json::object();
  // Map keys are unique, so no assignment here replaces an earlier server.
  for (const auto& [name, s] : servers) o[name] = server_json(s);
  return json_field_value(obj, "mcp_servers", std::move(o));
}

Result<void> json_field_hooks(Json& obj, const std::vector<HookConfig>& hooks) {
  Json a = Json::array();
  for (const HookConfig& h : hooks) a.push_back(hook_json(h));
  return json_field_value(obj, "hooks", std::move(a));
}

Result<void> json_field_agents(Json& obj, const std::map<std::string, SubagentDef>& agents) {
  Json o = Json::object();
  for (const auto& [name, a] : agents) o[name] = agent_json(a);
  return json_field_value(obj, "agents", std::move(o));
}

}  // namespace nuvro::agent_sdk
