/*
 * Checks that the static task and behavior strategies give back their configured text whatever the
 * context or token budget.
 */
#include "engine/prompt/instruction.hpp"

#include <gtest/gtest.h>

#include "tests/engine/support/run.hpp"

namespace nuvro::prompt {
namespace {

TEST(StaticStrategies, AnswerTheirTextForAnyContextAndBudget) {
  StaticTaskStrategy task("Write tests");
  StaticBehaviorStrategy behavior("Be brief");
  StrategyContext full{"a", "t", "o", {"hi", {{MessageRole::Assistant, "x"}}}};
  for (const StrategyContext& ctx : {StrategyContext{}, full}) {
    // The budgets include zero and the largest 32-bit value, so neither an exhausted nor a full
    // budget may alter the answer or make it fail.
    for (std::uint32_t remaining : {0u, 7u, 4294967295u}) {
      core::TokenBudget budget(remaining);
      EXPECT_EQ(test_support::run(task.resolve(ctx, budget)), Result<std::string>("Write tests"));
      EXPECT_EQ(test_support::run(behavior.resolve(ctx, budget)), Result<std::string>("Be brief"));
    }
  }
}

}  // namespace
}  // namespace nuvro::prompt
