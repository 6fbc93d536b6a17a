/*
 * Holds items in one vector under a shared mutex and finds them by linear scan. The `_now` methods
 * do the work and take the lock; the coroutines at the end only wrap them, so no lock is held
 * across a suspension. A put updates a matching item in place, which keeps each pair of namespace
 * and key unique and lets a lookup stop at its first match.
 */
#include "engine/knowledge/long_store.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <span>

#include "engine/base/clock.hpp"
#include "engine/base/sort.hpp"
#include "engine/knowledge/vector_math.hpp"

namespace nuvro::knowledge {

bool namespace_starts_with(const Namespace& ns, const Namespace& prefix) {
  // The size test must come first: `std::equal` reads as many parts from `ns` as `prefix` has.
  return ns.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

InMemoryLongStore::InMemoryLongStore(Clock now) : now_(now ? now : &now_ms_signed) {}

void InMemoryLongStore::put_now(const Namespace& ns, std::string_view key, Json value,
                                std::optional<Vector> embedding) const {
  // Read before locking, so the clock function never runs under the lock.
  const std::int64_t now = now_();
  std::unique_lock guard(lock_);
  for (StoreItem& item : items_) {
    if (item.ns == ns && item.key == key) {
      item.value = std::move(value);
      if (embedding) item.embedding = std::move(embedding);
      item.updated_at_ms = now;
      return;
    }
  }
  // A new item starts with equal creation and update times.
  items_.push_back(StoreItem{ns, std::string(key), std::move(value), std::move(embedding), 0.0f, now, now});
}

std::optional<StoreItem> InMemoryLongStore::get_now(const Namespace& ns, std::string_view key) const {
  std::shared_lock guard(lock_);
  for (const StoreItem& item : items_)
    if (item.ns == ns && item.key == key) return item;
  return std::nullopt;
}

void InMemoryLongStore::remove_now(const Namespace& ns, std::string_view key) const {
  std::unique_lock guard(lock_);
  // Removing an absent address changes nothing and still counts as success.
  std::erase_if(items_, [&](const StoreItem& item) { return item.ns == ns && item.key == key; });
}

// Items are scored where they lie, under the read lock; only the ones returned are copied.
std::vector<StoreItem> InMemoryLongStore::search_now(const Namespace& ns, std::size_t top_k,
                                                     std::optional<std::span<const float>> query) const {
  std::vector<StoreItem> out;
  std::shared_lock guard(lock_);
  if (query) {
    // Items with an embedding of the query's length are scored kCosineBatch at a time; the
    // ranking does not depend on the order of the offers.
    const std::span<const float> q = *query;
    // The query's norm is computed once and reused for every batch.
    const float q_root = std::sqrt(sum_of_squares(q));
    // Capped by the item count, so a huge `top_k` does not ask for more places than there are
    // items.
    TopByScore best(std::min(top_k, items_.size()));
    const float* rows[kCosineBatch];
    // Maps a batch row back to its index in `items_`; the two differ once an item is skipped or
    // scored directly.
    std::size_t at[kCosineBatch];
    std::size_t pending = 0;
    const auto flush = [&] {
      float scores[kCosineBatch];
      cosine_batch(q, q_root, std::span<const float* const>(rows, pending), scores);
      for (std::size_t i = 0; i < pending; ++i) best.offer(scores[i], at[i]);
      pending = 0;
    };
    for (std::size_t i = 0; i < items_.size() && top_k != 0; ++i) {
      const StoreItem& item = items_[i];
      if (!namespace_starts_with(item.ns, ns)) continue;
      // Such items are offered at 0 rather than dropped, so they can fill free places and outrank
      // negative scores: with 0.8, -0.3 and an item without an embedding, a `top_k` of 2 returns
      // the 0.8 and the 0.
      if (!item.embedding || item.embedding->size() != q.size() || q.empty()) {
        best.offer(0.0f, i);
        continue;
      }
      // The pointer stays valid until the flush because the read lock keeps `items_` from
      // changing.
      rows[pending] = item.embedding->data();
      at[pending] = i;
      if (++pending == kCosineBatch) flush();
    }
    // Scores the rows left over from the last, partly filled batch.
    flush();
    for (const auto& r : best.take()) {
      out.push_back(items_[r.pos]);
      out.back().score = r.score;
    }
    return out;
  }
  // Sorts indices instead of items, so only the kept ones are copied. Update times 5, 9, 5 give
  // the order 1, 0, 2, and a `top_k` of 2 keeps 1 and 0.
  std::vector<std::size_t> under;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (namespace_starts_with(items_[i].ns, ns)) under.push_back(i);
  const auto newer = [this](std::size_t a, std::size_t b) { return items_[a].updated_at_ms > items_[b].updated_at_ms; };
  std::stable_sort(under.begin(), under.end(), newer);
  if (under.size() > top_k) under.resize(top_k);
  out.reserve(under.size());
  for (std::size_t i : under) out.push_back(items_[i]);
  return out;
}

std::vector<Namespace> InMemoryLongStore::list_namespaces_now(const Namespace& prefix) const {
  std::vector<Namespace> out;
  std::shared_lock guard(lock_);
  // Namespaces come out in the order of their first item, each once.
  for (const StoreItem& item : items_)
    if (namespace_starts_with(item.ns, prefix) && std::find(out.begin(), out.end(), item.ns) == out.end())
      out.push_back(item.ns);
  return out;
}

// An Asio awaitable starts only when awaited, so the item is stored then, not at the call, and the
// borrowed arguments are first read at that point.
Awaitable<void> InMemoryLongStore::put(const Namespace& ns, std::string_view key, Json value,
                                       std::optional<Vector> embedding) const {
  put_now(ns, key, std::move(value), std::move(embedding));
  co_return Result<void>{};
}

Awaitable<std::optional<StoreItem>> InMemoryLongStore::get(const Namespace& ns, std::string_view key) const {
  co_return get_now(ns, key);
}

Awaitable<void> InMemoryLongStore::remove(const Namespace& ns, std::string_view key) const {
  remove_now(ns, key);
  co_return Result<void>{};
}

Awaitable<std::vector<StoreItem>> InMemoryLongStore::search(const Namespace& ns, std::size_t top_k,
                                                            std::optional<std::span<const float>> query) const {
  co_return search_now(ns, top_k, query);
}

Awaitable<std::vector<Namespace>> InMemoryLongStore::list_namespaces(const Namespace& prefix) const {
  co_return list_namespaces_now(prefix);
}

}  // namespace nuvro::knowledge
