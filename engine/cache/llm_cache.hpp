#pragma once
// The model-turn cache: finished model turns stored under the model name and two hashes that
// the caller computes (of the prompt messages and of the sampling settings), so that the same
// request to the same model can take the earlier answer. Nothing in the engine builds a key;
// callers hash their requests themselves.
//
//   auto cache = std::make_shared<InMemoryLlmCache>();
//   co_await cache->put({"m", 1, 2}, {"hi"});
//   Result<std::optional<CachedTurn>> hit = co_await cache->get(CacheKey{"m", 1, 2});
//
// Every hit is a copy: stored turns are never shared with a caller. Operations never hold a
// lock across a suspension point, so each completes in the first step of its task.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/parts.hpp"
#include "engine/base/error.hpp"
#include "engine/core/records.hpp"
#include "engine/knowledge/embedder.hpp"

namespace nuvro::cache {

struct CacheKey {
  std::string model;
  std::uint64_t messages_hash = 0;
  std::uint64_t sampling_hash = 0;

  bool operator==(const CacheKey&) const = default;
};

// SipHash-1-3 over all three fields.
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept;
};

struct CachedTurn {
  std::string text;
  core::TokenUsage usage;                          // all zero when the creator gave none
  std::optional<core::FinishReason> finish_reason;  // absent when not given

  bool operator==(const CachedTurn&) const = default;
};

template <class T>
using CacheOp = boost::asio::awaitable<Result<T>>;

class LlmCache {
 public:
  virtual ~LlmCache() = default;
  // A copy of the stored turn, or none. `key` is borrowed until the operation completes.
  virtual CacheOp<std::optional<CachedTurn>> get(const CacheKey& key) const = 0;
  virtual CacheOp<void> put(CacheKey key, CachedTurn value) const = 0;
};

using LlmCacheHandle = std::shared_ptr<LlmCache>;

// get / put holding the cache handle (and the key) in the operation itself, for operations
// that may outlive their caller's hold on the cache (Python awaitables).
CacheOp<std::optional<CachedTurn>> get_shared(LlmCacheHandle cache, CacheKey key);
CacheOp<void> put_shared(LlmCacheHandle cache, CacheKey key, CachedTurn value);

// A hash map under one reader-writer lock; no capacity, eviction or expiry. A put under a key
// already present replaces the turn and keeps the stored key. Neither operation fails.
class InMemoryLlmCache final : public LlmCache {
 public:
  CacheOp<std::optional<CachedTurn>> get(const CacheKey& key) const override;
  CacheOp<void> put(CacheKey key, CachedTurn value) const override;

 private:
  struct Map {
    std::shared_mutex lock;
    std::unordered_map<CacheKey, CachedTurn, CacheKeyHash> entries;
  };
  std::shared_ptr<Map> map_ = std::make_shared<Map>();
};

// One stored entry of the semantic cache: the prompt text kept beside the turn so that it can be
// embedded, and its embedding.
struct SemanticCacheEntry {
  CacheKey key;
  CachedTurn turn;
  std::string prompt_text;
  std::vector<float> embedding;
};

struct SemanticEntries {
  std::shared_mutex lock;
  std::vector<SemanticCacheEntry> entries;  // in stored order
};

// An embedder-backed store. Plain puts are refused (an entry needs its prompt text to be
// embedded) and nothing else adds entries, so it answers exact-key lookups only, which find the
// first entry with an equal key. The embedder and the threshold are kept for lookups by
// similarity, which nothing asks for.
class SemanticLlmCache final : public LlmCache, public base::Composite {
 public:
  SemanticLlmCache(knowledge::EmbedderHandle embedder, std::shared_ptr<SemanticEntries> entries,
                   float threshold)
      : embedder_(std::move(embedder)), entries_(std::move(entries)), threshold_(threshold) {}

  CacheOp<std::optional<CachedTurn>> get(const CacheKey& key) const override;
  // Fails with the internal error "SemanticLlmCache: use put_with_text() so the prompt text
  // can be embedded"; nothing is stored.
  CacheOp<void> put(CacheKey key, CachedTurn value) const override;

  const knowledge::EmbedderHandle& embedder() const { return embedder_; }
  float threshold() const { return threshold_; }
  int visit_parts(base::PartVisitor& v) const override { return v(embedder_); }

 private:
  knowledge::EmbedderHandle embedder_;
  std::shared_ptr<SemanticEntries> entries_;
  float threshold_;
};

// A semantic cache over a new, empty entry list.
LlmCacheHandle make_semantic_llm_cache(knowledge::EmbedderHandle embedder, float threshold);

// CacheKey(model="m", messages_hash=1, sampling_hash=2)
std::string repr(const CacheKey& key);
// CachedTurn(text="x", usage=TokenUsage { input_tokens: 0, output_tokens: 0, reasoning_tokens: 0,
// cached_tokens: 0 }); the finish reason is not shown.
std::string repr(const CachedTurn& turn);

}  // namespace nuvro::cache
