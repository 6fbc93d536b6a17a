#pragma once
// A deterministic embedder that needs no model: the vector folds a running 64-bit FNV-1a hash of
// the text's bytes onto `dim` components and is scaled to unit length. Equal texts give equal
// vectors on every platform.
#include <cstddef>

#include "engine/knowledge/embedder.hpp"

namespace nuvro::knowledge {

class MockEmbedder final : public Embedder {
 public:
  // Vectors longer than this are refused by `embed` rather than allocated.
  static constexpr std::size_t kMaxDim = std::size_t(1) << 24;

  explicit MockEmbedder(std::size_t dim) : dim_(dim) {}
  std::size_t dim() const override { return dim_; }
  // Completes without suspending. Dimension 0 gives the empty vector for every text; a dimension
  // above kMaxDim fails with "mock embedder: dim <d> exceeds <kMaxDim>".
  Awaitable<Vector> embed(std::string_view text) const override;

 private:
  Result<Vector> embed_now(std::string_view text) const;

  std::size_t dim_;
};

}  // namespace nuvro::knowledge
