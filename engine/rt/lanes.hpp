#pragma once
// Lanes: a fixed set of single-worker runtimes, built on first use and never torn down, where a
// task runs from start to end on the one lane it was given. On a runtime of several workers
// every completion may hand the waiting coroutine from one worker to another (a wake-up and a
// futex round trip each); on a single-threaded context it resumes in place.
//
//   LaneSet::Claim claim = lanes.claim();     // the lane with the fewest claims in hand
//   rt::spawn(claim.runtime(), task(std::move(claim)));
//
// A claim is held for as long as the call it was taken for runs: the lane with the fewest
// claims is taken (the first on a tie), so calls made one after another keep meeting the same
// lane while it still polls (Options::spin_before_sleep), and calls made at once spread over
// all of them.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "engine/rt/runtime.hpp"

namespace nuvro::rt {

class LaneSet {
 public:
  // `count` lanes (at least one), each a runtime of `per_lane` with one worker. A lane that
  // fails to start throws rt::Panic "the <thread name> runtime failed to start: <why>" from the
  // call that needed it; the next call tries again.
  LaneSet(std::size_t count, Runtime::Options per_lane);
  // Stops the lanes (only sets made by tests ever go: the process-wide ones are leaked).
  ~LaneSet();
  LaneSet(const LaneSet&) = delete;
  LaneSet& operator=(const LaneSet&) = delete;

  std::size_t size() const { return cells_.size(); }

  class Claim {
   public:
    Claim(Claim&& o) noexcept : runtime_(o.runtime_), calls_(std::exchange(o.calls_, nullptr)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (calls_) calls_->fetch_sub(1, std::memory_order_relaxed);
    }
    Runtime& runtime() const { return *runtime_; }

   private:
    friend class LaneSet;
    Claim(Runtime* r, std::atomic<std::size_t>* calls) : runtime_(r), calls_(calls) {}
    Runtime* runtime_;
    std::atomic<std::size_t>* calls_;
  };

  Claim claim();
  // The next lane in turn.
  Runtime& next();
  // The lane whose worker the calling thread is, or nullptr.
  Runtime* here() const;

 private:
  std::vector<LazyRuntime*> cells_;
  std::unique_ptr<std::atomic<std::size_t>[]> calls_;
  std::atomic<std::size_t> next_{0};
};

// The lanes of the bridge (threads "nuvro-bridge", rt::glue_worker_count() of them, each polling
// 100 µs after its work): where the tasks handed to Python run. A lane whose worker is blocked in a
// Python guest is run by a spare thread meanwhile (rt/blocking.hpp), so tasks there take a strand.
LaneSet& bridge_lanes();

}  // namespace nuvro::rt
