// Agent-SDK messages from a backend's dictionaries, and the event and result-summary dictionaries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/agent_sdk/messages.hpp"
#include "engine/base/json.hpp"
#include "tests/engine/support/json.hpp"

namespace nuvro::agent_sdk {
namespace {

using test_support::parse;

// Goes from JSON text to a typed message in two steps: the shared test helper parses the text,
// then the reader under test turns the parsed value into a message or an error. The refusal cases
// and the reading tests all enter through here, so each input can be written as the JSON a backend
// would send.
ReadResult<AgentSdkMessage> read(std::string_view text) { return read_agent_sdk_message(parse(text)); }

// Pairs one input with the complete error text expected for it. Both pointers refer to string
// literals, which live for the whole program, so copying a case into the test parameters is fine.
struct BadCase {
  const char* message;
  const char* error;
};

class MessageRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(MessageRefused, WithTheReaderText) {
  auto r = read(GetParam().message);
  // ASSERT ends the case here if the message was accepted, so the next line asks for an error only
  // when there is one.
  ASSERT_FALSE(r.has_value()) << GetParam().message;
  // Compares the full text, so any rewording in the reader, down to a backtick, has to be matched
  // in the table below.
  EXPECT_EQ(r.error().message, GetParam().error);
}

// Each input carries one fault, starting with the `type` tag and moving on to blocks and result
// fields. The wording separates a right type with a bad value from a wrong type: for `num_turns`,
// -1 is an invalid value while 1.5 is an invalid type. GoogleTest names cases by position, so
// inserting one in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageRefused,
    ::testing::Values(
        BadCase{R"({})", "missing field `type`"},
        BadCase{R"({"subtype": "init"})", "missing field `type`"},
        BadCase{R"({"type": 3})", "invalid type: integer `3`, expected variant identifier"},
        BadCase{R"({"type": null})", "invalid type: null, expected variant identifier"},
        BadCase{R"("system")", R"(invalid type: string "system", expected internally tagged enum AgentSdkMessage)"},
        BadCase{R"({"type": "system", "tools": "Read"})", R"(invalid type: string "Read", expected a sequence)"},
        BadCase{R"({"type": "assistant", "blocks": [{"kind": "text", "text": "a"}, {"kind": "image"}]})",
                "unknown variant `image`, expected one of `text`, `thinking`, `tool_use`, `tool_result`"},
        BadCase{R"({"type": "assistant", "blocks": [{"text": "a"}]})", "missing field `kind`"},
        BadCase{R"({"type": "assistant", "blocks": [{"kind": 4}]})",
                "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        BadCase{R"({"type": "assistant", "blocks": [{"kind": "tool_result", "is_error": "no"}]})",
                R"(invalid type: string "no", expected a boolean)"},
        BadCase{R"({"type": "assistant", "blocks": {"kind": "text"}})", "invalid type: map, expected a sequence"},
        BadCase{R"({"type": "result", "num_turns": -1})", "invalid value: integer `-1`, expected u32"},
        BadCase{R"({"type": "result", "num_turns": 1.5})", "invalid type: floating point `1.5`, expected u32"},
        BadCase{R"({"type": "result", "duration_ms": -1})", "invalid value: integer `-1`, expected u64"},
        BadCase{R"({"type": "result", "cost_usd": "1"})", R"(invalid type: string "1", expected f64)"},
        BadCase{R"({"type": "result", "subtype": null})", "invalid type: null, expected a string"},
        BadCase{R"({"type": "result", "is_error": null})", "invalid type: null, expected a boolean"},
        BadCase{R"({"type": "result", "usage": null})", "invalid type: null, expected struct UsageSummary"},
        BadCase{R"({"type": "result", "usage": {"input_tokens": -1}})", "invalid value: integer `-1`, expected u64"},
        BadCase{R"({"type": "result", "usage": {"output_tokens": 1.5}})",
                "invalid type: floating point `1.5`, expected u64"},
        BadCase{R"({"type": "result", "usage": [1, 2, 3, 4, 5]})", "invalid length 5, expected 4 elements in sequence"}));

TEST(Messages, UnknownTypesAreNotErrors) {
  // Tags match by exact case, so "System" is as unknown as "user" or the empty string. A tag that
  // is missing or not a string is refused instead, as the table above shows.
  for (const char* text : {R"({"type": "user", "x": [1]})", R"({"type": "System"})", R"({"type": ""})"}) {
    auto r = read(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_TRUE(std::holds_alternative<message::Unknown>(*r)) << text;
  }
}

TEST(Messages, DefaultsOfEachVariant) {
  auto result = read(R"({"type": "result"})");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::get<message::Result>(*result).summary, ResultSummary{});

  // The list sits under a key the reader does not use for blocks, so it is ignored without an
  // error and the message comes back with no blocks.
  auto assistant = read(R"({"type": "assistant", "content": [{"kind": "text"}]})");
  ASSERT_TRUE(assistant.has_value());
  EXPECT_TRUE(std::get<message::Assistant>(*assistant).blocks.empty()) << "blocks live under \"blocks\"";

  // A null `subtype` reads like an absent one in a system message, whereas the same null in a
  // result message is refused.
  auto system = read(R"({"type": "system", "subtype": null})");
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(std::get<message::System>(*system), message::System{});
}

TEST(Messages, ReadEveryField) {
  auto system = read(R"({"type": "system", "subtype": "init", "session_id": "s", "model": "m",
                         "tools": ["Read"], "mcp_servers": ["fs"]})");
  ASSERT_TRUE(system.has_value());
  // Braces fill the members in declaration order: subtype, session_id, model, tools, mcp_servers.
  // The distinct values make a swap of two fields show up as a mismatch.
  EXPECT_EQ(std::get<message::System>(*system), (message::System{"init", "s", "m", {"Read"}, {"fs"}}));

