#include "bindings/guest/registry.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "bindings/frame/errors.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {
namespace {

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
    std::size_t h = std::hash<std::string>{}(p.first);
    return h ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// A map split into shards, each behind its own reader-writer lock. Values removed from the map
// are handed back to the caller, so that releasing them (which can run Python code that uses
// the registry again) happens after the shard is unlocked.
template <class K, class V, class H = std::hash<K>>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 16;

  // Inserts or replaces; gives back the replaced value (a default value when there was none).
  V put(K k, V v) {
    Shard& s = shard(k);
    std::unique_lock lk(s.m);
    auto it = s.map.find(k);
    if (it == s.map.end()) {
      s.map.emplace(std::move(k), std::move(v));
      return V{};
    }
    return std::exchange(it->second, std::move(v));
  }

  std::optional<V> get(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock lk(s.m);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Visits every entry, shard by shard, each shard held for reading while it is walked.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.m);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lk(s.m);
      n += s.map.size();
    }
    return n;
  }

  // Empties the map; the removed values are the caller's to drop.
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
    std::unordered_map<K, V, H> map;
  };
  Shard& shard(const K& k) { return shards_[H{}(k) % kShards]; }
  const Shard& shard(const K& k) const { return shards_[H{}(k) % kShards]; }
  std::array<Shard, kShards> shards_;
};

using GuestMap = ShardedMap<std::pair<std::string, std::string>, GuestObject, PairHash>;
using ToolMap = ShardedMap<std::string, GuestTool>;

// Never destroyed: the stored targets must not be released after the interpreter is gone.
GuestMap& guests() {
  static GuestMap* m = new GuestMap;
  return *m;
}
ToolMap& guest_tools() {
  static ToolMap* m = new ToolMap;
  return *m;
}

GuestObject hold(PyObject* target) { return share(PyHandle::borrow(target)); }

}  // namespace

GuestKey guest_register(std::string_view kind, std::string_view key, PyObject* target) {
  GuestKey where{std::string(kind), std::string(key)};
  GuestObject old = guests().put({where.kind, where.key}, hold(target));
  return where;  // `old` is released here, outside the shard's lock
}

void guest_register_tool(std::string_view key, agent::ToolDescriptor descriptor, PyObject* target) {
  GuestObject h = hold(target);
  GuestTool old_tool = guest_tools().put(std::string(key), GuestTool{std::move(descriptor), h});
  GuestObject old = guests().put({"tool", std::string(key)}, std::move(h));
}

GuestObject guest_lookup(std::string_view kind, std::string_view key) {
  auto found = guests().get({std::string(kind), std::string(key)});
  return found ? std::move(*found) : GuestObject{};
}

GuestObject require_guest_factory(std::string_view kind, std::string_view key) {
  GuestObject found = guest_lookup(kind, key);
  if (!found)
    raise(PyExc_KeyError,
          fmt::format("no guest factory registered under ({}, {})", nuvro::quoted(kind), nuvro::quoted(key)));
  return found;
}

void raise_not_registered(std::string_view what, std::string_view key) {
  raise(PyExc_KeyError, fmt::format("no {} registered with key {}", what, nuvro::quoted(key)));
}

std::optional<GuestTool> guest_tool_lookup(std::string_view key) { return guest_tools().get(std::string(key)); }

std::vector<std::string> guest_tool_keys() {
  std::vector<std::string> keys;
  guest_tools().for_each([&](const std::string& k, const GuestTool&) { keys.push_back(k); });
  return keys;
}

std::vector<std::string> list_factories(std::string_view kind) {
  std::vector<std::string> keys;
  guests().for_each([&](const auto& k, const GuestObject&) {
    if (k.first == kind) keys.push_back(k.second);
  });
  if (kind == "tool") {
    for (std::string& k : guest_tool_keys()) {
      bool seen = false;
      for (const std::string& have : keys)
        if (have == k) { seen = true; break; }
      if (!seen) keys.push_back(std::move(k));
    }
  }
  return keys;
}

std::size_t clear_factories() {
  const std::size_t n = guests().size() + guest_tools().size();
  // Dropped after each map is unlocked, in this order: GUESTS first, then GUEST_TOOLS.
  { auto released = guests().take_all(); }
  { auto released = guest_tools().take_all(); }
  return n;
}

}  // namespace nuvro::py
