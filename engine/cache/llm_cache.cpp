#include "engine/cache/llm_cache.hpp"

#include <mutex>

#include <fmt/format.h>

#include "engine/base/siphash.hpp"
#include "engine/base/text.hpp"

namespace nuvro::cache {
namespace {

void write_u64(SipHasher13& h, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) h.write_u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::size_t CacheKeyHash::operator()(const CacheKey& k) const noexcept {
  SipHasher13 h;
  h.write(k.model);
  h.write_u8(0xFF);  // ends the model text, so its bytes never run into the hashes
  write_u64(h, k.messages_hash);
  write_u64(h, k.sampling_hash);
  return static_cast<std::size_t>(h.finish());
}

CacheOp<std::optional<CachedTurn>> get_shared(LlmCacheHandle cache, CacheKey key) {
  co_return co_await cache->get(key);
}

CacheOp<void> put_shared(LlmCacheHandle cache, CacheKey key, CachedTurn value) {
  co_return co_await cache->put(std::move(key), std::move(value));
}

CacheOp<std::optional<CachedTurn>> InMemoryLlmCache::get(const CacheKey& key) const {
  std::optional<CachedTurn> hit;
  {
    std::shared_lock lk(map_->lock);
    auto it = map_->entries.find(key);
    if (it != map_->entries.end()) hit = it->second;
  }
  co_return hit;
}

CacheOp<void> InMemoryLlmCache::put(CacheKey key, CachedTurn value) const {
  {
    std::unique_lock lk(map_->lock);
    map_->entries.insert_or_assign(std::move(key), std::move(value));
  }
  co_return Result<void>{};
}

CacheOp<std::optional<CachedTurn>> SemanticLlmCache::get(const CacheKey& key) const {
  std::optional<CachedTurn> hit;
  {
    std::shared_lock lk(entries_->lock);
    for (const auto& e : entries_->entries) {
      if (e.key == key) {
        hit = e.turn;
        break;
      }
    }
  }
  co_return hit;
}

CacheOp<void> SemanticLlmCache::put(CacheKey, CachedTurn) const {
  co_return fail(CoreError::internal("SemanticLlmCache: use put_with_text() so the prompt text can be embedded"));
}

LlmCacheHandle make_semantic_llm_cache(knowledge::EmbedderHandle embedder, float threshold) {
  return std::make_shared<SemanticLlmCache>(std::move(embedder), std::make_shared<SemanticEntries>(), threshold);
}

std::string repr(const CacheKey& key) {
  return fmt::format("CacheKey(model={}, messages_hash={}, sampling_hash={})", quoted(key.model), key.messages_hash,
                     key.sampling_hash);
}

std::string repr(const CachedTurn& turn) {
  const auto& u = turn.usage;
  return fmt::format(
      "CachedTurn(text={}, usage=TokenUsage {{ input_tokens: {}, output_tokens: {}, reasoning_tokens: {}, "
      "cached_tokens: {} }})",
      quoted(turn.text), u.input_tokens, u.output_tokens, u.reasoning_tokens, u.cached_tokens);
}

}  // namespace nuvro::cache
