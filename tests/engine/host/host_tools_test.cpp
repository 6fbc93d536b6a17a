// The strict YAML record reader, the checkpoint file form, and whole-file writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "engine/base/file_replace.hpp"
#include "engine/base/ids.hpp"
#include "engine/host/branches.hpp"
#include "engine/host/records.hpp"
#include "engine/host/skills_curation.hpp"

namespace nuvro::host {
namespace {

namespace stdfs = std::filesystem;

// Target record for the reader tests. The defaults matter, because a field missing from the text
// is left untouched: enabled stays true and the containers stay empty.
struct Sample {
  std::string id;
  bool enabled = true;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
  Json call;
};

std::expected<Sample, std::string> read_sample(std::string_view text) {
  auto doc = records::load_yaml_record(text);
  if (!doc) return std::unexpected(doc.error());
  // An entry with false may be missing from the text; id has no such flag and is required.
  static constexpr FieldSpec kFields[] = {{"id"}, {"enabled", false}, {"tags", false}, {"env", false}, {"call", false}};
  static constexpr RecordSpec kSpec{"struct Sample", kFields, false};
  Sample s;
  const std::size_t budget = doc->node_budget;
  // The reader calls back with a field's position in kFields, so the case numbers must follow that
  // order: 0 is id and 4, the default branch, is call. A failed assign ends up as the reader's
  // error.
  auto r = records::read_yaml_record(*doc->root, kSpec, [&](std::size_t f, const YAML::Node& v) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(s.id, records::yaml_string(v));
      case 1: return assign(s.enabled, records::yaml_bool(v));
      case 2: return assign(s.tags, records::yaml_string_list(v));
      case 3: return assign(s.env, records::yaml_string_map(v));
      default: return assign(s.call, records::yaml_json(v, budget));
    }
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

TEST(YamlRecord, ReadsFieldsByTheStrictRules) {
  // Unknown keys are skipped, yet an anchor defined under one can still be used by call. String
  // fields keep the scalar as written, so 0x1F is not turned into 31, 42 becomes "42", and 1.50
  // keeps its final zero.
  auto s = read_sample("other: [1, 2]\nid: 0x1F\nenabled: FALSE\ntags: [42, a, 'b']\nenv: {K: 1.50}\n"
                       "base: &b {x: 1}\ncall: *b\n");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->id, "0x1F");
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(s->tags, (std::vector<std::string>{"42", "a", "b"}));
  EXPECT_EQ(s->env.at("K"), "1.50");
  EXPECT_EQ(s->call, Json::parse(R"({"x": 1})"));
  auto n = read_sample("id: 42\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, "42");
}

TEST(YamlRecord, FailuresNameTheExpectationAndThePosition) {
  // An empty text has no document, whereas "---" opens one that is null and so lacks id. Positions
  // are 1-based and point at the value: in "enabled: 'true'" nine characters come before it, hence
  // column 10. A quoted 'true' and a bare yes are both strings here, not booleans.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"id: a\n---\nid: b\n", "deserializing from YAML containing more than one document is not supported"},
      {"---\n", "missing field `id`"},
      {"- a\n", "invalid type: sequence, expected struct Sample at line 1 column 1"},
      {"id: a\nid: b\n", "duplicate field `id` at line 2 column 1"},
      {"enabled: true\n", "missing field `id` at line 1 column 1"},
      {"id: [a]\n", "invalid type: sequence, expected a string at line 1 column 5"},
      {"id: {a: 1}\n", "invalid type: map, expected a string at line 1 column 5"},
      {"id: a\nenabled: 'true'\n", "invalid type: string \"true\", expected a boolean at line 2 column 10"},
      {"id: a\nenabled: yes\n", "invalid type: string \"yes\", expected a boolean"},
      {"id: a\ntags: x\n", "invalid type: string \"x\", expected a sequence at line 2 column 7"},
      {"id: a\nenv: [1]\n", "invalid type: sequence, expected a map at line 2 column 6"},
      {"id: a\ncall: &a [*a]\n", "recursion limit exceeded"},
      {"id: a\nenv: {a: 1, a: 2}\n", "duplicate field `a`"},
  };
  for (const auto& [text, message] : cases) {
    auto s = read_sample(text);
    ASSERT_FALSE(s) << text;
    // Matched as a part of the message, so a row may leave out the position or a prefix that it
    // does not care about.
    EXPECT_NE(s.error().find(message), std::string::npos) << text << " gave " << s.error();
  }
}

TEST(CheckpointFile, WritesFieldOrderAndReadsAnyOrder) {
  Checkpoint c{"main", "a", 5, Json::parse(R"({"b": 1, "a": [1.0]})"), std::nullopt, "dev", stdfs::path("/x/5.json")};
  auto text = checkpoint_to_text(c);
  ASSERT_TRUE(text);
  // Record fields keep their declared order, while the keys inside working_memory are sorted, so
  // "a" precedes "b". The missing thread head is written as null, and 1.0 keeps its decimal.
  EXPECT_EQ(*text,
            "{\n  \"branch_id\": \"main\",\n  \"agent_id\": \"a\",\n  \"ts_ms\": 5,\n  \"working_memory\": {\n"
            "    \"a\": [\n      1.0\n    ],\n    \"b\": 1\n  },\n  \"thread_head\": null,\n"
            "  \"parent_branch\": \"dev\",\n  \"path\": \"/x/5.json\"\n}");
  auto back = checkpoint_from_text(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // A record may also be given as an array, with its seven values in field order.
  auto listed = checkpoint_from_text(R"(["b", "a", 1, null, null, null, null])");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->working_memory.is_null());
  // A path that is not valid UTF-8 cannot be held in a JSON string, so writing must fail and not
  // alter the path.
  c.path = stdfs::path(std::string("/x/\xff.json"));
  EXPECT_FALSE(checkpoint_to_text(c));
}

// Gives each test its own folder with a stage folder inside it. Keeping the two together puts them
// on the same filesystem, which a rename from one to the other needs. Listings of the folder
// therefore include "stage".
class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("host-tools-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "stage");
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::vector<std::string> names(const stdfs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const stdfs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  stdfs::path dir_;
};

TEST_F(WholeFile, StagedReplaceLeavesNothingBehind) {
  const stdfs::path target = dir_ / "1.json";
  // The write functions return an error code, so false means success and ASSERT_FALSE is the check
  // that the write worked.
  ASSERT_FALSE(replace_file_staged(target, "old", dir_ / "stage"));
  ASSERT_FALSE(replace_file_staged(target, "new", dir_ / "stage"));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(names(dir_ / "stage"), std::vector<std::string>{});
  // A staging folder that cannot take the temporary changes nothing.
  EXPECT_TRUE(replace_file_staged(target, "lost", dir_ / "missing"));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"1.json", "stage"}));
}

