// Host errors, the root's paths and folder listings, and the configuration round trip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/host/config.hpp"
#include "engine/host/error.hpp"
#include "engine/host/markdown.hpp"
#include "engine/host/paths.hpp"

namespace nuvro::host {
namespace {

namespace stdfs = std::filesystem;
using K = HostError::Kind;

TEST(HostError, EachVariantShowsItsTemplate) {
  const stdfs::path p = "/r/x";
  const std::vector<std::pair<HostError, std::string>> cases = {
      {HostError::agent_not_found("bot", p), "agent `bot` not found at /r/x"},
      {HostError::agent_spec("m"), "agent spec error: m"},
      {HostError::config("m"), "host config error: m"},
      {HostError::io(p, "denied"), "io error at /r/x: denied"},
      {HostError::yaml(p, "bad"), "yaml error at /r/x: bad"},
      {HostError::json(p, "bad"), "json error at /r/x: bad"},
      {HostError::markdown(p, "why"), "invalid markdown at /r/x: why"},
      {HostError::skill("greet", "empty body"), "invalid skill `greet`: empty body"},
      {HostError::hook(p, "why"), "invalid hook at /r/x: why"},
      {HostError::message(K::ActorSystem, "m"), "actor system error: m"},
      {HostError::message(K::Scheduler, "m"), "scheduler error: m"},
      {HostError::message(K::Registry, "m"), "registry error: m"},
      {HostError::message(K::Eval, "m"), "eval error: m"},
      {HostError::message(K::Branching, "m"), "branching error: m"},
      {HostError::message(K::Mcp, "m"), "mcp error: m"},
      {HostError::message(K::Gateway, "m"), "gateway error: m"},
      {HostError::message(K::Curator, "m"), "curator error: m"},
      {HostError::message(K::HookDispatch, "m"), "hook dispatch error: m"},
      {HostError::message(K::Other, "m"), "other: m"},
  };
  // Fixes the number of rows, so that a case cannot be dropped from the table unnoticed.
  ASSERT_EQ(cases.size(), 19u);
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
  EXPECT_EQ(HostError::io(p, "denied").debug(), "Io { path: \"/r/x\", source: \"denied\" }");
}

// Gives each test an empty folder of its own, named after the process and the test so that
// parallel runs do not collide. It is cleared before use as well, since a crashed run would not
// have reached TearDown.
class HostRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("nuvro-host-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
  }
  void TearDown() override { stdfs::remove_all(root_); }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when touch returns. The parent folder has to exist already.
  void touch(const stdfs::path& p, const std::string& text = "") { std::ofstream(p, std::ios::binary) << text; }
  stdfs::path root_;
};

// Directory iteration has no defined order, so the names are sorted before they are compared.
std::vector<std::string> names(const std::vector<stdfs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(HostRoot, JsonListingsMatchTheExactExtensionAfterTheLastDot) {
  // Two of the six match: 2.JSON differs in case, notes.json.bak ends in another extension, and
  // neither .json nor json has an extension, because a leading dot starts a name and does not end
  // one.
  for (const char* n : {"1.json", "2.JSON", ".json", "notes.json.bak", "a.b.json", "json"}) touch(root_ / n);
  EXPECT_EQ(names(fs::json_paths(fsys::directory_iterator(root_))), (std::vector<std::string>{"1.json", "a.b.json"}));
  EXPECT_EQ(fs::json_entries(fsys::directory_iterator(root_)).size(), 2u);
  EXPECT_EQ(fs::entry_paths(fsys::directory_iterator(root_)).size(), 6u);
  // The name ".." has no extension at all, which must not count as having an empty one.
  EXPECT_FALSE(fs::has_extension("..", ""));
}

TEST_F(HostRoot, AgentIdsAreOwnTypeFoldersInByteOrder) {
  HostPaths h = HostPaths::exact(root_);
  EXPECT_TRUE(h.list_agent_ids().empty());  // no agents folder
  touch(h.agents_dir());
  EXPECT_TRUE(h.list_agent_ids().empty());  // a file named agents
  stdfs::remove(h.agents_dir());
  // Besides plain folders there is a hidden one, and below come a name that is not valid UTF-8, a
  // regular file and a symlink to a folder. Those four are left out, while target, the folder
  // behind the link, is listed under its own name.
  for (const char* n : {"b", "a", "B", ".hidden", "target"}) stdfs::create_directories(h.agents_dir() / n);
  stdfs::create_directories(h.agents_dir() / std::string("bad\xff"));
  touch(h.agents_dir() / "c.txt");
  stdfs::create_directory_symlink(h.agents_dir() / "target", h.agents_dir() / "d");
  // Byte order puts upper case first, so "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(h.list_agent_ids(), (std::vector<std::string>{"B", "a", "b", "target"}));
}

TEST_F(HostRoot, EnsureStopsAtTheFirstFolderItCannotCreate) {
  HostPaths h = HostPaths::exact(root_ / "h");
  ASSERT_TRUE(h.ensure().has_value());
  // A second call on folders that already exist must succeed too.
  ASSERT_TRUE(h.ensure().has_value());
  for (const char* n : {"agents", "channels", "crons", "tools", "registry"}) EXPECT_TRUE(stdfs::is_directory(h.root() / n)) << n;
  // These two folders are not part of what ensure creates.
  EXPECT_FALSE(stdfs::exists(h.evals_dir()));
  EXPECT_FALSE(stdfs::exists(h.mcp_dir()));

  HostPaths g = HostPaths::exact(root_ / "g");
  stdfs::create_directories(g.root());
  // A regular file where the crons folder belongs makes that one creation fail.
  touch(g.crons_dir());
  auto r = g.ensure();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::Io);
  EXPECT_EQ(r.error().path(), g.crons_dir());
  // The folder created before the failing one stays and the one after it was not attempted, which
  // also fixes the order as channels, crons, tools.
  EXPECT_TRUE(stdfs::is_directory(g.channels_dir()));
  EXPECT_FALSE(stdfs::exists(g.tools_dir()));
}

TEST_F(HostRoot, AgentEnsureRefusesAnIdThatIsNotOnePlainComponent) {
  // Joining an absolute path to the root would replace the root, so "abs" is refused even though
  // it lies inside it. The last id needs its length of 3 to keep the NUL and what follows it.
  for (std::string id : {std::string("../x"), std::string(".."), std::string("."), std::string(""),
                         (root_ / "abs").native(), std::string("a/b"), std::string("a\0b", 3)}) {
    AgentPaths a(root_, id);
    auto r = a.ensure();
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().display(), "agent spec error: invalid agent id `" + id + "`");
  }
  EXPECT_EQ(std::vector<stdfs::path>(fsys::directory_iterator(root_), {}).size(), 0u);  // nothing created
  // A plain id on the same root succeeds, so the refusals came from the ids and not from the
  // folder.
  AgentPaths ok(root_, "bot");
  ASSERT_TRUE(ok.ensure().has_value());
  EXPECT_TRUE(stdfs::is_directory(ok.checkpoints_dir()));
  EXPECT_TRUE(stdfs::is_directory(ok.threads_dir()));
}

