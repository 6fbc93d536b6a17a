#pragma once
// Copies of pushed audio chunks whose buffers come back for reuse once every holder has let go.
// A session's chunks are made on the pushing thread and freed on its I/O thread after the send;
// a fresh buffer each time makes both threads meet in the allocator's shared arena (a lock, often
// contended) for every chunk. The pool keeps a ring of buffers it still owns; a buffer whose only
// owner is the pool again is refilled in place.
//
//   BytesPool pool;
//   SharedBytes chunk = pool.copy(data);   // equal bytes, maybe a reused buffer
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/speech/records.hpp"

namespace nuvro::speech {

class BytesPool {
 public:
  // The ring: enough for a session's queue of sent-but-unfreed chunks.
  static constexpr std::size_t kSlots = 80;
  // Larger chunks are copied as before, so the pool never keeps large buffers alive.
  static constexpr std::size_t kMaxPooled = std::size_t{64} << 10;

  SharedBytes copy(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxPooled) return fresh(bytes);
    std::lock_guard lock(m_);
    if (ring_.size() < kSlots) {
      ring_.push_back(fresh(bytes));
      return ring_.back();
    }
    std::shared_ptr<std::vector<std::uint8_t>>& slot = ring_[next_];
    next_ = (next_ + 1) % kSlots;
    if (slot.use_count() == 1) {
      // The last other holder released it: its reads happen before our writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      slot->assign(bytes.begin(), bytes.end());
      return slot;
    }
    slot = fresh(bytes);  // still held: that holder frees the old one
    return slot;
  }

 private:
  static std::shared_ptr<std::vector<std::uint8_t>> fresh(std::span<const std::uint8_t> bytes) {
    return std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  }

  std::mutex m_;
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> ring_;
  std::size_t next_ = 0;
};

}  // namespace nuvro::speech
