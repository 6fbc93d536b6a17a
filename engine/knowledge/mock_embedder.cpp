/*
 * Turns text into a repeatable vector by hashing its bytes in order, spreading the running hash
 * over the components and normalizing the sum.
 */
#include "engine/knowledge/mock_embedder.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace nuvro::knowledge {

Result<Vector> MockEmbedder::embed_now(std::string_view text) const {
  if (dim_ > kMaxDim) return fail(CoreError::internal(fmt::format("mock embedder: dim {} exceeds {}", dim_, kMaxDim)));
  Vector v(dim_, 0.0f);
  if (dim_ == 0) return v;
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < text.size(); ++i) {
    h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001b3ull;
    // The upper half read as signed and divided by 2^31 lies in [-1, 1): 0x40000000 gives 0.5.
    const auto s = static_cast<std::int32_t>(static_cast<std::uint32_t>(h >> 32));
    v[i % dim_] += static_cast<float>(static_cast<double>(s) / 2147483648.0);
  }
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // Empty text leaves all zeros, which must not be divided by a zero norm.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& x : v) x /= norm;
  }
  return v;
}

Awaitable<Vector> MockEmbedder::embed(std::string_view text) const { co_return embed_now(text); }

}  // namespace nuvro::knowledge
