/*
 * Turns JSON into the harness settings records. Constant tables name the fields, enum values and
 * backend kinds; a reader hands its table to a shared record reader, whose callback receives a
 * field's index in that table and stores the value. read_agent_sdk_harness_spec is the outermost
 * reader and reaches the auth and workspace readers, and the latter reaches the profile and
 * backend readers. An error at any depth is passed up and the partly filled record is dropped. A
 * field the callback is not called for keeps its struct default.
 */
#include "engine/agent_sdk/settings.hpp"

#include <array>
#include <utility>

#include "engine/agent_sdk/read_pieces.hpp"

namespace nuvro::agent_sdk {

namespace {

// The position is the AuthProvider number in both directions: read_named casts the matched index
// to the enum, and auth_provider_name indexes back. "bedrock" is at 1, as is
// AuthProvider::Bedrock, so the two orders must change together.
constexpr VariantName kProviders[] = {{"anthropic"}, {"bedrock"}, {"vertex"}};
// A matched index is cast straight to SandboxProfile, so reordering these names would select
// another profile without any error; "python_and_npm" gives 3.
constexpr VariantName kProfiles[] = {{"python_only"}, {"npm_only"}, {"rust_only"}, {"python_and_npm"}, {"full_stack"}};
constexpr VariantName kOnClose[] = {{"discard"}, {"snapshot"}};

constexpr FieldSpec kAuthFields[] = {{"provider", false}};
constexpr RecordSpec kAuthSpec{"struct AuthConfig", kAuthFields};
// The order fixes the case numbers in read_sandbox_workspace_config: "on_close" is field 3.
// Inserting a name in the middle shifts the cases after it.
constexpr FieldSpec kWorkspaceFields[] = {
    {"enabled", false}, {"profile", false}, {"backend", false}, {"on_close", false}, {"reuse_warm", false}};
constexpr RecordSpec kWorkspaceSpec{"struct SandboxWorkspaceConfig", kWorkspaceFields};

// read_sandbox_backend_sel switches on the index in this list: "docker" is 2, and "remote", at 4,
// is taken by the default branch.
constexpr std::string_view kBackendKinds[] = {"auto", "mock", "docker", "firecracker", "remote"};
constexpr TaggedSpec kBackendSpec{"kind", "internally tagged enum SandboxBackendSel", kBackendKinds};
constexpr FieldSpec kDockerFields[] = {{"image", false}};
constexpr RecordSpec kDockerSpec{"struct variant SandboxBackendSel::Docker", kDockerFields};
constexpr FieldSpec kRemoteFields[] = {{"endpoint"}};
constexpr RecordSpec kRemoteSpec{"struct variant SandboxBackendSel::Remote", kRemoteFields};

// The order serves twice: it gives the case numbers in read_agent_sdk_harness_spec and the
// positions when the spec arrives as a list. Moving an entry therefore changes which value a
// positional list sets.
constexpr FieldSpec kSpecFields[] = {{"id", false},
                                     {"default_model", false},
                                     {"fallback_model", false},
                                     {"default_permission_mode", false},
                                     {"default_setting_sources", false},
                                     {"default_effort", false},
                                     {"max_concurrent_sessions", false},
                                     {"event_channel_capacity", false},
                                     {"default_max_turns", false},
                                     {"default_max_cost_usd", false},
                                     {"auth", false},
                                     {"workspace", false}};
constexpr RecordSpec kHarnessSpec{"struct AgentSdkHarnessSpec", kSpecFields};

constexpr ReadMode kValue = ReadMode::Value;

using pieces::opt_str;
using pieces::str;

// Fixes the mode to kValue, so the readers below name just the enum and its table.
template <class E>
ReadResult<E> read_named(const Json& v, std::span<const VariantName> names) {
  return pieces::read_named<E>(v, names, kValue);
}

}  // namespace

// The number of `p` is used directly as the index, so `p` must be one of the declared enumerators.
std::string_view auth_provider_name(AuthProvider p) { return kProviders[std::size_t(p)].name; }

ReadResult<sandbox::SandboxProfile> read_sandbox_profile(const Json& v) {
  return read_named<sandbox::SandboxProfile>(v, kProfiles);
}

ReadResult<AuthConfig> read_auth_config(const Json& v) {
  AuthConfig a;
  auto r = read_record(v, kAuthSpec, kValue, [&](std::size_t, const Json& x) -> ReadResult<void> {
    // The index is ignored because provider is the sole field; a second one would need a switch as
    // in the workspace reader.
    return assign(a.provider, read_named<AuthProvider>(x, kProviders));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

// Works in two steps: read_tagged resolves "kind" to an index, then docker and remote read their
// own fields from what it left in t->rest. The other kinds carry no data and return at once.
ReadResult<sandbox::SandboxBackendSel> read_sandbox_backend_sel(const Json& v) {
  using Sel = sandbox::SandboxBackendSel;
  auto t = read_tagged(v, kBackendSpec, kValue);
  if (!t) return std::unexpected(std::move(t.error()));
  switch (t->variant) {
    case 0: return Sel::automatic();
    case 1: return Sel::mock();
    case 3: return Sel::firecracker();
    case 2: {
      std::optional<std::string> image;
      // The fields come from t->rest rather than from `v`, hence SetAside instead of kValue. With
      // {"kind": "docker"} alone the callback never runs and image stays unset.
      auto r = read_record(t->rest, kDockerSpec, ReadMode::SetAside,
                           [&](std::size_t, const Json& x) -> ReadResult<void> { return assign(image, opt_str(x)); });
      if (!r) return std::unexpected(std::move(r.error()));
      return Sel::docker(std::move(image));
    }
    // Stands for index 4, remote. A kind added to kBackendKinds without a case of its own would
    // also land here and be read as a remote endpoint.
    default: {
      std::string endpoint;
      auto r = read_record(t->rest, kRemoteSpec, ReadMode::SetAside,
                           [&](std::size_t, const Json& x) -> ReadResult<void> { return assign(endpoint, str(x)); });
      if (!r) return std::unexpected(std::move(r.error()));
      return Sel::remote(std::move(endpoint));
    }
  }
}

ReadResult<SandboxWorkspaceConfig> read_sandbox_workspace_config(const Json& v) {
  SandboxWorkspaceConfig w;
  auto r = read_record(v, kWorkspaceSpec, kValue, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(w.enabled, read_bool(x));
      case 1: return assign(w.profile, read_sandbox_profile(x));
      // An unset backend stays distinct from the kind "auto", which yields a selection that is
      // set.
      case 2: return assign(w.backend, read_optional(x, &read_sandbox_backend_sel));
      case 3: return assign(w.on_close, read_named<SandboxOnClose>(x, kOnClose));
      default: return assign(w.reuse_warm, read_bool(x));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return w;
}

ReadResult<AgentSdkHarnessSpec> read_agent_sdk_harness_spec(const Json& v) {
  AgentSdkHarnessSpec s;
  // Case numbers are positions in kSpecFields, and the default branch takes the last one,
  // workspace; a field appended there needs workspace to get its own case first.
  auto r = read_record(v, kHarnessSpec, kValue, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(s.id, str(x));
      case 1: return assign(s.default_model, opt_str(x));
      case 2: return assign(s.fallback_model, opt_str(x));
      case 3: return assign(s.default_permission_mode, read_permission_mode(x, kValue));
      case 4:
        // read_list gives its item reader just the JSON value, so the lambda supplies the mode;
        // default_effort does the same through read_optional.
        return assign(s.default_setting_sources,
                      read_list(x, [](const Json& y) { return read_setting_source(y, kValue); }));
      case 5: return assign(s.default_effort, read_optional(x, [](const Json& y) { return read_effort(y, kValue); }));
      case 6: return assign(s.max_concurrent_sessions, read_usize(x));
      case 7: return assign(s.event_channel_capacity, read_usize(x));
      case 8: return assign(s.default_max_turns, read_optional(x, [](const Json& y) { return read_u32(y); }));
      case 9: return assign(s.default_max_cost_usd, read_optional(x, [](const Json& y) { return read_f64(y); }));
      case 10: return assign(s.auth, read_auth_config(x));
      default: return assign(s.workspace, read_sandbox_workspace_config(x));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

}  // namespace nuvro::agent_sdk
