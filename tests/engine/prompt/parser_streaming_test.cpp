/*
 * Checks that incomplete JSON is read the same way in one go and piece by piece.
 * parse_partial_json is pinned first by a table of literal texts and then serves as the reference
 * for StreamingPartialJsonParser: after a feed, the stream must give what a fresh read of the text
 * so far gives. The stream keeps its text and scan between calls, so each run needs a new parser,
 * and finish ends it for good.
 */
#include "engine/prompt/parser_streaming.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/support/json.hpp"

namespace nuvro::prompt {
namespace {

using test_support::parse;

struct PartialCase {
  const char* text;
  const char* value;  // nullptr: nothing readable
};

class PartialJson : public ::testing::TestWithParam<PartialCase> {};

// The steps are tried in that order: the text as it stands, then a prefix that ends with a
// complete container, then a copy with the missing closers added.
TEST_P(PartialJson, WholeThenCompletePrefixThenClosedCopy) {
  auto v = parse_partial_json(GetParam().text);
  if (GetParam().value == nullptr) {
    // The message is evaluated only when the check fails, which is when v holds a value, so the
    // dereference is valid.
    EXPECT_FALSE(v) << GetParam().text << " gave " << json_dump(*v);
  } else {
    ASSERT_TRUE(v) << GetParam().text;
    EXPECT_EQ(*v, parse(GetParam().value)) << GetParam().text;
  }
}

// The stream keeps its scan between feeds: a cut anywhere (inside an escape, a multi-byte space,
// after a complete container) must give what reading the text so far gives.
TEST_P(PartialJson, FedByteByByteEveryFeedReadsTheTextSoFar) {
  const std::string text = GetParam().text;
  StreamingPartialJsonParser p;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto fed = p.feed(text.substr(i, 1));
    const auto read = parse_partial_json(text.substr(0, i + 1));
    ASSERT_EQ(fed.has_value(), read.has_value()) << text.substr(0, i + 1);
    if (fed) {
      EXPECT_EQ(*fed, *read) << text.substr(0, i + 1);
    }
  }
  // Finishing adds no text, so it must agree with a read of the full text, including whether there
  // is a value at all.
  const auto done = p.finish();
  const auto read = parse_partial_json(text);
  ASSERT_EQ(done.has_value(), read.has_value()) << text;
  if (done) {
    EXPECT_EQ(*done, *read) << text;
  }
}

// Closers are added as braces first and brackets after: [1, [2, {"a": 3 gets }]] and reads, while
// {"a": [1, {"b": 2 would need }]} and gives nothing. An open string or a trailing comma is not
// repaired. One finished object followed by an open one reads as the first, but two finished
// objects give nothing. Brackets inside strings do not count, and Unicode spaces at either end are
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartialJson,
    ::testing::Values(
        PartialCase{R"({"a": 1)", R"({"a":1})"},
        PartialCase{R"({"a": 1, "b": [1, 2)", nullptr},  // braces are closed before brackets
        PartialCase{R"({"a": 1, "b": [1, 2]})", R"({"a":1,"b":[1,2]})"},
        PartialCase{R"([{"a": 1)", R"([{"a":1}])"},
        PartialCase{R"({"a": "op)", nullptr},
        PartialCase{R"({"a": 1,)", nullptr},
        PartialCase{R"({"a": 1} and some prose)", R"({"a":1})"},
        PartialCase{R"({"a":1}{"b":2)", R"({"a":1})"},
        PartialCase{R"({"a":1}{"b":2})", nullptr},
        PartialCase{R"({"a":1} {"b":2} {"c")", nullptr},
        PartialCase{"\u3000 [1, {\"a\": \"\\\"\"", R"([1,{"a":"\""}])"},
        PartialCase{"42", "42"},
        PartialCase{"tru", nullptr},
        PartialCase{"null", "null"},
        PartialCase{"   ", nullptr},
        PartialCase{" \n{\"a\": 1\u2028", R"({"a":1})"},
        PartialCase{"[1]]", R"([1])"},
        PartialCase{"]]", nullptr},
        PartialCase{R"({"s": "ok", "n": {"x": 1)", R"({"n":{"x":1},"s":"ok"})"},
        // A quote after an escaped backslash is taken as string content.
        PartialCase{R"({"s": "a\\", "n": {"x": 1)", nullptr},
        PartialCase{R"({"s": "}", "n": [1)", nullptr},
        PartialCase{R"({"s": "]"}, 1)", R"({"s":"]"})"},
        PartialCase{R"(["a\\", "["])", R"(["a\\","["])"},
        PartialCase{R"({"s": "[", "t": {"x": "\"{"})", R"({"s":"[","t":{"x":"\"{"}})"},
        PartialCase{R"({"a": [1, {"b": 2)", nullptr},
        PartialCase{R"([1, [2, {"a": 3)", R"([1,[2,{"a":3}]])"}));