TEST_F(WholeFile, CreateRefusesAnExistingTarget) {
  const stdfs::path target = dir_ / "SKILL.md";
  ASSERT_FALSE(create_file_whole(target, "first"));
  EXPECT_EQ(create_file_whole(target, "second"), std::errc::file_exists);
  EXPECT_EQ(read(target), "first");
  // An existence check that follows links reports this name as free. The name is taken all the
  // same, and writing through the link would create the file it points to.
  stdfs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_EQ(create_file_whole(dir_ / "dangling", "x"), std::errc::file_exists);
  EXPECT_FALSE(stdfs::exists(dir_ / "nowhere"));
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"SKILL.md", "dangling", "stage"}));
}

TEST_F(WholeFile, NextFreeNameSortsPastEveryNumberedEntry) {
  // After the oldest were pruned, a copy of an earlier millisecond must still sort last.
  for (const char* n : {"105.md", "106.md", "107.md", "900.json", "x.md"}) std::ofstream(dir_ / n) << "";
  // The result is one past the highest number with this extension, not the first gap, so 104 gives
  // 108 although 104.md is free. The requested value is kept when it is already higher, as with
  // 200, and 900.json counts only in the .json query, where it gives 901.
  EXPECT_EQ(tree::next_free_ms(dir_, 104, ".md"), 108u);
  EXPECT_EQ(tree::next_free_ms(dir_, 200, ".md"), 200u);
  EXPECT_EQ(tree::next_free_ms(dir_, 5, ".json"), 901u);
  // A folder that does not exist has no entries, so the requested value comes back and not an
  // error.
  EXPECT_EQ(tree::next_free_ms(dir_ / "missing", 7, ".md"), 7u);
}

