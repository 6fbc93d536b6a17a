#pragma once
// Forked children. A child process has only the thread that called fork(): every other thread of
// the parent is gone, with the locks it held and the work it was doing. What the process-wide
// runtimes built in the parent is abandoned in the child (never run, never destroyed: its locks
// may be held for good and its event descriptors are shared with the parent) and built anew on
// first use there.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace nuvro::rt {

// 0 in the process that was started, one more in each forked child than in its parent. Counted
// from the loading of the engine on, so that a state built before a fork tells itself apart.
std::uint64_t fork_generation() noexcept;

// A T (default-made) of this process: in a forked child, the first use makes a fresh one and
// leaves the parent's as it is, never destroyed, for work of the parent's threads that may hold
// or wait for it there and never runs again (a turn, a lock).
template <class T>
class ForkLocal {
 public:
  ForkLocal() = default;
  ForkLocal(const ForkLocal&) = delete;
  ForkLocal& operator=(const ForkLocal&) = delete;
  ~ForkLocal() {
    if (made_in_.load(std::memory_order_relaxed) == fork_generation()) delete p_.load(std::memory_order_relaxed);
  }

  T& get() {
    if (made_in_.load(std::memory_order_acquire) == fork_generation()) [[likely]]
      return *p_.load(std::memory_order_relaxed);
    return renew();
  }
  T* operator->() { return &get(); }

 private:
  T& renew() {
    std::lock_guard lk(m_);
    const std::uint64_t now = fork_generation();
    if (made_in_.load(std::memory_order_relaxed) != now) {
      p_.store(new T(), std::memory_order_relaxed);  // the parent's one is left to its holders
      made_in_.store(now, std::memory_order_release);
    }
    return *p_.load(std::memory_order_relaxed);
  }

  std::atomic<T*> p_{new T()};
  std::atomic<std::uint64_t> made_in_{fork_generation()};
  std::mutex m_;  // taken only for a renewal, in a child
};

}  // namespace nuvro::rt
