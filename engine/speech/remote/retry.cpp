/*
 * Decides which failures deserve another try and how long to wait before it.
 */
#include "engine/speech/remote/retry.hpp"

#include <cmath>

namespace nuvro::speech::remote {

bool is_transient(const SttError& e) {
  switch (e.kind()) {
    case SttError::Kind::Transport:
    case SttError::Kind::RateLimited:
      return true;
    case SttError::Kind::BackendRejected:
      return e.status() >= 500 && e.status() <= 599;
    default:
      return false;
  }
}

// attempt counts from 1. With an initial 200 ms, multiplier 2 and cap 1000, attempts 1 to 4 give
// 200, 400, 800 and 1000.
std::uint64_t backoff_ms(const RetryPolicy& p, std::uint32_t attempt) {
  const double raw = static_cast<double>(p.initial_backoff_ms) *
                     std::pow(static_cast<double>(p.backoff_multiplier), static_cast<double>(attempt) - 1.0);
  // Zero times an infinite power is NaN, for instance. The checks down to the cast matter because
  // converting an out-of-range double to an integer is undefined.
  if (std::isnan(raw)) return p.max_backoff_ms;
  const double capped = std::min(raw, static_cast<double>(p.max_backoff_ms));
  if (std::isnan(capped)) return p.max_backoff_ms;
  if (capped <= 0.0) return 0;
  // 2^64 as a double: anything at or beyond it saturates.
  if (capped >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(capped);
}

}  // namespace nuvro::speech::remote
