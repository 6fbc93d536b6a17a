/*
 * Pins the text forms and value semantics of the core record types. The name tests go from
 * enumerator to text and back through the parser, and a name that does not match must come back as
 * an error text instead of a value. The repr tests fix exact strings, quoting and number
 * formatting included, and the closing tests cover token arithmetic and item equality. Each test
 * builds its own values, so the order of the tests does not matter.
 */
#include "engine/core/records.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace nuvro::core {
namespace {

TEST(MemoryKindNames, EachNameParsesToItsKindAndBack) {
  for (MemoryKind k : kMemoryKinds) {
    auto parsed = parse_memory_kind(memory_kind_name(k));
    ASSERT_TRUE(parsed.has_value()) << memory_kind_name(k);
    EXPECT_EQ(*parsed, k);
  }
  // The round trip above would pass with any consistent set of names, so one literal ties the text
  // itself down.
  EXPECT_EQ(memory_kind_name(MemoryKind::Scratchpad), "scratchpad");
}

TEST(FinishReasonNames, EachNameParsesToItsReasonAndBack) {
  const char* names[] = {"stop", "length", "tool_calls", "content_filter", "error"};
  // Names and reasons are paired by index, so names must list the same reasons in the same order
  // as kFinishReasons and be at least as long.
  for (std::size_t i = 0; i < kFinishReasons.size(); ++i) {
    EXPECT_EQ(finish_reason_name(kFinishReasons[i]), names[i]);
    auto parsed = parse_finish_reason(names[i]);
    ASSERT_TRUE(parsed.has_value()) << names[i];
    EXPECT_EQ(*parsed, kFinishReasons[i]);
  }
}

TEST(RecordNames, NamesMatchByteForByteAndTheRefusalQuotesTheGivenText) {
  struct Case {
    std::string name;
    std::string kind_error;
    std::string reason_error;
  };
  // The rows cover wrong case, empty text, a leading space, characters that need escaping and an
  // embedded NUL. The last needs its explicit length of 8, since a string built from the pointer
  // alone would stop at the NUL and lose the byte under test.
  const Case cases[] = {
      {"Episodic", R"(unknown memory kind: "Episodic")", R"(unknown finish reason: "Episodic")"},
      {"STOP", R"(unknown memory kind: "STOP")", R"(unknown finish reason: "STOP")"},
      {"", R"(unknown memory kind: "")", R"(unknown finish reason: "")"},
      {" stop", R"(unknown memory kind: " stop")", R"(unknown finish reason: " stop")"},
      {"a\"b\n", R"(unknown memory kind: "a\"b\n")", R"(unknown finish reason: "a\"b\n")"},
      {std::string("working\0", 8), R"(unknown memory kind: "working\0")", R"(unknown finish reason: "working\0")"},
  };
  for (const auto& c : cases) {
    auto k = parse_memory_kind(c.name);
    ASSERT_FALSE(k.has_value()) << c.name;
    EXPECT_EQ(k.error(), c.kind_error);
    auto r = parse_finish_reason(c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.reason_error);
  }
}

TEST(RecordReprs, ShowTheFieldsWithQuotedTexts) {
  EXPECT_EQ(repr(MemoryKind::Episodic), R"(MemoryKind("episodic"))");
  EXPECT_EQ(repr(FinishReason::ContentFilter), R"(FinishReason("content_filter"))");
  EXPECT_EQ(repr(MemoryNamespace::agent("a1")), R"(MemoryNamespace(agent="a1"))");
  EXPECT_EQ(repr(MemoryNamespace::org("")), R"(MemoryNamespace(org=""))");
  EXPECT_EQ(repr(MemoryNamespace::team("t\"1")), R"(MemoryNamespace(team="t\"1"))");
  // The payload and the list after it do not appear in the repr, and the negative ts keeps its
  // sign.
  MemoryItem item{"m1", MemoryKind::Semantic, MemoryNamespace::team("t"), Json::object(), {}, -42};
  EXPECT_EQ(repr(item), R"(MemoryItem(id="m1", kind="semantic", ns_scope="team", ts=-42))");
  EXPECT_EQ(repr(TokenUsage{10, 20, 5, 7}), "TokenUsage(input=10, output=20, reasoning=5, cached=7)");
}

TEST(RecordReprs, AChunkShowsItsStoredScoreWithThreeDecimalsAndNotItsText) {
  struct Case {
    float score;
    const char* shown;
  };
  // 0.9996 rounds up to 1.000 at three decimals, and 123456 must not switch to exponent form.
  const Case cases[] = {{0.5f, "0.500"}, {0.1f, "0.100"}, {-1.25f, "-1.250"}, {0.9996f, "1.000"},
                        {123456.0f, "123456.000"}, {0.0f, "0.000"}};
  for (const auto& c : cases) {
    MemoryChunk chunk{"doc1", "secret text", c.score, 12};
    EXPECT_EQ(repr(chunk), std::string("MemoryChunk(source_id=\"doc1\", score=") + c.shown + ", est_tokens=12)");
  }
}

TEST(TokenUsageTotal, IsInputPlusOutputWithoutWrapping) {
  EXPECT_EQ((TokenUsage{10, 20, 5, 7}).total_tokens(), 30u);
  EXPECT_EQ(TokenUsage{}.total_tokens(), 0u);
  const auto max = std::numeric_limits<std::uint32_t>::max();
  // The sum here is 8589934590; adding in 32 bits would wrap to 4294967294.
  EXPECT_EQ((TokenUsage{max, max, 0, 0}).total_tokens(), 2 * std::uint64_t(max));
}

TEST(MemoryItemEquality, ComparesPayloadsStrictly) {
  MemoryItem a{"m", MemoryKind::Working, MemoryNamespace::agent("a"), Json::parse("[1]"), {"x"}, 1};
  MemoryItem b = a;
  EXPECT_EQ(a, b);
  // 1 and 1.0 are numerically equal, so the items differ only if the comparison also looks at the
  // number's type.
  b.payload = Json::parse("[1.0]");
  EXPECT_NE(a, b);
  // Resetting b leaves the namespace as the one difference: the same id "a", but under a team
  // instead of an agent.
  b = a;
  b.ns = MemoryNamespace::team("a");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace nuvro::core
