#pragma once
// FIFO-fair async mutex: `co_await m.lock()` gives a guard; waiters get the lock in the
// order they asked, handed over directly on unlock (nobody can barge in between).
#include "engine/rt/detail/wake.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace nuvro::rt {

class AsyncMutex {
 public:
  // Holds the lock until destroyed or unlock() is called. Empty when default-made.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Cancellable: a cancelled wait throws operation_aborted and leaves
  // the queue; a lock already handed to it is released with the discarded guard.
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const {
    std::lock_guard lk(m_);
    return locked_;
  }

 private:
  using Handler = detail::PendingHandler<void(error_code, Guard)>;
  struct CancelWait {
    AsyncMutex* mx;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t t);
  };
  void release();

  mutable std::mutex m_;
  bool locked_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Handler> waiters_;  // by arrival
};

inline std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, Guard)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lk(m_);
        if (!locked_ && waiters_.empty()) {
          locked_ = true;
          lk.unlock();
          detail::post_completion(std::move(handler), error_code(), Guard(this));
          return;
        }
        std::uint64_t id = next_id_++;
        if (slot.is_connected()) slot.template emplace<CancelWait>(this, id);
        waiters_.emplace(id, Handler(std::move(handler)));
      },
      asio::use_awaitable);
}

inline void AsyncMutex::release() {
  Handler next;
  {
    std::lock_guard lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto it = waiters_.begin();
    next = std::move(it->second);
    waiters_.erase(it);
  }
  next.complete(error_code(), Guard(this));
}

inline void AsyncMutex::CancelWait::operator()(asio::cancellation_type_t t) {
  if (t == asio::cancellation_type::none) return;
  Handler h;
  {
    std::lock_guard lk(mx->m_);
    auto it = mx->waiters_.find(id);
    if (it == mx->waiters_.end()) return;
    h = std::move(it->second);
    mx->waiters_.erase(it);
  }
  h.complete(error_code(asio::error::operation_aborted), Guard());
}

}  // namespace nuvro::rt
