/*
 * Reads a byte count from an environment variable, with a fallback for unusable text.
 */
#include "engine/base/env.hpp"

#include <cstdlib>
#include <limits>
#include <string_view>

namespace nuvro {

std::size_t env_byte_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  const std::string_view text(v);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t n = 0;
  for (char c : text) {
    const std::size_t d = static_cast<std::size_t>(c - '0');
    // Tested before multiplying, because n * 10 + d would wrap.
    if (n > (kMax - d) / 10) return kMax;
    n = n * 10 + d;
  }
  // Zero, also written "000", counts as unusable.
  return n == 0 ? fallback : n;
}

}  // namespace nuvro
