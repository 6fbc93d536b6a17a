/*
 * Tests three separate stages of one vendor: the command lines it builds from a request, the files
 * it writes into a workspace, and the events its mapper makes of the tool's output lines. The
 * command tests call the vendor directly. The workspace tests go through a fixture, whose prepare
 * runs the vendor's asynchronous step to its end on a test runtime and whose temporary folder is
 * removed afterwards. The mapper tests feed single lines and compare whole events, so a changed
 * fallback in one field shows up as a failure.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/coding_cli/antigravity_vendor.hpp"
#include "engine/coding_cli/claude_vendor.hpp"
#include "tests/engine/coding_cli/vendor_test_support.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::coding_cli {
namespace {

namespace fs = std::filesystem;
using vendor_test::Args;
using vendor_test::read_file;

TEST(AntigravityVendorTest, CommandLinesUseTheDefaultSettings) {
  AntigravityVendor v;
  EXPECT_EQ(v.display_name(), "Antigravity CLI");
  const Args base{"-p", "do it", "--output-format", "stream-json", "--non-interactive"};
  // The same request is built in both modes. Auto approval adds --yolo to the headless arguments,
  // after the model, but the third case shows that the interactive ones keep just --model g2. The
  // prompt is likewise absent from the interactive arguments.
  struct Case {
    std::optional<std::string> model;
    bool yolo;
    Args headless, interactive;
  } cases[] = {
      {std::nullopt, false, base, {}},
      {std::nullopt, true, {"-p", "do it", "--output-format", "stream-json", "--non-interactive", "--yolo"}, {}},
      {"g2", true, {"-p", "do it", "--output-format", "stream-json", "--non-interactive", "--model", "g2", "--yolo"},
       {"--model", "g2"}},
  };
  for (const auto& c : cases) {
    CliRequest r;
    r.vendor = VendorKind::Kind::Antigravity;
    r.prompt = "do it";
    r.model = c.model;
    r.project.policy.auto_approve_unrestricted = c.yolo;
    // The last member is the one flag that differs between the modes: false for headless and true
    // for interactive.
    EXPECT_EQ(v.headless_command(r, "/w"), (CliCommand{"agy", c.headless, "/w", {}, false}));
    EXPECT_EQ(v.interactive_command(r, "/w"), (CliCommand{"agy", c.interactive, "/w", {}, true}));
  }
}

class AntigravityWorkspaceTest : public test_support::RuntimeTest {
 protected:
  AntigravityWorkspaceTest() : RuntimeTest("agy-test", "agy-blk") {
    std::string t = (fs::temp_directory_path() / "nuvro-agy-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable string t and not a
    // temporary or a constant.
    root_ = ::mkdtemp(t.data());
  }
  ~AntigravityWorkspaceTest() override { fs::remove_all(root_); }
  std::expected<void, ProjectionError> prepare(ConceptProjection p, fs::path dir) { return run(prepare_in(std::move(p), dir)); }
  // The vendor is a local of the coroutine, so it stays alive in the frame until the awaited
  // operation ends. Taking the projection and the path by value keeps them valid in the same way.
  static asio::awaitable<std::expected<void, ProjectionError>> prepare_in(ConceptProjection p, fs::path dir) {
    AntigravityVendor v;
    auto op = v.prepare_workspace(std::move(p), dir.string());
    co_return co_await std::move(op);
  }
  fs::path root_;
};

TEST_F(AntigravityWorkspaceTest, InstructionsAlwaysAndNothingAtTheTopOfTheFolder) {
  // Neither new nor ws exists yet, so the step has to create the missing parents too.
  fs::path w = root_ / "new" / "ws";
  ASSERT_TRUE(prepare({}, w));
  EXPECT_TRUE(fs::is_regular_file(w / ".antigravity" / "system_instructions.md"));
  EXPECT_FALSE(fs::exists(w / ".antigravity" / "settings.json"));
  // Counts the direct entries of the folder. One means that .antigravity is all that was added
  // there.
  EXPECT_EQ(std::distance(fs::directory_iterator(w), fs::directory_iterator()), 1);
}

TEST_F(AntigravityWorkspaceTest, SettingsHoldOneMemberPerServerNameForTheOwnerOnly) {
  ConceptProjection p;
  // Both tool sets define gh. The later one replaces the whole entry, so neither the command old
  // nor the argument x survives in the expected text, which also lists fs before gh although gh
  // came first.
  p.toolsets = {ToolSetSnapshot{"a", {McpServerSnapshot{"gh", "old", {"x"}, {}}}, {}},
                ToolSetSnapshot{"b", {McpServerSnapshot{"gh", "gh-mcp", {}, {{"TOKEN", "t"}}},
                                      McpServerSnapshot{"fs", "fsd", {}, {}}}, {}}};
  ASSERT_TRUE(prepare(p, root_));
  const fs::path settings = root_ / ".antigravity" / "settings.json";
  EXPECT_EQ(read_file(settings),
            "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"args\": [],\n      \"command\": \"fsd\",\n      \"env\": {}\n"
            "    },\n    \"gh\": {\n      \"args\": [],\n      \"command\": \"gh-mcp\",\n      \"env\": {\n"
            "        \"TOKEN\": \"t\"\n      }\n    }\n  }\n}");
  struct stat st{};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the server's environment in plain text, here
  // TOKEN, so group and others must get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- mapper --------------------------------------------------------------------------------

CliEvent raw(std::string_view json) { return event::RawVendorEvent{VendorKind::Kind::Antigravity, Json::parse(json)}; }

TEST(AntigravityMapperTest, BlankLinesGiveNothingAndOtherTextIsMalformedJson) {
  AntigravityStreamMapper m;
  // The third blank is a multi-byte character, so the check for blank lines has to cover more than
  // ASCII white space.
  for (std::string_view blank : {"", "  \t ", "\xe2\x80\x83"}) EXPECT_TRUE(m.map_line(blank)->empty()) << blank;
  auto bad = m.map_line("plain words");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CliParseError::Kind::MalformedJson);
  EXPECT_TRUE(bad.error().display().starts_with("malformed json: ")) << bad.error().display();
  EXPECT_TRUE(m.finish()->empty());
}

TEST(AntigravityMapperTest, JsonLinesMapByTheirType) {
  // Fallbacks differ by field. Texts fall back when the preferred value has the wrong type:
  // response 3 yields to result r. Token counts and ids fall back just when the key is absent: a
  // stats count of "9" gives 0 although the outer count is 4, and a tool_use_id of 1 gives an
  // empty id although id is x. A content of null still wins over output o and is kept as a JSON
  // null, not as an absent value.
  struct Case {
    std::string_view line;
    CliEvent event;
  } cases[] = {
      {"{}", raw("{}")},
      {"[1]", raw("[1]")},
      {"  3 ", raw("3")},
      {R"({"type":"tool_call","id":"c"})", raw(R"({"type":"tool_call","id":"c"})")},
      {R"({"type":"init","tools":["x"]})", event::SystemInit{}},
      {R"({"type":"usage","stats":{"input_tokens":"9"},"input_tokens":4,"output_tokens":2})", event::Usage{0, 2, std::nullopt}},
      {R"({"type":"usage","stats":{"output_tokens":5},"input_tokens":4,"output_tokens":2})", event::Usage{4, 5, std::nullopt}},
      {R"({"type":"usage","stats":[1],"input_tokens":4})", event::Usage{4, 0, std::nullopt}},
      {R"({"type":"result","response":3,"result":"r"})", event::RunFinished{CliFinishReason::Completed, "r"}},
      {R"({"type":"result","response":"a","result":"r"})", event::RunFinished{CliFinishReason::Completed, "a"}},
      {R"({"type":"result"})", event::RunFinished{CliFinishReason::Completed, std::nullopt}},
      {R"({"type":"message","delta":{"text":"d"},"text":5})", event::AssistantTextDelta{"d"}},
      {R"({"type":"message","delta":{"text":1},"text":"t"})", event::AssistantTextDelta{"t"}},
      {R"({"type":"message"})", raw(R"({"type":"message"})")},
      {R"({"type":"tool_use","id":"u","name":"n","args":{"a":1},"input":2})",
       event::ToolCallStarted{"u", "n", Json::parse(R"({"a":1})")}},
      {R"({"type":"tool_use","input":2})", event::ToolCallStarted{"", "", Json(2)}},
      {R"({"type":"tool_result","tool_use_id":1,"id":"x"})", event::ToolCallFinished{"", std::nullopt, std::nullopt}},
      {R"({"type":"tool_result","id":"x","content":null,"output":"o","error":"e"})",
       event::ToolCallFinished{"x", Json(nullptr), "e"}},
  };
  // One mapper serves all the cases, so a line must map the same whatever came before it.
  AntigravityStreamMapper m;
  for (const auto& c : cases) {
    auto r = m.map_line(c.line);
    ASSERT_TRUE(r) << c.line;
    ASSERT_EQ(r->size(), 1u) << c.line;
    EXPECT_EQ((*r)[0], c.event) << c.line;
  }
}

}  // namespace
}  // namespace nuvro::coding_cli
