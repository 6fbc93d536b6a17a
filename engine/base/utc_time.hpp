#pragma once
// A UTC date and time with nanosecond resolution over the whole range of 64-bit seconds, and
// its RFC 3339 text.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvro {

struct UtcDateTime {
  // Seconds since 1970-01-01T00:00:00Z, negative before.
  std::int64_t seconds = 0;
  // Below one second; 1'000'000'000 and above marks a leap second (shown as second 60).
  std::uint32_t nanos = 0;

  // The system clock now.
  static UtcDateTime now();
  auto operator<=>(const UtcDateTime&) const = default;
};

// "2024-05-01T12:00:01.500Z": the fraction only when not zero, with 3, 6 or 9 digits (the
// fewest that show it exactly). Years 0 to 9999 take four digits, others their sign and at
// least four digits ("-0001", "+10000"). `suffix` ends the text: "Z", or "+00:00" for the
// records that spell the offset.
std::string rfc3339_utc(const UtcDateTime& t, std::string_view suffix = "Z");

}  // namespace nuvro
