/*
 * Reads the system clock for time stamps and the steady clock for elapsed time.
 */
#include "engine/base/clock.hpp"

#include <chrono>

namespace nuvro {

std::int64_t now_ms_signed() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t now_ms() {
  const std::int64_t ms = now_ms_signed();
  // Clamped before the cast, which would turn a negative count into a huge one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t steady_ns() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

std::uint64_t steady_ms() { return steady_ns() / 1'000'000; }

}  // namespace nuvro
