#include "engine/knowledge/vector_math.hpp"

#include <cmath>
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
  if (sa == 0.0f || sb == 0.0f) return 0.0f;
  return d / (std::sqrt(sa) * std::sqrt(sb));
}

}  // namespace nuvro::knowledge
