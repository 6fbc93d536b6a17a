#pragma once
// The system prompt of a turn comes from an instruction strategy; a task and a behaviour strategy
// each give one text of it.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/prompt/strategies.hpp"

namespace nuvro::prompt {

// A system prompt and its estimated size. The count is carried as given, never derived here.
struct RenderedInstructions {
  std::string system_prompt;
  std::uint32_t estimated_tokens = 0;
  bool operator==(const RenderedInstructions&) const = default;
};

class InstructionStrategy {
 public:
  virtual ~InstructionStrategy() = default;
  virtual Awaitable<RenderedInstructions> render(const StrategyContext& ctx,
                                                 const core::TokenBudget& budget) const = 0;
};

class TaskStrategy {
 public:
  virtual ~TaskStrategy() = default;
  virtual Awaitable<std::string> resolve(const StrategyContext& ctx,
                                         const core::TokenBudget& budget) const = 0;
};

class BehaviorStrategy {
 public:
  virtual ~BehaviorStrategy() = default;
  virtual Awaitable<std::string> resolve(const StrategyContext& ctx,
                                         const core::TokenBudget& budget) const = 0;
};

using InstructionStrategyHandle = std::shared_ptr<InstructionStrategy>;
using TaskStrategyHandle = std::shared_ptr<TaskStrategy>;
using BehaviorStrategyHandle = std::shared_ptr<BehaviorStrategy>;

// Answers its text whatever the context and the budget; never fails.
class StaticTaskStrategy final : public TaskStrategy {
 public:
  explicit StaticTaskStrategy(std::string text) : text_(std::move(text)) {}
  Awaitable<std::string> resolve(const StrategyContext& ctx,
                                 const core::TokenBudget& budget) const override;

 private:
  std::string text_;
};

class StaticBehaviorStrategy final : public BehaviorStrategy {
 public:
  explicit StaticBehaviorStrategy(std::string text) : text_(std::move(text)) {}
  Awaitable<std::string> resolve(const StrategyContext& ctx,
                                 const core::TokenBudget& budget) const override;

 private:
  std::string text_;
};

}  // namespace nuvro::prompt
