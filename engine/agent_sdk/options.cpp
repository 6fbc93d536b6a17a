/*
 * Reads session options, and the two requests that carry them, from JSON and writes the options
 * back out as JSON. A request reader first takes its own keys out of the object through
 * split_own_keys, then hands the rest to read_session_options, which passes nested values to the
 * small readers for prompts, hooks, policies, servers and subagents. The spelling tables serve
 * both directions: readers turn a match into an enum value by position, and the name functions
 * index the same tables by enum value. serialize_session_spec checks paths before it writes
 * anything and leaves out what is empty or unset, apart from the permission mode.
 */
#include "engine/agent_sdk/options.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/agent_sdk/fields.hpp"
#include "engine/agent_sdk/read_pieces.hpp"
#include "engine/base/record_writer.hpp"
#include "engine/base/record_writer_fields.hpp"
#include "engine/base/text.hpp"

namespace nuvro::agent_sdk {

namespace {

// In this and the next three tables the position equals the enum value, for reading and for naming
// alike: "acceptEdits" is at 1, as is PermissionMode::AcceptEdits. A new spelling has to go at the
// same place as its enumerator.
constexpr VariantName kPermissionModes[] = {{"default"}, {"acceptEdits"}, {"plan"}, {"bypassPermissions"}};
constexpr VariantName kSettingSources[] = {{"user"}, {"project"}, {"local"}};
constexpr VariantName kEfforts[] = {{"low"}, {"medium"}, {"high"}, {"xhigh"}, {"max"}};
constexpr VariantName kHookEvents[] = {{"PreToolUse"},   {"PostToolUse"},  {"UserPromptSubmit"},
                                       {"Stop"},         {"SubagentStop"}, {"PreCompact"}};

// The variant number from read_tagged is cast straight to PermissionPolicy::Mode, so this must
// keep the enum's order: "allow_list" is 2, as is Mode::AllowList.
constexpr std::string_view kPolicyModes[] = {"allow_all", "deny_all", "allow_list", "ask"};
constexpr TaggedSpec kPolicySpec{"mode", "internally tagged enum PermissionPolicy", kPolicyModes};
constexpr FieldSpec kAllowListFields[] = {{"tools"}};
constexpr RecordSpec kAllowListSpec{"struct variant PermissionPolicy::AllowList", kAllowListFields};

// Cast to McpServerConfig::Transport by position: "http" is 2, as is Transport::Http.
constexpr std::string_view kTransports[] = {"stdio", "sse", "http", "in_process"};
constexpr TaggedSpec kTransportSpec{"transport", "internally tagged enum McpServerConfig", kTransports};
// Positions match the cases in read_mcp_server_config, with env, at 2, taken by the default
// branch.
constexpr FieldSpec kStdioFields[] = {{"command"}, {"args", false}, {"env", false}};
constexpr RecordSpec kStdioSpec{"struct variant McpServerConfig::Stdio", kStdioFields};
constexpr FieldSpec kUrlFields[] = {{"url"}, {"headers", false}};
// The sse and http transports have the same fields and share a table; they have separate specs
// only for the name text.
constexpr RecordSpec kSseSpec{"struct variant McpServerConfig::Sse", kUrlFields};
constexpr RecordSpec kHttpSpec{"struct variant McpServerConfig::Http", kUrlFields};
constexpr FieldSpec kInProcessFields[] = {{"name"}};
constexpr RecordSpec kInProcessSpec{"struct variant McpServerConfig::InProcess", kInProcessFields};

constexpr FieldSpec kPresetFields[] = {{"type"}, {"preset"}, {"append", false}};
constexpr RecordSpec kPresetSpec{"struct SystemPromptPreset", kPresetFields};
// Positions match the switch in read_hook; the handler, at 2, is a record of its own and goes
// through read_handler.
constexpr FieldSpec kHookFields[] = {{"event"}, {"matcher", false, true}, {"handler"}};
constexpr RecordSpec kHookSpec{"struct HookConfig", kHookFields};
constexpr FieldSpec kHandlerFields[] = {{"name"}};
constexpr RecordSpec kHandlerSpec{"struct HookHandlerRef", kHandlerFields};
constexpr FieldSpec kSubagentFields[] = {{"description"}, {"prompt"}, {"tools", false}, {"model", false}};
constexpr RecordSpec kSubagentSpec{"struct SubagentDef", kSubagentFields};

// The 22 option keys; the list form is never used (the options share their outer record's object).
constexpr FieldSpec kOptionFields[] = {
    {"system_prompt", false}, {"allowed_tools", false},         {"disallowed_tools", false},
    {"permission_mode", false}, {"cwd", false},                 {"add_dirs", false},
    {"env", false},           {"mcp_servers", false},           {"hooks", false},
    {"agents", false},        {"setting_sources", false},       {"model", false},
    {"fallback_model", false}, {"max_turns", false},            {"continue_conversation", false},
    {"resume", false},        {"fork_session", false},          {"include_partial_messages", false},
    {"effort", false},        {"thinking", false},              {"permission_policy", false},
    {"sandbox_workspace_id", false}};
// Positions in kOptionFields are the case numbers in read_session_options: "cwd" is 4, and
// "sandbox_workspace_id", at 21, is the default branch. A key inserted in the middle shifts every
// case after it, so the two must be edited together.
constexpr RecordSpec kOptionsSpec{"struct SessionOptions", kOptionFields, false};

// Set-aside values throughout: the options are entries an outer reader kept.
constexpr ReadMode kAside = ReadMode::SetAside;

using namespace pieces;

// Gives read_path the result type that cwd and add_dirs hold, in a one-argument form that
// read_optional and read_list can take by address.
ReadResult<std::filesystem::path> fs_path(const Json& v) {
  auto p = read_path(v);
  if (!p) return std::unexpected(std::move(p.error()));
  return std::filesystem::path(std::move(*p));
}

// Takes a mode, unlike the other sub-record readers here, because read_untagged passes one to its
// alternatives.
ReadResult<SystemPromptPreset> read_preset(const Json& v, ReadMode mode) {
  SystemPromptPreset p;
  auto r = read_record(v, kPresetSpec, mode, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(p.type, str(x));
      case 1: return assign(p.preset, str(x));
      default: return assign(p.append, opt_str(x));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

// No tag says which form is present, so the shape of the value decides: a JSON string is the whole
// prompt, an object is a preset. The string reader ignores the mode because read_string takes
// none.
ReadResult<SystemPromptConfig> read_system_prompt(const Json& v) {
  return read_untagged<SystemPromptConfig>(
      v, "SystemPromptConfig", [](const Json& x, ReadMode) { return read_string(x); },
      [](const Json& x, ReadMode mode) { return read_preset(x, mode); });
}

ReadResult<PermissionPolicy> read_permission_policy(const Json& v) {
  auto t = read_tagged(v, kPolicySpec, kAside);
  if (!t) return std::unexpected(std::move(t.error()));
  PermissionPolicy p;
  p.mode = PermissionPolicy::Mode(t->variant);
  // Only allow_list has fields of its own. The other modes return before the remaining entries are
  // looked at, so {"mode": "ask", "tools": ["x"]} gives Ask with an empty tools list.
  if (p.mode != PermissionPolicy::Mode::AllowList) return p;
  auto r = read_record(t->rest, kAllowListSpec, kAside,
                       [&](std::size_t, const Json& x) -> ReadResult<void> { return assign(p.tools, str_list(x)); });
  if (!r) return std::unexpected(std::move(r.error()));
  return p;
}

ReadResult<HookHandlerRef> read_handler(const Json& v) {
  HookHandlerRef h;
  auto r = read_record(v, kHandlerSpec, kAside,
                       [&](std::size_t, const Json& x) -> ReadResult<void> { return assign(h.name, str(x)); });
  if (!r) return std::unexpected(std::move(r.error()));
  return h;
}

ReadResult<HookConfig> read_hook(const Json& v) {
  HookConfig h;
  auto r = read_record(v, kHookSpec, kAside, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      // The enum type is given explicitly because the table holds only spellings; the position of
      // the match becomes the HookEvent.
      case 0: return assign(h.event, read_named<HookEvent>(x, kHookEvents, kAside));
      case 1: return assign(h.matcher, opt_str(x));
      default: return assign(h.handler, read_handler(x));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return h;
}

ReadResult<SubagentDef> read_subagent(const Json& v) {
  SubagentDef a;
  auto r = read_record(v, kSubagentSpec, kAside, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(a.description, str(x));
      case 1: return assign(a.prompt, str(x));
      case 2: return assign(a.tools, str_list(x));
      default: return assign(a.model, opt_str(x));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return a;
}

// Splits an outer request's object into its own keys (handed to `own`, in key order) and the rest.
ReadResult<Json> split_own_keys(const Json& v, std::string_view name_text,
                                FnRef<std::optional<ReadResult<void>>(const std::string&, const Json&)> own) {
  // Anything but an object is refused before the walk, so a request has no list form. The error
  // names name_text as what was expected.
  if (!v.is_object()) return std::unexpected(invalid_type(v, name_text));
  Json kept = Json::object();
  for (const auto& [key, value] : v.items()) {
    // The callback's answer has two levels. An empty optional means the key is not the request's
    // own and belongs to the rest; a set one means the key was taken, and the inner result tells
    // whether its value could be read. The first bad own key ends the walk.
    if (auto r = own(key, value)) {
      if (!*r) return std::unexpected(std::move(r->error()));
      continue;
    }
    // Keys nobody recognizes are kept too, since only the options reader knows the option names.
    // With {"model": "m", "prompt": "hi"} a query request takes the prompt and {"model": "m"} is
    // left.
    kept[key] = value;
  }
  return kept;
}

// A POSIX path is a run of bytes that need not be UTF-8, while a JSON string must be, so the
// native bytes are tested.
bool utf8_path(const std::filesystem::path& p) { return is_valid_utf8(p.native()); }

}  // namespace

// These lookups have no range check, so the argument must be a declared enumerator; Effort::XHigh
// is 3 and gives "xhigh". The views point into the constant tables above and stay valid for the
// whole run.
std::string_view permission_mode_name(PermissionMode m) { return kPermissionModes[std::size_t(m)].name; }
std::string_view setting_source_name(SettingSource s) { return kSettingSources[std::size_t(s)].name; }
std::string_view effort_name(Effort e) { return kEfforts[std::size_t(e)].name; }
std::string_view hook_event_name(HookEvent e) { return kHookEvents[std::size_t(e)].name; }
std::string_view policy_mode_name(PermissionPolicy::Mode m) { return kPolicyModes[std::size_t(m)]; }
std::string_view transport_name(McpServerConfig::Transport t) { return kTransports[std::size_t(t)]; }

ReadResult<PermissionMode> read_permission_mode(const Json& v, ReadMode mode) {
  return read_named<PermissionMode>(v, kPermissionModes, mode);
}
ReadResult<SettingSource> read_setting_source(const Json& v, ReadMode mode) {
  return read_named<SettingSource>(v, kSettingSources, mode);
}
ReadResult<Effort> read_effort(const Json& v, ReadMode mode) { return read_named<Effort>(v, kEfforts, mode); }

// The mode applies only to the transport tag; the entries behind it are read as set-aside values
// in either mode. Only the members of the chosen transport are filled, and the others stay empty.
ReadResult<McpServerConfig> read_mcp_server_config(const Json& v, ReadMode mode) {
  auto t = read_tagged(v, kTransportSpec, mode);
  if (!t) return std::unexpected(std::move(t.error()));
  McpServerConfig s;
  s.transport = McpServerConfig::Transport(t->variant);
  // One status shared by the branches and checked once after the switch; it starts out as success.
  ReadResult<void> r;
  switch (s.transport) {
    case McpServerConfig::Transport::Stdio:
      r = read_record(t->rest, kStdioSpec, ReadMode::SetAside, [&](std::size_t field, const Json& x) -> ReadResult<void> {
        switch (field) {
          case 0: return assign(s.command, str(x));
          case 1: return assign(s.args, str_list(x));
          default: return assign(s.env, str_map(x));
        }
      });
      break;
    case McpServerConfig::Transport::Sse:
    case McpServerConfig::Transport::Http:
      // The two transports differ here only in the spec passed on, so a change to these fields
      // affects both.
      r = read_record(t->rest, s.transport == McpServerConfig::Transport::Sse ? kSseSpec : kHttpSpec,
                      ReadMode::SetAside, [&](std::size_t field, const Json& x) -> ReadResult<void> {
                        if (field == 0) return assign(s.url, str(x));
                        return assign(s.headers, str_map(x));
                      });
      break;
    case McpServerConfig::Transport::InProcess:
      r = read_record(t->rest, kInProcessSpec, ReadMode::SetAside,
                      [&](std::size_t, const Json& x) -> ReadResult<void> { return assign(s.name, str(x)); });
      break;
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

// Starts from the SessionSpec initializers, which stand for whatever the entries leave out:
// without "permission_mode" the mode stays BypassPermissions, and without "max_turns" the limit
// stays unset. The first option that fails makes the whole read fail.
ReadResult<SessionSpec> read_session_options(const Json& entries) {
  SessionSpec o;
  auto r = read_record(entries, kOptionsSpec, kAside, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(o.system_prompt, read_optional(x, &read_system_prompt));
      case 1: return assign(o.allowed_tools, str_list(x));
      case 2: return assign(o.disallowed_tools, str_list(x));
      // Goes straight to the enum reader rather than through read_optional as effort does, because
      // the member is a plain enum with a default and has no unset state.
      case 3: return assign(o.permission_mode, read_permission_mode(x, kAside));
      case 4: return assign(o.cwd, read_optional(x, &fs_path));
      case 5: return assign(o.add_dirs, read_list(x, &fs_path));
      case 6: return assign(o.env, str_map(x));
      case 7:
        // Wrapped in a lambda to fix the mode; read_hook and read_subagent take one argument and
        // can be passed by address.
        return assign(o.mcp_servers, read_map(x, [](const Json& y) { return read_mcp_server_config(y, kAside); }));
      case 8: return assign(o.hooks, read_list(x, &read_hook));
      case 9: return assign(o.agents, read_map(x, &read_subagent));
      case 10:
        return assign(o.setting_sources, read_list(x, [](const Json& y) { return read_setting_source(y, kAside); }));
      case 11: return assign(o.model, opt_str(x));
      case 12: return assign(o.fallback_model, opt_str(x));
      case 13: return assign(o.max_turns, read_optional(x, [](const Json& y) { return read_u32(y); }));
      case 14: return assign(o.continue_conversation, read_bool(x));
      case 15: return assign(o.resume, opt_str(x));
      case 16: return assign(o.fork_session, read_bool(x));
      case 17: return assign(o.include_partial_messages, read_bool(x));
      case 18: return assign(o.effort, read_optional(x, [](const Json& y) { return read_effort(y, kAside); }));
      case 19:
        // A null leaves the optional empty, the same as a missing key. Without this test the null
        // would be stored as a set value and serialize_session_spec would write it out as
        // "thinking": null.
        if (!x.is_null()) o.thinking = x;
        return {};
      case 20: return assign(o.permission_policy, read_optional(x, &read_permission_policy));
      default: return assign(o.sandbox_workspace_id, opt_str(x));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return o;
}

ReadResult<QueryRequest> read_query_request(const Json& v) {
  QueryRequest q;
  // Needed because an empty q.prompt cannot tell a missing key from a prompt given as "", which is
  // accepted.
  bool has_prompt = false;
  auto kept = split_own_keys(v, "struct QueryRequest",
                             [&](const std::string& key, const Json& x) -> std::optional<ReadResult<void>> {
                               if (key == "prompt") {
                                 has_prompt = true;
                                 return assign(q.prompt, str(x));
                               }
                               if (key == "max_cost_usd")
                                 return assign(q.max_cost_usd, read_optional(x, [](const Json& y) { return read_f64(y); }));
                               // Marks the key as not the request's own, so it is kept for the
                               // options.
                               return std::nullopt;
                             });
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!has_prompt) return std::unexpected(missing_field("prompt"));
  auto options = read_session_options(*kept);
  if (!options) return std::unexpected(std::move(options.error()));
  q.options = std::move(*options);
  return q;
}

// Works like read_query_request but has no required key, so no flag is kept: when "initial_prompt"
// is missing, the member simply stays empty.
ReadResult<SessionRequest> read_session_request(const Json& v) {
  SessionRequest s;
  auto kept = split_own_keys(v, "struct SessionSpec",
                             [&](const std::string& key, const Json& x) -> std::optional<ReadResult<void>> {
                               if (key == "initial_prompt") return assign(s.initial_prompt, opt_str(x));
                               return std::nullopt;
                             });
  if (!kept) return std::unexpected(std::move(kept.error()));
  auto options = read_session_options(*kept);
  if (!options) return std::unexpected(std::move(options.error()));
  s.options = std::move(*options);
  return s;
}

Result<Json> serialize_session_spec(const SessionSpec& s) {
  // Done before the object is begun because the field writers' results are dropped below, so a
  // path that cannot be written has to be caught here. An unset cwd passes, and so does an empty
  // add_dirs.
  if ((s.cwd && !utf8_path(*s.cwd)) ||
      std::any_of(s.add_dirs.begin(), s.add_dirs.end(), [](const auto& p) { return !utf8_path(p); }))
    return fail(CoreError::serialization(JsonError{"path contains invalid UTF-8 characters"}));
  Json o = record_begin();
  if (s.system_prompt) {
    if (const auto* text = std::get_if<std::string>(&*s.system_prompt)) {
      (void)json_field_str(o, "system_prompt", *text);
    } else {
      // The variant has only two alternatives, so once the text form is ruled out this get cannot
      // throw.
      const auto& p = std::get<SystemPromptPreset>(*s.system_prompt);
      Json preset = record_begin();
      (void)json_field_str(preset, "type", p.type);
      (void)json_field_str(preset, "preset", p.preset);
      if (p.append) (void)json_field_str(preset, "append", *p.append);
      (void)json_field_value(o, "system_prompt", std::move(preset));
    }
  }
  // Leaving out an empty list loses nothing on the way back, because read_session_options starts
  // from an empty one; the maps further down work the same way.
  if (!s.allowed_tools.empty()) (void)json_field_string_list(o, "allowed_tools", s.allowed_tools);
  if (!s.disallowed_tools.empty()) (void)json_field_string_list(o, "disallowed_tools", s.disallowed_tools);
  (void)json_field_str(o, "permission_mode", permission_mode_name(s.permission_mode));
  // Tests whether a path is set, not whether it is empty, so a cwd set to an empty path is written
  // as "".
  if (s.cwd) (void)json_field_str(o, "cwd", s.cwd->native());
  if (!s.add_dirs.empty()) {
    // The list writer is given strings, so the paths are first copied into a list of their native
    // text.
    std::vector<std::string> dirs;
    for (const auto& d : s.add_dirs) dirs.push_back(d.native());
    (void)json_field_string_list(o, "add_dirs", dirs);
  }
  if (!s.env.empty()) (void)json_field_string_map(o, "env", s.env);
  if (!s.mcp_servers.empty()) (void)json_field_mcp_servers(o, s.mcp_servers);
  if (!s.hooks.empty()) (void)json_field_hooks(o, s.hooks);
  if (!s.agents.empty()) (void)json_field_agents(o, s.agents);
  if (!s.setting_sources.empty()) (void)json_field_setting_sources(o, s.setting_sources);
  if (s.model) (void)json_field_str(o, "model", *s.model);
  if (s.fallback_model) (void)json_field_str(o, "fallback_model", *s.fallback_model);
  // The test is on the optional and not on the number, so a limit of 0 is written as 0 and only an
  // unset limit is left out.
  if (s.max_turns) (void)json_field_u32(o, "max_turns", *s.max_turns);
  // The flags are written as a literal true, as false is what the reader assumes when the key is
  // missing.
  if (s.continue_conversation) (void)json_field_bool(o, "continue_conversation", true);
  if (s.resume) (void)json_field_str(o, "resume", *s.resume);
  if (s.fork_session) (void)json_field_bool(o, "fork_session", true);
  if (s.include_partial_messages) (void)json_field_bool(o, "include_partial_messages", true);
  if (s.effort) (void)json_field_effort(o, *s.effort);
  if (s.thinking) (void)json_field_value(o, "thinking", *s.thinking);
  // The optional itself is handed over here, unlike the dereferenced values around it; the guard
  // is what keeps the key out when no policy is set.
  if (s.permission_policy) (void)json_field_permission_policy(o, s.permission_policy);
  if (s.sandbox_workspace_id) (void)json_field_str(o, "sandbox_workspace_id", *s.sandbox_workspace_id);
  return o;
}

}  // namespace nuvro::agent_sdk
