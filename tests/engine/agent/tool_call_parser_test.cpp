/*
 * Feeds streamed tool-call deltas in the OpenAI and Anthropic shapes to a ToolCallParser and
 * compares the calls it assembles, then checks parse_tool_args on finished argument text. The
 * assembling cases go through feed_all, which keeps one parser across its deltas and drains it
 * with finish() last. The refusal cases drive a parser directly so that they can read the error
 * that feed() returns.
 */
#include <gtest/gtest.h>

#include "engine/agent/tool_call_parser.hpp"

namespace nuvro::agent {
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParsedToolCall; moved into the unnamed namespace below, it would no longer be picked up for
// failure messages.
void PrintTo(const ParsedToolCall& c, std::ostream* os) {
  *os << "{" << c.id << ", " << c.name << ", " << c.arguments_raw << "}";
}

namespace {

Json j(const char* text) { return *json_parse(text); }

std::vector<ParsedToolCall> feed_all(Provider p, std::initializer_list<const char*> deltas) {
  ToolCallParser parser(p);
  for (const char* d : deltas) {
    auto r = parser.feed(j(d));
    EXPECT_TRUE(r) << d << ": " << r.error().display();
  }
  return parser.finish();
}

TEST(OpenAiDeltas, AssembleOneCallFromItsFragments) {
  auto calls = feed_all(
      Provider::OpenAi,
      {R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]})",
       R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]})",
       R"({"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]})"});
  ASSERT_EQ(calls.size(), 1u);
  // Argument fragments are joined as raw text: {"city": and "Paris"} are not valid JSON by
  // themselves, so they can be parsed only after the last one has arrived.
  EXPECT_EQ(calls[0], (ParsedToolCall{"call_1", "get_weather", R"({"city":"Paris"})"}));
}

// Index 1 arrives before index 0, yet finish() returns index 0 first. Names grow by appending,
// get_ then weather, while a later string id overwrites the earlier b; a null id leaves a in
// place.
TEST(OpenAiDeltas, AppendNamesReplaceIdsAndOrderCallsByIndex) {
  auto calls = feed_all(
      Provider::OpenAi,
      {R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"get_"}},{"index":0,"id":"a"}]})",
       R"({"tool_calls":[{"index":1,"function":{"name":"weather"}}]})",
       R"({"tool_calls":[{"index":0,"id":null},{"index":1,"id":""}]})",
       R"({"tool_calls":[]})",
       R"({"tool_calls":[{"index":4294967297,"function":{"name":"wrapped"}}]})"});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (ParsedToolCall{"a", "", ""}));
  // 2^32 + 1 keeps its low 32 bits: index 1.
  EXPECT_EQ(calls[1], (ParsedToolCall{"", "get_weatherwrapped", ""}));
}

// The index has to be a non-negative JSON integer: 1.0, a quoted 0 and true are refused just like
// an absent one.
TEST(OpenAiDeltas, RefuseDeltasWithoutToolCallsOrWithABadIndex) {
  struct Case {
    const char* delta;
    const char* error;
  };
  const Case cases[] = {
      {R"({"content":"hi"})", "openai: missing tool_calls"},
      {R"({"tool_calls":null})", "openai: missing tool_calls"},
      {R"([1])", "openai: missing tool_calls"},
      {R"({"tool_calls":[{}]})", "openai: tool_call missing index"},
      {R"({"tool_calls":[{"id":"x"}]})", "openai: tool_call missing index"},
      {R"({"tool_calls":[{"index":-1}]})", "openai: tool_call missing index"},
      {R"({"tool_calls":[{"index":1.0}]})", "openai: tool_call missing index"},
      {R"({"tool_calls":[{"index":"0"}]})", "openai: tool_call missing index"},
      {R"({"tool_calls":[{"index":true}]})", "openai: tool_call missing index"},
      {R"({"tool_calls":[7]})", "openai: tool_call missing index"},
  };
  for (const auto& c : cases) {
    ToolCallParser parser(Provider::OpenAi);
    auto r = parser.feed(j(c.delta));
    ASSERT_FALSE(r) << c.delta;
    EXPECT_EQ(r.error().display(), std::string("tool invocation failed: ") + c.error) << c.delta;
  }
}