  // Covers the accepted spellings of a block. A kind may be a name or an index, with 1 for
  // thinking and 3 for tool_result, and a block may be a list holding the kind followed by its
  // fields in order. The last block has an unknown key and no known fields, so it equals a default
  // ToolResult.
  auto assistant = read(R"({"type": "assistant", "blocks": [
      {"kind": "text", "text": "hi"}, {"kind": 1, "text": "hmm"},
      {"kind": "tool_use", "id": "t1", "name": "Read", "input": {"path": "a"}},
      ["tool_result", "t1", [1, 2], true], {"kind": 3, "extra": 1}]})");
  ASSERT_TRUE(assistant.has_value());
  const auto& blocks = std::get<message::Assistant>(*assistant).blocks;
  // Must stop the test on a wrong count, because the lines below index elements 0 to 4 without
  // checking.
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(std::get<block::Text>(blocks[0]).text, "hi");
  EXPECT_EQ(std::get<block::Thinking>(blocks[1]).text, "hmm");
  EXPECT_EQ(std::get<block::ToolUse>(blocks[2]), (block::ToolUse{"t1", "Read", parse(R"({"path": "a"})")}));
  EXPECT_EQ(std::get<block::ToolResult>(blocks[3]), (block::ToolResult{"t1", parse("[1, 2]"), true}));
  EXPECT_EQ(std::get<block::ToolResult>(blocks[4]), block::ToolResult{});

  auto result = read(R"({"type": "result", "subtype": "success", "result": "done", "session_id": "s",
                         "num_turns": 3, "duration_ms": 12, "cost_usd": 2, "is_error": true,
                         "usage": {"output_tokens": 5, "unknown": 1}})");
  ASSERT_TRUE(result.has_value());
  const auto& s = std::get<message::Result>(*result).summary;
  EXPECT_EQ(s.subtype, "success");
  EXPECT_EQ(s.num_turns, 3u);
  EXPECT_EQ(s.duration_ms, 12u);
  ASSERT_TRUE(s.cost_usd.has_value());
  // The input holds the integer 2, which the reader accepts for a floating point field.
  EXPECT_EQ(*s.cost_usd, 2.0);
  // Only `output_tokens` was given, so the other three counts stay 0 and the unknown key is
  // dropped.
  EXPECT_EQ(s.usage, (UsageSummary{0, 5, 0, 0}));
  EXPECT_TRUE(s.is_error);

  // A usage list fills the fields from the front, so [1, 2] sets input and output and leaves both
  // cache counts at 0. Five elements are too many and are refused in the table above. A null cost
  // reads as absent.
  auto listed = read(R"({"type": "result", "usage": [1, 2], "cost_usd": null})");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(std::get<message::Result>(*listed).summary.usage, (UsageSummary{1, 2, 0, 0}));
  EXPECT_FALSE(std::get<message::Result>(*listed).summary.cost_usd.has_value());
}

