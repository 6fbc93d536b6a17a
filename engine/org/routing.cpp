/*
 * Chooses one child for a call by turn, by fewest past picks or by label text. The coroutine entry
 * point wraps a plain pick, which rejects an empty list before touching any counter. Picks are
 * const yet update shared counts, so those sit behind an atomic or a mutex.
 */
#include "engine/org/routing.hpp"

#include <algorithm>

#include "engine/base/text.hpp"

namespace nuvro::org {

PickOp ImmediateRouter::pick_child(const Children& children, std::string_view route) const {
  co_return pick(children, route);
}

Result<agent::CallableRef> RoundRobinRouter::pick(const Children& children, std::string_view) const {
  if (children.empty()) return fail(CoreError::internal("round-robin: no children"));
  const std::uint64_t i = next_.fetch_add(1, std::memory_order_relaxed);
  // With 3 children, counts 0, 1, 2, 3 give positions 0, 1, 2, 0.
  return children[i % children.size()].child;
}

std::shared_ptr<LoadAwareRouter> LoadAwareRouter::for_size(std::size_t size) {
  auto r = std::make_shared<LoadAwareRouter>();
  r->counters_.assign(size, 0);
  return r;
}

Result<agent::CallableRef> LoadAwareRouter::pick(const Children& children, std::string_view) const {
  if (children.empty()) return fail(CoreError::internal("load-aware: no children"));
  std::size_t chosen = 0;
  {
    // Search and increment share one lock, so two concurrent calls cannot both take the same
    // minimum before either is counted.
    std::lock_guard guard(lock_);
    // Counts 5, 5 with a third child become 5, 5, 0: position 2 takes the next five calls, then
    // the tie goes to position 0.
    if (counters_.size() != children.size()) counters_.resize(children.size(), 0);
    // min_element keeps the first of equal values: ties go to the earliest child.
    chosen = std::size_t(std::min_element(counters_.begin(), counters_.end()) - counters_.begin());
    counters_[chosen] += 1;  // wraps as 32-bit
  }
  return children[chosen].child;
}

std::vector<std::uint32_t> LoadAwareRouter::counters() const {
  std::lock_guard guard(lock_);
  return counters_;
}

Result<agent::CallableRef> CapabilityMatchRouter::pick(const Children& children, std::string_view route) const {
  if (children.empty()) return fail(CoreError::internal("capability-match: no children"));
  const std::string needle = lower_full(route);
  if (needle.empty()) return children.front().child;
  // List order decides, not closeness: route "data" picks "Database" when it is listed before
  // "Data".
  for (const ChildEntry& c : children)
    if (lower_full(c.label).find(needle) != std::string::npos) return c.child;
  return children.front().child;
}

}  // namespace nuvro::org
