/*
 * Spends check the counter before subtracting, so a failed call leaves it unchanged and the
 * unsigned values cannot wrap below zero.
 */
#include "engine/core/budget.hpp"

#include <limits>

namespace nuvro::core {

Result<void> TokenBudget::consume(std::uint32_t n) {
  if (remaining < n) return fail(CoreError::budget("tokens"));
  remaining -= n;
  return {};
}

Result<void> TokenBudget::reserve(std::uint32_t n) {
  if (remaining < n) return fail(CoreError::budget("tokens"));
  remaining -= n;
  reserved += n;
  return {};
}

void TokenBudget::release(std::uint32_t n) {
  // Capped at what is reserved: release(10) with 4 reserved moves 4.
  std::uint32_t k = n < reserved ? n : reserved;
  reserved -= k;
  remaining += k;
}

std::vector<TokenBudget> TokenBudget::split(std::uint32_t n) const {
  // Splitting 10 by 3 gives three budgets of 3; n = 0 gives an empty vector.
  return std::vector<TokenBudget>(n, TokenBudget(share(n)));
}

Result<void> TimeBudget::consume_ms(std::uint64_t ms) {
  if (remaining_ms < ms) return fail(CoreError::budget("time"));
  remaining_ms -= ms;
  return {};
}

std::uint64_t micro_usd_from_usd(double usd) {
  double product = usd * kMicroPerUsd;
  if (!(product > 0.0)) return 0;  // NaN, zero and negatives
  // The literal is 2^64; converting a double that large to a 64-bit integer is undefined, so it is
  // capped first.
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(product);
}

Result<void> MoneyBudget::consume_micro(std::uint64_t micro) {
  if (remaining_micro_usd < micro) return fail(CoreError::budget("money"));
  remaining_micro_usd -= micro;
  return {};
}

Result<void> IterationBudget::consume_one() {
  if (remaining == 0) return fail(CoreError::budget("iterations"));
  --remaining;
  return {};
}

}  // namespace nuvro::core
