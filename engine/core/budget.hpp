#pragma once
// The four budgets that bound a unit of work: tokens, wall-clock milliseconds, money and
// iterations. Counters only count down and never go below zero: a spend that would do so fails
// with CoreError::budget("tokens" | "time" | "money" | "iterations") and changes nothing.
#include <cstdint>
#include <vector>

#include "engine/base/error.hpp"

namespace nuvro::core {

// Tokens free to spend plus tokens set aside. `consume` takes from `remaining` alone; reserved
// tokens come back only through `release`.
struct TokenBudget {
  std::uint32_t remaining = 0;
  std::uint32_t reserved = 0;

  TokenBudget() = default;
  explicit TokenBudget(std::uint32_t total) : remaining(total) {}
  // A budget with both counters given, as a guest strategy hands them back.
  static TokenBudget with_counters(std::uint32_t remaining, std::uint32_t reserved) {
    TokenBudget b(remaining);
    b.reserved = reserved;
    return b;
  }

  Result<void> consume(std::uint32_t n);
  // Moves n tokens from `remaining` to `reserved`.
  Result<void> reserve(std::uint32_t n);
  // Moves min(n, reserved) tokens back to `remaining`; never fails.
  void release(std::uint32_t n);
  // What each of n parts gets: remaining / n (the remainder goes nowhere), 0 when n is 0.
  std::uint32_t share(std::uint32_t n) const { return n == 0 ? 0 : remaining / n; }
  // n new budgets of `share(n)` each; this budget is left as it is, `reserved` plays no part.
  std::vector<TokenBudget> split(std::uint32_t n) const;

  bool operator==(const TokenBudget&) const = default;
};

struct TimeBudget {
  std::uint64_t remaining_ms = 0;

  TimeBudget() = default;
  explicit TimeBudget(std::uint64_t milliseconds) : remaining_ms(milliseconds) {}

  Result<void> consume_ms(std::uint64_t ms);

  bool operator==(const TimeBudget&) const = default;
};

inline constexpr double kMicroPerUsd = 1000000.0;

// USD × 1000000 in double precision, truncated toward zero; NaN and negatives give 0, anything
// at or beyond 2^64 the largest u64. 8.2 USD gives 8199999: the product falls just below.
std::uint64_t micro_usd_from_usd(double usd);

struct MoneyBudget {
  std::uint64_t remaining_micro_usd = 0;

  MoneyBudget() = default;
  explicit MoneyBudget(std::uint64_t micro_usd) : remaining_micro_usd(micro_usd) {}
  static MoneyBudget from_usd(double usd) { return MoneyBudget(micro_usd_from_usd(usd)); }

  double remaining_usd() const { return double(remaining_micro_usd) / kMicroPerUsd; }
  Result<void> consume_micro(std::uint64_t micro);

  bool operator==(const MoneyBudget&) const = default;
};

struct IterationBudget {
  std::uint32_t remaining = 0;

  IterationBudget() = default;
  explicit IterationBudget(std::uint32_t n) : remaining(n) {}

  Result<void> consume_one();

  bool operator==(const IterationBudget&) const = default;
};

}  // namespace nuvro::core
