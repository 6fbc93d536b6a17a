#pragma once
// Seconds (32-bit float) to whole milliseconds: times 1000 in f32, truncated, saturating at the
// u32 range; NaN and negative values give 0. A plain cast of an out-of-range float is undefined.
#include <cmath>
#include <cstdint>
#include <limits>

namespace nuvro::speech {

inline std::uint32_t saturating_ms(float ms) {
  if (!(ms > 0.0f)) return 0;  // NaN too
  if (ms >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

inline std::uint32_t secs_to_ms(float secs) { return saturating_ms(secs * 1000.0f); }

}  // namespace nuvro::speech
