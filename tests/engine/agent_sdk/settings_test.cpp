// Agent-SDK harness settings with their authentication and sandbox workspace records.
#include <gtest/gtest.h>

#include <string>

#include "engine/agent_sdk/settings.hpp"
#include "engine/base/json.hpp"
#include "tests/engine/support/json.hpp"

namespace nuvro::agent_sdk {
namespace {

using test_support::parse;

// Reads harness settings from JSON text and checks the resulting record or the exact refusal. The
// read() helper joins the parser and the settings reader, so the tests deal only with text and
// results. The first test pins the default record and then uses it as the reference for empty
// input; the next ones set keys by name and by position; tables cover the sandbox backends and the
// refusals. The nested auth and workspace records are reached through the whole settings record,
// not read on their own.
ReadResult<AgentSdkHarnessSpec> read(std::string_view text) { return read_agent_sdk_harness_spec(parse(text)); }

// An empty list is as good as an empty map here, since missing places keep their defaults just as
// missing keys do.
TEST(HarnessSettings, EmptyFormsAndUnknownKeysGiveTheDefaults) {
  AgentSdkHarnessSpec defaults;
  // The defaults are spelled out first because the loop below only compares against the same
  // record and would still pass if a default changed.
  EXPECT_EQ(defaults.id, "agent-sdk");
  EXPECT_EQ(defaults.default_model, "claude-opus-4-8");
  EXPECT_EQ(defaults.default_permission_mode, PermissionMode::BypassPermissions);
  EXPECT_EQ(defaults.default_setting_sources, std::vector<SettingSource>{SettingSource::Project});
  EXPECT_EQ(defaults.max_concurrent_sessions, 16u);
  EXPECT_EQ(defaults.event_channel_capacity, 512u);
  EXPECT_EQ(defaults.auth.provider, AuthProvider::Anthropic);
  EXPECT_EQ(defaults.workspace, SandboxWorkspaceConfig{});
  EXPECT_FALSE(defaults.workspace.enabled);
  EXPECT_TRUE(defaults.workspace.reuse_warm);
  EXPECT_EQ(defaults.workspace.profile, sandbox::SandboxProfile::PythonAndNpm);
  // Keys are case-sensitive: "Workspace" is unknown and its null is skipped, while a null under
  // "workspace" is refused. Null is accepted for the four optional keys at the end and leaves them
  // as they were.
  for (const char* text : {"{}", "[]", R"({"unknown": 1, "Workspace": null})", R"({"default_effort": null,
       "fallback_model": null, "default_max_turns": null, "default_max_cost_usd": null})"}) {
    auto r = read(text);
    // The error text is evaluated only when the assertion fails, which is the case where the
    // result does hold an error.
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
    EXPECT_EQ(*r, defaults) << text;
  }
}

TEST(HarnessSettings, ReadEveryKeyByNameAndByPosition) {
  // Mixes the accepted forms: the effort as a map with one key, auth as a list, the workspace as a
  // map, and an integer for the cost.
  auto r = read(R"({"id": "h", "default_model": null, "fallback_model": "f", "default_permission_mode": "plan",
                    "default_setting_sources": [], "default_effort": {"max": null}, "max_concurrent_sessions": 0,
                    "event_channel_capacity": 1, "default_max_turns": 7, "default_max_cost_usd": 1,
                    "auth": ["vertex"], "workspace": {"enabled": true, "profile": "rust_only",
                    "backend": {"kind": "docker"}, "on_close": "snapshot", "reuse_warm": false}})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->id, "h");
  // An explicit null clears the default model. Leaving the key out would keep claude-opus-4-8.
  EXPECT_FALSE(r->default_model.has_value());
  EXPECT_EQ(r->fallback_model, "f");
  EXPECT_EQ(r->default_permission_mode, PermissionMode::Plan);
  EXPECT_TRUE(r->default_setting_sources.empty());
  EXPECT_EQ(r->default_effort, Effort::Max);
  // The reader sets no lower bound above zero, so code that uses this number has to cope with 0.
  EXPECT_EQ(r->max_concurrent_sessions, 0u);
  EXPECT_EQ(r->event_channel_capacity, 1u);
  EXPECT_EQ(r->default_max_turns, 7u);
  EXPECT_EQ(r->default_max_cost_usd, 1.0);
  EXPECT_EQ(r->auth.provider, AuthProvider::Vertex);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas. An image left out of the docker backend reads as nullopt.
  EXPECT_EQ(r->workspace, (SandboxWorkspaceConfig{true, sandbox::SandboxProfile::RustOnly,
                                                  sandbox::SandboxBackendSel::docker(std::nullopt),
                                                  SandboxOnClose::Snapshot, false}));

  // A list may stop early. Two elements fill id and default_model, and the remaining fields, such
  // as the 16 sessions, keep their defaults.
  auto listed = read(R"(["h", "m"])");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->id, "h");
  EXPECT_EQ(listed->default_model, "m");
  EXPECT_EQ(listed->max_concurrent_sessions, 16u);
}

