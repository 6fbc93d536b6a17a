/*
 * Checks the 64-bit SipHash-1-3 code against fixed results, then checks that the streaming hasher
 * agrees with the one-shot function. Both take the same bytes, so siphash13 serves as the expected
 * value for SipHasher13.
 */
#include "engine/base/siphash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvro {
namespace {

// Builds the bytes 0 to n-1. The first byte is NUL, so the text must be passed with its length and
// not as a C string.
std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash13, MatchesReferenceValuesAcrossTheWordBoundaries) {
  // Bytes 0, 1, ..., n-1 under the zero key.
  const std::vector<std::pair<std::size_t, std::uint64_t>> cases = {
      {1, 7541581120933061747ULL},   {7, 3389392686435873370ULL},
      {8, 16921169381604339434ULL},  {9, 8471974163824919394ULL},
      {15, 17514137373579004394ULL}, {16, 9904005486622393783ULL},
      {17, 5225236159122152477ULL},  {33, 9202856407763044854ULL},
  };
  for (const auto& [n, expected] : cases) EXPECT_EQ(siphash13(counting_bytes(n)), expected) << n;
  EXPECT_EQ(siphash13("abc"), 13851880170939887858ULL);
}

TEST(SipHash13, StreamingInPiecesGivesTheSameHashAsOneWrite) {
  const std::string data = counting_bytes(33);
  const std::uint64_t whole = siphash13(data);
  // Cuts the data at a and b, then feeds the rest byte by byte. With a = 3 and b = 8 the pieces
  // are 3 bytes, 5 bytes and 25 single bytes, so partial words must carry over between writes.
  for (std::size_t a = 0; a <= data.size(); ++a) {
    for (std::size_t b = a; b <= data.size(); b += 5) {
      SipHasher13 h;
      h.write(std::string_view(data).substr(0, a));
      h.write(std::string_view(data).substr(a, b - a));
      for (std::size_t i = b; i < data.size(); ++i) h.write_u8(static_cast<std::uint8_t>(data[i]));
      EXPECT_EQ(h.finish(), whole) << a << "," << b;
    }
  }
}

TEST(SipHash13, FinishDoesNotEndTheStreamAndTheKeyMatters) {
  SipHasher13 h;
  h.write("ab");
  (void)h.finish();
  h.write("c");
  EXPECT_EQ(h.finish(), siphash13("abc"));
  EXPECT_NE(siphash13("abc", 1, 0), siphash13("abc"));
  // Swapping the two key halves must change the hash.
  EXPECT_NE(siphash13("abc", 0, 1), siphash13("abc", 1, 0));
}

// The result is signed, so a hash with its top bit set appears as a negative number, as for stop.
TEST(IdentifierHash, IsSipHashOfTheTextAndAnFfByteReadAsSigned) {
  EXPECT_EQ(identifier_hash("a"), 8186225505942432243LL);
  EXPECT_EQ(identifier_hash(""), 3476900567878811119LL);
  EXPECT_EQ(identifier_hash("stop"), -2849643228900782911LL);
}

}  // namespace
}  // namespace nuvro
