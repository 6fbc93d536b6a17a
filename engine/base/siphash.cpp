/*
 * Hashes bytes fed in pieces of any size into one keyed 64-bit value. The constructor seeds four
 * state words from the key, and input is then mixed in as little-endian 64-bit words, one round
 * per word. Bytes that do not yet fill a word wait in tail_, so how the input is split does not
 * affect the result. finish() works on copies of the state, which is why it can be const.
 */
#include "engine/base/siphash.hpp"

#include <bit>

namespace nuvro {

namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline void compress(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3,
                     std::uint64_t m) {
  v3 ^= m;
  sip_round(v0, v1, v2, v3);  // c = 1
  v0 ^= m;
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write_u8(std::uint8_t byte) {
  // Byte number n goes to bits 8n and up: 0x01 followed by 0x02 leaves tail_ at 0x0201.
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * ntail_);
  ++length_;
  if (++ntail_ == 8) {
    compress(v0_, v1_, v2_, v3_, tail_);
    tail_ = 0;
    ntail_ = 0;
  }
}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  // Fill a partial word first, then take whole words straight from the input.
  while (ntail_ != 0 && i < n) write_u8(bytes[i++]);
  // If a whole word is left, the loop above has emptied tail_, so no buffered byte is overtaken.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (std::size_t j = 0; j < 8; ++j) m |= static_cast<std::uint64_t>(bytes[i + j]) << (8 * j);
    compress(v0_, v1_, v2_, v3_, m);
    length_ += 8;
  }
  while (i < n) write_u8(bytes[i++]);
}

void SipHasher13::write(std::string_view bytes) {
  write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size()));
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // tail_ fills at most the lower seven bytes, so the length byte never overlaps it.
  const std::uint64_t b = ((length_ & 0xFF) << 56) | tail_;
  compress(v0, v1, v2, v3, b);
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);  // d = 3
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

std::int64_t identifier_hash(std::string_view text) {
  SipHasher13 h;
  h.write(text);
  h.write_u8(0xFF);
  const auto v = static_cast<std::int64_t>(h.finish());
  return v == -1 ? -2 : v;
}

}  // namespace nuvro
