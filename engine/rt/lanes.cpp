#include "engine/rt/lanes.hpp"

#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/rt/panic.hpp"

namespace nuvro::rt {

LaneSet::LaneSet(std::size_t count, Runtime::Options per_lane) {
  if (count == 0) count = 1;
  per_lane.worker_threads = 1;
  calls_ = std::make_unique<std::atomic<std::size_t>[]>(count);
  for (std::size_t i = 0; i < count; ++i) {
    cells_.push_back(new LazyRuntime([per_lane]() -> std::unique_ptr<Runtime> {
      try {
        return std::make_unique<Runtime>(per_lane);
      } catch (const std::exception& e) {
        throw Panic(fmt::format("the {} runtime failed to start: {}", per_lane.thread_name, e.what()));
      }
    }));
  }
}

LaneSet::~LaneSet() {
  for (LazyRuntime* cell : cells_) {
    delete cell->peek();
    delete cell;
  }
}

LaneSet::Claim LaneSet::claim() {
  std::size_t best = 0;
  std::size_t fewest = calls_[0].load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < cells_.size() && fewest > 0; ++i) {
    const std::size_t n = calls_[i].load(std::memory_order_relaxed);
    if (n < fewest) {
      best = i;
      fewest = n;
    }
  }
  Runtime* r = &cells_[best]->get();  // may throw: nothing is counted yet
  calls_[best].fetch_add(1, std::memory_order_relaxed);
  return Claim(r, &calls_[best]);
}

Runtime& LaneSet::next() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % cells_.size();
  return cells_[i]->get();
}

Runtime* LaneSet::here() const {
  for (LazyRuntime* cell : cells_) {
    if (Runtime* r = cell->peek(); r && r->is_worker_thread()) return r;
  }
  return nullptr;
}

LaneSet& bridge_lanes() {
  // Leaked on purpose, like the other process-wide runtimes.
  static LaneSet* lanes = [] {
    Runtime::Options o{.thread_name = "nuvro-bridge", .worker_threads = 1, .blocking_thread_name = "nuvro-bridge-bk"};
    // Long enough to cover an awaited call that finishes at once and the caller's turn-around
    // to the next one; an idle lane sleeps after it and costs nothing.
    o.spin_before_sleep = std::chrono::microseconds(100);
    // Python guests run here and may block: a blocked lane is stood in for.
    o.spare_when_blocked = true;
    return new LaneSet(glue_worker_count(), std::move(o));
  }();
  return *lanes;
}

}  // namespace nuvro::rt
