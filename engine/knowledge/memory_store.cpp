/*
 * Keeps memory items in one vector behind a shared mutex: a put appends under the exclusive lock,
 * and a listing copies its matches under the shared lock, then sorts and cuts the copy after
 * letting go, so sorting holds up no writer.
 */
#include "engine/knowledge/memory_store.hpp"

#include <algorithm>
#include <mutex>

namespace nuvro::knowledge {

boost::asio::awaitable<Result<void>> InMemoryStore::put(core::MemoryItem item) const {
  {
    std::unique_lock guard(lock_);
    items_.push_back(std::move(item));
  }
  co_return Result<void>{};
}

std::vector<core::MemoryItem> InMemoryStore::list_now(const core::MemoryNamespace& ns, std::size_t limit) const {
  std::vector<core::MemoryItem> out;
  {
    std::shared_lock guard(lock_);
    for (const core::MemoryItem& item : items_)
      if (item.ns == ns) out.push_back(item);
  }
  // Stamps 5, 9, 5 come out as 9, then the two 5s as they were put.
  std::stable_sort(out.begin(), out.end(),
                   [](const core::MemoryItem& a, const core::MemoryItem& b) { return a.timestamp_ms > b.timestamp_ms; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

boost::asio::awaitable<Result<std::vector<core::MemoryItem>>> InMemoryStore::list(const core::MemoryNamespace& ns,
                                                                                  std::size_t limit) const {
  co_return list_now(ns, limit);
}

}  // namespace nuvro::knowledge
