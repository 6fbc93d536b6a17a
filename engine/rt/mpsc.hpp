#pragma once
// Many-producer, single-consumer channels. Unbounded: send never blocks. Bounded: send
// waits for room, first come first served. Sending works from any thread. The receiver
// sees the end (nullopt / Closed) once every sender is gone and the queue is drained;
// dropping the receiver destroys what is still queued at once.
#include "engine/rt/detail/wake.hpp"
#include "engine/rt/oneshot.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace nuvro::rt {

// The value comes back when nobody will ever receive it.
template <class T>
struct SendError {
  T value;
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};

namespace mpsc {
namespace detail {

template <class T>
struct State {
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  using SendHandler = rt::detail::PendingHandler<void(error_code, std::optional<T>)>;
  struct BlockedSend {
    T value;
    SendHandler h;
  };

  explicit State(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex m;
  std::deque<T> queue;
  // Written under `m`; read without it as a hint, so an idle receiver can look at an
  // empty mailbox without taking the producers' lock.
  std::atomic<bool> nonempty{false};
  std::atomic<bool> ended{false};  // no sender left
  bool receiver_gone = false;
  std::size_t senders = 0;
  rt::detail::WakerSlot waker;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, BlockedSend> blocked;  // by arrival: FIFO

  void add_sender() {
    std::lock_guard lk(m);
    ++senders;
  }
  void drop_sender() {
    rt::detail::WakerSlot w;
    {
      std::lock_guard lk(m);
      if (--senders == 0) {
        ended.store(true, std::memory_order_release);
        w = waker.take();
      }
    }
    w.fire();
  }
  // Moves blocked senders into freed room; completes them outside the lock.
  void admit_blocked_locked(std::vector<SendHandler>& done) {
    while (!blocked.empty() && queue.size() < capacity) {
      auto it = blocked.begin();
      queue.push_back(std::move(it->second.value));
      nonempty.store(true, std::memory_order_release);
      done.push_back(std::move(it->second.h));
      blocked.erase(it);
    }
  }
};

template <class T>
struct CancelBlockedSend {
  std::shared_ptr<State<T>> st;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t t) {
    if (t == asio::cancellation_type::none) return;
    typename State<T>::SendHandler h;
    {
      std::lock_guard lk(st->m);
      auto it = st->blocked.find(id);
      if (it == st->blocked.end()) return;
      h = std::move(it->second.h);
      st->blocked.erase(it);
    }
    h.complete(error_code(asio::error::operation_aborted), std::optional<T>());
  }
};

// Common sender part: keeps the sender count that decides when the channel closes.
template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<State<T>> s) : st_(std::move(s)) {
    if (st_) st_->add_sender();
  }
  SenderBase(const SenderBase& o) : SenderBase(o.st_) {}
  SenderBase(SenderBase&& o) noexcept : st_(std::move(o.st_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderBase() {
    if (st_) st_->drop_sender();
  }

  // True when the receiver is gone: every send would fail.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->receiver_gone;
  }
  bool same_channel(const SenderBase& o) const { return st_ == o.st_; }
  explicit operator bool() const { return st_ != nullptr; }

 protected:
  std::expected<void, TrySendError<T>> try_push(T v) const {
    if (!st_) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(v)});
    rt::detail::WakerSlot w;
    {
      std::lock_guard lk(st_->m);
      if (st_->receiver_gone)
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(v)});
      if (st_->queue.size() >= st_->capacity || !st_->blocked.empty())
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(v)});
      st_->queue.push_back(std::move(v));
      st_->nonempty.store(true, std::memory_order_release);
      w = st_->waker.take();
    }
    w.fire();
    return {};
  }
  std::shared_ptr<State<T>> st_;
};

}  // namespace detail

template <class T>
class Receiver;

// Sender of an unbounded channel; copies share the channel.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Appends the value; never blocks. Gives it back when the receiver is gone.
  std::expected<void, SendError<T>> send(T v) const {
    auto r = this->try_push(std::move(v));
    if (r) return {};
    return std::unexpected(SendError<T>{std::move(r.error().value)});
  }
};

// Sender of a bounded channel; copies share the channel.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  std::expected<void, TrySendError<T>> try_send(T v) const { return this->try_push(std::move(v)); }

  // Waits for room, behind senders that are already waiting. Gives the value back when the
  // receiver is gone. Cancellable: a cancelled send throws operation_aborted and its value
  // is destroyed; it never enters the queue.
  asio::awaitable<std::expected<void, SendError<T>>> send(T v) {
    auto r = try_send(std::move(v));
    if (r) co_return std::expected<void, SendError<T>>{};
    if (r.error().kind == TrySendError<T>::Kind::Closed)
      co_return std::unexpected(SendError<T>{std::move(r.error().value)});
    std::optional<T> back = co_await wait_room(std::move(r.error().value));
    if (back) co_return std::unexpected(SendError<T>{std::move(*back)});
    co_return std::expected<void, SendError<T>>{};
  }

 private:
  // Completes with nullopt once the value is in the queue, or with the value when closed.
  asio::awaitable<std::optional<T>> wait_room(T v) {
    auto st = this->st_;
    return asio::async_initiate<const asio::use_awaitable_t<>&,
                                void(error_code, std::optional<T>)>(
        [st, v = std::move(v)](auto handler) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(st->m);
          if (st->receiver_gone) {
            lk.unlock();
            rt::detail::post_completion(std::move(handler), error_code(),
                                        std::optional<T>(std::move(v)));
            return;
          }
          if (st->queue.size() < st->capacity && st->blocked.empty()) {
            st->queue.push_back(std::move(v));
            st->nonempty.store(true, std::memory_order_release);
            auto w = st->waker.take();
            lk.unlock();
            w.fire();
            rt::detail::post_completion(std::move(handler), error_code(), std::optional<T>());
            return;
          }
          std::uint64_t id = st->next_id++;
          if (slot.is_connected()) slot.template emplace<detail::CancelBlockedSend<T>>(st, id);
              st->blocked.emplace(id, typename detail::State<T>::BlockedSend{
                                      std::move(v), typename detail::State<T>::SendHandler(std::move(handler))});
        },
        asio::use_awaitable);
  }
};

