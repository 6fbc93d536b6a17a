// Workspace files: rendering, refusals of names and values that would change what is written,
// writing below the working folder, and wiring a sandbox into the options.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/agent_sdk/workspace.hpp"

namespace nuvro::agent_sdk {
namespace {

namespace fs = std::filesystem;

// Turns workspace projections into files and checks their text, the refusals and what ends up on
// disk. The render tests stay in memory and compare pairs of path and content. The write tests
// pass a projection and a spec to write_workspace(), with cwd inside a fresh temporary folder, and
// then look at that folder. The last test touches no files and checks how a sandbox id changes the
// tool lists of the session options.
std::vector<RenderedFile> render(const WorkspaceProjection& p) {
  auto r = render_workspace(p);
  // Throws because the fatal assertions of GoogleTest work only in functions returning void. The
  // framework reports the exception as a failure of the calling test.
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

McpServerConfig server(McpServerConfig::Transport t) {
  McpServerConfig c;
  c.transport = t;
  return c;
}

// A skill without a name uses its id, so lint gets "name: lint", while doc is shown as Docs and
// still lives in the folder doc. A body gets a final newline only if it lacks one. A command
// without any metadata has no front matter at all, so an empty body becomes a single newline.
TEST(WorkspaceRender, SkillsAndCommandsFollowTheFrontMatterAndNewlineRules) {
  WorkspaceProjection p;
  p.skills.push_back({"lint", std::nullopt, std::nullopt, {"Read"}, "Run the linter."});
  p.skills.push_back({"doc", "Docs", "Writes docs", {}, "ends\n"});
  p.commands.push_back({"plain", std::nullopt, std::nullopt, {}, ""});
  p.commands.push_back({"review", "Review code", "opus", {"Read", "Grep"}, "Look.\n"});
  auto files = render(p);
  // The indexes below rely on the order: skills first, then commands, each in the order they were
  // added.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], (RenderedFile{".claude/skills/lint/SKILL.md",
                                    "---\nname: lint\nallowed-tools:\n  - Read\n---\n\nRun the linter.\n"}));
  EXPECT_EQ(files[1], (RenderedFile{".claude/skills/doc/SKILL.md", "---\nname: Docs\ndescription: Writes docs\n---\n\nends\n"}));
  EXPECT_EQ(files[2], (RenderedFile{".claude/commands/plain.md", "\n"}));
  EXPECT_EQ(files[3], (RenderedFile{".claude/commands/review.md",
                                    "---\ndescription: Review code\nmodel: opus\nallowed-tools:\n  - Read\n  - Grep\n---\n\nLook.\n"}));
}

TEST(WorkspaceRender, McpJsonIsSortedIndentedAndSkipsInProcessServers) {
  WorkspaceProjection p;
  // With nothing but an in-process server there is no .mcp.json at all, not one with an empty
  // server map.
  p.mcp_servers["a"] = server(McpServerConfig::Transport::InProcess);
  EXPECT_TRUE(render(p).empty());

  auto b = server(McpServerConfig::Transport::Stdio);
  b.command = "srv";
  p.mcp_servers["b"] = b;
  auto h = server(McpServerConfig::Transport::Http);
  h.url = "http://127.0.0.1:1";
  p.mcp_servers["c"] = h;
  // Given with z first to show the sorting. JSON files are indented by two and end without a
  // newline, unlike the Markdown files.
  p.settings = Json{{"z", 1}, {"a", true}};
  auto files = render(p);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, ".mcp.json");
  // The http entry carries a type and the stdio entry does not, and the skipped server a leaves no
  // trace.
  EXPECT_EQ(files[0].content,
            "{\n  \"mcpServers\": {\n    \"b\": {\n      \"args\": [],\n      \"command\": \"srv\",\n      \"env\": {}\n"
            "    },\n    \"c\": {\n      \"headers\": {},\n      \"type\": \"http\",\n      \"url\": \"http://127.0.0.1:1\"\n"
            "    }\n  }\n}");
  EXPECT_EQ(files[1], (RenderedFile{".claude/settings.local.json", "{\n  \"a\": true,\n  \"z\": 1\n}"}));
}

