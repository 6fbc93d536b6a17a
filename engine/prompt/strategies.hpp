#pragma once
// The per-turn decisions of an agent, each behind a small interface: which tools to offer, which
// skills apply, what to recall from memory, whether a request is allowed and where work goes.
//
// Implementations are held through shared handles (`ToolStrategyHandle` ...) and may be called
// from any engine thread by several turns at once, so operations are const and keep no per-call
// state in the object. An asynchronous operation returns a lazy awaitable that borrows the
// implementation and its inputs: the caller keeps both alive until it completes. Dropping the
// awaitable abandons the call.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/core/budget.hpp"
#include "engine/core/records.hpp"
#include "engine/prompt/policy.hpp"
#include "engine/prompt/records.hpp"
#include "engine/prompt/strategy_context.hpp"

namespace nuvro::prompt {

// The result of an asynchronous strategy operation.
template <class T>
using Awaitable = boost::asio::awaitable<Result<T>>;

class ToolStrategy {
 public:
  virtual ~ToolStrategy() = default;
  // The tools offered for this turn; `budget` is the strategy's share of the turn's tokens.
  virtual Awaitable<std::vector<ToolRef>> select(const StrategyContext& ctx,
                                                 core::TokenBudget& budget) const = 0;
};

class SkillStrategy {
 public:
  virtual ~SkillStrategy() = default;
  virtual Awaitable<std::vector<SkillRef>> applicable(const StrategyContext& ctx,
                                                      core::TokenBudget& budget) const = 0;
};

class MemoryStrategy {
 public:
  virtual ~MemoryStrategy() = default;
  // What to recall for this turn; the strategy may reserve or consume from `budget`.
  virtual Awaitable<std::vector<core::MemoryChunk>> retrieve(const StrategyContext& ctx,
                                                             core::TokenBudget& budget) const = 0;
  virtual Awaitable<void> store(core::MemoryItem item) const = 0;
};

class PolicyStrategy {
 public:
  virtual ~PolicyStrategy() = default;
  // Synchronous: runs on the caller's thread. `subject` is passed through as the caller gave it.
  virtual Result<PolicyVerdict> evaluate(const Policy& policy,
                                         std::optional<std::string_view> subject) const = 0;
};

class RoutingStrategy {
 public:
  virtual ~RoutingStrategy() = default;
  virtual Awaitable<RoutingTarget> route(const StrategyContext& ctx) const = 0;
};

using ToolStrategyHandle = std::shared_ptr<ToolStrategy>;
using SkillStrategyHandle = std::shared_ptr<SkillStrategy>;
using MemoryStrategyHandle = std::shared_ptr<MemoryStrategy>;
using PolicyStrategyHandle = std::shared_ptr<PolicyStrategy>;
using RoutingStrategyHandle = std::shared_ptr<RoutingStrategy>;

}  // namespace nuvro::prompt