// The single receiving side. Not copyable; one task receives at a time.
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
      local_ = std::move(o.local_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  std::expected<T, TryRecvError> try_recv() {
    if (!local_.empty()) return pop_local();
    if (!st_) return std::unexpected(TryRecvError::Closed);
    if (!st_->nonempty.load(std::memory_order_acquire) && !st_->ended.load(std::memory_order_acquire))
      return std::unexpected(TryRecvError::Empty);
    // A vector: empty, it allocates nothing (a deque would, on every receive).
    std::vector<typename detail::State<T>::SendHandler> admitted;
    std::expected<T, TryRecvError> out = std::unexpected(TryRecvError::Empty);
    {
      std::lock_guard lk(st_->m);
      if (st_->queue.empty()) {
        if (st_->senders == 0) out = std::unexpected(TryRecvError::Closed);
      } else if (st_->capacity == detail::State<T>::kUnbounded) {
        // Take the whole batch at once: the producers' lock is touched once per batch.
        local_.swap(st_->queue);
      } else {
        out = std::move(st_->queue.front());
        st_->queue.pop_front();
        st_->admit_blocked_locked(admitted);
      }
      st_->nonempty.store(!st_->queue.empty(), std::memory_order_release);
    }
    for (auto& h : admitted) h.complete(error_code(), std::optional<T>());
    if (!local_.empty()) return pop_local();
    return out;
  }

  // The next value, or nullopt once every sender is gone and the queue is drained.
  // Cancellable: throws operation_aborted; nothing is taken from the queue by a cancelled
  // wait.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::optional<T>(std::move(*r));
      if (r.error() == TryRecvError::Closed) co_return std::nullopt;
      co_await rt::detail::wait_ready(*this);
    }
  }

  // Values already queued (an estimate while senders are active).
  std::size_t size() const {
    std::size_t n = local_.size();
    if (st_) {
      std::lock_guard lk(st_->m);
      n += st_->queue.size();
    }
    return n;
  }

  // Low-level: registers `w` to fire with `index` when a value arrives or the channel
  // closes. Returns true (registering nothing) when a value or the close is already there.
  bool register_waker(std::shared_ptr<rt::detail::Wakeup> w, std::size_t index) {
    if (!local_.empty() || !st_) return true;
    std::lock_guard lk(st_->m);
    if (!st_->queue.empty() || st_->senders == 0) return true;
    st_->waker.arm(std::move(w), index);
    return false;
  }

 private:
  T pop_local() {
    T v = std::move(local_.front());
    local_.pop_front();
    return v;
  }
  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    std::deque<T> dropped;
    std::map<std::uint64_t, typename detail::State<T>::BlockedSend> blocked;
    {
      std::lock_guard lk(st->m);
      st->receiver_gone = true;
      dropped.swap(st->queue);
      blocked.swap(st->blocked);
      st->waker = {};
    }
    local_.clear();
    dropped.clear();
    for (auto& [id, b] : blocked)
      b.h.complete(error_code(), std::optional<T>(std::move(b.value)));
  }

  std::shared_ptr<detail::State<T>> st_;
  std::deque<T> local_;  // a batch taken from the shared queue, touched by the receiver only
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
  auto st = std::make_shared<detail::State<T>>(detail::State<T>::kUnbounded);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

// capacity must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc::bounded: capacity must be at least 1");
  auto st = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// What recv would give without waiting: a value queued, or an empty inner optional once the
// channel has ended; nullopt while it is empty.
template <class T>
std::optional<std::optional<T>> try_next(Receiver<T>& rx) {
  auto r = rx.try_recv();
  std::optional<std::optional<T>> out;
  if (r) out.emplace(std::move(*r));
  else if (r.error() == TryRecvError::Closed) out.emplace();
  return out;
}

}  // namespace mpsc

// Waits until one of the receivers has a value or is closed, or until `timeout` elapses,
// and returns the index of a ready receiver, or sizeof...(rx) for the timeout. Takes no
// value: the caller picks from the receivers in its own order of priority afterwards, so
// nothing is lost when several become ready at once. Works with every receiver type of
// this toolkit. Cancellable (throws operation_aborted).
template <class... Rx>
asio::awaitable<std::size_t> ready_any(std::optional<std::chrono::steady_clock::duration> timeout,
                                       Rx&... rx) {
  constexpr std::size_t n = sizeof...(Rx);
  std::shared_ptr<asio::steady_timer> timer;
  if (timeout) timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, *timeout);
  std::size_t got = co_await detail::wait_wakeup(
      [&](std::shared_ptr<detail::Wakeup> w) -> std::optional<std::size_t> {
        std::size_t i = 0;
        std::optional<std::size_t> ready;
        ((ready ? void() : (rx.register_waker(w, i) ? void(ready = i) : void()), ++i), ...);
        if (ready) return ready;
        if (timer)
          timer->async_wait([w, n](error_code ec) {
            if (!ec) w->fire({}, n);
          });
        return std::nullopt;
      });
  if (timer) timer->cancel();
  co_return got;
}

}  // namespace nuvro::rt
