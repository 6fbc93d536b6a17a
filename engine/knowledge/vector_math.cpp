#include "engine/knowledge/vector_math.hpp"

#include <cstddef>

namespace nuvro::knowledge {

float cosine(std::span<const float> a, std::span<const float> b, float zero) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float d = zero, sa = zero, sb = zero;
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

}  // namespace nuvro::knowledge
