#pragma once
// Standard base64 (the RFC 4648 alphabet with "=" padding) as the realtime audio services
// speak it: encoding writes no line breaks; decoding skips white space and reads groups of four
// on their own, so padded pieces put one after another decode to their concatenation.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvro {

// The one failure of base64_decode: "invalid base64 character".
extern const std::string_view kInvalidBase64Character;

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Appends the encoding to `out`.
void base64_encode_to(std::string& out, std::span<const std::uint8_t> bytes);

// Space, tab, LF, FF and CR are skipped; a group yields three bytes, two with one "=", one with
// two or more. A short last group yields the whole bytes its characters hold. Any character
// outside the alphabet, "=" and that white space fails the whole text.
std::expected<std::vector<std::uint8_t>, std::string_view> base64_decode(std::string_view text);

}  // namespace nuvro
