#include "engine/knowledge/splitters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvro::knowledge {
namespace {

std::vector<std::string> texts(const Splitter& s, std::string text, std::string id = "d") {
  auto r = s.split(Document{std::move(id), std::move(text), Json{{"k", 1}}, 0.5f});
  EXPECT_TRUE(r.has_value());
  std::vector<std::string> out;
  for (auto& d : *r) out.push_back(d.text);
  return out;
}

using Texts = std::vector<std::string>;

struct RecCase {
  std::string text;
  std::size_t size, overlap;
  Texts want;
};

TEST(RecursiveCharacterSplitter, Table) {
  const std::vector<RecCase> cases{
      {"aaaa bbbb cccc dddd", 10, 3, {"aaaa bbbb", "bbbcccc dddd"}},
      {"aaaa bbbb cccc dddd", 10, 0, {"aaaa bbbb", "cccc dddd"}},
      {"", 5, 0, {""}},
      {"short", 5, 2, {"short"}},
      {"\n\nabc", 3, 0, {"abc"}},
      {"a\n\n\n\nb", 1, 0, {"a", "b"}},  // an empty piece merges away
      {"abcde", 2, 0, {"ab", "cd", "e"}},
      {"abcde", 0, 0, {"a", "b", "c", "d", "e"}},
      // Past the last separator runs hold whole characters only.
      {"ééé", 2, 0, {"é", "é", "é"}},
      {"€€€", 2, 0, {"€", "€", "€"}},
      {"ab€", 1, 0, {"a", "b", "€"}},
      {"aé€b", 3, 0, {"aé", "€", "b"}},
  };
  for (const auto& c : cases) {
    RecursiveCharacterSplitter s(c.size, c.overlap);
    EXPECT_EQ(texts(s, c.text), c.want) << c.text << " at " << c.size;
  }
}

TEST(RecursiveCharacterSplitter, CountsCharactersNotBytes) {
  // Four 2-byte characters fit a chunk of 4 characters.
  RecursiveCharacterSplitter s(4, 0);
  EXPECT_EQ(texts(s, "éééé éééé"), (Texts{"éééé", "éééé"}));
}

TEST(RecursiveCharacterSplitter, ChunkIdsAndMetadata) {
  RecursiveCharacterSplitter s(10, 0);
  auto r = s.split(Document{"doc", "aaaa bbbb cccc dddd", Json{{"k", 1}}, 0.5f});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, "doc#chunk0");
  EXPECT_EQ((*r)[1].id, "doc#chunk1");
  EXPECT_EQ((*r)[1].metadata, (Json{{"k", 1}}));
  EXPECT_EQ((*r)[1].score, 0.0f);
}

struct TokCase {
  std::string text;
  std::size_t size, overlap;
  Texts want;
};

TEST(TokenSplitter, Table) {
  const std::vector<TokCase> cases{
      {"a b c d e", 2, 1, {"a b", "b c", "c d", "d e"}},
      {"a b c d e", 3, 0, {"a b c", "d e"}},
      {"a b c d e", 10, 0, {"a b c d e"}},
      {" \t\n\u3000 ", 3, 0, {}},
      {"a\n\nb   c", 5, 0, {"a b c"}},
      {"a b c", 0, 0, {"", "", ""}},
      {"a b c", 2, 5, {"a b", "b c"}},  // overlap above size: step 1
      {"a\u00a0b", 1, 0, {"a", "b"}},       // no-break space separates tokens
  };
  for (const auto& c : cases) {
    TokenSplitter s(c.size, c.overlap);
    EXPECT_EQ(texts(s, c.text), c.want) << c.text << " " << c.size << "/" << c.overlap;
  }
}

TEST(TokenSplitter, HugeChunkSizeDoesNotWrap) {
  TokenSplitter s(SIZE_MAX, 0);
  EXPECT_EQ(texts(s, "a b"), (Texts{"a b"}));
}

TEST(CodeSplitter, Table) {
  struct Case {
    CodeLang lang;
    std::string text;
    Texts want;
  };
  const std::vector<Case> cases{
      {CodeLang::Python,
       "import os\n\ndef a():\n    pass\nclass B:\n    def m(self): pass\n",
       {"import os\n\n", "def a():\n    pass\n", "class B:\n", "    def m(self): pass\n"}},
      {CodeLang::Python, "", {}},
      {CodeLang::Python, "x = 1\r\ny = 2", {"x = 1\ny = 2\n"}},
      {CodeLang::Python, "async def f(): pass\n", {"async def f(): pass\n"}},
      {CodeLang::Rust, "use x;\npub fn a() {}\nenum E {}\nimpl E {}\n",
       {"use x;\n", "pub fn a() {}\nenum E {}\n", "impl E {}\n"}},
      {CodeLang::Js, "export function a() {}\nfunction b() {}\n",
       {"export function a() {}\n", "function b() {}\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(CodeSplitter(c.lang), c.text), c.want) << c.text;
}

TEST(MarkdownHeaderSplitter, Table) {
  struct Case {
    std::string text;
    Texts want;
  };
  const std::vector<Case> cases{
      {"intro\n# A\ntext a\n## B\n#### deep\nb\n",
       {"intro\n", "# A\ntext a\n", "# B\n#### deep\nb\n"}},
      {"# A\n# B\n", {"# A\n", "# B\n"}},
      {"#Title\n####\nbody", {"#Title\n####\nbody\n"}},
      {"", {}},
      {"  ###   Deep  \nx\n", {"# Deep\nx\n"}},
      {"#\tTab\n", {"#\tTab\n"}},
  };
  MarkdownHeaderSplitter s;
  for (const auto& c : cases) EXPECT_EQ(texts(s, c.text), c.want) << c.text;
}

TEST(ApplySplitters, StacksTagsAndKeepsMetadata) {
  std::vector<SplitterHandle> chain{std::make_shared<MarkdownHeaderSplitter>(),
                                    std::make_shared<TokenSplitter>(1, 0)};
  std::vector<Document> docs{Document{"doc", "# A\nx y\n# B\nz\n", Json{{"m", "v"}}, 0.0f}};
  auto r = apply_splitters(chain, docs);
  ASSERT_TRUE(r);
  std::vector<std::string> ids;
  for (auto& d : *r) {
    ids.push_back(d.id);
    EXPECT_EQ(d.metadata, (Json{{"m", "v"}}));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"doc#section0#tk0", "doc#section0#tk1",
                                           "doc#section0#tk2", "doc#section0#tk3",
                                           "doc#section1#tk0", "doc#section1#tk1",
                                           "doc#section1#tk2"}));
  auto same = apply_splitters({}, docs);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 1u);
  EXPECT_EQ((*same)[0].text, docs[0].text);
}

}  // namespace
}  // namespace nuvro::knowledge
