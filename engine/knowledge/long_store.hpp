#pragma once
// A long-term keyed store: JSON values filed under hierarchical namespaces, each optionally with
// an embedding, found again by exact address, by namespace prefix and by similarity.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/knowledge/embedder.hpp"

namespace nuvro::knowledge {

// The parts of a namespace, in order; any number, empty strings allowed.
using Namespace = std::vector<std::string>;

// Whether `ns` begins with every part of `prefix`, whole part by whole part: (a) covers (a) and
// (a, b), not (ab). The empty prefix covers everything.
bool namespace_starts_with(const Namespace& ns, const Namespace& prefix);

struct StoreItem {
  Namespace ns;
  std::string key;
  Json value;
  std::optional<Vector> embedding;
  float score = 0.0f;  // set by a search on the copies it returns
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

class LongStore {
 public:
  virtual ~LongStore() = default;
  // Arguments passed by reference or span are borrowed until the awaitable completes.
  virtual Awaitable<void> put(const Namespace& ns, std::string_view key, Json value,
                              std::optional<Vector> embedding) const = 0;
  virtual Awaitable<std::optional<StoreItem>> get(const Namespace& ns, std::string_view key) const = 0;
  virtual Awaitable<void> remove(const Namespace& ns, std::string_view key) const = 0;
  // At most `top_k` items filed under `ns` (a prefix), best first.
  virtual Awaitable<std::vector<StoreItem>> search(const Namespace& ns, std::size_t top_k,
                                                   std::optional<std::span<const float>> query) const = 0;
  virtual Awaitable<std::vector<Namespace>> list_namespaces(const Namespace& prefix) const = 0;
};

using LongStoreHandle = std::shared_ptr<LongStore>;

// The in-memory long store. Items keep their place when updated; a re-put without an embedding
// keeps the stored one and `created_at_ms`. `get` and `remove` match the namespace exactly.
// `search` ranks by cosine similarity with a query (0 for an item without an embedding, of
// another length, or for an empty query), by `updated_at_ms` without one, newest first; equal
// keys keep storage order. Never fails; never suspends.
class InMemoryLongStore final : public LongStore {
 public:
  using Clock = std::int64_t (*)();
  // `now` gives wall-clock milliseconds since the Unix epoch.
  explicit InMemoryLongStore(Clock now = nullptr);

  Awaitable<void> put(const Namespace& ns, std::string_view key, Json value,
                      std::optional<Vector> embedding) const override;
  Awaitable<std::optional<StoreItem>> get(const Namespace& ns, std::string_view key) const override;
  Awaitable<void> remove(const Namespace& ns, std::string_view key) const override;
  Awaitable<std::vector<StoreItem>> search(const Namespace& ns, std::size_t top_k,
                                           std::optional<std::span<const float>> query) const override;
  Awaitable<std::vector<Namespace>> list_namespaces(const Namespace& prefix) const override;

 private:
  void put_now(const Namespace& ns, std::string_view key, Json value, std::optional<Vector> embedding) const;
  std::optional<StoreItem> get_now(const Namespace& ns, std::string_view key) const;
  void remove_now(const Namespace& ns, std::string_view key) const;
  std::vector<StoreItem> search_now(const Namespace& ns, std::size_t top_k,
                                    std::optional<std::span<const float>> query) const;
  std::vector<Namespace> list_namespaces_now(const Namespace& prefix) const;

  Clock now_;
  mutable std::shared_mutex lock_;
  mutable std::vector<StoreItem> items_;
};

}  // namespace nuvro::knowledge