TEST_F(WholeFile, NumberedWriteNeverReplacesANameTakenMeanwhile) {
  std::vector<std::uint64_t> asked;
  auto n = tree::write_numbered(
      dir_, 500, ".json",
      [&](std::uint64_t at) -> HostResult<std::string> {
        // Another writer claims the name between the scan and this one's claim.
        if (asked.empty()) std::ofstream(dir_ / (std::to_string(at) + ".json")) << "theirs";
        // Records each number the content was asked for, since the text may contain the number and
        // has to be made again on a retry.
        asked.push_back(at);
        return std::string("mine ") + std::to_string(at);
      },
      dir_ / "stage");
  ASSERT_TRUE(n);
  // 500 was free when scanned but taken by the time of the claim, so the writer moves on to 501
  // and leaves the other file as it was.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{500, 501}));
  EXPECT_EQ(*n, 501u);
  EXPECT_EQ(read(dir_ / "500.json"), "theirs");
  EXPECT_EQ(read(dir_ / "501.json"), "mine 501");
  // The temporary of the lost attempt has to be removed as well as that of the successful one.
  EXPECT_EQ(names(dir_ / "stage"), std::vector<std::string>{});
}

TEST_F(WholeFile, StagedFolderAppearsOnlyWhole) {
  {
    // Files are put into a temporary folder, and commit renames it to the target. Ending the scope
    // after a commit must leave the committed folder in place.
    StagedFolder staged;
    ASSERT_FALSE(staged.make(dir_ / "b"));
    EXPECT_TRUE(is_temporary_name(staged.path().filename().native()));
    std::ofstream(staged.path() / "1.json") << "x";
    ASSERT_FALSE(staged.commit());
  }
  EXPECT_EQ(names(dir_ / "b"), std::vector<std::string>{"1.json"});
  {
    StagedFolder late;  // the target holds entries by the time it would be renamed
    ASSERT_FALSE(late.make(dir_ / "b"));
    std::ofstream(late.path() / "2.json") << "y";
    // True is an error here: a folder cannot be renamed over one that has entries.
    EXPECT_TRUE(late.commit());
    // Not committed at all, so its destructor has to remove the temporary and c must not appear.
    StagedFolder dropped;
    ASSERT_FALSE(dropped.make(dir_ / "c"));
  }
  // Checked after the scope has ended, when both uncommitted folders should have cleaned up after
  // themselves.
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"b", "stage"}));
  EXPECT_EQ(names(dir_ / "b"), std::vector<std::string>{"1.json"});
}

TEST_F(WholeFile, OnlyUnlockedStagedFoldersAreStale) {
  // Builds a name in the form used for temporaries, with a new id on each call, so the three names
  // below are distinct.
  const auto temp = [&] { return dir_ / (".b.tmp-" + uuid_v4()); };
  const stdfs::path stale = temp(), busy = temp(), file = temp(), plain = dir_ / "b";
  for (const auto& d : {stale, busy, plain}) {
    stdfs::create_directories(d);
    std::ofstream(d / "1.json") << "x";
  }
  std::ofstream(file) << "x";  // a file's temporary is not a folder's
  // flock belongs to the open file description, so a lock taken through this descriptor conflicts
  // with one tried through another, even within one process. That lets the test play a second
  // process still filling its folder.
  const int held = ::open(busy.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Of the four entries just the unlocked temporary folder counts. The descriptor is closed after
  // this call, because closing it releases the lock and would make busy look stale too.
  EXPECT_EQ(remove_stale_temporary_folders(dir_), 1u);
  ::close(held);
  EXPECT_FALSE(stdfs::exists(stale));
  for (const auto& p : {busy, file, plain}) EXPECT_TRUE(stdfs::exists(p)) << p;
}

}  // namespace
}  // namespace nuvro::host
