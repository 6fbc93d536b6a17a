#pragma once
// The agent turn loop. One turn: the memory, skill and tool strategies run concurrently, each on
// a third of the turn's tokens; the instruction strategy renders the system prompt on half of
// what is left; the system prompt and the recalled memory are fitted into the remaining budget
// and joined into one system message. Then the model is asked, the tools it calls run (all of one
// response at once, as runtime tasks), their results go back to the model, until it stops asking,
// the agent's iteration cap is reached, or a budget or an error ends the turn. The exchange is
// stored through the memory strategy and the turn is announced on the agent's event bus.
//
//   auto [id, agent] = PipelineAgent::build(spec, instruction, tools, memory, skills, client);
//   Result<TurnResult> r = co_await run_turn_shared(agent, "hello", default_turn_context(id));
//
// Events on the agent's bus: `tool_call_streamed` for every tool call of a response, before any
// tool runs; `tool_invoked` for every successful call, in call order, once all of the response's
// tools are done; `agent_turn` once per turn that ends normally. A failed turn emits no
// `agent_turn`. Of the context only the four budgets are read; the loop checks the token budget
// (when fitting the prompt) and the iteration budget, and hands the others to the tools.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/agent/model.hpp"
#include "engine/agent/tool_call_parser.hpp"
#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/core/budget.hpp"
#include "engine/core/call_context.hpp"
#include "engine/core/records.hpp"
#include "engine/observe/bus.hpp"
#include "engine/prompt/instruction.hpp"
#include "engine/prompt/strategies.hpp"

namespace nuvro::agent {

// ---- specs and budgets ---------------------------------------------------------------------

struct AgentSpec {
  std::string id;
  std::string model;
  std::uint32_t max_iterations = 8;  // model calls per turn at most (0 counts as 1)
  std::uint32_t token_budget = 8000;
  std::uint64_t time_budget_ms = 60000;
  double money_budget_usd = 1.0;
  bool operator==(const AgentSpec&) const = default;
};

struct AgentBudgets {
  core::TokenBudget tokens;
  core::TimeBudget time;
  core::MoneyBudget money;
  core::IterationBudget iterations;

  // 8000 tokens, 60000 ms, 1000000 micro-USD, 8 iterations.
  static AgentBudgets defaults();
  // The spec's own numbers; money truncated to whole micro-USD (negative and NaN give 0).
  static AgentBudgets of(const AgentSpec& spec);
  bool operator==(const AgentBudgets&) const = default;
};

// The budgets every turn started from Python gets, whatever the agent's spec says (only the
// spec's max_iterations acts, as the loop's cap).
inline constexpr std::uint32_t kTurnTokens = 8000;
inline constexpr std::uint64_t kTurnTimeMs = 60000;
inline constexpr std::uint64_t kTurnMoneyMicroUsd = 1000000;
inline constexpr std::uint32_t kTurnIterations = 8;

// A context with the agent id, an empty trace, no extensions and the four budgets above.
core::CallContext default_turn_context(std::string agent_id);

// ---- results ---------------------------------------------------------------------------------

struct TurnResult {
  std::string text;                        // of the last model response
  std::vector<ParsedToolCall> tool_calls;  // every call of every response, in order of arrival
  core::TokenUsage usage;                  // summed over the turn's responses
  std::optional<core::FinishReason> finish_reason;  // of the last response
  bool operator==(const TurnResult&) const = default;
};

// AgentSpec(id="a1", model="m", max_iter=8, tokens=8000)
std::string repr(const AgentSpec& spec);
// AgentBudgets(tokens=8000, time_ms=60000, money_uusd=1000000, iter=8)
std::string repr(const AgentBudgets& budgets);
// TurnResult(text="hi", usage=TokenUsage { input_tokens: 0, output_tokens: 10, reasoning_tokens: 0,
// cached_tokens: 0 }, tool_calls=0)
std::string repr(const TurnResult& result);
// TokenUsage { input_tokens: 0, output_tokens: 10, reasoning_tokens: 0, cached_tokens: 0 }
std::string usage_debug(const core::TokenUsage& usage);

// ---- the agent -------------------------------------------------------------------------------

using TurnOp = boost::asio::awaitable<Result<TurnResult>>;

// Something that runs turns. `run_turn` may be called concurrently; each call has its own state.
// The operation uses `this`: the caller keeps the agent alive (run_turn_shared does).
class DynAgent {
 public:
  virtual ~DynAgent() = default;
  virtual TurnOp run_turn(std::string user, core::CallContext ctx) const = 0;
};

using DynAgentHandle = std::shared_ptr<const DynAgent>;

// agent->run_turn(...) with the handle held by the operation.
TurnOp run_turn_shared(DynAgentHandle agent, std::string user, core::CallContext ctx);

// The agent whose turn is the loop described at the top. Immutable once built; keeps no state
// between turns (only the memory strategy and the turn-id counter carry anything over).
class PipelineAgent final : public DynAgent {
 public:
  PipelineAgent(std::string id, std::string model, std::uint32_t max_iterations, std::uint32_t token_budget,
                prompt::InstructionStrategyHandle instruction, prompt::ToolStrategyHandle tools,
                prompt::MemoryStrategyHandle memory, prompt::SkillStrategyHandle skills,
                InferenceClientHandle client);

  // A new agent from the spec's id, model, max_iterations and token_budget, with a new event
  // bus of its own; returns a copy of the id and the agent.
  static std::pair<std::string, std::shared_ptr<const PipelineAgent>> build(
      const AgentSpec& spec, prompt::InstructionStrategyHandle instruction, prompt::ToolStrategyHandle tools,
      prompt::MemoryStrategyHandle memory, prompt::SkillStrategyHandle skills, InferenceClientHandle client);

  const std::string& id() const { return id_; }
  const std::string& model() const { return model_; }
  std::uint32_t max_iterations() const { return max_iterations_; }
  std::uint32_t token_budget() const { return token_budget_; }  // kept from the spec, not read
  // The agent's own bus; subscribe to watch its turns.
  const observe::EventBus& bus() const { return bus_; }

  TurnOp run_turn(std::string user, core::CallContext ctx) const override;

 private:
  std::string id_;
  std::string model_;
  std::uint32_t max_iterations_;
  std::uint32_t token_budget_;
  prompt::InstructionStrategyHandle instruction_;
  prompt::ToolStrategyHandle tools_;
  prompt::MemoryStrategyHandle memory_;
  prompt::SkillStrategyHandle skills_;
  InferenceClientHandle client_;
  observe::EventBus bus_;
};

// ---- helpers the loop uses ---------------------------------------------------------------------

// "turn-" + 16 lower-case hex digits of a process-wide counter that starts at 0; every call
// takes the next value, across all agents and threads.
std::string next_turn_id();

// SipHash-1-3 with the zero key over the compact JSON text of `args` followed by the byte 0xFF:
// equal values hash equally in every process.
std::uint64_t tool_args_hash(const Json& args);

}  // namespace nuvro::agent
