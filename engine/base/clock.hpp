#pragma once
// Clocks: wall-clock time stamps in Unix-epoch milliseconds and a monotonic clock for
// measuring durations and deadlines.
#include <cstdint>

namespace nuvro {

// Milliseconds since the Unix epoch (UTC) by the system clock, fraction dropped; 0 if the
// clock is set before the epoch.
std::uint64_t now_ms();
// The same as a signed value, for records whose time stamps are signed 64-bit.
std::int64_t now_ms_signed();

// Monotonic milliseconds and nanoseconds since an arbitrary fixed point (the steady clock).
std::uint64_t steady_ms();
std::uint64_t steady_ns();

}  // namespace nuvro
