/*
 * Both strategies resolve to a copy of their stored text, so the object keeps its own for the next
 * turn.
 */
#include "engine/prompt/instruction.hpp"

namespace nuvro::prompt {

Awaitable<std::string> StaticTaskStrategy::resolve(const StrategyContext&,
                                                   const core::TokenBudget&) const {
  co_return text_;
}

Awaitable<std::string> StaticBehaviorStrategy::resolve(const StrategyContext&,
                                                       const core::TokenBudget&) const {
  co_return text_;
}

}  // namespace nuvro::prompt
