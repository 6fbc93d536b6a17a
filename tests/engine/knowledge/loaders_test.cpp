/*
 * Checks how text, Markdown, CSV and JSON sources become lists of Documents, and which error text
 * comes back when they can't. The loader tests write real files into a temporary directory of
 * their own and drive the loader's coroutine to its end through load. The CSV and JSON rules are
 * tested mostly on the parse functions, which take a source name and a string and touch no disk. A
 * load gives either the documents of its paths or a single error.
 */
#include "engine/knowledge/loaders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/engine/support/run.hpp"

namespace nuvro::knowledge {
namespace {

namespace fs = std::filesystem;

class LoaderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own name is part of the directory name, so tests of this fixture running at the
    // same time don't delete each other's files in TearDown.
    dir_ = fs::temp_directory_path() /
           ("nuvro_loaders_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    auto p = (dir_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a loader opens it. Binary mode keeps "\r\n" as written.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  fs::path dir_;
};

// Callers pass a temporary loader. It lives until the full expression ends, so the coroutine has
// to finish inside run and can't be handed back unfinished.
Result<std::vector<Document>> load(const Loader& l) { return test_support::run(l.load()); }

TEST_F(LoaderFiles, TextKeepsContentAndPath) {
  auto a = write("a.txt", "one\r\ntwo\n");
  auto e = write("e.txt", "");
  auto r = load(TextLoader({a, e}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, a);
  EXPECT_EQ((*r)[0].text, "one\r\ntwo\n");
  EXPECT_EQ((*r)[0].metadata, (Json{{"path", a}}));
  EXPECT_EQ((*r)[1].text, "");
}

TEST_F(LoaderFiles, MarkdownAddsKind) {
  auto a = write("a.md", "# T\n");
  auto r = load(MarkdownLoader({a}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].metadata, (Json{{"kind", "markdown"}, {"path", a}}));
  EXPECT_EQ((*r)[0].metadata.begin().key(), "kind");
}

TEST_F(LoaderFiles, ReadFailuresDropEverything) {
  auto a = write("a.txt", "x");
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so the file opens and reads but fails
  // the encoding check.
  auto bad = write("bad.txt", std::string("\xff\xfe", 2));
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  // In the first two cases a readable file comes before the failing one, and still no document is
  // returned. The wanted messages hold the system's own error wording.
  const std::vector<Case> cases{
      {{a, path("missing.txt")}, "read " + path("missing.txt") + ": No such file or directory"},
      {{a, bad}, "read " + bad + ": stream did not contain valid UTF-8"},
      {{dir_.string()}, "read " + dir_.string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = load(TextLoader(c.paths));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
    EXPECT_EQ(r.error().payload(), c.want);
    auto m = load(MarkdownLoader(c.paths));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), r.error());
  }
}

std::vector<std::string> ids(const std::vector<Document>& docs) {
  std::vector<std::string> out;
  for (auto& d : docs) out.push_back(d.id + "=" + d.text);
  return out;
}

TEST(CsvDocuments, Table) {
  struct Case {
    std::string content, field;
    std::vector<std::string> want;
  };
  // A row whose field count differs from the header's is dropped, yet it uses up its number:
  // "2,world" has two fields against three, so the ids go from #0 to #2.
  const std::vector<Case> cases{
      {"id,text,tag\n1,hello,x\n2,world\n3,bye,z\n", "text",
       {"data.csv#0=hello", "data.csv#2=bye"}},
      {"id,text,tag\r\n1,hello,x\r\n2,world\r\n3,bye,z\r\n", "text",
       {"data.csv#0=hello", "data.csv#2=bye"}},
      {"", "text", {}},
      {"text\n\nb\n", "text", {"data.csv#0=", "data.csv#1=b"}},  // one field: empty line counts
      {"a,text\n\"x,y\",z\n", "text", {}},                       // no quoting: three fields
      {"body,text\nq,r\n", "body", {"data.csv#0=q"}},
  };
  for (const auto& c : cases) {
    auto r = parse_csv_documents("data.csv", c.content, c.field);
    ASSERT_TRUE(r) << c.content;
    EXPECT_EQ(ids(*r), c.want) << c.content;
  }
}

TEST(CsvDocuments, MetadataAndErrors) {
  auto r = parse_csv_documents("data.csv", "id,text,id\n1,hello,2\n", "text");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].metadata, (Json{{"id", "2"}, {"text", "hello"}}));  // later column wins
  // Header names are compared untrimmed: the second column is " text" with its space, so "text"
  // isn't found.
  auto missing = parse_csv_documents("data.csv", "name, text\nx,y\n", "text");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().payload(), "text field text missing");
}

TEST(JsonDocuments, Table) {
  // Odd elements are kept rather than refused: the number 7 as an id becomes "", and the bare
  // string "x" becomes a document with empty text and null metadata. Metadata may be any JSON
  // value, here an array, and the unknown key "extra" isn't moved into it.
  auto r = parse_json_documents("p.json", R"([{"id": 7, "text": "a", "metadata": [1]}, "x",
      {"id": "i", "text": "t", "extra": 1}])");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].id, "");
  EXPECT_EQ((*r)[0].text, "a");
  EXPECT_EQ((*r)[0].metadata, Json::array({1}));
  EXPECT_TRUE((*r)[1].metadata.is_null());
  EXPECT_EQ((*r)[1].text, "");
  EXPECT_EQ((*r)[2].id, "i");
  EXPECT_TRUE((*r)[2].metadata.is_null());

  auto obj = parse_json_documents("p.json", R"({"id": "a"})");
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().payload(), "p.json: not a JSON array");
  auto bad = parse_json_documents("p.json", "not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().payload().starts_with("parse p.json: ")) << bad.error().payload();
}

TEST_F(LoaderFiles, CsvAndJsonReadFiles) {
  auto c = write("d.csv", "text\nx\n");
  auto j = write("d.json", R"([{"text": "y"}])");
  auto cr = load(CsvLoader({c}));
  ASSERT_TRUE(cr);
  EXPECT_EQ((*cr)[0].id, c + "#0");
  // A path given twice is loaded twice, without merging equal documents.
  auto jr = load(JsonLoader({j, j}));
  ASSERT_TRUE(jr);
  EXPECT_EQ(jr->size(), 2u);
  // The CSV file isn't JSON, so its parse error, which names that path, replaces the document
  // already read from the first file.
  auto jbad = load(JsonLoader({j, c}));
  ASSERT_FALSE(jbad);
  EXPECT_TRUE(jbad.error().payload().starts_with("parse " + c + ": "));
}

}  // namespace
}  // namespace nuvro::knowledge
