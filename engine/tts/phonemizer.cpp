/*
 * Mock phonemizer: phonemes walks the UTF-8 text once, and phonemize returns its result without
 * waiting on anything.
 */
#include "engine/tts/phonemizer.hpp"

#include "engine/base/text.hpp"

namespace nuvro::tts {

namespace {

// Unicode White_Space.
bool white_space(char32_t c) {
  // The range stops at 0x200a, so the zero-width space 0x200b counts as a character.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

PhonemizedText MockPhonemizer::phonemes(std::string_view text) {
  PhonemizedText out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Moves `pos` past the character; the loop has no other step.
    const char32_t c = decode_utf8(text, pos);
    if (white_space(c)) continue;
    std::string one;
    append_utf8(one, c);
    // "a b" gives the ipa "ab" and the tokens "a" and "b".
    out.ipa += one;
    out.tokens.push_back(std::move(one));
  }
  return out;
}

boost::asio::awaitable<speech::SttResult<PhonemizedText>> MockPhonemizer::phonemize(std::string_view text,
                                                                                     std::string_view) const {
  co_return phonemes(text);
}

}  // namespace nuvro::tts
