#include "engine/knowledge/ann_index.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "engine/base/sort.hpp"
#include "engine/knowledge/vector_math.hpp"

namespace nuvro::knowledge {

Result<void> InMemoryAnnIndex::upsert_now(std::uint64_t id, Vector vector) const {
  if (vector.size() != dim_)
    return fail(CoreError::internal(fmt::format("vector dim {} != index dim {}", vector.size(), dim_)));
  std::unique_lock guard(lock_);
  for (Entry& e : entries_) {
    if (e.id == id) {
      e.vector = std::move(vector);
      return {};
    }
  }
  entries_.push_back(Entry{id, std::move(vector)});
  return {};
}

Result<std::vector<AnnHit>> InMemoryAnnIndex::search_now(std::span<const float> query, std::size_t top_k) const {
  if (query.size() != dim_)
    return fail(CoreError::internal(fmt::format("query dim {} != index dim {}", query.size(), dim_)));
  std::vector<AnnHit> hits;
  {
    std::shared_lock guard(lock_);
    hits.reserve(entries_.size());
    for (const Entry& e : entries_) hits.push_back(AnnHit{e.id, cosine(e.vector, query)});
  }
  stable_sort_desc_nan_last(hits, &AnnHit::score);
  hits.resize(std::min(top_k, hits.size()));
  return hits;
}

std::size_t InMemoryAnnIndex::size() const {
  std::shared_lock guard(lock_);
  return entries_.size();
}

Awaitable<void> InMemoryAnnIndex::upsert(std::uint64_t id, Vector vector) const {
  co_return upsert_now(id, std::move(vector));
}

Awaitable<std::vector<AnnHit>> InMemoryAnnIndex::search(std::span<const float> query, std::size_t top_k) const {
  co_return search_now(query, top_k);
}

Awaitable<std::size_t> InMemoryAnnIndex::len() const { co_return size(); }

}  // namespace nuvro::knowledge