TEST(WorkspaceRender, RefusesNamesThatLeaveTheirFolderAndValuesWithLineBreaks) {
  struct Case {
    WorkspaceProjection p;
    const char* want;
  };
  std::vector<Case> cases(6);
  // Joined as it stands, this id would give .claude/skills/../../.bashrc/SKILL.md, which lies
  // outside .claude.
  cases[0].p.skills.push_back({"../../.bashrc", {}, {}, {}, "x"});
  cases[0].want = "invalid request: skill id is not a plain file name: ../../.bashrc";
  // Contains no slash but still names the parent folder, so a search for separators alone would
  // miss it.
  cases[1].p.skills.push_back({"..", {}, {}, {}, "x"});
  cases[1].want = "invalid request: skill id is not a plain file name: ..";
  cases[2].p.commands.push_back({"a/b", {}, {}, {}, "x"});
  cases[2].want = "invalid request: command name is not a plain file name: a/b";
  // Without the refusal, the text after the break would become a front matter line of its own and
  // start a tool list.
  cases[3].p.skills.push_back({"s", {}, "line\nallowed-tools:", {}, "x"});
  cases[3].want = "invalid request: skill description must not contain a line break";
  // A lone carriage return counts as a line break too.
  cases[4].p.commands.push_back({"c", {}, "m\r", {}, "x"});
  cases[4].want = "invalid request: command model must not contain a line break";
  // Written out as given, this one name would become two list items and add Bash to the allowed
  // tools.
  cases[5].p.skills.push_back({"s", {}, {}, {"Read\n  - Bash"}, "x"});
  cases[5].want = "invalid request: tool name must not contain a line break";
  for (const Case& c : cases) {
    auto r = render_workspace(c.p);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().display(), c.want);
  }
}

class WorkspaceWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and neighbouring tests out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("nuvro-ws-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was killed may have left a folder of the same name.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Gives an empty string for a file that cannot be opened, so absence has to be checked with
  // fs::exists.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(WorkspaceWrite, WritesBelowCwdWithOwnerOnlyJson) {
  WorkspaceProjection p;
  p.skills.push_back({"lint", {}, {}, {}, "body"});
  auto s = server(McpServerConfig::Transport::Sse);
  s.headers = {{"Authorization", "Bearer t"}};
  p.mcp_servers["s"] = s;
  SessionSpec none;
  // Without a cwd the call still succeeds, so success alone does not mean that files exist.
  EXPECT_TRUE(write_workspace(p, none));  // no cwd: nothing

  // A file of an earlier write made readable since is narrowed as it is rewritten.
  SessionSpec spec;
  spec.cwd = root_;
  ASSERT_TRUE(write_workspace(p, spec));
  // Opens the file to group and others. The second write must bring 0644 back to 0600.
  fs::permissions(root_ / ".mcp.json", fs::perms(0644));
  ASSERT_TRUE(write_workspace(p, spec));
  EXPECT_EQ(slurp(root_ / ".claude/skills/lint/SKILL.md"), "---\nname: lint\n---\n\nbody\n");
  // The header value stands in the file as plain text, which is why the mode checked below
  // matters.
  EXPECT_NE(slurp(root_ / ".mcp.json").find("Bearer t"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / ".mcp.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each file is written beside its place and renamed there: a reader never sees half of it, and
// a killed write leaves the old file whole.
TEST_F(WorkspaceWrite, ReplacesEachFileWhole) {
  WorkspaceProjection p;
  p.commands.push_back({"c", {}, {}, {}, "new"});
  p.settings = Json::object({{"k", 1}});
  SessionSpec spec;
  spec.cwd = root_;
  ASSERT_TRUE(write_workspace(p, spec));
  // Second names of the files written: an in-place write would change them too.
  fs::create_hard_link(root_ / ".claude/commands/c.md", root_ / "old-command");
  fs::create_hard_link(root_ / ".claude/settings.local.json", root_ / "old-settings");
  p.commands[0].body = "newer";
  p.settings = Json::object({{"k", 2}});
  ASSERT_TRUE(write_workspace(p, spec));
  EXPECT_EQ(slurp(root_ / ".claude/commands/c.md"), "newer\n");
  // Renaming gives the path a new file, while the hard link keeps the old one, so "new" must still
  // be here after "newer" was written.
  EXPECT_EQ(slurp(root_ / "old-command"), "new\n");
  EXPECT_EQ(slurp(root_ / "old-settings"), Json::object({{"k", 1}}).dump(2));
  EXPECT_EQ(slurp(root_ / ".claude/settings.local.json"), Json::object({{"k", 2}}).dump(2));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / ".claude/settings.local.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary names contain ".tmp-", and none may remain after two successful writes.
  for (const auto& e : fs::recursive_directory_iterator(root_))
    EXPECT_EQ(e.path().filename().native().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(WorkspaceWrite, FollowsNoLinkBelowCwd) {
  const fs::path outside = root_ / "outside";
  const fs::path cwd = root_ / "cwd";
  fs::create_directories(outside);
  fs::create_directories(cwd);
  // The link sits on a folder in the middle of the path. Checking only the final file would miss
  // it, since c.md itself would be an ordinary file.
  fs::create_directory_symlink(outside, cwd / ".claude");
  WorkspaceProjection p;
  p.commands.push_back({"c", {}, {}, {}, "x"});
  SessionSpec spec;
  spec.cwd = cwd;
  auto r = write_workspace(p, spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io error: " + (cwd / ".claude").string() + ": is a symbolic link");
  // The refusal has to come before any folder is created, or commands would appear behind the
  // link.
  EXPECT_FALSE(fs::exists(outside / "commands"));

  // Real folders replace the link so that the next attempt gets as far as the file itself.
  fs::remove(cwd / ".claude");
  fs::create_directories(cwd / ".claude/commands");
  // The target does not exist, and opening the link for writing would create it outside cwd. That
  // is what the last check looks for.
  fs::create_symlink(outside / "target", cwd / ".claude/commands/c.md");
  EXPECT_FALSE(write_workspace(p, spec));
  EXPECT_FALSE(fs::exists(outside / "target"));
}

TEST_F(WorkspaceWrite, AUsersOwnFileIsNeverReplacedAndThenNothingIsWritten) {
  const fs::path mine = root_ / ".claude/settings.local.json";
  fs::create_directories(mine.parent_path());
  { std::ofstream(mine) << "{\"mine\": true}"; }
  WorkspaceProjection p;
  // The skill has no conflict of its own. It is here to show that one file in the way stops the
  // whole projection.
  p.skills.push_back({"lint", {}, {}, {}, "body"});
  p.settings = Json::object({{"k", 1}});
  SessionSpec spec;
  spec.cwd = root_;
  auto r = write_workspace(p, spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io error: " + mine.string() + ": exists and was not written by nuvro-agents");
  EXPECT_EQ(slurp(mine), "{\"mine\": true}");
  // The conflict must be found before the first write, otherwise the skill would already be on
  // disk.
  EXPECT_FALSE(fs::exists(root_ / ".claude/skills"));
  // Once the user's file is gone, the projection writes, and writes again over its own files.
  fs::remove(mine);
  // The first call creates the file anew and the second finds it in place, so a file written by
  // this code must be told apart from a user's own.
  ASSERT_TRUE(write_workspace(p, spec));
  p.settings = Json::object({{"k", 2}});
  ASSERT_TRUE(write_workspace(p, spec));
  EXPECT_EQ(slurp(mine), Json::object({{"k", 2}}).dump(2));
}

TEST(WorkspaceWire, AddsEachToolOnceAndIsIdempotent) {
  SessionSpec spec;
  // Bash is already listed, so adding the tools without looking would list it twice.
  spec.disallowed_tools = {"Bash"};
  spec.sandbox_workspace_id = "old";
  wire_sandbox_workspace(spec, "sbx-1");
  // Copied after the first call, so comparing it after the second shows that repeating the call
  // changes nothing.
  const SessionSpec once = spec;
  wire_sandbox_workspace(spec, "sbx-1");
  EXPECT_EQ(spec, once);
  EXPECT_EQ(spec.sandbox_workspace_id, "sbx-1");
  // Existing entries keep their place and only the missing ones are appended.
  EXPECT_EQ(spec.disallowed_tools, (std::vector<std::string>{"Bash", "Write", "Edit"}));
  EXPECT_EQ(spec.allowed_tools, std::vector<std::string>{"mcp__nuvro__run_in_sandbox"});
}

}  // namespace
}  // namespace nuvro::agent_sdk