// The kind must be a name here, so 1 is refused, although MCP transports accept an index. An empty
// list lacks the kind and is refused, unlike the empty list for the whole settings.
TEST(HarnessSettings, BackendChoices) {
  using Sel = sandbox::SandboxBackendSel;
  // A row with an error is expected to fail and its expected value is not looked at. With both
  // empty, as for null, the read succeeds and leaves the backend unset.
  struct Case {
    const char* backend;
    std::optional<Sel> expected;
    const char* error;
  } cases[] = {
      {R"({"kind": "auto", "x": 1})", Sel::automatic(), nullptr},
      {R"({"kind": "mock"})", Sel::mock(), nullptr},
      {R"({"kind": "docker", "image": "img"})", Sel::docker("img"), nullptr},
      {R"({"kind": "docker", "image": null})", Sel::docker(std::nullopt), nullptr},
      {R"(["firecracker"])", Sel::firecracker(), nullptr},
      {R"({"kind": "remote", "endpoint": "h:1"})", Sel::remote("h:1"), nullptr},
      {R"(["remote", "h:2"])", Sel::remote("h:2"), nullptr},
      {R"(null)", std::nullopt, nullptr},
      {R"({"kind": "remote"})", std::nullopt, "missing field `endpoint`"},
      {R"(["remote"])", std::nullopt, "invalid length 0, expected struct variant SandboxBackendSel::Remote with 1 element"},
      {R"({"kind": "docker", "image": 1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"image": "x"})", std::nullopt, "missing field `kind`"},
      {R"([])", std::nullopt, "missing field `kind`"},
      {R"({"kind": 1})", std::nullopt, "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind": "k8s"})", std::nullopt,
       "unknown variant `k8s`, expected one of `auto`, `mock`, `docker`, `firecracker`, `remote`"},
      {R"("mock")", std::nullopt, R"(invalid type: string "mock", expected internally tagged enum SandboxBackendSel)"},
  };
  for (const Case& c : cases) {
    // Places the row inside the workspace, for example {"workspace": {"backend": null}}. The
    // std::string is needed because two character pointers cannot be added.
    auto r = read(std::string(R"({"workspace": {"backend": )") + c.backend + "}}");
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.backend;
      EXPECT_EQ(r.error().message, c.error) << c.backend;
    } else {
      ASSERT_TRUE(r.has_value()) << c.backend << ": " << r.error().message;
      EXPECT_EQ(r->workspace.backend, c.expected) << c.backend;
    }
  }
}

// The message holds the value and what was expected, but not the key, so two keys of the same type
// give the same text.
TEST(HarnessSettings, RefusalsNameTheOffendingValue) {
  // Null is refused wherever a key has a plain value and not an optional one. {"plan": {}} is
  // refused here, though a session request accepts it for its own permission_mode. The length rows
  // go one past the end: auth has one field, the workspace five and the settings twelve, so lists
  // of 2, 6 and 13 fail.
  struct Case {
    const char* spec;
    const char* error;
  } cases[] = {
      {R"(5)", "invalid type: integer `5`, expected struct AgentSdkHarnessSpec"},
      {R"(null)", "invalid type: null, expected struct AgentSdkHarnessSpec"},
      {R"({"id": null})", "invalid type: null, expected a string"},
      {R"({"max_concurrent_sessions": null})", "invalid type: null, expected usize"},
      {R"({"event_channel_capacity": null})", "invalid type: null, expected usize"},
      {R"({"max_concurrent_sessions": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"auth": null})", "invalid type: null, expected struct AuthConfig"},
      {R"({"workspace": null})", "invalid type: null, expected struct SandboxWorkspaceConfig"},
      {R"({"default_permission_mode": null})", "invalid type: null, expected string or map"},
      {R"({"default_permission_mode": "auto"})",
       "unknown variant `auto`, expected one of `default`, `acceptEdits`, `plan`, `bypassPermissions`"},
      {R"({"default_permission_mode": {"plan": {}}})", "invalid type: map, expected unit"},
      {R"({"default_setting_sources": "user"})", R"(invalid type: string "user", expected a sequence)"},
      {R"({"default_setting_sources": null})", "invalid type: null, expected a sequence"},
      {R"({"default_setting_sources": [null]})", "invalid type: null, expected string or map"},
      {R"({"default_effort": "extreme"})",
       "unknown variant `extreme`, expected one of `low`, `medium`, `high`, `xhigh`, `max`"},
      {R"({"default_max_turns": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"default_max_cost_usd": "1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"auth": {"provider": null}})", "invalid type: null, expected string or map"},
      {R"({"auth": {"provider": "azure"}})", "unknown variant `azure`, expected one of `anthropic`, `bedrock`, `vertex`"},
      {R"({"auth": ["bedrock", 1]})", "invalid length 2, expected fewer elements in array"},
      {R"({"workspace": {"enabled": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"workspace": {"reuse_warm": null}})", "invalid type: null, expected a boolean"},
      {R"({"workspace": {"profile": "PythonOnly"}})",
       "unknown variant `PythonOnly`, expected one of `python_only`, `npm_only`, `rust_only`, `python_and_npm`, "
       "`full_stack`"},
      {R"({"workspace": {"profile": null}})", "invalid type: null, expected string or map"},
      {R"({"workspace": {"on_close": "keep"}})", "unknown variant `keep`, expected `discard` or `snapshot`"},
      {R"({"workspace": [true, "npm_only", null, "discard", true, 1]})", "invalid length 6, expected fewer elements in array"},
      {R"(["a", null, null, "plan", [], null, 16, 512, null, null, {}, {}, 1])",
       "invalid length 13, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto r = read(c.spec);
    ASSERT_FALSE(r.has_value()) << c.spec;
    EXPECT_EQ(r.error().message, c.error) << c.spec;
  }
  // The counterpart to the length refusals: a workspace list may be too short but not too long.
  auto listed = read(R"({"workspace": [true, "npm_only"]})");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->workspace.enabled);
  EXPECT_EQ(listed->workspace.profile, sandbox::SandboxProfile::NpmOnly);
  // Not listed, so it keeps its default of true and does not fall to false.
  EXPECT_TRUE(listed->workspace.reuse_warm);
}

}  // namespace
}  // namespace nuvro::agent_sdk
