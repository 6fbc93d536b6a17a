#pragma once
// Random identifiers and random numbers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nuvro {

// Fills `out` from the operating system's random source; throws std::system_error when
// the source fails (a panic at the Python edge).
void os_random_bytes(std::span<std::uint8_t> out);

// A version-4 UUID from 16 bytes of the OS random source, in lower-case hyphenated form
// (36 characters: 8-4-4-4-12 hex digits, the third group starting with 4, the fourth
// with 8, 9, a or b).
std::string uuid_v4();
// The same, written to `out` (kUuidLength characters), for an id built into a longer string.
inline constexpr std::size_t kUuidLength = 36;
void write_uuid_v4(char* out);

// `prefix` followed by a new uuid_v4(): prefixed_id("agent-") -> "agent-1b4e...".
std::string prefixed_id(std::string_view prefix);

// Fast pseudo-random numbers for jitter, sampling and shuffles (not for secrets): a
// per-thread generator seeded from the OS random source, so safe from any thread.
std::uint64_t random_u64();
// Uniform in [0, bound); 0 when bound is 0.
std::uint64_t random_below(std::uint64_t bound);
// Uniform in [0, 1).
double random_unit();

}  // namespace nuvro
