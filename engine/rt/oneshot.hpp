#pragma once
// One-shot channel: one value, sent once, from any thread (a runtime task, a blocking-pool
// job, or a foreign thread such as Python's event loop). The receiver awaits it with
// cancellation, or blocks for it from a thread outside the runtime.
#include "engine/rt/detail/wake.hpp"
#include "engine/rt/spin.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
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
// One word of flags carries the whole hand-over, so neither side takes a lock. The value is
// written by the sender before it sets kValue and read by the receiver after it sees it.
// The waker slot belongs to the receiver while kWaiting is clear and to the sender once it
// has seen kWaiting together with its own kValue or kSenderGone.
template <class T>
struct State {
  static constexpr std::uint32_t kValue = 1, kSenderGone = 2, kReceiverGone = 4, kWaiting = 8,
                                 kBlocking = 16;
  std::atomic<std::uint32_t> flags{0};
  std::optional<T> value;
  bool taken = false;  // the receiver's own
  rt::detail::WakerSlot waker;

  // The sender's last word: `bits` include kSenderGone. Gives the flags seen before.
  std::uint32_t finish(std::uint32_t bits) {
    std::uint32_t old = flags.fetch_or(bits, std::memory_order_acq_rel);
    if (old & kWaiting) waker.take().fire();
    if (old & kBlocking) flags.notify_all();
    return old;
  }

  // The receiver takes the waker slot back; false when the sender has it (the value or the
  // close is there).
  bool reclaim_waker() {
    std::uint32_t s = flags.load(std::memory_order_acquire);
    for (;;) {
      if (!(s & kWaiting)) return true;
      if (s & (kValue | kSenderGone)) return false;
      if (flags.compare_exchange_weak(s, s & ~kWaiting, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return true;
    }
  }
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
    using S = detail::State<T>;
    if (st->flags.load(std::memory_order_acquire) & S::kReceiverGone) {
      st->finish(S::kSenderGone);
      return std::unexpected(std::move(v));
    }
    st->value.emplace(std::move(v));
    std::uint32_t old = st->finish(S::kValue | S::kSenderGone);
    if (old & S::kReceiverGone) {
      // The receiver went before it could see the value: it never touches it.
      T back = std::move(*st->value);
      st->value.reset();
      return std::unexpected(std::move(back));
    }
    return {};
  }

  // True when the receiver is gone (or this sender is spent): a send would be discarded.
  bool is_closed() const {
    return !st_ || (st_->flags.load(std::memory_order_acquire) & detail::State<T>::kReceiverGone);
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  void release() {
    if (auto st = std::move(st_)) st->finish(detail::State<T>::kSenderGone);
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
  using S = detail::State<T>;

 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<S> s) : st_(std::move(s)) {}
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
    return take(st_->flags.load(std::memory_order_acquire));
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

  // Watches for the value or the close for up to `spin` without parking; true once either is
  // there (a recv() then completes at once). For a caller that would otherwise park for an
  // answer due within microseconds, when nothing else needs its thread meanwhile.
  bool ready_within(std::chrono::nanoseconds spin) const {
    if (!st_) return true;
    return rt::spin_until_ready(
        spin, [&] { return (st_->flags.load(std::memory_order_acquire) & (S::kValue | S::kSenderGone)) != 0; });
  }

  // For threads outside the runtime: blocks until the value or the close.
  std::expected<T, Closed> blocking_recv() {
    if (!st_) return std::unexpected(Closed{});
    std::uint32_t s = st_->flags.load(std::memory_order_acquire);
    while (!(s & (S::kValue | S::kSenderGone))) {
      if (!(s & S::kBlocking)) {
        s = st_->flags.fetch_or(S::kBlocking, std::memory_order_acq_rel) | S::kBlocking;
        continue;
      }
      st_->flags.wait(s, std::memory_order_acquire);
      s = st_->flags.load(std::memory_order_acquire);
    }
    auto r = take(s);
    if (r) return std::move(*r);
    return std::unexpected(Closed{});
  }

  // Low-level: registers `w` to fire with `index` when the value arrives or the sender goes
  // away. Returns true (and registers nothing) when that has already happened.
  bool register_waker(std::shared_ptr<rt::detail::Wakeup> w, std::size_t index) {
    if (!st_) return true;
    if (!st_->reclaim_waker()) return true;
    std::uint32_t s = st_->flags.load(std::memory_order_acquire);
    if (s & (S::kValue | S::kSenderGone)) return true;
    st_->waker.arm(std::move(w), index);
    while (!st_->flags.compare_exchange_weak(s, s | S::kWaiting, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
      if (s & (S::kValue | S::kSenderGone)) {
        st_->waker = {};
        return true;
      }
    }
    return false;
  }

 private:
  std::expected<T, TryRecvError> take(std::uint32_t s) {
    if ((s & S::kValue) && !st_->taken) {
      st_->taken = true;
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    if (s & S::kSenderGone) return std::unexpected(TryRecvError::Closed);
    return std::unexpected(TryRecvError::Empty);
  }
  void release() {
    auto st = std::move(st_);
    if (!st) return;
    if (st->reclaim_waker()) st->waker = {};
    std::uint32_t old = st->flags.fetch_or(S::kReceiverGone, std::memory_order_acq_rel);
    // A value nobody will take is destroyed now, not with the last handle.
    if ((old & S::kValue) && !st->taken) {
      st->taken = true;
      st->value.reset();
    }
  }
  std::shared_ptr<S> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace oneshot

}  // namespace nuvro::rt
