/*
 * Keeps published artifacts in a hash map split into sixteen shards, each under its own
 * reader-writer lock. The hash of kind, id and version picks the shard, so an exact lookup locks
 * one shard, while searches by kind or id visit them all in turn. A gated publish first runs the
 * pass-rate check, then goes through the plain publish. Records are immutable once stored and
 * handed out as shared handles, so a reader may keep one after it has been replaced.
 */
#include "engine/registry/registry.hpp"

#include <cmath>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "engine/base/text.hpp"

namespace nuvro::registry {

namespace {

// Indexed by the enumerator's value in both directions, so the order must match ArtifactKind.
constexpr std::array<std::string_view, kArtifactKindCount> kNames = {
    "tool_set", "skill", "persona", "agent", "workflow",
    "harness", "harness_set", "channel", "avatar"};

struct Key {
  ArtifactKind kind;
  std::string id;
  Version version;
  bool operator==(const Key&) const = default;
};

// Takes the parts rather than a Key so that lookups and the map's own hasher share one function;
// were they to differ, get would search the wrong shard.
std::size_t hash_key(ArtifactKind kind, std::string_view id, const Version& v) {
  std::size_t h = std::hash<std::string_view>{}(id);
  auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(static_cast<std::size_t>(kind));
  mix(v.major);
  mix(v.minor);
  mix(v.patch);
  mix(std::hash<std::string>{}(v.pre));
  mix(std::hash<std::string>{}(v.build));
  return h;
}

struct KeyHash {
  std::size_t operator()(const Key& k) const { return hash_key(k.kind, k.id, k.version); }
};

// Three decimals of the exact single-precision value; a NaN reads "nan" whatever its sign.
std::string rate_text(float v) {
  if (std::isnan(v)) return "nan";
  return float_fixed(static_cast<double>(v), 3);
}

}  // namespace

struct Registry::Store {
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, RecordHandle, KeyHash> map;
  };
  std::array<Shard, kShards> shards;

  Shard& shard_for(std::size_t hash) { return shards[hash % kShards]; }
};

std::string_view as_str(ArtifactKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

std::expected<ArtifactKind, std::string> parse_kind(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<ArtifactKind>(i);
  return std::unexpected("unknown artifact kind: " + quoted(name));
}

std::optional<std::string> gate_refusal(std::optional<float> baseline, float current,
                                        float tolerance) {
  // A rate that is not a number cannot show the version passes.
  bool invalid = std::isnan(current) ||
                 (baseline && (std::isnan(*baseline) || std::isnan(tolerance)));
  std::string tail = "pass_rate " + rate_text(current);
  if (baseline) tail += " < baseline " + rate_text(*baseline) + " - tol " + rate_text(tolerance);
  // Must come before the baseline test, so that a NaN rate is refused even on a first publish. The
  // comparison below would be false for NaN and admit it.
  if (invalid) return "invalid pass rate: " + tail;
  if (!baseline) return std::nullopt;
  const float sum = current + tolerance;  // single-precision arithmetic, as stored
  if (sum < *baseline) return "regression: " + tail;
  return std::nullopt;
}

Registry::Registry() : store_(std::make_shared<Store>()) {}

RecordHandle Registry::publish(ArtifactRecord record) const {
  auto handle = std::make_shared<const ArtifactRecord>(std::move(record));
  Key key{handle->kind, handle->id, handle->version};
  auto& shard = store_->shard_for(KeyHash{}(key));
  RecordHandle old;  // released after the lock
  {
    std::unique_lock lock(shard.mutex);
    auto [it, inserted] = shard.map.try_emplace(std::move(key), handle);
    if (!inserted) {
      // Moving the old handle out means that, if it is the last one, its payload is destroyed
      // without holding up the shard.
      old = std::move(it->second);
      it->second = handle;
    }
  }
  return handle;
}

Result<RecordHandle> Registry::publish_gated(ArtifactRecord record,
                                             std::optional<EvalSummary> baseline,
                                             EvalSummary current, float tolerance) const {
  std::optional<float> base;
  if (baseline) base = baseline->pass_rate;
  if (auto refusal = gate_refusal(base, current.pass_rate, tolerance))
    return fail(CoreError::policy(std::move(*refusal)));
  // Overwrites any rates the caller put in the record; without a baseline that field is cleared.
  record.current_pass_rate = current.pass_rate;
  record.baseline_pass_rate = base;
  return publish(std::move(record));
}

RecordHandle Registry::get(ArtifactKind kind, std::string_view id, const Version& version) const {
  auto& shard = store_->shard_for(hash_key(kind, id, version));
  // Built before locking, so the id is copied outside the lock.
  Key key{kind, std::string(id), version};
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(key);
  return it == shard.map.end() ? nullptr : it->second;
}

// Versions of one id are spread over the shards, hence the full scan. Shards are locked one after
// another, so a version published meanwhile into a shard already passed is missed. Null when
// nothing matches.
RecordHandle Registry::latest(ArtifactKind kind, std::string_view id) const {
  RecordHandle best;
  for (auto& shard : store_->shards) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [key, rec] : shard.map) {
      if (key.kind != kind || key.id != id) continue;
      if (!best || rec->version > best->version) best = rec;
    }
  }
  return best;
}

std::vector<RecordHandle> Registry::list(ArtifactKind kind) const {
  std::vector<RecordHandle> out;
  for (auto& shard : store_->shards) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [key, rec] : shard.map)
      if (key.kind == kind) out.push_back(rec);
  }
  return out;
}

}  // namespace nuvro::registry
