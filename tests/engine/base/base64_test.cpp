/*
 * Pins the base64 encoder and decoder with fixed tables and then with seeded random round trips.
 * The tables go through a helper that folds a failed decode into an "ERR:" string, so one expected
 * column covers both bytes and error texts.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/base/base64.hpp"

using namespace nuvro;

namespace {

std::string decoded(std::string_view text) {
  auto r = base64_decode(text);
  if (!r) return "ERR:" + std::string(r.error());
  return {r->begin(), r->end()};
}

}  // namespace

TEST(Base64, EncodesPaddedWithoutLineBreaks) {
  // The NUL row needs its explicit length: taken from a bare literal it would be the empty string
  // and test nothing new.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\x00", 1), "AA=="}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text) << bytes;
    EXPECT_EQ(decoded(text), bytes) << text;
  }
  // 1000 bytes make 334 groups, 1336 characters, well past the 76 columns at which MIME encoders
  // wrap.
  const std::string long_text = base64_encode(std::string(1000, 'x'));
  EXPECT_EQ(long_text.find('\n'), std::string::npos);
}

TEST(Base64, DecodingRules) {
  // A lone "Z" carries six bits, less than one byte, so it decodes to nothing instead of failing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm9v\nYmFy", "foobar"},
      {" Z m\t9 v\r\n\f", "foo"},
      {" \n\t", ""},
      {"Zg==Zm8=Zm9v", "ffofoo"},  // padded pieces one after another
      {"Zm9*", "ERR:invalid base64 character"},
      {"Zm9v-_", "ERR:invalid base64 character"},
      {"Zm9v\v", "ERR:invalid base64 character"},
      {"Zm9vYg", "foob"},  // an unpadded short last group keeps its whole bytes
      {"Z", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decoded(text), want) << text;
}

TEST(Base64, RoundTripsRandomBytesThroughWhiteSpace) {
  std::mt19937 gen(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> bytes(gen() % 70);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    std::string text = base64_encode(bytes);
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    // White space anywhere is skipped.
    std::string spaced;
    for (const char c : text) {
      if (gen() % 5 == 0) spaced.push_back(" \t\n\f\r"[gen() % 5]);
      spaced.push_back(c);
    }
    auto back = base64_decode(spaced);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
  }
}
