#include "engine/knowledge/splitters.hpp"

#include "engine/base/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

// The splitter as first written, plainly: strings all the way, every length counted anew. The
// fast splitter must give exactly its chunks.
Texts reference_split(std::string_view t, std::size_t size, std::size_t overlap, std::size_t level = 0) {
  static constexpr std::string_view seps[] = {"\n\n", "\n", ". ", " "};
  if (utf8_char_count(t) <= size) return {std::string(t)};
  if (level >= 4) {
    Texts out;
    std::size_t pos = 0, start = 0;
    while (pos < t.size()) {
      const std::size_t at = pos;
      decode_utf8(t, pos);
      if (pos - start > std::max<std::size_t>(size, 1) && at > start) {
        out.emplace_back(t.substr(start, at - start));
        start = at;
      }
    }
    if (start < t.size()) out.emplace_back(t.substr(start));
    return out;
  }
  const std::string_view sep = seps[level];
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (auto at = t.find(sep); at != std::string_view::npos; at = t.find(sep, start)) {
    pieces.push_back(t.substr(start, at - start));
    start = at + sep.size();
  }
  pieces.push_back(t.substr(start));
  if (pieces.size() == 1) return reference_split(t, size, overlap, level + 1);
  Texts candidates;
  std::string current;
  for (auto piece : pieces) {
    if (current.empty()) {
      current = piece;
    } else if (utf8_char_count(current) + sep.size() + utf8_char_count(piece) > size) {
      candidates.push_back(std::exchange(current, std::string(piece)));
    } else {
      current += sep;
      current += piece;
    }
  }
  if (!current.empty()) candidates.push_back(current);
  Texts elements;
  for (auto& c : candidates) {
    if (utf8_char_count(c) > size) {
      for (auto& e : reference_split(c, size, overlap, level + 1)) elements.push_back(e);
    } else {
      elements.push_back(c);
    }
  }
  if (overlap == 0) return elements;
  Texts out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    std::string e;
    if (i > 0) {
      std::string_view prev = elements[i - 1];
      std::size_t pos = prev.size(), n = overlap;
      while (pos > 0 && n > 0) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(prev[pos]) & 0xC0) == 0x80) --pos;
        --n;
      }
      e = prev.substr(pos);
    }
    out.push_back(e + elements[i]);
  }
  return out;
}

TEST(RecursiveCharacterSplitter, AgreesWithThePlainAlgorithmOnRandomTexts) {
  // Separators, doubled ones, and characters of one to four bytes, in stretches long enough to
  // span many 64-byte counting blocks.
  const std::vector<std::string> atoms{" ", "\n", "\n\n", ".", ". ", "a", "bc", "word", "\u00e9", "\u20ac", "\U0001F600", "\u00e9t\u00e9"};
  std::mt19937 rng(21);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, round % 4 == 0 ? 400 : 60)(rng);
    for (int i = 0; i < n; ++i) text += atoms[std::uniform_int_distribution<std::size_t>(0, atoms.size() - 1)(rng)];
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 120)(rng);
    const std::size_t overlap = round % 3 == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, 40)(rng);
    RecursiveCharacterSplitter s(size, overlap);
    ASSERT_EQ(s.split_text(text), reference_split(text, size, overlap)) << "size " << size << " overlap " << overlap << ": " << text;
  }
}