// A million open brackets would mean as many nested calls for a reader that recurses without a
// limit. Both texts must come back empty instead of overflowing the stack.
TEST(PartialJson, DeepOpenersGetNothingWithoutExhaustingTheStack) {
  std::string deep(1'000'000, '[');
  EXPECT_FALSE(parse_partial_json(deep));
  EXPECT_FALSE(parse_partial_json(deep + "1"));
}

// The stream builds its value as the text grows: whatever the pieces, each feed must read what the
// text so far reads, through tokens cut anywhere, refused bytes, repeated keys and deep nesting.
TEST(StreamingPartialJsonParser, EveryFeedInAnyPiecesReadsTheTextSoFar) {
  // One text closes 127 arrays around a number, the other opens 128 and closes none. The loop
  // below asserts just that the stream and the fresh read agree on both, not which of them is
  // readable.
  const std::string deep_ok = std::string(127, '[') + "1" + std::string(127, ']');
  const std::string deep_refused = std::string(128, '[') + "1";
  // The keys r0, r10, r1, r2 arrive out of sorted order, and "k" repeats with values of different
  // types, so a value built in place has to handle both insertion and replacement. Other texts
  // hold malformed numbers, a raw control byte, an invalid UTF-8 byte and a vertical tab, which
  // JSON does not count as white space.
  const std::vector<std::string> texts = {
      R"({"b": {"y": 1, "x": [true, false, null]}, "a": -12.5e3, "c": "é\u00e9\n"})",
      R"({"r0": {"id": 0}, "r10": {"id": 10}, "r1": {"id": 1}, "r2": {"id": 2)",
      R"({"k": 1, "k": {"z": 2}, "k": [3)",
      R"([01, 2])", R"([1., 2])", R"([-, 2])", R"([truex])", R"({"a" 1})", R"({"a": 1,})", R"([1,,2])",
      R"({1: 2})", R"([1 2])", R"({"a": [1, 2], "b": {)", R"({"a": {}, "b": [])",
      "{\"a\": 1\v}", "{\"a\": 1}\v", "{\"a\": 1\f", "[1, 2]\xe3\x80\x80", "{\"a\": \xe3\x80\x80 1",
      "{\"a\": [1, 2] }  \n", "\xe3\x80\x80\xe3\x80\x80{\"a\": 1", "{\"s\": \"\\u00e9\\\"\", \"t\": 1",
      "{\"bad\": \"\x01\"", "{\"bad\": \"\xff\", \"n\": {\"x\": 1", "\"str\"", "12", " 12 ", "-0.5e", "[\"a\\\\\", 1",
      deep_ok, deep_refused,
  };
  for (const auto& text : texts) {
    // The sizes move the cuts around: pieces of one or two bytes split the three-byte space
    // \xe3\x80\x80, while eleven can bring several tokens in one feed.
    for (std::size_t piece : {1, 2, 3, 5, 11}) {
      StreamingPartialJsonParser p;
      for (std::size_t at = 0; at < text.size(); at += piece) {
        const auto fed = p.feed(std::string_view(text).substr(at, piece));
        // The last piece may be shorter than the piece size, so the end is capped at the length of
        // the text.
        const auto read = parse_partial_json(std::string_view(text).substr(0, std::min(at + piece, text.size())));
        ASSERT_EQ(fed.has_value(), read.has_value()) << text.substr(0, at + piece) << " in pieces of " << piece;
        if (fed) {
          ASSERT_TRUE(json_strict_equal(*fed, *read)) << text.substr(0, at + piece) << " gave " << json_dump(*fed);
        }
      }
    }
  }
}

// The second feed reads as nothing because }] would close the braces and brackets in the wrong
// order. Its text is kept all the same, so adding "]}" makes the whole buffer readable.
TEST(StreamingPartialJsonParser, ReadsTheBufferSoFarAfterEveryChunk) {
  StreamingPartialJsonParser p;
  EXPECT_EQ(p.feed(R"({"a": 1)"), parse(R"({"a":1})"));
  EXPECT_FALSE(p.feed(R"(, "b": [1, 2)"));
  EXPECT_EQ(p.feed("]}"), parse(R"({"a":1,"b":[1,2]})"));
  auto done = p.finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, parse(R"({"a":1,"b":[1,2]})"));
  EXPECT_TRUE(p.finished());
}

// A failed finish still marks the parser finished. The later "1" would be readable after the three
// spaces, yet the feed gives nothing and a second finish fails as well.
TEST(StreamingPartialJsonParser, FinishIsFinalEvenWhenNothingIsReadable) {
  StreamingPartialJsonParser p;
  EXPECT_FALSE(p.feed("   "));
  auto r = p.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "tool invocation failed: streaming json: no parseable content");
  EXPECT_TRUE(p.finished());
  EXPECT_FALSE(p.feed("1"));
  EXPECT_FALSE(p.finish());
}

}  // namespace
}  // namespace nuvro::prompt
