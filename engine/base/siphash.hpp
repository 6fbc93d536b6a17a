#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key,
// and the identifier hash built on it. The hash is stable across processes and runs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nuvro {

class SipHasher13 {
 public:
  // The key as two little-endian 64-bit halves; the default key is all zero bits.
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  void write_u8(std::uint8_t byte);

  // The hash of everything written so far; writing may go on afterwards.
  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // bytes not yet compressed, little-endian
  std::size_t ntail_ = 0;      // how many bytes tail_ holds (0..7)
  std::uint64_t length_ = 0;   // total bytes written
};

// SipHash-1-3 of `bytes` under the key (k0, k1).
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The hash of an identifier's text: SipHash-1-3 with the zero key over the UTF-8 bytes
// followed by the byte 0xFF, read as signed; -1 becomes -2 (Python reserves -1).
std::int64_t identifier_hash(std::string_view text);

}  // namespace nuvro
