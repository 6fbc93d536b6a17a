#pragma once
// Retrying transient failures of a remote operation, with exponential back-off and no jitter.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>

#include <boost/asio/awaitable.hpp>

#include "engine/base/log.hpp"
#include "engine/rt/time.hpp"
#include "engine/speech/error.hpp"

namespace nuvro::speech::remote {

struct RetryPolicy {
  std::uint64_t initial_backoff_ms = 250;
  std::uint64_t max_backoff_ms = 8000;
  std::uint32_t max_attempts = 3;
  float backoff_multiplier = 2.0F;
  // A service asking for a longer rate-limit wait gets its error back at once instead.
  std::uint64_t max_rate_limit_wait_ms = 60000;
  bool operator==(const RetryPolicy&) const = default;
};

inline constexpr std::string_view kRetryTarget = "nuvro_agents_stt_remote_core::retry_";

// Transport, RateLimited, and BackendRejected with a status of 500 to 599.
bool is_transient(const SttError& e);

// The wait after failed attempt `attempt` (from 1) for an error that is not RateLimited.
std::uint64_t backoff_ms(const RetryPolicy& p, std::uint32_t attempt);

// Runs `op()` (a fresh awaitable of SttResult<T> each time) up to max_attempts times.
template <class Op>
auto with_retry(RetryPolicy policy, Op op) -> decltype(op()) {
  using R = typename decltype(op())::value_type;
  for (std::uint32_t attempt = 1; attempt <= policy.max_attempts; ++attempt) {
    auto started = op();
    R r = co_await std::move(started);
    if (r) co_return r;
    const SttError& e = r.error();
    if (!is_transient(e) || attempt == policy.max_attempts) co_return r;
    std::uint64_t wait = 0;
    if (e.kind() == SttError::Kind::RateLimited) {
      if (e.retry_after_ms() > policy.max_rate_limit_wait_ms) co_return r;
      wait = e.retry_after_ms();
    } else {
      wait = backoff_ms(policy, attempt);
    }
    log::debug(kRetryTarget, "stt retry: transient error, backing off",
               {{"attempt", attempt}, {"backoff_ms", wait}, {"error", e.display()}});
    // Waits beyond what the clock holds are slept as the longest it does.
    constexpr std::uint64_t kMaxSleep = std::uint64_t{1} << 50;
    auto nap = rt::sleep(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(wait, kMaxSleep))));
    co_await std::move(nap);
  }
  co_return R(stt_fail(SttError::internal("retry: exhausted with no last error")));
}

}  // namespace nuvro::speech::remote
