#pragma once
// Broadcast channel: every receiver sees every value sent after it subscribed. The channel
// keeps the `capacity` newest values; a receiver that falls further behind loses the
// oldest and is told how many on its next receive (Lagged), then goes on from the oldest
// value still kept. Closed comes once every sender is gone and the receiver has read all
// that is kept. Sending works from any thread and never blocks. A channel made with a Name
// also logs one warning each time a receiver is found to have lost values, naming the stream and
// how many it lost: readers that skip lags go on, and the loss is not silent.
#include "engine/base/log.hpp"
#include "engine/rt/detail/wake.hpp"
#include "engine/rt/mpsc.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvro::rt::broadcast {

struct RecvError {
  enum class Kind { Closed, Lagged };
  Kind kind;
  std::uint64_t skipped = 0;  // for Lagged: how many values this receiver lost
  bool operator==(const RecvError&) const = default;
};

struct TryRecvError {
  enum class Kind { Empty, Closed, Lagged };
  Kind kind;
  std::uint64_t skipped = 0;
  bool operator==(const TryRecvError&) const = default;
};

// What a lag is logged under: the log target of the module that owns the stream, and the
// stream's kind as its readers know it. Both outlive the channel (string literals).
struct Name {
  std::string_view target;
  std::string_view stream;
};

namespace detail {
inline void log_lag(const Name& name, std::size_t capacity, std::uint64_t skipped) {
  if (name.stream.empty()) return;
  log::warn(name.target, "a subscriber fell behind: its oldest events were skipped",
            {{"stream", name.stream}, {"skipped", skipped}, {"capacity", capacity}});
}

template <class T>
struct State {
  State(std::size_t cap, Name n) : capacity(cap), name(n) {}
  const std::size_t capacity;
  const Name name;
  std::mutex m;
  std::deque<T> buf;
  std::uint64_t head = 0;  // sequence number of buf.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t next_rx_id = 0;
  std::map<std::uint64_t, rt::detail::WakerSlot> wakers;  // receiver id -> its waiter
  std::uint64_t tail() const { return head + buf.size(); }

  std::vector<rt::detail::WakerSlot> take_wakers_locked() {
    std::vector<rt::detail::WakerSlot> out;
    out.reserve(wakers.size());
    for (auto& [id, w] : wakers) out.push_back(w.take());
    wakers.clear();
    return out;
  }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : st_(std::move(s)) {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.st_) {}
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    std::vector<rt::detail::WakerSlot> ws;
    {
      std::lock_guard lk(st_->m);
      if (--st_->senders == 0) ws = st_->take_wakers_locked();
    }
    for (auto& w : ws) w.fire();
  }

  // Sends to every current receiver and returns how many there are; gives the value back
  // when there is none.
  std::expected<std::size_t, SendError<T>> send(T v) {
    if (!st_) return std::unexpected(SendError<T>{std::move(v)});
    std::vector<rt::detail::WakerSlot> ws;
    std::size_t n;
    {
      std::lock_guard lk(st_->m);
      n = st_->receivers;
      if (n == 0) return std::unexpected(SendError<T>{std::move(v)});
      st_->buf.push_back(std::move(v));
      if (st_->buf.size() > st_->capacity) {
        st_->buf.pop_front();
        ++st_->head;
      }
      ws = st_->take_wakers_locked();
    }
    for (auto& w : ws) w.fire();
    return n;
  }

  // A new receiver that sees the values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(st_); }

  std::size_t receiver_count() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->receivers;
  }

 private:
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : st_(std::move(s)) {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    ++st_->receivers;
    id_ = st_->next_rx_id++;
    next_ = st_->tail();
  }
  Receiver(Receiver&& o) noexcept
      : st_(std::move(o.st_)), id_(o.id_), next_(o.next_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      id_ = o.id_;
      next_ = o.next_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // A new receiver of the same channel that starts at the newest position.
  Receiver resubscribe() const { return Receiver(st_); }

  std::expected<T, TryRecvError> try_recv() {
    if (!st_) return std::unexpected(TryRecvError{TryRecvError::Kind::Closed});
    std::uint64_t skipped;
    {
      std::lock_guard lk(st_->m);
      if (next_ >= st_->head) {
        if (next_ < st_->tail()) return st_->buf[static_cast<std::size_t>(next_++ - st_->head)];
        if (st_->senders == 0) return std::unexpected(TryRecvError{TryRecvError::Kind::Closed});
        return std::unexpected(TryRecvError{TryRecvError::Kind::Empty});
      }
      skipped = st_->head - next_;
      next_ = st_->head;
    }
    // Once per episode: the receiver goes on from the oldest value kept.
    detail::log_lag(st_->name, st_->capacity, skipped);
    return std::unexpected(TryRecvError{TryRecvError::Kind::Lagged, skipped});
  }

  // The next value, Lagged(n) after losing n values, or Closed. Cancellable (throws
  // operation_aborted; the receiver's position is unchanged).
  asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      switch (r.error().kind) {
        case TryRecvError::Kind::Lagged:
          co_return std::unexpected(RecvError{RecvError::Kind::Lagged, r.error().skipped});
        case TryRecvError::Kind::Closed:
          co_return std::unexpected(RecvError{RecvError::Kind::Closed});
        case TryRecvError::Kind::Empty:
          break;
      }
      co_await rt::detail::wait_ready(*this);
    }
  }

  // Low-level, see mpsc::Receiver::register_waker.
  bool register_waker(std::shared_ptr<rt::detail::Wakeup> w, std::size_t index) {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    if (next_ != st_->tail() || st_->senders == 0) return true;
    st_->wakers[id_].arm(std::move(w), index);
    return false;
  }

 private:
  void release() {
    if (!st_) return;
    auto st = std::move(st_);
    std::lock_guard lk(st->m);
    --st->receivers;
    st->wakers.erase(id_);
    // Values no receiver can reach any more are not worth keeping.
    if (st->receivers == 0) {
      st->head = st->tail();
      st->buf.clear();
    }
  }

  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t id_ = 0;
  std::uint64_t next_ = 0;
};

// capacity must be at least 1. With a `name`, every lag a receiver meets is logged.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, Name name = {}) {
  if (capacity == 0) throw std::invalid_argument("broadcast::channel: capacity must be at least 1");
  auto st = std::make_shared<detail::State<T>>(capacity, name);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace nuvro::rt::broadcast