TEST_F(HostRoot, APathHoldingNulIsRefusedInsteadOfCutShort) {
  // The file exists under the shortened name, so code that passed the path on as a C string would
  // open it and wrongly succeed.
  touch(root_ / "AGENTS.md", "## Defaults\n-> a\n");
  // The length of 2 keeps the NUL and the x after it; without it nothing would be appended.
  const stdfs::path cut((root_ / "AGENTS.md").native() + std::string("\0x", 2));
  auto rules = load_agents_md(cut);
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error().kind(), K::Io);
  EXPECT_FALSE(MarkdownDoc::read(cut).has_value());
  EXPECT_FALSE(HostPaths::exact(cut).ensure().has_value());
}

// Sets or unsets an environment variable for one scope and puts the earlier state back on leaving,
// including having been unset. Nested objects undo themselves in reverse order. The name is kept
// as a pointer, so it must outlive the object; the tests pass literals.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv runs, since that call may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HostRootResolution, FollowsTheVariablesAndExpandsOnlyALeadingTilde) {
  // Stays in force for the whole test, so the expansions after the blocks also resolve against
  // /home/u.
  Env home("HOME", "/home/u");
  {
    Env root("NUVRO_HOST_ROOT", "~/hosts/a");
    EXPECT_EQ(default_root(), "/home/u/hosts/a");
  }
  {
    Env root("NUVRO_HOST_ROOT", "");
    // A variable that is set but empty is taken as given, not replaced by the default, so the
    // configuration path becomes relative.
    EXPECT_EQ(default_root(), "");
    EXPECT_EQ(HostPaths::make(default_root()).config_yaml(), "config.yaml");
  }
  {
    // A value that is not valid UTF-8 is treated as if the variable were unset.
    Env root("NUVRO_HOST_ROOT", "\xff");
    EXPECT_EQ(default_root(), "/home/u/.nuvro/host");
  }
  {
    Env root("NUVRO_HOST_ROOT", std::nullopt);
    EXPECT_EQ(default_root(), "/home/u/.nuvro/host");
    // With HOME gone too, the default falls back to /tmp. This object ends with the block, so HOME
    // is back for the checks below.
    Env nohome("HOME", std::nullopt);
    EXPECT_EQ(default_root(), "/tmp/.nuvro/host");
  }
  EXPECT_EQ(expand_home("~"), "/home/u");
  // The tilde expands only when it is the whole text or is followed by a slash, so another user's
  // home is left as written.
  EXPECT_EQ(expand_home("~other/x"), "~other/x");
  EXPECT_EQ(expand_home("a/~/b"), "a/~/b");
  EXPECT_EQ(HostPaths::make("~/h").root(), "/home/u/h");
  // Unlike HostPaths::make, AgentPaths takes its root literally, so a caller has to expand it
  // first.
  EXPECT_EQ(AgentPaths("~/h", "a").root(), "~/h");
}

