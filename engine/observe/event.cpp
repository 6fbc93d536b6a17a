/*
 * Turns an Event into JSON in two forms with the same members. event_to_json builds the ordered
 * form by plain assignment; event_to_record goes through the shared field writers and returns the
 * first error one of them reports. In both, std::visit on the payload variant picks the overload
 * for the struct it holds, payload() for the ordered form and record() for the other, and
 * kind_name supplies the "kind" string that tells the payloads apart. No state is kept between
 * calls.
 */
#include "engine/observe/event.hpp"

#include <type_traits>

#include "engine/base/record_writer.hpp"

namespace nuvro::observe {

namespace {

// Gives an absent text an explicit null, so the key stays in the object; where the key is to be
// left out, the caller tests the optional itself, as event_to_json does for the run ids.
JsonOrdered opt_text(const std::optional<std::string>& v) {
  return v ? JsonOrdered(*v) : JsonOrdered(nullptr);
}

// The payload() overloads add their fields to an object that already holds "kind". The order of
// the assignments is the order of the keys in the text, so moving a line changes the output.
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

// Each record() overload stops at the first writer that fails and returns its error, leaving `o`
// partly filled; event_to_record then drops that object. The keys must match those of the
// payload() overload for the same struct, since both forms promise the same members.
Result<void> record(Json& o, const StrategyResolved& e) {
  if (auto r = json_field_str(o, "strategy", e.strategy); !r) return r;
  if (auto r = json_field_opt_string(o, "agent_id", e.agent_id); !r) return r;
  if (auto r = json_field_u64(o, "elapsed_ms", e.elapsed_ms); !r) return r;
  return json_field_u32(o, "tokens_used", e.tokens_used);
}

Result<void> record(Json& o, const ToolInvoked& e) {
  if (auto r = json_field_str(o, "tool_id", e.tool_id); !r) return r;
  if (auto r = json_field_u64(o, "args_hash", e.args_hash); !r) return r;
  if (auto r = json_field_u64(o, "elapsed_ms", e.elapsed_ms); !r) return r;
  return json_field_bool(o, "ok", e.ok);
}

Result<void> record(Json& o, const ToolCallStreamed& e) {
  if (auto r = json_field_agent_id(o, e.agent_id); !r) return r;
  if (auto r = json_field_str(o, "tool_name", e.tool_name); !r) return r;
  if (auto r = json_field_u64(o, "arguments_hash", e.arguments_hash); !r) return r;
  return json_field_u32(o, "iteration", e.iteration);
}

Result<void> record(Json& o, const AgentTurn& e) {
  if (auto r = json_field_agent_id(o, e.agent_id); !r) return r;
  if (auto r = json_field_u32(o, "input_tokens", e.input_tokens); !r) return r;
  if (auto r = json_field_u32(o, "output_tokens", e.output_tokens); !r) return r;
  if (auto r = json_field_u32(o, "reasoning_tokens", e.reasoning_tokens); !r) return r;
  if (auto r = json_field_u32(o, "cached_tokens", e.cached_tokens); !r) return r;
  if (auto r = json_field_finish_reason(o, e.finish_reason); !r) return r;
  return json_field_u64(o, "elapsed_ms", e.elapsed_ms);
}

Result<void> record(Json& o, const WorkflowStep& e) {
  if (auto r = json_field_str(o, "workflow_id", e.workflow_id); !r) return r;
  if (auto r = json_field_str(o, "step_id", e.step_id); !r) return r;
  if (auto r = json_field_str(o, "step_kind", e.step_kind); !r) return r;
  if (auto r = json_field_u64(o, "elapsed_ms", e.elapsed_ms); !r) return r;
  return json_field_bool(o, "ok", e.ok);
}

Result<void> record(Json& o, const HarnessIteration& e) {
  if (auto r = json_field_str(o, "harness_id", e.harness_id); !r) return r;
  if (auto r = json_field_u64(o, "iteration", e.iteration); !r) return r;
  if (auto r = json_field_str(o, "outcome", e.outcome); !r) return r;
  return json_field_u32(o, "budget_remaining_tokens", e.budget_remaining_tokens);
}

Result<void> record(Json& o, const Backpressure& e) {
  if (auto r = json_field_str(o, "actor_path", e.actor_path); !r) return r;
  if (auto r = json_field_u32(o, "queued", e.queued); !r) return r;
  return json_field_u32(o, "dropped", e.dropped);
}

}  // namespace

// The variant's index selects the name: a ToolCallStreamed is alternative 2 and gives
// "tool_call_streamed". The view points at a string literal, so it stays valid after `kind` is
// gone.
std::string_view kind_name(const EventKind& kind) {
  static constexpr std::string_view kNames[] = {"strategy_resolved", "tool_invoked",      "tool_call_streamed",
                                                "agent_turn",        "workflow_step",     "harness_iteration",
                                                "backpressure"};
  // Stops the build when an alternative is added without a name. Only the counts are compared, so
  // two swapped entries would still compile and mislabel events.
  static_assert(std::size(kNames) == std::variant_size_v<EventKind>);
  return kNames[kind.index()];
}

JsonOrdered event_kind_to_json(const EventKind& kind) {
  JsonOrdered o = JsonOrdered::object();
  o["kind"] = std::string(kind_name(kind));
  // The overload is resolved at compile time for every alternative: a new struct in EventKind
  // needs its own payload() before this builds.
  std::visit([&](const auto& e) { payload(o, e); }, kind);
  return o;
}

// An event with no ids and no tags yields just three keys: timestamp_ms, correlation_id as null,
// and event.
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

// The payload object is finished first, so an error in it returns before the outer object is
// started. Errors are wrapped again with fail() because the writers return Result<void> and this
// function Result<Json>.
Result<Json> event_to_record(const Event& event) {
  Json payload = record_begin();
  if (auto r = json_field_str(payload, "kind", kind_name(event.event)); !r) return fail(r.error());
  if (auto r = std::visit([&](const auto& e) { return record(payload, e); }, event.event); !r) return fail(r.error());
  Json o = record_begin();
  if (auto r = json_field_i64(o, "timestamp_ms", event.timestamp_ms); !r) return fail(r.error());
  if (auto r = json_field_opt_string(o, "correlation_id", event.correlation_id); !r) return fail(r.error());
  if (event.run_id)
    if (auto r = json_field_str(o, "run_id", *event.run_id); !r) return fail(r.error());
  if (event.parent_run_id)
    if (auto r = json_field_str(o, "parent_run_id", *event.parent_run_id); !r) return fail(r.error());
  if (!event.tags.empty())
    if (auto r = json_field_string_list(o, "tags", event.tags); !r) return fail(r.error());
  o["event"] = std::move(payload);
  return o;
}

}  // namespace nuvro::observe