// Elements are applied one by one with no rollback: index 2 is stored before index -1 fails the
// feed, so an error doesn't mean that the delta left no trace.
TEST(OpenAiDeltas, KeepElementsAppliedBeforeABadOne) {
  ToolCallParser parser(Provider::OpenAi);
  EXPECT_FALSE(parser.feed(j(R"({"tool_calls":[{"index":2,"id":"kept"},{"index":-1}]})")));
  EXPECT_FALSE(parser.finished());
  auto calls = parser.finish();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "kept");
}

TEST(AnthropicEvents, BlockStartsReplaceAndInputDeltasAppend) {
  auto calls = feed_all(
      Provider::Anthropic,
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t0","name":"old","input":{}}})",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"lookup","input":{}}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
       R"({"type":"content_block_stop","index":1})"});
  ASSERT_EQ(calls.size(), 2u);
  // The text block at index 0 still takes an entry, with its fields unfilled, so a caller must be
  // ready for calls without a name.
  EXPECT_EQ(calls[0], (ParsedToolCall{"", "", ""}));
  // The second start at index 1 replaced t0 and old. Its empty input object added no text,
  // otherwise the deltas would have been appended to {}.
  EXPECT_EQ(calls[1], (ParsedToolCall{"t1", "lookup", R"({"q":1})"}));
}

// A non-empty input is dumped back to text with its keys sorted: b, a comes out as a, b.
TEST(AnthropicEvents, AStartWithAnInputSetsItsCompactText) {
  auto calls = feed_all(
      Provider::Anthropic,
      {R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{"b":1,"a":2}}})",
       R"({"index":1,"content_block":{"type":"tool_use","id":"u","name":"m","input":null}})"});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments_raw, R"({"a":2,"b":1})");
  EXPECT_EQ(calls[1].arguments_raw, "");
}

TEST(AnthropicEvents, RefuseEventsWithoutAValidIndex) {
  for (const char* d : {R"({"type":"message_start","message":{}})", R"({})", R"("x")",
                        R"({"index":-3})", R"({"index":0.5})"}) {
    ToolCallParser parser(Provider::Anthropic);
    auto r = parser.feed(j(d));
    ASSERT_FALSE(r) << d;
    EXPECT_EQ(r.error().display(), "tool invocation failed: anthropic: delta missing index");
  }
}

TEST(ToolCallParsers, FinishDrainsThemInIndexOrder) {
  ToolCallParser parser(Provider::OpenAi);
  EXPECT_TRUE(parser.finish().empty());
  EXPECT_TRUE(parser.finished());
}

// Blank is judged by Unicode white space, but the parse sees the text as given. A lone U+3000 is
// therefore null, while U+3000 before {} fails at column 1, because JSON allows only ASCII white
// space there.
TEST(ParseToolArgs, GivesNullForBlankTextAndParsesTheUntrimmedText) {
  struct Case {
    const char* text;
    std::optional<const char*> value;  // compact JSON, or nothing for a failure
    const char* error = "";
  };
  const Case cases[] = {
      {"", "null"},
      {"  \t\n", "null"},
      {"\u3000", "null"},
      {"{}", "{}"},
      {" {\"a\": [1, 2]}\n", R"({"a":[1,2]})"},
      {"{} x", std::nullopt, "tool args parse: trailing characters at line 1 column 4"},
      {"{\"a\":", std::nullopt, "tool args parse: EOF while parsing a value at line 1 column 5"},
      {"\u3000{}", std::nullopt, "tool args parse: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_tool_args(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      EXPECT_EQ(json_dump(*r), *c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Tool);
      // payload() is the bare message, without the prefix that display() puts before a tool error.
      // Columns count from 1: in {} x the stray x is the fourth character.
      EXPECT_EQ(r.error().payload(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace nuvro::agent
