#pragma once
// The one similarity measure of the knowledge layer.
#include <cmath>
#include <cstddef>
#include <span>

namespace nuvro::knowledge {

// Cosine similarity in single precision: D / (sqrt(A) * sqrt(B)) with D = sum a[j]*b[j],
// A = sum a[j]^2, B = sum b[j]^2, each sum taken in ascending index order without fused
// multiply-adds, so every caller gets bit-identical scores. 0 when the lengths differ, when the
// vectors are empty and when either sum of squares is 0. NaN components give NaN. The sums
// start from `zero` (-0.0f keeps the sign of a dot product of negative zeros).
float cosine(std::span<const float> a, std::span<const float> b, float zero = 0.0f);

// A of the rule above (the start does not matter: squares are never -0.0).
float sum_of_squares(std::span<const float> v);

// cosine(q, rows[i]) for up to kCosineBatch rows, each of q's (non-zero) length, their sums run
// side by side so the adds do not wait on each other; the same bits as one at a time. `q_root`
// is sqrt(sum_of_squares(q)).
inline constexpr std::size_t kCosineBatch = 4;
void cosine_batch(std::span<const float> q, float q_root, std::span<const float* const> rows, float* out);

// The last step of the rule, from D and the two roots sqrt(A), sqrt(B).
inline float cosine_from(float dot, float root_a, float root_b) {
  if (root_a == 0.0f || root_b == 0.0f) return 0.0f;
  return dot / (root_a * root_b);
}

}  // namespace nuvro::knowledge
