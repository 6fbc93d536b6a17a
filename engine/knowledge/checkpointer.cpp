/*
 * Keeps snapshots in one vector behind a shared mutex: a put appends under the exclusive lock,
 * while lookups scan from the front under a shared lock and return copies. Lookup time therefore
 * grows with the number of snapshots held. A fork is a get followed by a put, so it takes the lock
 * twice and other puts may land in between.
 */
#include "engine/knowledge/checkpointer.hpp"

#include <mutex>

#include <fmt/format.h>

#include "engine/base/clock.hpp"
#include "engine/base/ids.hpp"

namespace nuvro::knowledge {

Awaitable<void> InMemoryCheckpointer::put(Snapshot snapshot) const {
  {
    std::unique_lock guard(lock_);
    snapshots_.push_back(std::move(snapshot));
  }
  // `Awaitable<void>` yields a `Result<void>`, so success has to be returned as a value.
  co_return Result<void>{};
}

Awaitable<std::optional<Snapshot>> InMemoryCheckpointer::get(const CheckpointKey& key) const {
  std::optional<Snapshot> found;
  {
    std::shared_lock guard(lock_);
    for (const Snapshot& s : snapshots_) {
      if (s.key == key) {
        // Copied while the lock is held: a concurrent put may reallocate the vector and invalidate
        // `s`.
        found = s;
        break;
      }
    }
  }
  co_return found;
}

Awaitable<std::optional<Snapshot>> InMemoryCheckpointer::latest(std::string_view workflow_id,
                                                                std::string_view run_id) const {
  std::optional<Snapshot> found;
  {
    std::shared_lock guard(lock_);
    const Snapshot* best = nullptr;
    // With steps 3, 5, 5 the `>=` lets the second 5 replace the first.
    for (const Snapshot& s : snapshots_)
      if (s.key.workflow_id == workflow_id && s.key.run_id == run_id && (!best || s.key.super_step >= best->key.super_step))
        best = &s;
    if (best) found = *best;
  }
  co_return found;
}

Awaitable<std::vector<CheckpointMeta>> InMemoryCheckpointer::list(std::string_view workflow_id,
                                                                  std::string_view run_id) const {
  std::vector<CheckpointMeta> out;
  {
    std::shared_lock guard(lock_);
    for (const Snapshot& s : snapshots_)
      if (s.key.workflow_id == workflow_id && s.key.run_id == run_id)
        out.push_back(CheckpointMeta{s.key.workflow_id, s.key.run_id, s.key.super_step, s.timestamp_ms});
  }
  co_return out;
}

Awaitable<std::string> InMemoryCheckpointer::fork(const CheckpointKey& source,
                                                  std::vector<std::pair<std::string, Json>> overrides) const {
  auto found = co_await get(source);
  if (!found) co_return fail(std::move(found.error()));
  // The outer result reports a failed lookup, the inner optional an absent key.
  if (!*found)
    co_return fail(CoreError::internal(
        fmt::format("fork: source checkpoint {}#{} not found", source.run_id, source.super_step)));
  Snapshot next;
  // Moves out of the copy `get` returned, so the stored source keeps its values.
  next.values = std::move((*found)->values);
  // Overrides a=1 then a=2 leave a=2; a name the source lacks is added.
  for (auto& [k, v] : overrides) next.values.insert_or_assign(std::move(k), std::move(v));
  std::string run_id = prefixed_id("run-");
  next.key = CheckpointKey{source.workflow_id, run_id, source.super_step};
  next.label = "fork-of:" + source.run_id;
  next.timestamp_ms = now_ms_signed();
  auto put_result = co_await put(std::move(next));
  if (!put_result) co_return fail(std::move(put_result.error()));
  co_return run_id;
}

std::size_t InMemoryCheckpointer::size() const {
  std::shared_lock guard(lock_);
  return snapshots_.size();
}

}  // namespace nuvro::knowledge
