#pragma once
// One-shot channel: one value, sent once, from any thread (a runtime task, a blocking-pool
// job, or a foreign thread such as Python's event loop). The receiver awaits it with
// cancellation, or blocks for it from a thread outside the runtime.
#include "engine/rt/detail/wake.hpp"

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nuvro::rt {

enum class TryRecvError { Empty, Closed };

namespace oneshot {

// The sender was dropped without sending.
struct Closed {
  bool operator==(const Closed&) const = default;
};

namespace detail {
template <class T>
struct State {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  rt::detail::WakerSlot waker;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : st_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  // Sends the value and spends the sender. Gives the value back when the receiver is gone
  // or this sender was already spent.
  std::expected<void, T> send(T v) {
    if (!st_) return std::unexpected(std::move(v));
    auto st = std::move(st_);
    rt::detail::WakerSlot w;
    {
      std::lock_guard lk(st->m);
      st->sender_gone = true;
      if (st->receiver_gone) return std::unexpected(std::move(v));
      st->value.emplace(std::move(v));
      w = st->waker.take();
    }
    st->cv.notify_all();
    w.fire();
    return {};
  }

  // True when the receiver is gone (or this sender is spent): a send would be discarded.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->receiver_gone;
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    rt::detail::WakerSlot w;
    {
      std::lock_guard lk(st->m);
      st->sender_gone = true;
      w = st->waker.take();
    }
    st->cv.notify_all();
    w.fire();
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : st_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  std::expected<T, TryRecvError> try_recv() {
    if (!st_) return std::unexpected(TryRecvError::Closed);
    std::lock_guard lk(st_->m);
    return take_locked();
  }

  // Waits for the value; Closed when the sender went away without sending. Cancellable:
  // a cancelled wait throws operation_aborted and a value sent later stays receivable.
  asio::awaitable<std::expected<T, Closed>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == TryRecvError::Closed) co_return std::unexpected(Closed{});
      co_await rt::detail::wait_ready(*this);
    }
  }

  // For threads outside the runtime: blocks until the value or the close.
  std::expected<T, Closed> blocking_recv() {
    if (!st_) return std::unexpected(Closed{});
    std::unique_lock lk(st_->m);
    st_->cv.wait(lk, [&] { return st_->value.has_value() || st_->sender_gone; });
    auto r = take_locked();
    if (r) return std::move(*r);
    return std::unexpected(Closed{});
  }

  // Low-level: registers `w` to fire with `index` when the value arrives or the sender goes
  // away. Returns true (and registers nothing) when that has already happened.
  bool register_waker(std::shared_ptr<rt::detail::Wakeup> w, std::size_t index) {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    if (st_->value.has_value() || st_->sender_gone) return true;
    st_->waker.arm(std::move(w), index);
    return false;
  }

 private:
  std::expected<T, TryRecvError> take_locked() {
    if (st_->value.has_value()) {
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    if (st_->sender_gone) return std::unexpected(TryRecvError::Closed);
    return std::unexpected(TryRecvError::Empty);
  }
  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    std::optional<T> dropped;
    {
      std::lock_guard lk(st->m);
      st->receiver_gone = true;
      dropped = std::move(st->value);
      st->value.reset();
      st->waker = {};
    }
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace oneshot

}  // namespace nuvro::rt