// A failed parse is recorded as a test failure and gives a default configuration, so the calling
// test carries on instead of dereferencing an empty result.
HostConfig parse_ok(std::string_view text) {
  auto c = HostConfig::parse(HostPaths::exact("/r"), text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
  return c ? *c : HostConfig{};
}

TEST(HostConfigText, AVersionBeyond32BitsSaturatesSoItWritesBackAsRead) {
  // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1, which looks like an ordinary
  // version, so it is held at 4294967295 instead.
  EXPECT_EQ(parse_ok("version: 4294967297\n").version, 4294967295u);
  EXPECT_EQ(parse_ok("version: 2\n").version, 2u);
  // A value that is not a plain non-negative integer, quoted digits included, gives the default of
  // 1 and not an error.
  for (const char* v : {"-1", "1.5", "'2'", "[2]"}) EXPECT_EQ(parse_ok(std::string("version: ") + v).version, 1u) << v;
}

TEST(HostConfigText, WritesBackTextThatLoadsEqual) {
  // The values are picked to break careless quoting: strings that would read as a number or a
  // boolean without quotes, a # inside a URL, a key containing a colon and a space, a newline, a
  // leading space, and negative infinity.
  const HostConfig c = parse_ok(
      "version: 3\ndefault_agent: \"2\"\ndefault_model: 'true'\n"
      "providers:\n  b: {kind: x, base_url: 'http://h:1/#a'}\n  a: {kind: '', api_key_env: KEY, t: [1, {u: ''}]}\n"
      "z: \"0x1F\"\ntelemetry: {a: 1, 'b: c': \"x\\ny\", ' lead': -.inf}\n");
  auto text = c.to_yaml_string();
  ASSERT_TRUE(text.has_value());
  // Known fields come first in a fixed order, and the providers are sorted by name, so a is
  // written before b although it was read after it.
  EXPECT_TRUE(text->starts_with("version: 3\ndefault_agent: \"2\"\ndefault_model: \"true\"\nproviders:\n  a:\n    kind: \"\"\n"))
      << *text;
  EXPECT_EQ(parse_ok(*text), c) << *text;
  // Fields without a value are left out, not written as null.
  EXPECT_EQ(*HostConfig{}.to_yaml_string(), "version: 1\n");
}

TEST(HostConfigText, AnAliasCycleIsAYamlErrorNamingTheFile) {
  // The list contains itself through its alias, so following it without a limit would never end.
  // The error names the configuration file even though the text was passed in directly.
  auto c = HostConfig::parse(HostPaths::exact("/r"), "a: &x [1, *x]\n");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display(), "yaml error at /r/config.yaml: recursion limit exceeded");
  auto f = MarkdownDoc::parse_str("---\na: &x [1, *x]\n---\n");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().display(), "yaml error at <inline>: recursion limit exceeded");
}

}  // namespace
}  // namespace nuvro::host
