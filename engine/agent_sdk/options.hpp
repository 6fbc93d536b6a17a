#pragma once
// Agent-SDK session options (`SessionSpec`, 22 fields), the two requests that carry them at the
// same dictionary level (`QueryRequest` for a headless run, `SessionRequest` for a session),
// their readers and the options writer that a Python backend receives.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"

namespace nuvro::agent_sdk {

// ---- enumerations (spellings case-sensitive, in declared order) -------------------------------

enum class PermissionMode : std::uint8_t { Default, AcceptEdits, Plan, BypassPermissions };
enum class SettingSource : std::uint8_t { User, Project, Local };
enum class Effort : std::uint8_t { Low, Medium, High, XHigh, Max };
enum class HookEvent : std::uint8_t { PreToolUse, PostToolUse, UserPromptSubmit, Stop, SubagentStop, PreCompact };

std::string_view permission_mode_name(PermissionMode m);  // "default", "acceptEdits", ...
std::string_view setting_source_name(SettingSource s);    // "user", "project", "local"
std::string_view effort_name(Effort e);                   // "low", ..., "max"
std::string_view hook_event_name(HookEvent e);            // "PreToolUse", ...

// ---- sub-records ------------------------------------------------------------------------------

struct SystemPromptPreset {
  std::string type;  // kept as given
  std::string preset;
  std::optional<std::string> append;
  bool operator==(const SystemPromptPreset&) const = default;
};
// The whole prompt as text, or a preset.
using SystemPromptConfig = std::variant<std::string, SystemPromptPreset>;

struct PermissionPolicy {
  enum class Mode : std::uint8_t { AllowAll, DenyAll, AllowList, Ask };
  Mode mode = Mode::AllowAll;
  std::vector<std::string> tools;  // AllowList only
  bool operator==(const PermissionPolicy&) const = default;
};
std::string_view policy_mode_name(PermissionPolicy::Mode m);  // "allow_all", ...

struct McpServerConfig {
  // Declared (and read) in this order; the index of a numeric "transport" tag counts in it.
  enum class Transport : std::uint8_t { Stdio, Sse, Http, InProcess };
  Transport transport = Transport::Stdio;
  std::string command;                         // stdio
  std::vector<std::string> args;               // stdio
  std::map<std::string, std::string> env;      // stdio
  std::string url;                             // sse, http
  std::map<std::string, std::string> headers;  // sse, http
  std::string name;                            // in_process
  bool operator==(const McpServerConfig&) const = default;
};
std::string_view transport_name(McpServerConfig::Transport t);  // "stdio", "sse", "http", "in_process"

struct HookHandlerRef {
  std::string name;
  bool operator==(const HookHandlerRef&) const = default;
};

struct HookConfig {
  HookEvent event = HookEvent::PreToolUse;
  std::optional<std::string> matcher;
  HookHandlerRef handler;
  bool operator==(const HookConfig&) const = default;
};

struct SubagentDef {
  std::string description;
  std::string prompt;
  std::vector<std::string> tools;
  std::optional<std::string> model;
  bool operator==(const SubagentDef&) const = default;
};

// ---- the options record ---------------------------------------------------------------------

struct SessionSpec {
  std::optional<SystemPromptConfig> system_prompt;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  PermissionMode permission_mode = PermissionMode::BypassPermissions;
  std::optional<std::filesystem::path> cwd;
  std::vector<std::filesystem::path> add_dirs;
  std::map<std::string, std::string> env;
  std::map<std::string, McpServerConfig> mcp_servers;
  std::vector<HookConfig> hooks;
  std::map<std::string, SubagentDef> agents;
  std::vector<SettingSource> setting_sources;
  std::optional<std::string> model;
  std::optional<std::string> fallback_model;
  std::optional<std::uint32_t> max_turns;
  bool continue_conversation = false;
  std::optional<std::string> resume;
  bool fork_session = false;
  bool include_partial_messages = false;
  std::optional<Effort> effort;
  std::optional<Json> thinking;  // any JSON value, kept as given
  std::optional<PermissionPolicy> permission_policy;
  std::optional<std::string> sandbox_workspace_id;
  bool operator==(const SessionSpec&) const = default;
};

// A headless run: its prompt, an optional cost limit and the options.
struct QueryRequest {
  std::string prompt;
  std::optional<double> max_cost_usd;
  SessionSpec options;
  bool operator==(const QueryRequest&) const = default;
};

// An interactive session: an optional first prompt and the options.
struct SessionRequest {
  std::optional<std::string> initial_prompt;
  SessionSpec options;
  bool operator==(const SessionRequest&) const = default;
};

// ---- readers ---------------------------------------------------------------------------------

// Both take an object only ("struct QueryRequest" / "struct SessionSpec"): their own keys are read
// during the walk in key order, the other entries are then read as the options, so a missing
// prompt or a bad own key is reported before any bad option.
ReadResult<QueryRequest> read_query_request(const Json& v);
ReadResult<SessionRequest> read_session_request(const Json& v);
// The options among the entries of an object (set aside by an outer reader); other keys are skipped.
ReadResult<SessionSpec> read_session_options(const Json& entries);

// A value of "mcp_servers", tagged by "transport" (by name, or by index in set-aside mode).
ReadResult<McpServerConfig> read_mcp_server_config(const Json& v, ReadMode mode = ReadMode::SetAside);
// Plain enumerations read straight from a JSON value (the harness settings use them in Value mode).
ReadResult<PermissionMode> read_permission_mode(const Json& v, ReadMode mode = ReadMode::Value);
ReadResult<SettingSource> read_setting_source(const Json& v, ReadMode mode = ReadMode::Value);
ReadResult<Effort> read_effort(const Json& v, ReadMode mode = ReadMode::Value);

// ---- writer ---------------------------------------------------------------------------------

// The options as a Python backend receives them: absent optionals, empty lists and maps and
// false flags are left out; `permission_mode` is always there. Fails (nothing written) when
// `cwd` or an `add_dirs` entry is not UTF-8: "path contains invalid UTF-8 characters".
Result<Json> serialize_session_spec(const SessionSpec& spec);

}  // namespace nuvro::agent_sdk
