/*
 * Scores float vectors by cosine, either one pair at a time or one query against up to four rows
 * in a single pass; both paths end in `cosine_from`, which gets the dot product and the two roots.
 */
#include "engine/knowledge/vector_math.hpp"

#include <cstddef>

namespace nuvro::knowledge {

float cosine(std::span<const float> a, std::span<const float> b, float zero) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float d = zero, sa = zero, sb = zero;
  // With `zero` 0, {3,4} and {4,3} give d = 24 and sa = sb = 25, so `cosine_from` gets 24, 5, 5.
  for (std::size_t j = 0; j < a.size(); ++j) {
    d += a[j] * b[j];
    sa += a[j] * a[j];
    sb += b[j] * b[j];
  }
  return cosine_from(d, std::sqrt(sa), std::sqrt(sb));
}

float sum_of_squares(std::span<const float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return s;
}

namespace {

// `q_root` stands where `cosine` passes sqrt(sa), so the query's squares are not summed again
// here. Each row must hold at least `q.size()` floats, as no length is checked.
template <std::size_t N>
void cosine_rows(std::span<const float> q, float q_root, const float* const* rows, float* out) {
  float d[N] = {}, s[N] = {};
  for (std::size_t j = 0; j < q.size(); ++j) {
    const float qj = q[j];
#pragma GCC unroll 4
    for (std::size_t i = 0; i < N; ++i) {
      const float x = rows[i][j];
      d[i] += qj * x;
      s[i] += x * x;
    }
  }
  for (std::size_t i = 0; i < N; ++i) out[i] = cosine_from(d[i], q_root, std::sqrt(s[i]));
}

}  // namespace

void cosine_batch(std::span<const float> q, float q_root, std::span<const float* const> rows, float* out) {
  // The cases below stop at 4, so a changed batch size must fail the build until they match.
  static_assert(kCosineBatch == 4);
  switch (rows.size()) {
    case 4: return cosine_rows<4>(q, q_root, rows.data(), out);
    case 3: return cosine_rows<3>(q, q_root, rows.data(), out);
    case 2: return cosine_rows<2>(q, q_root, rows.data(), out);
    case 1: return cosine_rows<1>(q, q_root, rows.data(), out);
    // No rows, or more than four, leaves `out` unwritten.
    default: return;
  }
}

}  // namespace nuvro::knowledge
