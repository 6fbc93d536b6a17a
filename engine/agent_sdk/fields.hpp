#pragma once
// The agent-SDK members of the shared field-writer family: each writes one fixed key.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/agent_sdk/options.hpp"
#include "engine/base/error.hpp"
#include "engine/base/json.hpp"

namespace nuvro::agent_sdk {

// "effort": "low", "medium", "high", "xhigh" or "max".
Result<void> json_field_effort(Json& obj, Effort effort);
// "setting_sources": an array of "user", "project", "local".
Result<void> json_field_setting_sources(Json& obj, const std::vector<SettingSource>& sources);
// "permission_policy": null when absent, else {"mode"} plus "tools" for allow_list (also when empty).
Result<void> json_field_permission_policy(Json& obj, const std::optional<PermissionPolicy>& policy);
// "mcp_servers": name -> {"transport", and command/args/env, url/headers or name}; empty
// args, env and headers are written too.
Result<void> json_field_mcp_servers(Json& obj, const std::map<std::string, McpServerConfig>& servers);
// "hooks": [{"event", "handler": {"name"}, "matcher" when present}] in list order.
Result<void> json_field_hooks(Json& obj, const std::vector<HookConfig>& hooks);
// "agents": name -> {"description", "prompt", "tools" when not empty, "model" when present}.
Result<void> json_field_agents(Json& obj, const std::map<std::string, SubagentDef>& agents);

}  // namespace nuvro::agent_sdk
