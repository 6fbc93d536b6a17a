#pragma once
// The one waiting mechanism behind every receiver: a Wakeup is a pending completion that
// fires once. Sources (channels, timers, the cancellation slot) race to fire it; the first
// wins and the rest find it spent. A fired wakeup only says "look again": the value stays
// in its queue until the waiter takes it, so a wait that loses a race never loses a message.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace nuvro::rt {
namespace asio = boost::asio;
using error_code = boost::system::error_code;
}  // namespace nuvro::rt

namespace nuvro::rt::detail {

// A completion handed to a runtime from a thread that is not one of its workers (another
// runtime's, Python's) is posted while that thread holds this gate shared, its executor copies
// dropped before it lets go; ~Runtime takes the gate exclusive before its context goes. Without
// it a runtime torn down meanwhile would have its context destroyed under the post, or under the
// poster's last reference to a strand of it.
std::shared_mutex& foreign_post_gate();
// True on a worker of the runtime whose context is `target` (defined with Runtime).
bool is_own_worker(const asio::execution_context* target);

class ForeignPostGuard {
 public:
  ForeignPostGuard() = default;
  explicit ForeignPostGuard(const asio::execution_context* target) { enter(target); }
  // Takes the gate for a post to `target` unless that needs none; once per guard.
  void enter(const asio::execution_context* target) {
    if (depth_ > 0) {
      ++depth_;  // already held by this thread: a shared lock is not taken twice
    } else if (is_own_worker(target)) {
      return;
    } else {
      foreign_post_gate().lock_shared();
      depth_ = 1;
    }
    counted_ = true;
  }
  ~ForeignPostGuard() {
    if (counted_ && --depth_ == 0) foreign_post_gate().unlock_shared();
  }
  ForeignPostGuard(const ForeignPostGuard&) = delete;
  ForeignPostGuard& operator=(const ForeignPostGuard&) = delete;

 private:
  static inline thread_local int depth_ = 0;
  bool counted_ = false;
};

// asio::defer(ex, f) for a type-erased executor. Through the erased type, the blocking and
// continuation properties that defer asks for each build a fresh erased executor, and one
// that holds a strand is too big to keep inline, so each costs an allocation; on the strand
// or io_context executor inside they are plain copies. The same executor runs `f` either way.
template <class F>
void defer_on(const asio::any_io_executor& ex, F&& f) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    asio::defer(*s, std::forward<F>(f));
  else if (auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    asio::defer(*s, std::forward<F>(f));
  else if (auto* io = ex.target<asio::io_context::executor_type>())
    asio::defer(*io, std::forward<F>(f));
  else
    asio::defer(ex, std::forward<F>(f));
}
template <class Executor, class F>
void defer_on(const Executor& ex, F&& f) {
  asio::defer(ex, std::forward<F>(f));
}

// Completes `h` on its own executor, never inline: a sender on a foreign thread or inside
// another task must not run the waiter's continuation on its own stack. Deferred, so when
// the sender already runs on a worker of that executor the waiter continues on this worker
// (no wake of another thread); from anywhere else this is a plain post.
template <class Handler, class... Args>
void post_completion(Handler h, Args... args) {
  ForeignPostGuard gate;  // declared first: `ex` goes before it lets go
  auto ex = asio::get_associated_executor(h);
  gate.enter(&asio::query(ex, asio::execution::context));
  defer_on(ex, [h = std::move(h), ... args = std::move(args)]() mutable {
    std::move(h)(std::move(args)...);
  });
}

// A stored pending completion. It captures the handler's own executor when stored (a
// type-erased handler would only offer one that cannot post), and completing it posts
// there.
template <class Sig>
class PendingHandler;

template <class... Args>
class PendingHandler<void(Args...)> {
 public:
  PendingHandler() = default;
  template <class H>
  explicit PendingHandler(H h)
      : f_([h = std::move(h)](Args... args) mutable {
          post_completion(std::move(h), std::move(args)...);
        }) {}
  explicit operator bool() const { return static_cast<bool>(f_); }
  // Completes once; the handler is spent afterwards.
  void complete(Args... args) {
    auto f = std::exchange(f_, nullptr);
    f(std::move(args)...);
  }

 private:
  std::move_only_function<void(Args...)> f_;
};

class Wakeup {
 public:
  using Handler = PendingHandler<void(error_code, std::size_t)>;

  // Keeps `h`, a completion handler, and the context of the runtime it completes on.
  template <class H>
  void set(H h) {
    target_.store(&asio::query(asio::get_associated_executor(h), asio::execution::context),
                  std::memory_order_release);
    Handler erased(std::move(h));
    std::lock_guard lk(m_);
    h_ = std::move(erased);
  }

  // True when this call fired the wakeup; false when it was already spent. The gate is held
  // from before the handler is taken: a runtime shutting down either takes it first (its
  // cancellation) or waits for this post.
  bool fire(error_code ec, std::size_t index) {
    ForeignPostGuard gate(target_.load(std::memory_order_acquire));
    Handler h;
    {
      std::lock_guard lk(m_);
      if (!h_) return false;
      h = std::move(h_);
    }
    h.complete(ec, index);
    return true;
  }

 private:
  std::atomic<const asio::execution_context*> target_{nullptr};
  std::mutex m_;
  Handler h_;
};

struct WakeupCancel {
  std::shared_ptr<Wakeup> w;
  void operator()(asio::cancellation_type_t t) {
    if (t != asio::cancellation_type::none) w->fire(asio::error::operation_aborted, 0);
  }
};

// The registration a single-waiter source keeps: which wakeup, under which index.
struct WakerSlot {
  std::shared_ptr<Wakeup> w;
  std::size_t index = 0;

  void arm(std::shared_ptr<Wakeup> wake, std::size_t i) {
    w = std::move(wake);
    index = i;
  }
  // Takes the registration out, to be fired after the source's lock is released.
  WakerSlot take() { return std::exchange(*this, WakerSlot{}); }
  void fire() {
    if (w) w->fire({}, index);
  }
};

// Suspends until the wakeup fires and returns the index it fired with. `arm(w)` registers
// the wakeup with every source and returns the index of one that is already ready, if
// any. The cancellation handler is installed before any source can see the wakeup.
// Cancellation resumes the waiter with operation_aborted (thrown by use_awaitable).
template <class Arm>
asio::awaitable<std::size_t> wait_wakeup(Arm arm) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, std::size_t)>(
      [arm = std::move(arm)](auto handler) mutable {
        auto w = std::make_shared<Wakeup>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<WakeupCancel>(w);
        w->set(std::move(handler));
        if (std::optional<std::size_t> ready = arm(w)) w->fire({}, *ready);
      },
      asio::use_awaitable);
}

// Suspends until a single receiver has something to report (a value or the close), as told by
// its register_waker(w, index), which returns true when that is already the case.
template <class Receiver>
asio::awaitable<std::size_t> wait_ready(Receiver& rx) {
  return wait_wakeup([&rx](std::shared_ptr<Wakeup> w) {
    return rx.register_waker(std::move(w), 0) ? std::optional<std::size_t>(0) : std::nullopt;
  });
}

}  // namespace nuvro::rt::detail
