/*
 * Encodes and decodes base64 from a single alphabet string. The encoder indexes it directly, and
 * the base64_encode overloads end in base64_encode_to; the decoder uses the reverse table that
 * make_table derives at compile time. Decoding gathers four characters at a time and resets its
 * state after each group.
 */
#include "engine/base/base64.hpp"

#include <array>

namespace nuvro {

const std::string_view kInvalidBase64Character = "invalid base64 character";

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The markers are negative so that they cannot collide with the character values 0 to 63.
constexpr std::int8_t kSkip = -1;
constexpr std::int8_t kPad = -2;
constexpr std::int8_t kBad = -3;

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = kBad;
  // The cast keeps the index in 0 to 255 where plain char is signed.
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  for (const char c : {' ', '\t', '\n', '\f', '\r'}) t[static_cast<unsigned char>(c)] = kSkip;
  t['='] = kPad;
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

void base64_encode_to(std::string& out, std::span<const std::uint8_t> bytes) {
  // Sized once and written through pointers: audio frames are megabytes, and a per-character
  // push_back is slow where the tests run unoptimised.
  const std::size_t start = out.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, added after what `out`
  // already holds.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const std::uint8_t* b = bytes.data();
  const std::uint8_t* const whole = b + bytes.size() / 3 * 3;
  const char* const abc = kAlphabet.data();
  for (; b != whole; b += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
    o[0] = abc[v >> 18];
    o[1] = abc[(v >> 12) & 63];
    o[2] = abc[(v >> 6) & 63];
    o[3] = abc[v & 63];
  }
  const std::size_t left = bytes.size() % 3;
  // With nothing left, `b` is at the end of the input and must not be read.
  if (left == 0) return;
  // The missing bytes count as zero bits: the single byte 77 gives indexes 19 and 16, so "TQ==".
  std::uint32_t v = std::uint32_t{b[0]} << 16;
  if (left == 2) v |= std::uint32_t{b[1]} << 8;
  o[0] = abc[v >> 18];
  o[1] = abc[(v >> 12) & 63];
  o[2] = left == 2 ? abc[(v >> 6) & 63] : '=';
  o[3] = '=';
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_to(out, bytes);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string_view> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  std::size_t chars = 0;  // in the current group
  std::size_t pads = 0;
  auto flush = [&] {
    if (chars == 0) return;
    // A group of n characters holds n-1 whole bytes (three for four); padding cuts it short.
    std::size_t n = chars == 4 ? 3 : chars - 1;
    if (pads == 1 && n > 2) n = 2;
    if (pads >= 2 && n > 1) n = 1;
    // Moves a short group up to the full 24 bits so the same shifts extract its bytes: "TWE" holds
    // 18 bits, moves by 6 and yields "Ma".
    bits <<= 6 * (4 - chars);
    for (std::size_t k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * k)));
    bits = 0;
    chars = 0;
    pads = 0;
  };
  for (const char c : text) {
    const std::int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v == kSkip) continue;
    if (v == kBad) return std::unexpected(kInvalidBase64Character);
    bits <<= 6;
    // Padding fills a place in the group with zero bits, so "TQ==" still reaches four characters
    // and is flushed.
    if (v == kPad) {
      ++pads;
    } else {
      bits |= static_cast<std::uint32_t>(v);
    }
    if (++chars == 4) flush();
  }
  flush();
  return out;
}

}  // namespace nuvro