TEST(Writers, EventsLeaveOutAbsentOptionalsAndKeepLists) {
  // JSON has no infinity, so a present but infinite cost is written as null, while an absent cost
  // leaves the key out altogether.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    AgentSdkEvent event;
    const char* json;
  } cases[] = {
      {event::RunStarted{"run-1", std::nullopt, std::nullopt}, R"({"kind":"run_started","run_id":"run-1"})"},
      {event::RunStarted{"run-1", "m", "s"}, R"({"kind":"run_started","model":"m","run_id":"run-1","session_id":"s"})"},
      {event::SystemInit{}, R"({"kind":"system_init","mcp_servers":[],"tools":[]})"},
      {event::SystemInit{"s", {"Read"}, {"fs"}}, R"({"kind":"system_init","mcp_servers":["fs"],"session_id":"s","tools":["Read"]})"},
      {event::AssistantTextDelta{"a"}, R"({"kind":"assistant_text_delta","text":"a"})"},
      {event::ThinkingDelta{"t"}, R"({"kind":"thinking_delta","text":"t"})"},
      {event::ToolUse{"t1", "Read", Json(nullptr)}, R"({"input":null,"kind":"tool_use","name":"Read","tool_use_id":"t1"})"},
      {event::ToolResult{"t1", false}, R"({"is_error":false,"kind":"tool_result","tool_use_id":"t1"})"},
      {event::Usage{10, 5, 0.01}, R"({"cost_usd":0.01,"input_tokens":10,"kind":"usage","output_tokens":5})"},
      {event::Usage{10, 5, std::nullopt}, R"({"input_tokens":10,"kind":"usage","output_tokens":5})"},
      {event::Usage{0, 0, inf}, R"({"cost_usd":null,"input_tokens":0,"kind":"usage","output_tokens":0})"},
      {event::RunFinished{RunFinishReason::Error, std::nullopt, std::nullopt}, R"({"kind":"run_finished","reason":"error"})"},
      {event::RunFinished{RunFinishReason::BudgetExhausted, "s", "r"},
       R"({"kind":"run_finished","reason":"budget_exhausted","result_text":"r","session_id":"s"})"},
      {event::Note{"n"}, R"({"kind":"note","message":"n"})"},
  };
  // Compares the dumped text itself, so the expected strings must list their keys in alphabetical
  // order and without spaces.
  for (const Case& c : cases) EXPECT_EQ(json_dump(agent_sdk_event_to_json(c.event)), c.json);
  // These two reasons appear in no event above, so their names are checked directly.
  EXPECT_EQ(run_finish_reason_name(RunFinishReason::MaxTurns), "max_turns");
  EXPECT_EQ(run_finish_reason_name(RunFinishReason::Interrupted), "interrupted");
}

TEST(Writers, ResultSummaryDictionary) {
  ResultSummary r;
  // A default summary still writes is_error, num_turns, subtype and usage, while the unset result,
  // session_id, duration_ms and cost_usd are left out.
  EXPECT_EQ(json_dump(result_summary_to_json(r)),
            R"({"is_error":false,"num_turns":0,"subtype":"","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0}})");
  // Positional again: 2 is num_turns, 40 is duration_ms, and usage runs input, output, cache
  // creation, cache read. NaN is written as null, like infinity in the usage event.
  r = {"success", "ok", "s", 2, 40, std::nan(""), {1, 2, 3, 4}, true};
  EXPECT_EQ(json_dump(result_summary_to_json(r)),
            R"({"cost_usd":null,"duration_ms":40,"is_error":true,"num_turns":2,"result":"ok","session_id":"s","subtype":"success","usage":{"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"input_tokens":1,"output_tokens":2}})");
  // Replaces the NaN with a finite cost to show that an ordinary value comes out as a number.
  r.cost_usd = 0.5;
  EXPECT_EQ(result_summary_to_json(r)["cost_usd"], 0.5);
}

}  // namespace
}  // namespace nuvro::agent_sdk
