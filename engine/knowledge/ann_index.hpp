#pragma once
// Vectors stored under integer ids, searched for the ids closest to a query.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/knowledge/embedder.hpp"

namespace nuvro::knowledge {

struct AnnHit {
  std::uint64_t id = 0;
  float score = 0.0f;
  bool operator==(const AnnHit&) const = default;
};

class AnnIndex {
 public:
  virtual ~AnnIndex() = default;
  virtual Awaitable<void> upsert(std::uint64_t id, Vector vector) const = 0;
  // At most `top_k` hits, best first. `query` is borrowed until the awaitable completes.
  virtual Awaitable<std::vector<AnnHit>> search(std::span<const float> query, std::size_t top_k) const = 0;
  virtual Awaitable<std::size_t> len() const = 0;
};

using AnnIndexHandle = std::shared_ptr<AnnIndex>;

// The exact index: every search scores every entry by cosine similarity, bit for bit as
// `cosine` does. Entries keep their insertion place when their vector is replaced, which is also
// the order among equal scores; NaN scores come after every number. Vectors of another length
// than `dim` are refused ("vector dim 1 != index dim 3"), as are such queries ("query dim 2 !=
// index dim 3"); a refused call changes nothing. Every operation completes without suspending;
// the lock is never held across a suspension.
class InMemoryAnnIndex final : public AnnIndex {
 public:
  explicit InMemoryAnnIndex(std::size_t dim);

  Awaitable<void> upsert(std::uint64_t id, Vector vector) const override;
  Awaitable<std::vector<AnnHit>> search(std::span<const float> query, std::size_t top_k) const override;
  Awaitable<std::size_t> len() const override;

  std::size_t size() const;

  // Entries are scored this many at a time, one sum per lane.
  static constexpr std::size_t kLanes = 32;

 private:
  Result<void> upsert_now(std::uint64_t id, Vector vector) const;
  Result<std::vector<AnnHit>> search_now(std::span<const float> query, std::size_t top_k) const;

  // The entry at `pos`, its component j at [j * kLanes]. Entries live in chunks of
  // `per_chunk_` (about a megabyte), each a run of blocks of kLanes entries stored component
  // by component, so one block's sums run side by side over contiguous memory. A chunk is
  // allocated whole when it opens (never moved after), aligned for huge pages past the first;
  // its blocks are zeroed as entries arrive.
  float* slot(std::size_t pos) const;
  const float* block(std::size_t base) const;

  std::size_t dim_;
  std::size_t per_chunk_;
  mutable std::shared_mutex lock_;
  struct FreeChunk {
    void operator()(float* p) const;
  };
  mutable std::vector<std::unique_ptr<float[], FreeChunk>> chunks_;
  mutable std::vector<std::uint64_t> ids_;     // by position
  mutable std::vector<float> norms_;           // sqrt of each entry's sum of squares
  mutable std::unordered_map<std::uint64_t, std::size_t> where_;  // id -> position
};

}  // namespace nuvro::knowledge
