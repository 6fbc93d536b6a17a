// Generated files written into someone else's folder: only over what this writer wrote there.
#include "engine/base/owned_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace nuvro {
namespace {

namespace fs = std::filesystem;
using Kind = OwnedFilesError::Kind;

// Gives each test an empty folder ws_ inside base_. The process id in the name keeps test
// processes running at the same time apart, and base_ is wiped before as well as after, since an
// aborted run leaves its files behind. Cases that need something outside the written folder place
// it in base_, beside ws_.
class OwnedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("nuvro-owned-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    ws_ = base_ / "ws";
    fs::create_directories(ws_);
  }
  void TearDown() override { fs::remove_all(base_); }
  // A file that can't be opened reads as empty text, so a comparison with non-empty text also
  // proves that the file exists.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Writes behind the writer's back: the record is not updated, so to write_owned_files the result
  // looks like a user's own file or edit.
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Sorted because directory iteration has no fixed order. Folders are listed too, and
  // fs::relative resolves links, so a planted link shows up as its target, such as
  // ../outside/keep.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(ws_)) out.push_back(fs::relative(e.path(), ws_).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path base_, ws_;
};

// The sizes 8 and 6 in the expected record are the byte counts of these texts, newline included.
// The second file asks for mode 0600; changing a text here means changing the hashes and sizes
// spelled out below.
const std::vector<OwnedFile> kFiles = {{"NOTES.md", "# notes\n"}, {".tool/config.toml", "a = 1\n", 0600}};

