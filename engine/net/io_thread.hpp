#pragma once
// The network I/O threads: process-wide runtimes of a single worker each ("nuvro-net"), where a
// whole exchange or live session (connect, writes, reads, retry waits) runs from start to end.
//
//   auto r = co_await net::on_io_thread(run_request(...));
//
// On a runtime of several workers every socket completion hands the waiting coroutine from the
// thread that saw it to another (a wake-up and a futex round trip each); on a single-threaded
// context it resumes in place. The caller pays one hand-over each way. Each call takes the next
// thread in turn (2 of them, or NUVRO_GLUE_WORKERS). After its last handler a thread polls a
// little longer before it sleeps, so an answer or a call that follows soon needs no wake-up.
// Cancelling the caller cancels the task on the I/O thread, and the caller resumes once it has
// unwound. Only for engine code that does not call back into Python (the task loses the
// caller's loop record).
#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/rt/detail/wake.hpp"
#include "engine/rt/lanes.hpp"
#include "engine/rt/runtime.hpp"

namespace nuvro::net {

// The next I/O thread's runtime, in turn.
rt::Runtime& io_thread_runtime();
// How many I/O threads there are.
std::size_t io_thread_count();

// One call's hold on an I/O thread, kept until the call ends. The thread with the fewest calls
// in hand is taken (the first on a tie): calls made one after another keep meeting the same
// thread while it still polls, and calls made at once spread over all of them.
class IoThreadClaim {
 public:
  IoThreadClaim();
  rt::Runtime& runtime() const { return claim_.runtime(); }

 private:
  rt::LaneSet::Claim claim_;
};
// True on any of the I/O threads.
bool on_an_io_thread();

// The runtime of this I/O thread, or of the next one when called elsewhere.
rt::Runtime& io_thread_here_or_next();

namespace detail {

// Forwards the caller's cancellation to the task, on the task's thread.
struct ForwardCancel {
  boost::asio::any_io_executor ex;
  std::shared_ptr<boost::asio::cancellation_signal> sig;
  void operator()(boost::asio::cancellation_type_t t) {
    boost::asio::dispatch(ex, [sig = sig, t] { sig->emit(t); });
  }
};

}  // namespace detail

// Already on an I/O thread, the task runs where it is, still on the thread's own executor: the
// caller's may be a strand or a wrapper that every completion of the task would pass through.
// The task's completion is the I/O thread's own, and hands the result to the caller's executor
// as any wake-up from another thread does (rt::detail::post_completion): the I/O thread then
// holds nothing of the caller's, whose runtime may be gone as soon as the caller has resumed.
template <class T>
boost::asio::awaitable<T> on_io_thread(boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  using Sig = std::conditional_t<std::is_void_v<T>, void(std::exception_ptr), void(std::exception_ptr, T)>;
  auto ex = io_thread_here_or_next().executor();
  return asio::async_initiate<const asio::use_awaitable_t<>&, Sig>(
      [](auto handler, asio::any_io_executor ex, asio::awaitable<T> task) {
        auto sig = std::make_shared<asio::cancellation_signal>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<detail::ForwardCancel>(ex, sig);
        auto done = [h = std::move(handler)](auto&&... result) mutable {
          rt::detail::post_completion(std::move(h), std::forward<decltype(result)>(result)...);
        };
        asio::co_spawn(ex, std::move(task),
                       asio::bind_cancellation_slot(sig->slot(), asio::bind_executor(ex, std::move(done))));
      },
      asio::use_awaitable, asio::any_io_executor(ex), std::move(task));
}

}  // namespace nuvro::net
