/*
 * Checks the readers that turn JSON into instructions, skill references and memory chunks. They
 * come in two styles: the checked ones return an error text when the shape is wrong, while the
 * lenient ones drop what they cannot use and return a plain list. The styles also differ in
 * defaults and in which keys they require, so one cannot stand in for the other. Token counts too
 * large for their field saturate in both styles.
 */
#include "engine/prompt/result_json.hpp"

#include <gtest/gtest.h>

#include "tests/engine/support/json.hpp"

namespace nuvro::prompt {
namespace {

using test_support::parse;

TEST(CheckedInstructions, ReadsTheTwoKeysWithDefaults) {
  struct C { const char* json; const char* prompt; std::uint32_t tokens; };
  // A wrongly typed key does not fail the read and does not affect the other key: a prompt of 7
  // becomes empty while the 5 tokens are kept. 5.0 is refused as a count because it is a float,
  // even though its value is whole.
  for (const C& c : {C{"{}", "", 0}, C{R"({"system_prompt":"P"})", "P", 0},
                     C{R"({"system_prompt":7,"estimated_tokens":5})", "", 5},
                     C{R"({"estimated_tokens":5.0})", "", 0}, C{R"({"estimated_tokens":true})", "", 0},
                     C{R"({"estimated_tokens":-1})", "", 0},
                     C{R"({"estimated_tokens":4294967295})", "", 4294967295u},
                     // Beyond the field: saturate rather than wrap (2^32 + 5 would wrap to 5).
                     C{R"({"estimated_tokens":4294967301})", "", 4294967295u}}) {
    auto r = read_instructions_checked(parse(c.json));
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(r->system_prompt, c.prompt) << c.json;
    EXPECT_EQ(r->estimated_tokens, c.tokens) << c.json;
  }
}

// The message holds the value written out again, not the source text, so the blank in [1, 2] is
// gone.
TEST(CheckedInstructions, ANonObjectFailsWithItsCompactJson) {
  EXPECT_EQ(read_instructions_checked(parse(R"("text")")).error(), R"(expected object, got "text")");
  EXPECT_EQ(read_instructions_checked(parse("[1, 2]")).error(), "expected object, got [1,2]");
}

TEST(CheckedSkillRefs, ReadsElementsInOrderWithTheirDefaults) {
  // A missing, negative, float or boolean priority gives the default 5, whereas one that is merely
  // too large is clamped to 255.
  auto r = read_skill_refs_checked(parse(
      R"([{"id":"a"}, {"id":"b","name":"B","priority":-1}, {"id":"c","priority":300},
          {"id":"d","priority":7}, {"id":"e","priority":2.0}, {"id":"f","priority":false}])"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 6u);
  EXPECT_EQ((*r)[0].id, "a");
  EXPECT_EQ((*r)[0].name, "");
  EXPECT_EQ((*r)[0].priority, 5);
  EXPECT_EQ((*r)[1].name, "B");
  EXPECT_EQ((*r)[1].priority, 5);
  EXPECT_EQ((*r)[2].priority, 255);  // saturates rather than wrapping to 44
  EXPECT_EQ((*r)[3].priority, 7);
  EXPECT_EQ((*r)[4].priority, 5);
  EXPECT_EQ((*r)[5].priority, 5);
}

// Reading stops at the first failure, and no partial list comes back. In the last row the message
// names the array at the second position, not the numeric id in the third. An id of the wrong type
// is reported just like a missing one.
TEST(CheckedSkillRefs, TheFirstBadElementEndsTheRead) {
  struct C { const char* json; const char* message; };
  for (const C& c : {C{"{}", "expected array, got {}"},
                     C{R"([{"id":"a"}, 3])", "expected skill ref object, got 3"},
                     C{R"([{"id":7}])", "skill ref missing id"}, C{"[{}]", "skill ref missing id"},
                     C{R"([{"id":"a"}, ["x"], {"id":1}])", R"(expected skill ref object, got ["x"])"}}) {
    auto r = read_skill_refs_checked(parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.message);
  }
  // An empty array is a valid input and must not be confused with a failure.
  auto empty = read_skill_refs_checked(parse("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Unlike skill references, a chunk has no required key, so an empty object gives a chunk of
// defaults. The score takes integers as well as floats and may be negative; a string score becomes
// 0. The token count 4294967301 is clamped.
TEST(CheckedMemoryChunks, ReadsAnyNumberAsScoreAndDefaultsTheRest) {
  auto r = read_memory_chunks_checked(parse(
      R"([{}, {"source_id":"s","text":"t","score":2,"estimated_tokens":9},
          {"score":-1}, {"score":0.5}, {"score":"x","estimated_tokens":4294967301}])"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].source_id, "");
  EXPECT_EQ((*r)[0].score, 0.0f);
  EXPECT_EQ((*r)[1].source_id, "s");
  EXPECT_EQ((*r)[1].text, "t");
  EXPECT_EQ((*r)[1].score, 2.0f);
  EXPECT_EQ((*r)[1].estimated_tokens, 9u);
  EXPECT_EQ((*r)[2].score, -1.0f);
  EXPECT_EQ((*r)[3].score, 0.5f);
  EXPECT_EQ((*r)[4].score, 0.0f);
  EXPECT_EQ((*r)[4].estimated_tokens, 4294967295u);
  EXPECT_EQ(read_memory_chunks_checked(parse("null")).error(), "expected array, got null");
  EXPECT_EQ(read_memory_chunks_checked(parse(R"([{}, "c"])")).error(), R"(expected chunk object, got "c")");
}

// The default priority is 0 here, not the 5 of the checked reader, and it also covers negative and
// float values. An oversized 300 still becomes 255.
TEST(LenientSkillRefs, SkipsUnusableElementsAndReadsANonArrayAsEmpty) {
  EXPECT_TRUE(read_skill_refs_lenient(parse(R"({"id":"a"})")).empty());
  EXPECT_TRUE(read_skill_refs_lenient(parse("null")).empty());
  auto r = read_skill_refs_lenient(parse(
      R"([{"id":"a","name":"A","priority":300}, {"id":3}, "x", {"name":"n"},
          {"id":"b","priority":-1}, {"id":"c","priority":5.0}, {"id":"d","priority":9}])"));
  // Of the seven elements, the one with a numeric id, the bare string and the one without an id
  // are dropped, and the rest keep their order.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].id, "a");
  EXPECT_EQ(r[0].name, "A");
  EXPECT_EQ(r[0].priority, 255);
  EXPECT_EQ(r[1].id, "b");
  EXPECT_EQ(r[1].priority, 0);
  EXPECT_EQ(r[2].priority, 0);
  EXPECT_EQ(r[3].priority, 9);
}

// The source id is required here although the checked reader lets it default: a chunk with text
// but no id is skipped. Other fields still default, as the empty text of the first one shows.
TEST(LenientMemoryChunks, KeepOnlyElementsWithAStringSourceId) {
  auto r = read_memory_chunks_lenient(parse(
      R"([{"source_id":"a","score":1}, {"text":"no id"}, {"source_id":2}, 5,
          {"source_id":"b","estimated_tokens":4294967301}])"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].source_id, "a");
  EXPECT_EQ(r[0].score, 1.0f);
  EXPECT_EQ(r[0].text, "");
  EXPECT_EQ(r[1].estimated_tokens, 4294967295u);
  EXPECT_TRUE(read_memory_chunks_lenient(parse(R"("s")")).empty());
}

}  // namespace
}  // namespace nuvro::prompt
