#pragma once
// Strict Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH[-PRE][+BUILD], nothing around it.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nuvro {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers; empty when there are none
  std::string build;  // dot-separated build identifiers; empty when there are none

  // Canonical text: MAJOR.MINOR.PATCH, then "-" PRE and "+" BUILD when present.
  std::string to_string() const;

  // Equal when all five parts are equal, identifiers as exact text (1.0.0 != 1.0.0+b1).
  bool operator==(const Version&) const = default;
  // A total order: SemVer precedence, then build metadata as the last tie-break
  // (empty lowest; numeric identifiers by value, fewer leading zeros lower; numeric
  // below alphanumeric; others byte by byte; a prefix list lower).
  std::strong_ordering operator<=>(const Version& other) const;
};

// The error text describes the fault, e.g. "unexpected end of input while parsing minor
// version number", "invalid leading zero in major version number",
// "unexpected character 'v' while parsing major version number".
std::expected<Version, std::string> parse_version(std::string_view text);

// SemVer precedence alone: build metadata is ignored, so 1.0.0 and 1.0.0+b1 are equivalent.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace nuvro
