/*
 * Pins down the plain text parsers and the helpers they build on, using literal model replies and
 * exact results. Splitting lines and stripping fences are tested directly, then the JSON, tag,
 * key/value and comma parsers go through parse_with, which runs a parse to its Result. The last
 * test wraps the comma parser so that its list comes out as JSON.
 */
#include "engine/prompt/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/support/json.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::prompt {
namespace {

using test_support::parse;
using test_support::run;

// Taking the base class lets one helper serve parsers of different result types. The parse has
// finished when this returns, so callers may pass a temporary parser.
template <class T>
Result<T> parse_with(const Parser<T>& p, std::string_view raw) {
  return run(p.parse(raw));
}

// A carriage return is removed only as part of a line break, so "b\r" at the end keeps it. A final
// line feed ends its line without starting another: "\n" is one empty line, while "" is none.
TEST(SplitLines, CarriageReturnBeforeLineFeedAndNoEmptyLastLine) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), V{});
  // The extra parentheses keep the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_EQ(split_lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_lines("a\n\nb\r"), (V{"a", "", "b\r"}));
  EXPECT_EQ(split_lines("\n"), V{""});
}

struct FenceCase {
  const char* raw;
  const char* stripped;
};

class StripCodeFence : public ::testing::TestWithParam<FenceCase> {};

TEST_P(StripCodeFence, DropsTheOpeningLineAndAClosingFenceLine) {
  EXPECT_EQ(strip_code_fence(GetParam().raw), GetParam().stripped);
}

// The opening line goes as a whole, so content on the same line as the fence is lost and
// "```{\"a\":1}```" becomes empty. A missing closing fence is accepted. A fence after other text,
// as in "Here:", is left alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripCodeFence,
    ::testing::Values(FenceCase{"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
                      FenceCase{"```json\r\n{\"a\": 1}\r\n```\r\n", "{\"a\": 1}"},
                      FenceCase{"```\n{\"a\": 1}", "{\"a\": 1}"},
                      FenceCase{"```\n1\n2\n  ```  ", "1\n2"},
                      FenceCase{"```{\"a\":1}```", ""},
                      FenceCase{"```json\n```", ""},
                      FenceCase{"\u00a0 \u2028 42 \t", "42"},
                      FenceCase{"Here:\n```\n1\n```", "Here:\n```\n1\n```"},
                      FenceCase{"   ", ""}));

TEST(JsonParser, ReadsOneValueAfterFences) {
  JsonParser p;
  EXPECT_EQ(*parse_with(p, "```json\n{\"a\": 1}\n```"), parse(R"({"a":1})"));
  EXPECT_EQ(*parse_with(p, " 42 "), Json(42));
  // The first text is empty once its fence line is dropped; the others fail on leading prose and
  // on a second value.
  for (const char* bad : {"```{\"a\":1}```", "", "Here it is: {\"a\": 1}", "1 2"}) {
    auto r = parse_with(p, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Tool) << bad;
    EXPECT_TRUE(r.error().payload().starts_with("json parse: ")) << r.error().payload();
  }
  // The reader's own text, with its position, follows the prefix.
  auto empty = parse_with(p, "```{\"a\":1}```");
  EXPECT_EQ(empty.error().payload(), "json parse: " + json_parse("").error().text());
}

// Excessive nesting has to come back as an ordinary error result, not as a stack overflow.
TEST(JsonParser, DeepNestingGetsTheReaderDepthError) {
  std::string deep(1'000'000, '[');
  auto r = parse_with(JsonParser{}, deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().payload().find("recursion limit exceeded"), std::string::npos);
}

struct TagCase {
  const char* raw;
  const char* expected;  // JSON object, or nullptr for "no tags found"
};

class XmlTags : public ::testing::TestWithParam<TagCase> {};

TEST_P(XmlTags, ScansTopLevelTagsVerbatim) {
  auto r = parse_with(XmlParser{}, GetParam().raw);
  if (GetParam().expected == nullptr) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "tool invocation failed: xml parse: no tags found");
  } else {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, parse(GetParam().expected));
  }
}

// Values are trimmed and otherwise kept as text, inner tags included, and the last of two equal
// tags wins. An unclosed tag is skipped and the scan goes on inside it, so "<a>open <b>v</b>"
// still yields b. Stray closing tags are passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlTags,
    ::testing::Values(TagCase{"<name> Alice </name><age>30</age>", R"({"age":"30","name":"Alice"})"},
                      TagCase{"<a>1</a><a>2</a>", R"({"a":"2"})"},
                      TagCase{"<a><b>x</b></a>", R"({"a":"<b>x</b>"})"},
                      TagCase{"</a><a>v</a>", R"({"a":"v"})"},
                      TagCase{"<>e</>", R"({"":"e"})"},
                      TagCase{"<a>open <b>v</b>", R"({"b":"v"})"},
                      TagCase{"<a>1</a> x < y", R"({"a":"1"})"},
                      TagCase{"<a x=1>v</a>", nullptr},
                      TagCase{"a < b", nullptr},
                      TagCase{"no tags", nullptr}));

TEST(YamlParser, FirstColonSplitsAndValuesStayText) {
  // Splitting at the first colon keeps "10:30" whole. The lines "note" and ": v" are dropped for
  // having no colon and no key, while "empty:" gives an empty value. Indentation makes no nesting:
  // n lands beside the other keys.
  auto r = parse_with(YamlParser{}, "# c\nname: Bob\ntime: 10:30\nnote\n: v\nempty:\n  n: [1, 2] \r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, parse(R"({"empty":"","n":"[1, 2]","name":"Bob","time":"10:30"})"));
  for (const char* none : {"", "# only: comment", "no colon", ": v"}) {
    auto e = parse_with(YamlParser{}, none);
    ASSERT_FALSE(e) << none;
    EXPECT_EQ(e.error().display(), "tool invocation failed: yaml parse: no key/value pairs");
  }
}

TEST(CommaListParser, TrimsAndDropsEmptyPiecesAndNeverFails) {
  using L = std::vector<std::string>;
  EXPECT_EQ(*parse_with(CommaListParser{}, " a, b,,c ,\n"), (L{"a", "b", "c"}));
  EXPECT_EQ(*parse_with(CommaListParser{}, ""), L{});
  // Quotes do not protect a comma, and a line break inside a piece is kept.
  EXPECT_EQ(*parse_with(CommaListParser{}, "x\ny, \"q,r\""), (L{"x\ny", "\"q", "r\""}));
}

TEST(JsonLift, ConvertsTextsAndPassesInstructionsThrough) {
  auto list = std::make_shared<const CommaListParser>();
  PyParser lifted = lift_to_json<std::vector<std::string>>(list);
  EXPECT_EQ(*run(lifted->parse("a,b")), parse(R"(["a","b"])"));
  EXPECT_EQ(lifted->format_instructions(), list->format_instructions());
}

}  // namespace
}  // namespace nuvro::prompt
