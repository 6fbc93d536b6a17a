/*
 * Stores vectors in 32-lane blocks and answers a query by scoring every stored entry and keeping
 * the best. An upsert finds or opens a position, and that position links the id, the norm and the
 * vector's lane; a search walks the blocks in position order and turns positions back into ids at
 * the end. Writers take the lock exclusively and searches share it. The asynchronous methods are
 * thin wrappers around the synchronous ones.
 */
#include "engine/knowledge/ann_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <mutex>

#include <fmt/format.h>

#include "engine/base/sort.hpp"
#include "engine/knowledge/vector_math.hpp"

namespace nuvro::knowledge {
namespace {

constexpr std::size_t kLanes = InMemoryAnnIndex::kLanes;
// About 2 MB of vectors per chunk: one huge page.
constexpr std::size_t kHugePage = std::size_t(2) << 20;
// 2097152 bytes at 4 bytes a float give 524288 floats.
constexpr std::size_t kChunkFloats = kHugePage / sizeof(float);

typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));

// The dot products of one block's entries with `q`: one sum per lane, each in ascending
// component order from +0.0 with a separate multiply and add, as `cosine` takes it. Several
// register-wide accumulators side by side keep the adds from waiting on each other.
template <class Reg>
inline __attribute__((always_inline)) void dot_block_with(const float* block, const float* q, std::size_t dim,
                                                          float* out) {
  // Eight-float registers need 4 accumulators to cover the 32 lanes, four-float ones need 8.
  constexpr std::size_t width = sizeof(Reg) / sizeof(float);
  constexpr std::size_t regs = kLanes / width;
  Reg acc[regs] = {};
  for (std::size_t j = 0; j < dim; ++j) {
    const float qj = q[j];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < regs; ++r) {
      Reg v;
      // memcpy loads the register without requiring `block` to be aligned to its width.
      std::memcpy(&v, block + j * kLanes + r * width, sizeof v);
      acc[r] += v * qj;
    }
  }
  // The accumulators together hold exactly kLanes floats, so `out` must have room for that many,
  // even for a partly filled block.
  std::memcpy(out, acc, sizeof acc);
}

// The same arithmetic, and so the same bits, in wider registers where the machine has them.
__attribute__((target("avx2"))) void dot_block_avx2(const float* block, const float* q, std::size_t dim,
                                                    float* out) {
  dot_block_with<Float8>(block, q, dim, out);
}

void dot_block_sse(const float* block, const float* q, std::size_t dim, float* out) {
  dot_block_with<Float4>(block, q, dim, out);
}

using DotBlock = void (*)(const float*, const float*, std::size_t, float*);

// The check is made at run time because calling the AVX2 version on a processor without it would
// be an illegal instruction.
DotBlock pick_dot_block() { return __builtin_cpu_supports("avx2") ? &dot_block_avx2 : &dot_block_sse; }

}  // namespace

// Rounds the chunk down to whole blocks, so that no block spans two chunks. For dim 384, 524288 /
// 384 is 1365, which becomes 42 blocks or 1344 entries. Above dim 16384 the quotient falls below
// one block and the minimum of 32 applies; dim 0 is divided as 1.
InMemoryAnnIndex::InMemoryAnnIndex(std::size_t dim)
    : dim_(dim), per_chunk_(std::max(kLanes, kChunkFloats / std::max<std::size_t>(dim, 1) / kLanes * kLanes)) {}

// The chunks come from aligned_alloc, so they must go back through free and not delete[].
void InMemoryAnnIndex::FreeChunk::operator()(float* p) const { std::free(p); }

// Skips the full blocks before the entry, then adds its lane. With dim 3, position 37 is lane 5 of
// the second block: 32 * 3 + 5 = 101, and its next component is at 133.
float* InMemoryAnnIndex::slot(std::size_t pos) const {
  const std::size_t within = pos % per_chunk_;
  return chunks_[pos / per_chunk_].get() + (within - within % kLanes) * dim_ + within % kLanes;
}

