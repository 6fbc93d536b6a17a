/*
 * Checks the token, time, iteration and money budgets. Each spends from a counter, and a request
 * larger than what remains gives a Budget error naming the budget. Token budgets can also set
 * tokens aside, give them back and be split into parts.
 */
#include "engine/core/budget.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace nuvro::core {
namespace {

// The failed assertion leaves only this helper, before error() is read on a success; the calling
// test goes on.
void expect_budget_error(const Result<void>& r, const char* which) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Budget);
  EXPECT_EQ(r.error().payload(), which);
}

TEST(TokenBudget, SpendingTheWholeBudgetSucceedsAndOneMoreFailsWithoutChange) {
  TokenBudget b(10);
  EXPECT_TRUE(b.consume(10).has_value());
  EXPECT_TRUE(b.consume(0).has_value());
  expect_budget_error(b.consume(1), "tokens");
  EXPECT_EQ(b, TokenBudget::with_counters(0, 0));
  EXPECT_EQ(b.consume(1).error().display(), "budget exceeded: tokens");
}

// Reserving 4 of 10 gives 6 remaining and 4 reserved. Releasing 10 then returns just those 4, so a
// release that is too large can't create tokens.
TEST(TokenBudget, ReserveMovesTokensAndReleaseClampsToWhatIsReserved) {
  TokenBudget b(10);
  ASSERT_TRUE(b.reserve(4).has_value());
  EXPECT_EQ(b, TokenBudget::with_counters(6, 4));
  b.release(10);
  EXPECT_EQ(b, TokenBudget::with_counters(10, 0));
  b.release(3);
  EXPECT_EQ(b, TokenBudget::with_counters(10, 0));
  expect_budget_error(b.reserve(11), "tokens");
  EXPECT_EQ(b, TokenBudget::with_counters(10, 0));
}

// After reserving 8 only 2 can be spent, so 3 is refused although the budget holds 10 in all.
TEST(TokenBudget, ConsumeNeverSpendsTheReservation) {
  TokenBudget b(10);
  ASSERT_TRUE(b.reserve(8).has_value());
  expect_budget_error(b.consume(3), "tokens");
  EXPECT_EQ(b, TokenBudget::with_counters(2, 8));
}

TEST(TokenBudget, SplitDividesRemainingAloneAndLeavesTheParentUnchanged) {
  struct Case { std::uint32_t total, reserve, parts, each; };
  // With 10 tokens and 4 reserved, two parts get (10 - 4) / 2 = 3 each. Division rounds down, so
  // three parts of 10 get 3 and one token goes to none of them. Zero parts must give an empty list
  // without dividing by zero.
  const Case cases[] = {{10, 0, 3, 3}, {2, 0, 5, 0}, {10, 4, 2, 3}, {10, 0, 0, 0},
                        {0xFFFFFFFFu, 0, 1, 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    TokenBudget b(c.total);
    ASSERT_TRUE(b.reserve(c.reserve).has_value());
    const TokenBudget before = b;
    auto parts = b.split(c.parts);
    ASSERT_EQ(parts.size(), c.parts);
    for (const auto& p : parts) EXPECT_EQ(p, TokenBudget::with_counters(c.each, 0));
    EXPECT_EQ(b, before);
  }
}

TEST(TimeAndIterationBudgets, RefuseToGoBelowZeroAndNameTheirBudget) {
  TimeBudget t(0);
  EXPECT_TRUE(t.consume_ms(0).has_value());
  expect_budget_error(t.consume_ms(1), "time");
  TimeBudget big(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(big.consume_ms(std::numeric_limits<std::uint64_t>::max()).has_value());
  EXPECT_EQ(big.remaining_ms, 0u);

  IterationBudget it(1);
  EXPECT_TRUE(it.consume_one().has_value());
  expect_budget_error(it.consume_one(), "iterations");
  EXPECT_EQ(it.remaining, 0u);
}

TEST(MoneyBudget, UsdConvertsTowardZeroAndSaturates) {
  struct Case { double usd; std::uint64_t micro; };
  // Converting a double outside the integer's range is undefined in C++, so NaN, negative and huge
  // amounts need handling before the cast. The 2^64 row matters because the largest 64-bit integer
  // itself rounds to 2^64 as a double, and a plain "greater than" check would let it through.
  const Case cases[] = {
      {8.2, 8199999},  // the product falls just below the whole number
      {2.01, 2009999},
      {1.5, 1500000},
      {1.0, 1000000},
      {0.0000015, 1},
      {0.0, 0},
      {-0.0, 0},
      {-1.0, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
      {18446744073709.551616, std::numeric_limits<std::uint64_t>::max()},  // exactly 2^64 micro
      {1e300, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(micro_usd_from_usd(c.usd), c.micro) << c.usd;
}

TEST(MoneyBudget, SpendsMicroUsdAndReportsUsd) {
  MoneyBudget m = MoneyBudget::from_usd(1.5);
  EXPECT_DOUBLE_EQ(m.remaining_usd(), 1.5);
  EXPECT_TRUE(m.consume_micro(500000).has_value());
  // 1.5 USD is 1500000 micro, and 500000 are spent, so 1000001 is one too many and must leave the
  // 1000000 untouched.
  expect_budget_error(m.consume_micro(1000001), "money");
  EXPECT_EQ(m.remaining_micro_usd, 1000000u);
}

}  // namespace
}  // namespace nuvro::core
