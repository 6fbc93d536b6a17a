#pragma once
// Deadlines and waits for the decorators, over a Duration that may exceed the clock's range.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "engine/agent/callable.hpp"

namespace nuvro::agent::detail {

// now + d, or nothing when that lies beyond the steady clock's range (a deadline that never
// passes).
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::time_point now, Duration d);

// Waits d on the current executor's timer; a wait beyond the clock's range never ends.
// Cancellable (throws operation_aborted).
boost::asio::awaitable<void> sleep_for(Duration d);

}  // namespace nuvro::agent::detail
