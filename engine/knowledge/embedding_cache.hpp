#pragma once
// A key-value store for vectors and an embedder that answers repeated texts from it. Keys depend
// only on the model id and the text, so a cache that outlives the process matches across runs.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "engine/base/parts.hpp"
#include "engine/knowledge/embedder.hpp"

namespace nuvro::knowledge {

class KvCache {
 public:
  virtual ~KvCache() = default;
  // Nothing on a miss; a failure is never a miss.
  virtual Awaitable<std::optional<Vector>> get(std::string key) const = 0;
  virtual Awaitable<std::monostate> put(std::string key, Vector value) const = 0;
};

using KvCacheHandle = std::shared_ptr<KvCache>;

// Unbounded, no eviction; every holder of the handle sees the same entries.
class InMemoryKvCache : public KvCache {
 public:
  Awaitable<std::optional<Vector>> get(std::string key) const override;
  Awaitable<std::monostate> put(std::string key, Vector value) const override;

 private:
  mutable std::shared_mutex mu_;
  mutable std::map<std::string, Vector, std::less<>> map_;
};

// model_id ":" SipHash-1-3 (zero key) of model_id 0xFF text 0xFF as 16 lower-case hex digits.
std::string cache_key(std::string_view model_id, std::string_view text);

class CachedEmbedder : public Embedder, public base::Composite {
 public:
  CachedEmbedder(std::string model_id, EmbedderHandle inner, KvCacheHandle kv)
      : model_id_(std::move(model_id)), inner_(std::move(inner)), kv_(std::move(kv)) {}
  std::size_t dim() const override { return inner_->dim(); }
  Awaitable<Vector> embed(std::string_view text) const override;

  int visit_parts(base::PartVisitor& v) const override {
    if (int r = v(inner_)) return r;
    return v(kv_);
  }

 private:
  std::string model_id_;
  EmbedderHandle inner_;
  KvCacheHandle kv_;
};

}  // namespace nuvro::knowledge
