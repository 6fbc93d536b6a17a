/*
 * Looks a text up in the key-value store, and on a miss embeds it and stores the vector before
 * returning it. No lock spans those steps, so two concurrent misses on one text both reach the
 * inner embedder.
 */
#include "engine/knowledge/embedding_cache.hpp"

#include <cstdio>
#include <mutex>

#include "engine/base/siphash.hpp"

namespace nuvro::knowledge {

Awaitable<std::optional<Vector>> InMemoryKvCache::get(std::string key) const {
  std::optional<Vector> out;
  {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) out = it->second;
  }
  co_return out;
}

Awaitable<std::monostate> InMemoryKvCache::put(std::string key, Vector value) const {
  {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  co_return std::monostate{};
}

std::string cache_key(std::string_view model_id, std::string_view text) {
  SipHasher13 h;
  h.write(model_id);
  // 0xFF never occurs in UTF-8, so ("ab", "c") and ("a", "bc") feed the hash different bytes.
  h.write_u8(0xFF);
  h.write(text);
  h.write_u8(0xFF);
  // Sixteen digits plus the terminating NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
  std::string key(model_id);
  key += ':';
  key += hex;
  return key;
}

Awaitable<Vector> CachedEmbedder::embed(std::string_view text) const {
  std::string key = cache_key(model_id_, text);
  auto hit = co_await kv_->get(key);
  if (!hit) co_return fail(std::move(hit.error()));
  if (*hit) co_return std::move(**hit);
  auto v = co_await inner_->embed(text);
  if (!v) co_return v;
  // Passes a copy of the vector, since `v` is still returned below.
  auto stored = co_await kv_->put(std::move(key), *v);
  if (!stored) co_return fail(std::move(stored.error()));
  co_return v;
}

}  // namespace nuvro::knowledge
