#include "engine/prompt/persona.hpp"

#include <array>
#include <limits>

namespace nuvro::prompt {
namespace {

constexpr std::array<std::string_view, 5> kClearanceNames{"public", "internal", "confidential",
                                                          "restricted", "mnpi"};

}  // namespace

std::string_view clearance_name(Clearance c) { return kClearanceNames[std::size_t(c)]; }

std::optional<Clearance> clearance_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kClearanceNames.size(); ++i)
    if (kClearanceNames[i] == name) return Clearance(i);
  return std::nullopt;
}

std::uint32_t tokens_for_chars(std::size_t chars) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::size_t t = chars / 4 + (chars % 4 != 0 ? 1 : 0);
  return std::uint32_t(t > kMax ? kMax : t);
}

std::uint32_t estimate_tokens(std::string_view text) {
  // A code point starts at every byte that is not a continuation byte (10xxxxxx).
  std::size_t chars = 0;
  for (unsigned char b : text)
    if ((b & 0xC0) != 0x80) ++chars;
  return tokens_for_chars(chars);
}

}  // namespace nuvro::prompt
