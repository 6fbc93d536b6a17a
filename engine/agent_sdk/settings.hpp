#pragma once
// The settings of an agent-SDK harness (`AgentSdkHarnessSpec`) with its authentication and
// sandbox workspace records, and their readers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/agent_sdk/options.hpp"
#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"
#include "engine/sandbox/records.hpp"

namespace nuvro::agent_sdk {

enum class AuthProvider : std::uint8_t { Anthropic, Bedrock, Vertex };
std::string_view auth_provider_name(AuthProvider p);  // "anthropic", "bedrock", "vertex"

struct AuthConfig {
  AuthProvider provider = AuthProvider::Anthropic;
  bool operator==(const AuthConfig&) const = default;
};

// What happens to a session's sandbox when the session closes.
enum class SandboxOnClose : std::uint8_t { Discard, Snapshot };

struct SandboxWorkspaceConfig {
  bool enabled = false;
  sandbox::SandboxProfile profile = sandbox::SandboxProfile::PythonAndNpm;
  std::optional<sandbox::SandboxBackendSel> backend;
  SandboxOnClose on_close = SandboxOnClose::Discard;
  bool reuse_warm = true;
  bool operator==(const SandboxWorkspaceConfig&) const = default;
};

inline constexpr const char kDefaultHarnessId[] = "agent-sdk";
inline constexpr const char kDefaultModel[] = "claude-opus-4-8";

struct AgentSdkHarnessSpec {
  std::string id = kDefaultHarnessId;
  std::optional<std::string> default_model = std::string(kDefaultModel);
  std::optional<std::string> fallback_model;
  PermissionMode default_permission_mode = PermissionMode::BypassPermissions;
  std::vector<SettingSource> default_setting_sources{SettingSource::Project};
  std::optional<Effort> default_effort;
  std::size_t max_concurrent_sessions = 16;
  std::size_t event_channel_capacity = 512;
  std::optional<std::uint32_t> default_max_turns;
  std::optional<double> default_max_cost_usd;
  AuthConfig auth;
  SandboxWorkspaceConfig workspace;
  bool operator==(const AgentSdkHarnessSpec&) const = default;
};

// An object or a list by position (id first, workspace last); null is accepted only where the
// settings allow it (default_model, fallback_model, default_effort, default_max_turns,
// default_max_cost_usd). The binding reads a missing spec as {}.
ReadResult<AgentSdkHarnessSpec> read_agent_sdk_harness_spec(const Json& v);
ReadResult<AuthConfig> read_auth_config(const Json& v);
ReadResult<SandboxWorkspaceConfig> read_sandbox_workspace_config(const Json& v);
// Tagged by "kind": auto, mock, docker (optional image), firecracker, remote (endpoint).
ReadResult<sandbox::SandboxBackendSel> read_sandbox_backend_sel(const Json& v);
ReadResult<sandbox::SandboxProfile> read_sandbox_profile(const Json& v);

}  // namespace nuvro::agent_sdk
