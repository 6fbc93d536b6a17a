#pragma once
// A hash map split into shards, each behind its own reader-writer lock held only for one
// lookup, insertion or removal; nothing may await while a visitor runs.
#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuvro::channel {

template <class K, class V, std::size_t Shards = 16>
class ShardedMap {
 public:
  // Runs `f(const V&)` under the shard's read lock; false when the key is absent.
  template <class F>
  bool visit(const K& key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lk(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    std::forward<F>(f)(it->second);
    return true;
  }

  std::optional<V> get(const K& key) const
    requires std::is_copy_constructible_v<V>
  {
    std::optional<V> out;
    visit(key, [&](const V& v) { out.emplace(v); });
    return out;
  }

  bool contains(const K& key) const {
    return visit(key, [](const V&) {});
  }

  // Inserts or replaces; the replaced value is given back (and released by the caller outside
  // the lock).
  std::optional<V> insert(K key, V value) {
    Shard& s = shard(key);
    std::optional<V> old;
    std::unique_lock lk(s.m);
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      old.emplace(std::move(it->second));
      it->second = std::move(value);
    } else {
      s.map.emplace(std::move(key), std::move(value));
    }
    return old;
  }

  std::optional<V> take(const K& key) {
    Shard& s = shard(key);
    std::optional<V> out;
    std::unique_lock lk(s.m);
    auto it = s.map.find(key);
    if (it == s.map.end()) return out;
    out.emplace(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  // Every key, shard by shard.
  std::vector<K> keys() const {
    std::vector<K> out;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.m);
      for (const auto& [k, v] : s.map) out.push_back(k);
    }
    return out;
  }

  // Empties the map, giving back what it held.
  std::vector<V> take_all() {
    std::vector<V> out;
    for (Shard& s : shards_) {
      std::unique_lock lk(s.m);
      for (auto& [k, v] : s.map) out.push_back(std::move(v));
      s.map.clear();
    }
    return out;
  }

 private:
  struct Shard {
    mutable std::shared_mutex m;
    std::unordered_map<K, V> map;
  };
  Shard& shard(const K& key) { return shards_[std::hash<K>{}(key) % Shards]; }
  const Shard& shard(const K& key) const { return shards_[std::hash<K>{}(key) % Shards]; }
  std::array<Shard, Shards> shards_;
};

}  // namespace nuvro::channel
