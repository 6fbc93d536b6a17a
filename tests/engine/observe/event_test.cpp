/*
 * Pins the JSON text of events exactly: the fields of each kind, the envelope around them with its
 * optional members, and the escaping of strings. Texts are compared whole, so a reordered key, a
 * dropped null or a changed number format fails a case. A last case covers copying and equality.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/observe/event.hpp"

namespace nuvro::observe {
namespace {

// Correlation id, run ids and tags keep their defaults, which the cases depend on where they
// expect a null or a missing member.
Event at(std::int64_t ts, EventKind kind) {
  Event e;
  e.timestamp_ms = ts;
  e.event = std::move(kind);
  return e;
}

TEST(EventJson, EveryKindHasItsNameFirstAndItsFieldsInDeclaredOrder) {
  // Some rows sit at number edges: 18446744073709551615 is the largest unsigned 64-bit value and
  // must not turn negative or lose digits, and 4294967296 is 2^32, which a 32-bit counter would
  // wrap to 0. StrategyResolved appears twice to show that an absent agent_id is written as null,
  // not left out.
  const std::vector<std::tuple<EventKind, std::string_view, std::string>> cases = {
      {StrategyResolved{"tool", std::nullopt, 3, 40}, "strategy_resolved",
       R"({"kind":"strategy_resolved","strategy":"tool","agent_id":null,"elapsed_ms":3,"tokens_used":40})"},
      {StrategyResolved{"tool", "a1", 3, 40}, "strategy_resolved",
       R"({"kind":"strategy_resolved","strategy":"tool","agent_id":"a1","elapsed_ms":3,"tokens_used":40})"},
      {ToolInvoked{"search", 18446744073709551615u, 7, true}, "tool_invoked",
       R"({"kind":"tool_invoked","tool_id":"search","args_hash":18446744073709551615,"elapsed_ms":7,"ok":true})"},
      {ToolCallStreamed{"a1", "search", 5, 2}, "tool_call_streamed",
       R"({"kind":"tool_call_streamed","agent_id":"a1","tool_name":"search","arguments_hash":5,"iteration":2})"},
      {AgentTurn{"a1", 1, 2, 3, 4, core::FinishReason::ToolCalls, 9}, "agent_turn",
       R"({"kind":"agent_turn","agent_id":"a1","input_tokens":1,"output_tokens":2,"reasoning_tokens":3,)"
       R"("cached_tokens":4,"finish_reason":"tool_calls","elapsed_ms":9})"},
      {WorkflowStep{"wf", "s1", "callable", 4, false}, "workflow_step",
       R"({"kind":"workflow_step","workflow_id":"wf","step_id":"s1","step_kind":"callable","elapsed_ms":4,"ok":false})"},
      {HarnessIteration{"h1", 4294967296u, "continue", 100}, "harness_iteration",
       R"({"kind":"harness_iteration","harness_id":"h1","iteration":4294967296,"outcome":"continue",)"
       R"("budget_remaining_tokens":100})"},
      {Backpressure{"/python", 0, 0}, "backpressure",
       R"({"kind":"backpressure","actor_path":"/python","queued":0,"dropped":0})"},
  };
  for (const auto& [kind, name, text] : cases) {
    EXPECT_EQ(kind_name(kind), name);
    EXPECT_EQ(json_dump(event_kind_to_json(kind)), text);
  }
}

TEST(EventJson, AnEventInARunWithoutFinishReasonMatchesTheDocumentedForm) {
  // The missing finish reason becomes null inside the event object, while the unset parent run and
  // the empty tags leave no key at all.
  Event e = at(123, AgentTurn{"a1", 10, 5, 0, 0, std::nullopt, 42});
  e.run_id = "run-anonymous";
  EXPECT_EQ(event_json_text(e),
            R"({"timestamp_ms":123,"correlation_id":null,"run_id":"run-anonymous","event":{"kind":"agent_turn",)"
            R"("agent_id":"a1","input_tokens":10,"output_tokens":5,"reasoning_tokens":0,"cached_tokens":0,)"
            R"("finish_reason":null,"elapsed_ms":42}})");
}

TEST(EventJson, OptionalMembersAreLeftOutWhenAbsentAndWrittenInOrderWhenPresent) {
  // An absent correlation_id is still written as null, unlike run_id, parent_run_id and tags. The
  // negative time keeps its sign.
  Event plain = at(-5, Backpressure{"/a", 1, 2});
  EXPECT_EQ(event_json_text(plain),
            R"({"timestamp_ms":-5,"correlation_id":null,"event":{"kind":"backpressure","actor_path":"/a",)"
            R"("queued":1,"dropped":2}})");

  Event full = plain;
  // With everything set, the optional members stand between correlation_id and event.
  full.correlation_id = "c";
  full.run_id = "r";
  full.parent_run_id = "p";
  full.tags = {"x", "y"};
  EXPECT_EQ(event_json_text(full),
            R"({"timestamp_ms":-5,"correlation_id":"c","run_id":"r","parent_run_id":"p","tags":["x","y"],)"
            R"("event":{"kind":"backpressure","actor_path":"/a","queued":1,"dropped":2}})");
}

TEST(EventJson, StringsEscapeQuotesBackslashesAndControlsAndKeepOtherCharacters) {
  Event e = at(0, ToolInvoked{std::string("q\"\\\b\t\n\f\r\x01\x1f\u00e9\u2028"), 0, 0, true});
  EXPECT_EQ(json_dump(event_to_json(e)["event"]["tool_id"]),
            "\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\u00e9\u2028\"");
}

TEST(Event, ACopyEqualsItsOriginalInEveryField) {
  Event e = at(7, ToolCallStreamed{"a", "t", 1, 2});
  e.run_id = "r";
  e.tags = {"t1"};
  Event copy = e;
  EXPECT_EQ(copy, e);
  EXPECT_EQ(copy.kind(), "tool_call_streamed");
  // Changing one tag vector must break equality, which shows both that the copy has its own tags
  // and that the comparison looks at them.
  copy.tags.push_back("t2");
  EXPECT_NE(copy, e);
}

}  // namespace
}  // namespace nuvro::observe
