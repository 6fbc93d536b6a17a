#pragma once
// Timers: sleep on the current task's executor, and a timeout around any awaitable.
#include "engine/rt/detail/wake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <expected>
#include <type_traits>
#include <variant>

namespace nuvro::rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Cancellable like every Asio wait (throws operation_aborted).
inline asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  co_await t.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep(Duration d) { return sleep_until(Clock::now() + d); }

// The awaitable did not finish in time.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

// Runs `body` with a time limit: its value, or Elapsed after cancelling it (the body is
// resumed with operation_aborted and unwound before this returns). A panic of the body
// propagates at once. A non-void T must be default-constructible.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> timeout(Duration limit, asio::awaitable<T> body) {
  namespace ex = asio::experimental;
  auto exec = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto [order, e_body, e_timer] =
        co_await ex::make_parallel_group(asio::co_spawn(exec, std::move(body), asio::deferred),
                                         asio::co_spawn(exec, sleep(limit), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e_body) std::rethrow_exception(e_body);
      co_return std::expected<void, Elapsed>{};
    }
    if (e_timer) std::rethrow_exception(e_timer);
    co_return std::unexpected(Elapsed{});
  } else {
    auto [order, e_body, value, e_timer] =
        co_await ex::make_parallel_group(asio::co_spawn(exec, std::move(body), asio::deferred),
                                         asio::co_spawn(exec, sleep(limit), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e_body) std::rethrow_exception(e_body);
      co_return std::move(value);
    }
    if (e_timer) std::rethrow_exception(e_timer);
    co_return std::unexpected(Elapsed{});
  }
}

}  // namespace nuvro::rt
