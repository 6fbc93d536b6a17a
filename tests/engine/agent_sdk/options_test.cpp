// Agent-SDK requests and session options: each case reads a dictionary and either checks the
// options as the backend receives them or the exact refusal.
#include <gtest/gtest.h>

#include <string>

#include "engine/agent_sdk/fields.hpp"
#include "engine/agent_sdk/options.hpp"
#include "engine/base/json.hpp"
#include "tests/engine/support/json.hpp"

namespace nuvro::agent_sdk {
namespace {

using test_support::parse;

// Feeds session and query requests, given as JSON text, to their readers and compares the result
// with exact text. A table row goes through outcome(), which reads the request, writes the options
// out again and returns either that JSON or an error text, so one string comparison covers success
// and refusal alike. The tables are grouped by kind of option and run the same parameterized test
// body. Separate tests cover the query request, which has keys of its own beside the shared
// options, and the writers, called directly on option values.
struct Case {
  const char* request;  // a session request
  const char* outcome;  // the written options, or the reader's message
};

// A read error is returned as its bare message, while a write error gets the prefix "write failed:
// ", so a row expecting a refusal by the reader cannot pass on a failure of the writer. Written
// keys come out sorted and without spaces, so an expected text has to be in that form: a request
// with cwd before add_dirs expects add_dirs first.
std::string outcome(const Json& request) {
  auto r = read_session_request(request);
  if (!r) return r.error().message;
  auto w = serialize_session_spec(r->options);
  if (!w) return "write failed: " + w.error().display();
  return json_dump(*w);
}

// Carries no state. It exists so that the tables below, which name this fixture, share the single
// TEST_P body; the first argument of each instantiation only prefixes the test names.
class SessionOptions : public ::testing::TestWithParam<Case> {};

// The left side is a std::string, so the comparison is by content and not by pointer. The request
// is added to the failure text because a parameterized test is otherwise known only by its index
// in the table.
TEST_P(SessionOptions, ReadAsTheBackendReceivesThemOrRefused) {
  EXPECT_EQ(outcome(parse(GetParam().request)), GetParam().outcome) << GetParam().request;
}

// What an empty request writes: permission_mode appears even when nobody asked for it, while
// options left at their default are omitted. This is why a row such as {"max_turns": 0} expects
// two keys and not one.
constexpr const char kDefaults[] = R"({"permission_mode":"bypassPermissions"})";

// Different ways of asking for nothing must write the same text. Unknown keys are ignored, null
// counts as unset for the options listed with it, and false flags or empty collections are dropped
// on writing. initial_prompt never shows in the output, yet its type is still checked, so 5 is
// refused. The request itself must be an object: an array or a string is refused as a whole.
// Messages quote strings in double quotes and integers in backticks.
INSTANTIATE_TEST_SUITE_P(
    Defaults, SessionOptions,
    ::testing::Values(Case{R"({})", kDefaults}, Case{R"({"initial_prompt": "hi", "unknown": 1})", kDefaults},
                      Case{R"({"initial_prompt": null})", kDefaults},
                      Case{R"({"system_prompt": null, "model": null, "thinking": null, "effort": null,
                              "permission_policy": null, "cwd": null, "max_turns": null})",
                           kDefaults},
                      Case{R"({"continue_conversation": false, "fork_session": false,
                              "include_partial_messages": false, "allowed_tools": [], "env": {}})",
                           kDefaults},
                      Case{R"([])", "invalid type: sequence, expected struct SessionSpec"},
                      Case{R"("x")", R"(invalid type: string "x", expected struct SessionSpec)"},
                      Case{R"({"initial_prompt": 5})", "invalid type: integer `5`, expected a string"}));