TEST_F(OwnedFiles, WritesMissingFilesAndRecordsThemThenRewritesItsOwn) {
  ASSERT_TRUE(write_owned_files(ws_, kFiles));
  EXPECT_EQ(slurp(ws_ / "NOTES.md"), "# notes\n");
  EXPECT_EQ(slurp(ws_ / ".tool/config.toml"), "a = 1\n");
  struct stat st {};
  ASSERT_EQ(::stat((ws_ / ".tool/config.toml").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((ws_ / kOwnedFilesRecord).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each path below the record's folder with the SHA-256 of its text and its size, as the JSON
  // workspace files.
  EXPECT_EQ(slurp(ws_ / kOwnedFilesRecord),
            "{\n  \"files\": {\n"
            "    \".tool/config.toml\": \"cb78bd8a17f7b751fe0d4663366dcbc257204033ef7ddd64b1f2969573b5b2e2\",\n"
            "    \"NOTES.md\": \"4a28fc250c09e1f28c9f37486fca6db3c7a4ee707373216f6f7bd62ade5d9330\"\n  },\n"
            "  \"sizes\": {\n    \".tool/config.toml\": 6,\n    \"NOTES.md\": 8\n  }\n}");

  // Written again with other texts, over its own files; one it no longer writes stays recorded.
  ASSERT_TRUE(write_owned_files(ws_, {{"NOTES.md", "# newer\n"}}));
  // The call before this one left out .tool/config.toml. Had it dropped that entry from the
  // record, the file would now count as foreign and this call would fail.
  ASSERT_TRUE(write_owned_files(ws_, {{"NOTES.md", "# newest\n"}, {".tool/config.toml", "a = 2\n"}}));
  EXPECT_EQ(slurp(ws_ / "NOTES.md"), "# newest\n");
  EXPECT_EQ(slurp(ws_ / ".tool/config.toml"), "a = 2\n");
  // Removed by hand, a file is simply written again.
  fs::remove(ws_ / "NOTES.md");
  ASSERT_TRUE(write_owned_files(ws_, kFiles));
  EXPECT_EQ(listing(), (std::vector<std::string>{".nuvro-agents-files.json", ".tool", ".tool/config.toml", "NOTES.md"}));
}

// One obstacle: plant puts it into a fresh ws, and the write must then fail with this kind and
// name this path. The outside folder is where planted links point.
struct InTheWay {
  const char* name;
  std::function<void(const fs::path& ws, const fs::path& outside)> plant;
  Kind kind;
  const char* named;  // below the folder
};

// Each case blocks one path of kFiles, a folder on the way to it, or the record itself. The checks
// are the same for all: the right error, an unchanged folder, and nothing written through a link.
TEST_F(OwnedFiles, AnythingElseInTheWayFailsTheWholeWriteNamingIt) {
  const std::vector<InTheWay> cases = {
      {"a hand-written file", [](auto& ws, auto&) { put(ws / ".tool/config.toml", "mine\n"); }, Kind::NotOwned,
       ".tool/config.toml"},
      {"a folder", [](auto& ws, auto&) { fs::create_directories(ws / "NOTES.md"); }, Kind::NotOwned, "NOTES.md"},
      {"a link to a file", [](auto& ws, auto& out) { fs::create_symlink(out / "keep", ws / "NOTES.md"); },
       Kind::Linked, "NOTES.md"},
      {"a linked folder", [](auto& ws, auto& out) { fs::create_directory_symlink(out, ws / ".tool"); }, Kind::Linked,
       ".tool"},
      {"a file where a folder goes", [](auto& ws, auto&) { put(ws / ".tool", "x"); }, Kind::System, ".tool"},
      {"a record of another kind", [](auto& ws, auto&) { put(ws / kOwnedFilesRecord, "[1]"); }, Kind::NotOwned,
       ".nuvro-agents-files.json"},
      {"a record that is no JSON", [](auto& ws, auto&) { put(ws / kOwnedFilesRecord, "{"); }, Kind::NotOwned,
       ".nuvro-agents-files.json"},
      {"a record whose sizes are no object",
       [](auto& ws, auto&) { put(ws / kOwnedFilesRecord, R"({"files": {}, "sizes": [8]})"); }, Kind::NotOwned,
       ".nuvro-agents-files.json"},
      {"a record with a size that is no count",
       [](auto& ws, auto&) {
         // Text and hash agree here, so the negative size is the only fault. The error therefore
         // names the record and not NOTES.md.
         put(ws / "NOTES.md", "# notes\n");
         put(ws / kOwnedFilesRecord,
             R"({"files": {"NOTES.md": "4a28fc250c09e1f28c9f37486fca6db3c7a4ee707373216f6f7bd62ade5d9330"},)"
             R"( "sizes": {"NOTES.md": -8}})");
       },
       Kind::NotOwned, ".nuvro-agents-files.json"},
      {"a file of the recorded text and another recorded size",
       [](auto& ws, auto&) {
         // The hash is right for these 8 bytes but the record says 9. Ownership needs both to
         // match, so this time the file is named and not the record.
         put(ws / "NOTES.md", "# notes\n");
         put(ws / kOwnedFilesRecord,
             R"({"files": {"NOTES.md": "4a28fc250c09e1f28c9f37486fca6db3c7a4ee707373216f6f7bd62ade5d9330"},)"
             R"( "sizes": {"NOTES.md": 9}})");
       },
       Kind::NotOwned, "NOTES.md"},
      {"a linked record", [](auto& ws, auto& out) { fs::create_symlink(out / "keep", ws / kOwnedFilesRecord); },
       Kind::Linked, ".nuvro-agents-files.json"},
  };
  for (const InTheWay& c : cases) {
    // Starts from empty folders so that no obstacle of an earlier case can cause this case's
    // failure.
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    const fs::path outside = base_ / "outside";
    fs::remove_all(outside);
    put(outside / "keep", "keep\n");
    c.plant(ws_, outside);
    // Taken after planting, so the later comparison shows only what the write itself did.
    const std::vector<std::string> before = listing();
    auto r = write_owned_files(ws_, kFiles);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().path, ws_ / c.named) << c.name;
    EXPECT_EQ(listing(), before) << c.name;  // nothing written, not even the file that was free
    EXPECT_EQ(slurp(outside / "keep"), "keep\n") << c.name;
    // Still just "keep" outside: following the linked .tool folder would have added config.toml
    // here.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << c.name;
  }
}

TEST_F(OwnedFiles, ARecordWithoutSizesStillReadsAndGainsThem) {
  put(ws_ / "NOTES.md", "# notes\n");
  put(ws_ / kOwnedFilesRecord,
      R"({"files": {"NOTES.md": "4a28fc250c09e1f28c9f37486fca6db3c7a4ee707373216f6f7bd62ade5d9330"}})");
  // The hash alone proves ownership when no size is recorded. The rewrite then records one, 8 for
  // the new text.
  ASSERT_TRUE(write_owned_files(ws_, {{"NOTES.md", "# newer\n"}}));
  EXPECT_EQ(slurp(ws_ / "NOTES.md"), "# newer\n");
  EXPECT_NE(slurp(ws_ / kOwnedFilesRecord).find("\"sizes\": {\n    \"NOTES.md\": 8\n  }"), std::string::npos);
  // Without a size, a file of other text is still found out by its hash.
  put(ws_ / "NOTES.md", "# mine\n");
  put(ws_ / kOwnedFilesRecord,
      R"({"files": {"NOTES.md": "4a28fc250c09e1f28c9f37486fca6db3c7a4ee707373216f6f7bd62ade5d9330"}})");
  auto r = write_owned_files(ws_, {{"NOTES.md", "# again\n"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::NotOwned);
  EXPECT_EQ(slurp(ws_ / "NOTES.md"), "# mine\n");
}

TEST_F(OwnedFiles, AFileEditedByHandSinceIsNoLongerOurs) {
  ASSERT_TRUE(write_owned_files(ws_, kFiles));
  // The record still holds the hash and size of the first text, so the longer file matches
  // neither. The refusal must leave the user's line in place.
  put(ws_ / "NOTES.md", "# notes\nmy own line\n");
  auto r = write_owned_files(ws_, {{"NOTES.md", "# again\n"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::NotOwned);
  EXPECT_EQ(r.error().reason(), "exists and was not written by nuvro-agents");
  EXPECT_EQ(slurp(ws_ / "NOTES.md"), "# notes\nmy own line\n");
  // The record of one folder says nothing about the same name in another.
  put(ws_ / "sub/NOTES.md", "# notes\n");
  r = write_owned_files(ws_, {{"sub/NOTES.md", "# notes\n"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, ws_ / "sub/NOTES.md");
}

TEST_F(OwnedFiles, ARecordFolderKeepsTheRecordAndTheTopOfTheFolderClean) {
  const std::vector<OwnedFile> files = {{".tool/a.md", "a\n"}, {".tool/b.json", "{}", 0600}};
  // The folder "new" does not exist yet and is created by the call. The third argument puts the
  // record into .tool, and its keys are then relative to that folder: "a.md", not ".tool/a.md".
  ASSERT_TRUE(write_owned_files(ws_ / "new", files, ".tool"));
  EXPECT_TRUE(fs::exists(ws_ / "new/.tool" / kOwnedFilesRecord));
  EXPECT_EQ(std::distance(fs::directory_iterator(ws_ / "new"), fs::directory_iterator()), 1);
  EXPECT_NE(slurp(ws_ / "new/.tool" / kOwnedFilesRecord).find("\"a.md\": \""), std::string::npos);
  // Succeeds only if the record is found again in .tool; otherwise both files would count as
  // foreign.
  ASSERT_TRUE(write_owned_files(ws_ / "new", files, ".tool"));
  // A file outside the record's folder, or a part that leaves its folder, is refused.
  for (const char* bad : {"top.md", "../x", ".tool/../x", ".tool//x", ".tool/"}) {
    // In turn: a file beside .tool, a path above the target folder, one that climbs out of .tool,
    // one with an empty part, and one with no file name.
    auto r = write_owned_files(ws_ / "new", {{bad, "x"}}, ".tool");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, std::errc::invalid_argument) << bad;
  }
}

TEST_F(OwnedFiles, TheSamePathTwiceInOneCallEndsWithTheLaterText) {
  ASSERT_TRUE(write_owned_files(ws_, {{"NOTES.md", "first\n"}, {"NOTES.md", "second\n"}}));
  EXPECT_EQ(slurp(ws_ / "NOTES.md"), "second\n");
  // Shows that the record holds the hash of "second" and not of "first"; with the earlier hash the
  // file on disk would not match and this write would be refused.
  ASSERT_TRUE(write_owned_files(ws_, {{"NOTES.md", "third\n"}}));
}

}  // namespace
}  // namespace nuvro
