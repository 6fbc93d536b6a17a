#include "engine/net/io_thread.hpp"

#include <chrono>
#include <utility>

namespace nuvro::net {

namespace {

// Long enough to cover a loopback or same-host answer and the caller's turn-around between
// calls made one after another; an idle thread sleeps after it and costs nothing.
constexpr std::chrono::microseconds kSpin{300};

rt::LaneSet& io_threads() {
  // Leaked on purpose, like the other process-wide runtimes.
  static rt::LaneSet* all = [] {
    rt::Runtime::Options o{.thread_name = "nuvro-net", .worker_threads = 1, .blocking_thread_name = "nuvro-net-bk"};
    o.spin_before_sleep = kSpin;
    // Taken in turn, so a few warm threads serve calls made one after another; no Python runs here.
    return new rt::LaneSet(rt::glue_workers_set().value_or(2), std::move(o));
  }();
  return *all;
}

}  // namespace

rt::Runtime& io_thread_runtime() { return io_threads().next(); }

std::size_t io_thread_count() { return io_threads().size(); }

IoThreadClaim::IoThreadClaim() : claim_(io_threads().claim()) {}

rt::Runtime& io_thread_here_or_next() {
  if (rt::Runtime* here = io_threads().here()) return *here;
  return io_thread_runtime();
}

bool on_an_io_thread() { return io_threads().here() != nullptr; }

}  // namespace nuvro::net