// `base` must be a multiple of kLanes; only then is this offset the start of a block.
const float* InMemoryAnnIndex::block(std::size_t base) const {
  return chunks_[base / per_chunk_].get() + (base % per_chunk_) * dim_;
}

Result<void> InMemoryAnnIndex::upsert_now(std::uint64_t id, Vector vector) const {
  if (vector.size() != dim_)
    return fail(CoreError::internal(fmt::format("vector dim {} != index dim {}", vector.size(), dim_)));
  // Computed before locking, so searches are not held up by it.
  const float norm = std::sqrt(sum_of_squares(vector));
  std::unique_lock guard(lock_);
  std::size_t pos;
  if (auto it = where_.find(id); it != where_.end()) {
    pos = it->second;
    norms_[pos] = norm;
  } else {
    pos = ids_.size();
    const std::size_t within = pos % per_chunk_;
    if (within == 0) {
      // Huge pages only once the index outgrows its first chunk: a small index commits no more
      // than the pages it writes.
      const std::size_t pages = (per_chunk_ * dim_ * sizeof(float) + kHugePage - 1) / kHugePage;
      // aligned_alloc wants a size that is a multiple of the alignment, hence whole pages, and at
      // least one even for dim 0.
      const std::size_t bytes = std::max<std::size_t>(pages, 1) * kHugePage;
      std::unique_ptr<float[], FreeChunk> chunk(static_cast<float*>(std::aligned_alloc(kHugePage, bytes)));
      if (!chunk) throw std::bad_alloc();
      if (pos != 0) madvise(chunk.get(), bytes, MADV_HUGEPAGE);
      chunks_.push_back(std::move(chunk));
    }
    // The first entry of a block clears all its lanes, since a search reads the whole block,
    // including lanes not yet filled.
    if (within % kLanes == 0) std::memset(slot(pos), 0, kLanes * dim_ * sizeof(float));
    ids_.push_back(id);
    norms_.push_back(norm);
    where_.emplace(id, pos);
  }
  float* dst = slot(pos);
  for (std::size_t j = 0; j < dim_; ++j) dst[j * kLanes] = vector[j];
  return {};
}

Result<std::vector<AnnHit>> InMemoryAnnIndex::search_now(std::span<const float> query, std::size_t top_k) const {
  if (query.size() != dim_)
    return fail(CoreError::internal(fmt::format("query dim {} != index dim {}", query.size(), dim_)));
  const float query_norm = std::sqrt(sum_of_squares(query));
  std::vector<AnnHit> hits;
  std::shared_lock guard(lock_);
  const std::size_t n = ids_.size();
  TopByScore best(std::min(top_k, n));
  static const DotBlock dot_block = pick_dot_block();
  float dots[kLanes];
  // The last block may be partly filled: with 70 entries, `base` takes 0, 32 and 64, and only 6
  // lanes of the last one are offered.
  for (std::size_t base = 0; base < n && top_k != 0; base += kLanes) {
    dot_block(block(base), query.data(), dim_, dots);
    const std::size_t count = std::min(kLanes, n - base);
    for (std::size_t lane = 0; lane < count; ++lane)
      best.offer(cosine_from(dots[lane], norms_[base + lane], query_norm), base + lane);
  }
  const auto ranked = best.take();
  hits.reserve(ranked.size());
  // The shared lock is still held here, as ids_ can be reallocated by an upsert.
  for (const auto& r : ranked) hits.push_back(AnnHit{ids_[r.pos], r.score});
  return hits;
}

std::size_t InMemoryAnnIndex::size() const {
  std::shared_lock guard(lock_);
  return ids_.size();
}

Awaitable<void> InMemoryAnnIndex::upsert(std::uint64_t id, Vector vector) const {
  co_return upsert_now(id, std::move(vector));
}

Awaitable<std::vector<AnnHit>> InMemoryAnnIndex::search(std::span<const float> query, std::size_t top_k) const {
  co_return search_now(query, top_k);
}

Awaitable<std::size_t> InMemoryAnnIndex::len() const { co_return size(); }

}  // namespace nuvro::knowledge
