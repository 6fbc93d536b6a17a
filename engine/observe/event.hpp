#pragma once
// The record of one observable step (an agent turn, a tool call, a harness iteration, ...) as
// the event bus delivers it, and its JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/core/records.hpp"

namespace nuvro::observe {

// ---- payloads, one struct per kind; fields in their serialised order ----------------------

struct StrategyResolved {
  std::string strategy;
  std::optional<std::string> agent_id;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t tokens_used = 0;
  bool operator==(const StrategyResolved&) const = default;
};

struct ToolInvoked {
  std::string tool_id;
  std::uint64_t args_hash = 0;
  std::uint64_t elapsed_ms = 0;
  bool ok = false;
  bool operator==(const ToolInvoked&) const = default;
};

struct ToolCallStreamed {
  std::string agent_id;
  std::string tool_name;
  std::uint64_t arguments_hash = 0;
  std::uint32_t iteration = 0;  // 0-based model call of the turn
  bool operator==(const ToolCallStreamed&) const = default;
};

struct AgentTurn {
  std::string agent_id;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::optional<core::FinishReason> finish_reason;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const AgentTurn&) const = default;
};

struct WorkflowStep {
  std::string workflow_id;
  std::string step_id;
  std::string step_kind;
  std::uint64_t elapsed_ms = 0;
  bool ok = false;
  bool operator==(const WorkflowStep&) const = default;
};

struct HarnessIteration {
  std::string harness_id;
  std::uint64_t iteration = 0;
  std::string outcome;
  std::uint32_t budget_remaining_tokens = 0;
  bool operator==(const HarnessIteration&) const = default;
};

struct Backpressure {
  std::string actor_path;
  std::uint32_t queued = 0;
  std::uint32_t dropped = 0;
  bool operator==(const Backpressure&) const = default;
};

// The payload; the alternatives stand in the order of their kind names below.
using EventKind = std::variant<StrategyResolved, ToolInvoked, ToolCallStreamed, AgentTurn, WorkflowStep,
                               HarnessIteration, Backpressure>;

// "strategy_resolved", "tool_invoked", "tool_call_streamed", "agent_turn", "workflow_step",
// "harness_iteration" or "backpressure".
std::string_view kind_name(const EventKind& kind);

struct Event {
  std::int64_t timestamp_ms = 0;  // wall clock, milliseconds since the Unix epoch
  std::optional<std::string> correlation_id;
  std::optional<std::string> run_id;
  std::optional<std::string> parent_run_id;
  std::vector<std::string> tags;
  EventKind event;

  std::string_view kind() const { return kind_name(event); }
  bool operator==(const Event&) const = default;
};

// The payload as {"kind": name, fields...} in field order; "agent_id" of strategy_resolved and
// "finish_reason" of agent_turn are always written, null when absent.
JsonOrdered event_kind_to_json(const EventKind& kind);
// {"timestamp_ms", "correlation_id" (null when absent), ["run_id"], ["parent_run_id"], ["tags"],
// "event"}: absent run ids and an empty tag list are left out.
JsonOrdered event_to_json(const Event& event);
// The compact text of event_to_json.
std::string event_json_text(const Event& event);
// The same members as event_to_json written through the shared field writers: every object
// lists its keys in ascending order (the dictionary handed to Python).
Result<Json> event_to_record(const Event& event);

}  // namespace nuvro::observe