// Below the paragraph level a chunk is found by searching back from its size limit for the last
// separator, the counting blocks are made a window at a time, and chunks are copied out as soon
// as every level's overlap is on them; the plain algorithm reads every piece. Texts where those
// shortcuts could go wrong, at sizes and overlaps around them, give the plain algorithm's chunks.
TEST(RecursiveCharacterSplitter, ShortcutsAgreeWithThePlainAlgorithmOnEdgeCases) {
  const std::string euro = "\u20ac", face = "\U0001F600";
  auto times = [](const std::string& t, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += t;
    return out;
  };
  const std::vector<std::string> texts{
      // A separator just before, at and just after the size limit.
      "aaaa. bbbb. cccc", "aaaa bbbb cccc dddd", "aaaa\nbbbb\ncccc", "aaaaa\nbb cc. dd\n\neeeee",
      // Separators at the ends, doubled and alone.
      ". aaa bbb. ", "\naaa\nbbb\n", " aaa bbb ", "aaa. ", "aaa.", ".aaa", "a  b   c", "a. . b. . . c",
      "a\n\n\nb\n\n\n\nc", "a\n \nb", "aaa.\nbbb. \nccc",
      // Nothing but white space and separators.
      "     ", "\n\n\n\n\n", " \n \n ", ". . . ", "\t\t \t",
      // Several bytes to a character: limits fall inside characters.
      "\u00e9\u00e9. \u20ac\u20ac\u20ac. " + face + face + " x\nyy", times(euro + " ", 40), times(euro, 70) + ". " + times(face, 70),
      times("\u00e9t\u00e9. ", 30) + times(face + "\n", 30),
      // A piece longer than the limit with separators after it, and one with none at all.
      times("x", 150) + " y z. w", times("y", 300),
  };
  const std::vector<std::pair<std::size_t, std::size_t>> sizes{
      {0, 0}, {1, 0}, {1, 1}, {2, 3}, {4, 0}, {4, 4}, {5, 2}, {5, 9}, {6, 1}, {9, 0},
      {10, 10}, {10, 15}, {11, 3}, {16, 0}, {40, 39}, {64, 8}, {65, 64}, {200, 300}};
  for (const auto& text : texts)
    for (const auto& [size, overlap] : sizes)
      ASSERT_EQ(RecursiveCharacterSplitter(size, overlap).split_text(text), reference_split(text, size, overlap))
          << "size " << size << " overlap " << overlap << ": " << text;

  // Long texts, so that searches and overlaps run across the windows of counting blocks: many
  // paragraphs, one long line without paragraphs, multi-byte characters across the window
  // edges, and a stretch with no separator longer than a window.
  std::string prose;
  std::mt19937 rng(5);
  const std::vector<std::string> words{"a", "word", "longerword", "\u00e9t\u00e9", euro + euro, face};
  const std::vector<std::string> ends{" ", " ", " ", " ", ". ", "\n", "\n\n"};
  while (prose.size() < 40000) {
    prose += words[rng() % words.size()];
    prose += ends[rng() % ends.size()];
  }
  std::string line = prose;
  std::replace(line.begin(), line.end(), '\n', ' ');
  const std::vector<std::string> long_texts{prose, line, times(euro, 9000) + " " + times("b", 20000) + "\n" + prose};
  for (const auto& text : long_texts)
    for (const auto& [size, overlap] : std::vector<std::pair<std::size_t, std::size_t>>{{1000, 200}, {200, 0}, {300, 300}, {50, 70}, {9000, 10}})
      ASSERT_EQ(RecursiveCharacterSplitter(size, overlap).split_text(text), reference_split(text, size, overlap))
          << "size " << size << " overlap " << overlap << " on " << text.size() << " bytes";
}

// Separators are looked up 64 bytes at a time: one at every place around those edges, in texts
// that end on them and past them, is still found (and a broken pair is not).
TEST(RecursiveCharacterSplitter, FindsSeparatorsAcrossBlockEdges) {
  for (const std::string sep : {"\n\n", "\n", ". ", " "}) {
    for (std::size_t k = 1; k <= 140; ++k) {
      for (std::size_t m : {std::size_t(1), 64 - (k + sep.size()) % 64, std::size_t(70)}) {
        if (m == 0) continue;
        const std::string a(k, 'a'), b(m, 'b');
        const RecursiveCharacterSplitter s(std::max(k, m), 0);
        ASSERT_EQ(s.split_text(a + sep + b), (Texts{a, b})) << k << " " << m;
      }
      if (sep.size() == 2) {  // only the first byte of a pair at the end of a stretch
        const std::string t = std::string(k, 'a') + sep[0];
        ASSERT_EQ(RecursiveCharacterSplitter(k, 0).split_text(t + t), reference_split(t + t, k, 0)) << k;
      }
    }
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

TEST(RecursiveCharacterSplitter, ChunkIdsCountPastEveryCarry) {
  std::string text;
  for (int i = 0; i < 1001; ++i) text += i ? " a" : "a";
  auto r = RecursiveCharacterSplitter(1, 0).split(Document{"doc", text, Json(), 0.0f});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1001u);
  for (std::size_t i = 0; i < r->size(); ++i) ASSERT_EQ((*r)[i].id, "doc#chunk" + std::to_string(i));
}

TEST(RecursiveCharacterSplitter, SplitsAgainWhileHandingOutChunks) {
  // Whoever takes the chunks may split another text on the same thread before the first split
  // is done; neither may see the other's work.
  const RecursiveCharacterSplitter s(10, 3);
  const Document outer{"o", "aaaa bbbb cccc dddd eeee ffff gggg", Json(), 0.0f};
  const Document inner{"i", "\u20ac\u20ac\u20ac \u00e9\u00e9 hhhh iiii", Json(), 0.0f};
  const auto want_outer = s.split_text(outer.text), want_inner = s.split_text(inner.text);
  Texts got_outer;
  s.split_each(
      outer, [](std::size_t) {},
      [&](Document&& d) {
        got_outer.push_back(d.text);
        EXPECT_EQ(s.split_text(inner.text), want_inner);
        return true;
      });
  EXPECT_EQ(got_outer, want_outer);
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
