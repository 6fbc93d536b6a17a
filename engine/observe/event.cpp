#include "engine/observe/event.hpp"

#include <type_traits>

namespace nuvro::observe {

namespace {

JsonOrdered opt_text(const std::optional<std::string>& v) {
  return v ? JsonOrdered(*v) : JsonOrdered(nullptr);
}

void payload(JsonOrdered& o, const StrategyResolved& e) {
  o["strategy"] = e.strategy;
  o["agent_id"] = opt_text(e.agent_id);
  o["elapsed_ms"] = e.elapsed_ms;
  o["tokens_used"] = e.tokens_used;
}

void payload(JsonOrdered& o, const ToolInvoked& e) {
  o["tool_id"] = e.tool_id;
  o["args_hash"] = e.args_hash;
  o["elapsed_ms"] = e.elapsed_ms;
  o["ok"] = e.ok;
}

void payload(JsonOrdered& o, const ToolCallStreamed& e) {
  o["agent_id"] = e.agent_id;
  o["tool_name"] = e.tool_name;
  o["arguments_hash"] = e.arguments_hash;
  o["iteration"] = e.iteration;
}

void payload(JsonOrdered& o, const AgentTurn& e) {
  o["agent_id"] = e.agent_id;
  o["input_tokens"] = e.input_tokens;
  o["output_tokens"] = e.output_tokens;
  o["reasoning_tokens"] = e.reasoning_tokens;
  o["cached_tokens"] = e.cached_tokens;
  o["finish_reason"] =
      e.finish_reason ? JsonOrdered(std::string(core::finish_reason_name(*e.finish_reason))) : JsonOrdered(nullptr);
  o["elapsed_ms"] = e.elapsed_ms;
}

void payload(JsonOrdered& o, const WorkflowStep& e) {
  o["workflow_id"] = e.workflow_id;
  o["step_id"] = e.step_id;
  o["step_kind"] = e.step_kind;
  o["elapsed_ms"] = e.elapsed_ms;
  o["ok"] = e.ok;
}

void payload(JsonOrdered& o, const HarnessIteration& e) {
  o["harness_id"] = e.harness_id;
  o["iteration"] = e.iteration;
  o["outcome"] = e.outcome;
  o["budget_remaining_tokens"] = e.budget_remaining_tokens;
}

void payload(JsonOrdered& o, const Backpressure& e) {
  o["actor_path"] = e.actor_path;
  o["queued"] = e.queued;
  o["dropped"] = e.dropped;
}

}  // namespace

std::string_view kind_name(const EventKind& kind) {
  static constexpr std::string_view kNames[] = {"strategy_resolved", "tool_invoked",      "tool_call_streamed",
                                                "agent_turn",        "workflow_step",     "harness_iteration",
                                                "backpressure"};
  static_assert(std::size(kNames) == std::variant_size_v<EventKind>);
  return kNames[kind.index()];
}

JsonOrdered event_kind_to_json(const EventKind& kind) {
  JsonOrdered o = JsonOrdered::object();
  o["kind"] = std::string(kind_name(kind));
  std::visit([&](const auto& e) { payload(o, e); }, kind);
  return o;
}

JsonOrdered event_to_json(const Event& event) {
  JsonOrdered o = JsonOrdered::object();
  o["timestamp_ms"] = event.timestamp_ms;
  o["correlation_id"] = opt_text(event.correlation_id);
  if (event.run_id) o["run_id"] = *event.run_id;
  if (event.parent_run_id) o["parent_run_id"] = *event.parent_run_id;
  if (!event.tags.empty()) o["tags"] = event.tags;
  o["event"] = event_kind_to_json(event.event);
  return o;
}

std::string event_json_text(const Event& event) { return json_dump(event_to_json(event)); }

}  // namespace nuvro::observe