// For max_turns, 0 is a set value and is written; 4294967295 (2^32 - 1) is the last one accepted
// and 4294967296 is out of range. 10.0 is refused although whole, because the JSON type counts. An
// enum is a string or a map with one key: {"high": null} reads as high, {"high": 1} is refused,
// and names are case-sensitive. Unlike model or effort, the flags, lists and permission_mode
// refuse null. List order and duplicates survive, as in local, user, local, while env keys are
// sorted. An error in allowed_tools is reported before one in model.
INSTANTIATE_TEST_SUITE_P(
    Scalars, SessionOptions,
    ::testing::Values(
        Case{R"({"permission_mode": "default"})", R"({"permission_mode":"default"})"},
        Case{R"({"permission_mode": {"plan": {}}})", R"({"permission_mode":"plan"})"},
        Case{R"({"permission_mode": "Default"})",
             "unknown variant `Default`, expected one of `default`, `acceptEdits`, `plan`, `bypassPermissions`"},
        Case{R"({"permission_mode": null})", "invalid type: null, expected string or map"},
        Case{R"({"effort": "max"})", R"({"effort":"max","permission_mode":"bypassPermissions"})"},
        Case{R"({"effort": {"high": null}})", R"({"effort":"high","permission_mode":"bypassPermissions"})"},
        Case{R"({"effort": {"high": 1}})", "invalid type: integer `1`, expected unit"},
        Case{R"({"effort": {"high": null, "low": null}})", "invalid value: map, expected map with a single key"},
        Case{R"({"max_turns": 0})", R"({"max_turns":0,"permission_mode":"bypassPermissions"})"},
        Case{R"({"max_turns": 4294967295})", R"({"max_turns":4294967295,"permission_mode":"bypassPermissions"})"},
        Case{R"({"max_turns": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        Case{R"({"max_turns": -1})", "invalid value: integer `-1`, expected u32"},
        Case{R"({"max_turns": 10.0})", "invalid type: floating point `10.0`, expected u32"},
        Case{R"({"max_turns": 2.5})", "invalid type: floating point `2.5`, expected u32"},
        Case{R"({"fork_session": true})", R"({"fork_session":true,"permission_mode":"bypassPermissions"})"},
        Case{R"({"fork_session": 1})", "invalid type: integer `1`, expected a boolean"},
        Case{R"({"continue_conversation": null})", "invalid type: null, expected a boolean"},
        Case{R"({"thinking": false})", R"({"permission_mode":"bypassPermissions","thinking":false})"},
        Case{R"({"thinking": {"budget": [1, {"a": null}]}})",
             R"({"permission_mode":"bypassPermissions","thinking":{"budget":[1,{"a":null}]}})"},
        Case{R"({"cwd": "/w", "add_dirs": ["a", "b"]})",
             R"({"add_dirs":["a","b"],"cwd":"/w","permission_mode":"bypassPermissions"})"},
        Case{R"({"cwd": 1})", "invalid type: integer `1`, expected path string"},
        Case{R"({"add_dirs": [1]})", "invalid type: integer `1`, expected path string"},
        Case{R"({"allowed_tools": null})", "invalid type: null, expected a sequence"},
        Case{R"({"allowed_tools": ["Read", 2]})", "invalid type: integer `2`, expected a string"},
        Case{R"({"env": ["A"]})", "invalid type: sequence, expected a map"},
        Case{R"({"env": {"B": "2", "A": "1"}})", R"({"env":{"A":"1","B":"2"},"permission_mode":"bypassPermissions"})"},
        Case{R"({"setting_sources": ["local", "user", "local"]})",
             R"({"permission_mode":"bypassPermissions","setting_sources":["local","user","local"]})"},
        Case{R"({"setting_sources": "user"})", R"(invalid type: string "user", expected a sequence)"},
        Case{R"({"setting_sources": ["User"]})", "unknown variant `User`, expected one of `user`, `project`, `local`"},
        Case{R"({"model": "m", "fallback_model": "f", "resume": "r", "sandbox_workspace_id": "sbx-1"})",
             R"({"fallback_model":"f","model":"m","permission_mode":"bypassPermissions","resume":"r","sandbox_workspace_id":"sbx-1"})"},
        // Of two bad options, the first in byte order.
        Case{R"({"model": 1, "allowed_tools": 2})", "invalid type: integer `2`, expected a sequence"},
        Case{R"({"resume": 1, "effort": "huge"})",
             "unknown variant `huge`, expected one of `low`, `medium`, `high`, `xhigh`, `max`"}));

// A prompt is plain text or a preset, and a preset may be a map or a list in the order type,
// preset, append. The type text is not checked, so "anything" passes through; the extra key y and
// a null append are dropped. The list form may leave out append, so two or three elements are
// accepted, but one or four are not. Since several shapes are tried, a failure names no cause: a
// missing preset, the number 42 and a wrong length all give the same message.
INSTANTIATE_TEST_SUITE_P(
    SystemPrompt, SessionOptions,
    ::testing::Values(
        Case{R"({"system_prompt": "Be brief."})", R"({"permission_mode":"bypassPermissions","system_prompt":"Be brief."})"},
        Case{R"({"system_prompt": {"type": "anything", "preset": "claude_code", "append": "x", "y": 1}})",
             R"({"permission_mode":"bypassPermissions","system_prompt":{"append":"x","preset":"claude_code","type":"anything"}})"},
        Case{R"({"system_prompt": {"type": "preset", "preset": "p", "append": null}})",
             R"({"permission_mode":"bypassPermissions","system_prompt":{"preset":"p","type":"preset"}})"},
        Case{R"({"system_prompt": ["preset", "p"]})",
             R"({"permission_mode":"bypassPermissions","system_prompt":{"preset":"p","type":"preset"}})"},
        Case{R"({"system_prompt": ["preset", "p", "a"]})",
             R"({"permission_mode":"bypassPermissions","system_prompt":{"append":"a","preset":"p","type":"preset"}})"},
        Case{R"({"system_prompt": {"type": "preset"}})",
             "data did not match any variant of untagged enum SystemPromptConfig"},
        Case{R"({"system_prompt": 42})", "data did not match any variant of untagged enum SystemPromptConfig"},
        Case{R"({"system_prompt": ["x"]})", "data did not match any variant of untagged enum SystemPromptConfig"},
        Case{R"({"system_prompt": ["a", "b", "c", "d"]})",
             "data did not match any variant of untagged enum SystemPromptConfig"}));

// The mode is given by name or by index: 1 reads as deny_all, and 4 is the first index out of
// range. In list form the first element is the mode and the rest are its fields, so ["allow_list",
// [], 1] is reported with length 2, not 3. The field tools is required for allow_list and written
// even when empty, but ask ignores it, so the 5 there is no type error. A bare string is refused
// even when it spells a valid mode.
INSTANTIATE_TEST_SUITE_P(
    Policies, SessionOptions,
    ::testing::Values(
        Case{R"({"permission_policy": {"mode": "allow_list", "tools": ["Read"]}})",
             R"({"permission_mode":"bypassPermissions","permission_policy":{"mode":"allow_list","tools":["Read"]}})"},
        Case{R"({"permission_policy": {"mode": "allow_list", "tools": []}})",
             R"({"permission_mode":"bypassPermissions","permission_policy":{"mode":"allow_list","tools":[]}})"},
        Case{R"({"permission_policy": {"mode": "allow_list"}})", "missing field `tools`"},
        Case{R"({"permission_policy": ["allow_list", ["Edit"]]})",
             R"({"permission_mode":"bypassPermissions","permission_policy":{"mode":"allow_list","tools":["Edit"]}})"},
        Case{R"({"permission_policy": ["allow_list", [], 1]})", "invalid length 2, expected 1 element in sequence"},
        Case{R"({"permission_policy": {"mode": "ask", "tools": 5}})",
             R"({"permission_mode":"bypassPermissions","permission_policy":{"mode":"ask"}})"},
        Case{R"({"permission_policy": {"mode": 1}})",
             R"({"permission_mode":"bypassPermissions","permission_policy":{"mode":"deny_all"}})"},
        Case{R"({"permission_policy": {"mode": 4}})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        Case{R"({"permission_policy": {"mode": true}})", "invalid type: boolean `true`, expected variant identifier"},
        Case{R"({"permission_policy": {"tools": []}})", "missing field `mode`"},
        Case{R"({"permission_policy": "allow_all"})",
             R"(invalid type: string "allow_all", expected internally tagged enum PermissionPolicy)"},
        Case{R"({"permission_policy": {"mode": "allowall"}})",
             "unknown variant `allowall`, expected one of `allow_all`, `deny_all`, `allow_list`, `ask`"}));

// The transport decides which fields are needed: command for stdio, url for http. Indexes work as
// for policies, so 1 is sse and 2 is http, but 1.0 is not an index. Empty args, env and headers
// are written out, unlike the empty lists of the session itself. Lengths in list form leave out
// the transport: ["http", "u", {}, 1] counts as 3 where 2 fit, and ["stdio"] counts as 0. The
// outer mcp_servers value must be a map, since its keys are the server names.
INSTANTIATE_TEST_SUITE_P(
    McpServers, SessionOptions,
    ::testing::Values(
        Case{R"({"mcp_servers": {"fs": {"transport": "stdio", "command": "srv"}}})",
             R"({"mcp_servers":{"fs":{"args":[],"command":"srv","env":{},"transport":"stdio"}},"permission_mode":"bypassPermissions"})"},
        Case{R"({"mcp_servers": {"w": {"transport": 2, "url": "u"}}})",
             R"({"mcp_servers":{"w":{"headers":{},"transport":"http","url":"u"}},"permission_mode":"bypassPermissions"})"},
        Case{R"({"mcp_servers": {"w": {"transport": 1, "url": "u", "headers": {"K": "v"}}}})",
             R"({"mcp_servers":{"w":{"headers":{"K":"v"},"transport":"sse","url":"u"}},"permission_mode":"bypassPermissions"})"},
        Case{R"({"mcp_servers": {"p": ["in_process", "tools"]}})",
             R"({"mcp_servers":{"p":{"name":"tools","transport":"in_process"}},"permission_mode":"bypassPermissions"})"},
        Case{R"({"mcp_servers": {"w": {"transport": "http"}}})", "missing field `url`"},
        Case{R"({"mcp_servers": {"fs": {"transport": "stdio"}}})", "missing field `command`"},
        Case{R"({"mcp_servers": {"fs": {"command": "srv"}}})", "missing field `transport`"},
        Case{R"({"mcp_servers": {"fs": {"transport": "ws"}}})",
             "unknown variant `ws`, expected one of `stdio`, `sse`, `http`, `in_process`"},
        Case{R"({"mcp_servers": {"fs": {"transport": 4}}})",
             "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        Case{R"({"mcp_servers": {"fs": {"transport": 1.0}}})",
             "invalid type: floating point `1.0`, expected variant identifier"},
        Case{R"({"mcp_servers": {"fs": "stdio"}})",
             R"(invalid type: string "stdio", expected internally tagged enum McpServerConfig)"},
        Case{R"({"mcp_servers": {"fs": {"transport": "stdio", "command": "c", "args": "a"}}})",
             R"(invalid type: string "a", expected a sequence)"},
        Case{R"({"mcp_servers": ["fs"]})", "invalid type: sequence, expected a map"},
        Case{R"({"mcp_servers": {"w": ["http", "u", {}, 1]}})", "invalid length 3, expected 2 elements in sequence"},
        Case{R"({"mcp_servers": {"w": ["stdio"]}})",
             "invalid length 0, expected struct variant McpServerConfig::Stdio with 3 elements"}));

// List forms follow the order event, matcher, handler for a hook and description, prompt, tools,
// model for an agent. All places must be filled, so ["Stop", null] is too short, and a null
// matcher is accepted but not written. With the event absent and the handler empty, the message
// names the handler's name: values present are read before absent keys are reported. Two hooks on
// one event stay separate and in order, while agents are sorted by key, so a comes before b. Null
// tools are refused rather than taken as empty.
INSTANTIATE_TEST_SUITE_P(
    HooksAndAgents, SessionOptions,
    ::testing::Values(
        Case{R"({"hooks": [{"event": "Stop", "handler": {"name": "h", "x": 1}}, {"event": "Stop", "matcher": "Bash", "handler": ["g"]}]})",
             R"({"hooks":[{"event":"Stop","handler":{"name":"h"}},{"event":"Stop","handler":{"name":"g"},"matcher":"Bash"}],"permission_mode":"bypassPermissions"})"},
        Case{R"({"hooks": [["PreCompact", null, {"name": "h"}]]})",
             R"({"hooks":[{"event":"PreCompact","handler":{"name":"h"}}],"permission_mode":"bypassPermissions"})"},
        Case{R"({"hooks": [{"event": "Stop"}]})", "missing field `handler`"},
        Case{R"({"hooks": [{"handler": {"name": "h"}}]})", "missing field `event`"},
        Case{R"({"hooks": [{"handler": {}}]})", "missing field `name`"},
        Case{R"({"hooks": [{"event": "Stop", "handler": {}}]})", "missing field `name`"},
        Case{R"({"hooks": [{"event": "stop", "handler": {"name": "h"}}]})",
             "unknown variant `stop`, expected one of `PreToolUse`, `PostToolUse`, `UserPromptSubmit`, `Stop`, "
             "`SubagentStop`, `PreCompact`"},
        Case{R"({"hooks": {"Stop": []}})", "invalid type: map, expected a sequence"},
        Case{R"({"hooks": [["Stop", null]]})", "invalid length 2, expected struct HookConfig with 3 elements"},
        Case{R"({"hooks": [["Stop", null, ["h"], 1]]})", "invalid length 4, expected 3 elements in sequence"},
        Case{R"({"hooks": [["Stop", null, []]]})", "invalid length 0, expected struct HookHandlerRef with 1 element"},
        Case{R"({"hooks": [["Stop", null, ["h", 1]]]})", "invalid length 2, expected 1 element in sequence"},
        Case{R"({"hooks": [5]})", "invalid type: integer `5`, expected struct HookConfig"},
        Case{R"({"hooks": [{"event": "Stop", "handler": "h"}]})",
             R"(invalid type: string "h", expected struct HookHandlerRef)"},
        Case{R"({"agents": {"b": {"description": "d", "prompt": "p"}, "a": ["d2", "p2", ["Read"], "m"]}})",
             R"({"agents":{"a":{"description":"d2","model":"m","prompt":"p2","tools":["Read"]},"b":{"description":"d","prompt":"p"}},"permission_mode":"bypassPermissions"})"},
        Case{R"({"agents": {"a": {"prompt": "p"}}})", "missing field `description`"},
        Case{R"({"agents": {"a": {"description": "d"}}})", "missing field `prompt`"},
        Case{R"({"agents": {"a": {"description": "d", "prompt": "p", "tools": null}}})",
             "invalid type: null, expected a sequence"},
        Case{R"({"agents": {"a": ["d"]}})", "invalid length 1, expected struct SubagentDef with 4 elements"},
        Case{R"({"agents": {"a": ["d", "p", [], null, 1]}})", "invalid length 5, expected 4 elements in sequence"},
        Case{R"({"agents": {"a": 1}})", "invalid type: integer `1`, expected struct SubagentDef"}));

// One refused query request with the full message expected for it. Accepted requests are checked
// field by field after the loop instead.
struct QueryCase {
  const char* request;
  const char* message;
};

// The byte order that holds among the options does not extend to the keys of the query itself.
// allowed_tools sorts before prompt, yet with both wrong the message is about prompt.
TEST(QueryRequest, OwnKeysAreReadBeforeTheOptions) {
  // The second and third rows fix that order, with prompt first missing and then of the wrong
  // type. The row with zzz_option shows that an unknown key does not stop the reader from reaching
  // the bad max_turns. The list form is refused here.
  const QueryCase bad[] = {
      {R"({})", "missing field `prompt`"},
      {R"({"allowed_tools": 1})", "missing field `prompt`"},
      {R"({"prompt": 5, "allowed_tools": 1})", "invalid type: integer `5`, expected a string"},
      {R"({"prompt": null})", "invalid type: null, expected a string"},
      {R"({"prompt": "p", "max_cost_usd": "1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"prompt": "p", "zzz_option": 1, "max_turns": -1})", "invalid value: integer `-1`, expected u32"},
      {R"(["p"])", "invalid type: sequence, expected struct QueryRequest"},
      {R"(5)", "invalid type: integer `5`, expected struct QueryRequest"},
  };
  for (const auto& c : bad) {
    auto r = read_query_request(parse(c.request));
    // error() may be used only on a failed result, so this check has to be fatal. It leaves the
    // whole test, which means that later rows are not run once one row is wrongly accepted.
    ASSERT_FALSE(r.has_value()) << c.request;
    EXPECT_EQ(r.error().message, c.message) << c.request;
  }
  // The cost is given as the integer 1 and must arrive as 1.0, whereas the string "1" is refused
  // in the table above.
  auto q = read_query_request(parse(R"({"prompt": "hi", "max_cost_usd": 1, "model": "m", "other": 1})"));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->prompt, "hi");
  ASSERT_TRUE(q->max_cost_usd.has_value());
  EXPECT_EQ(*q->max_cost_usd, 1.0);
  EXPECT_EQ(q->options.model, "m");
  // A null cost means no limit was given, while a null prompt is a refusal.
  auto none = read_query_request(parse(R"({"prompt": "hi", "max_cost_usd": null})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->max_cost_usd.has_value());
  // Equality with a default SessionSpec shows that the prompt and the cost stay out of the session
  // options.
  EXPECT_EQ(none->options, SessionSpec{});
}

// These paths are set on the struct directly, because the bytes they hold are not valid in JSON
// text. The writer has to return an error rather than put a damaged path in the output.
TEST(SerializeSessionSpec, RefusesAPathThatIsNotUtf8AndWritesNothing) {
  SessionSpec s;
  // The byte 0xff occurs in no UTF-8 sequence. A std::filesystem::path on a POSIX system holds it
  // without complaint, so the writer is where it gets noticed.
  s.cwd = std::filesystem::path(std::string("/tmp/\xff"));
  auto w = serialize_session_spec(s);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().json().message, "path contains invalid UTF-8 characters");
  // Cleared so that the next refusal can come only from add_dirs.
  s.cwd.reset();
  // 0xc3 opens a two-byte sequence and the string ends before the second byte. The valid entry in
  // front makes sure that the check goes beyond the first element.
  s.add_dirs = {"ok", std::string("bad\xc3")};
  EXPECT_FALSE(serialize_session_spec(s).has_value());
  // With the bad entry gone the same spec is written, so the refusals above were due to the paths
  // alone.
  s.add_dirs = {"ok"};
  EXPECT_TRUE(serialize_session_spec(s).has_value());
}

// Each writer adds one key to the object it is given, whatever the value. A null policy and empty
// lists are written here, although serialize_session_spec() leaves them out, so omitting defaults
// is not the job of these functions.
TEST(FieldWriters, WriteTheirFixedKeys) {
  // Has to start as an object: at the end of this test json_field_effort refuses an array.
  Json o = Json::object();
  ASSERT_TRUE(json_field_permission_policy(o, std::nullopt));
  EXPECT_EQ(json_dump(o), R"({"permission_policy":null})");
  // The calls go on filling the same object, so the final text also shows that no writer removes
  // the keys of an earlier one. Its sorted keys do not depend on the order of the calls.
  ASSERT_TRUE(json_field_effort(o, Effort::XHigh));
  ASSERT_TRUE(json_field_setting_sources(o, {}));
  ASSERT_TRUE(json_field_hooks(o, {}));
  // Inside an agent the omission does apply: empty tools and an unset model leave only description
  // and prompt.
  ASSERT_TRUE(json_field_agents(o, {{"a", SubagentDef{"d", "p", {}, std::nullopt}}}));
  ASSERT_TRUE(json_field_mcp_servers(o, {}));
  EXPECT_EQ(json_dump(o),
            R"({"agents":{"a":{"description":"d","prompt":"p"}},"effort":"xhigh","hooks":[],"mcp_servers":{},"permission_policy":null,"setting_sources":[]})");
  // An array has no place for a named key, so the writer must report an error instead of changing
  // the value into an object.
  Json not_object = Json::array();
  EXPECT_FALSE(json_field_effort(not_object, Effort::Low).has_value());
}

}  // namespace
}  // namespace nuvro::agent_sdk
