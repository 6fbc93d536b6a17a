#pragma once
// The one similarity measure of the knowledge layer.
#include <span>

namespace nuvro::knowledge {

// Cosine similarity in single precision: D / (sqrt(A) * sqrt(B)) with D = sum a[j]*b[j],
// A = sum a[j]^2, B = sum b[j]^2, each sum taken in ascending index order without fused
// multiply-adds, so every caller gets bit-identical scores. 0 when the lengths differ, when the
// vectors are empty and when either sum of squares is 0. NaN components give NaN. The sums
// start from `zero` (-0.0f keeps the sign of a dot product of negative zeros).
float cosine(std::span<const float> a, std::span<const float> b, float zero = 0.0f);

}  // namespace nuvro::knowledge
