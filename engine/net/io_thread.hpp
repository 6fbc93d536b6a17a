#pragma once
// The network I/O threads: process-wide runtimes of a single worker each ("nuvro-net"), where a
// whole exchange or live session (connect, writes, reads, retry waits) runs from start to end.
//
//   auto r = co_await net::on_io_thread(run_request(...));
//
// On a runtime of several workers every socket completion hands the waiting coroutine from the
// thread that saw it to another (a wake-up and a futex round trip each); on a single-threaded
// context it resumes in place. The caller pays one hand-over each way. Each call takes the next
// thread in turn (rt::glue_worker_count() of them). After its last handler a thread polls a
// little longer before it sleeps, so an answer or a call that follows soon needs no wake-up.
// Cancelling the caller cancels the task on the I/O thread, and the caller resumes once it has
// unwound. Only for engine code that does not call back into Python (the task loses the
// caller's loop record).
#include <atomic>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/rt/runtime.hpp"

namespace nuvro::net {

// The next I/O thread's runtime, in turn.
rt::Runtime& io_thread_runtime();

// One call's hold on an I/O thread, kept until the call ends. The thread with the fewest calls
// in hand is taken (the first on a tie): calls made one after another keep meeting the same
// thread while it still polls, and calls made at once spread over all of them.
class IoThreadClaim {
 public:
  IoThreadClaim();
  IoThreadClaim(IoThreadClaim&& o) noexcept;
  IoThreadClaim& operator=(IoThreadClaim&&) = delete;
  ~IoThreadClaim();
  rt::Runtime& runtime() const { return *runtime_; }

 private:
  rt::Runtime* runtime_;
  std::atomic<std::size_t>* calls_;
};
// True on any of the I/O threads.
bool on_an_io_thread();

// The runtime of this I/O thread, or of the next one when called elsewhere.
rt::Runtime& io_thread_here_or_next();

// Already on an I/O thread, the task runs where it is, still on the thread's own executor: the
// caller's may be a strand or a wrapper that every completion of the task would pass through.
template <class T>
boost::asio::awaitable<T> on_io_thread(boost::asio::awaitable<T> task) {
  auto ex = io_thread_here_or_next().executor();
  auto moved = boost::asio::co_spawn(ex, std::move(task), boost::asio::use_awaitable);
  co_return co_await std::move(moved);
}

}  // namespace nuvro::net
