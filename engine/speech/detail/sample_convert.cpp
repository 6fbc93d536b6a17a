/*
 * Turns raw sample bytes into floats at the end of a growing vector. append_samples makes room and
 * switches on the kind once, so the loops in append run with the conversion already fixed at
 * compile time. convert finds a sample by its index, going through load for the kinds that are
 * native types wider than a byte. The lengths of the planes are not checked here: the caller must
 * supply frames * channels samples in total.
 */
#include "engine/speech/detail/sample_convert.hpp"

#include <cstring>

#include "engine/speech/detail/huge_pages.hpp"

namespace nuvro::speech::detail {

namespace {

template <class T>
T load(const std::uint8_t* p, std::size_t i) {
  T v;
  // The bytes may start at any address, so they are copied; reading through a cast pointer would
  // need T's alignment.
  std::memcpy(&v, p + i * sizeof(T), sizeof(T));
  return v;
}

template <SampleKind K>
float convert(const std::uint8_t* p, std::size_t i) {
  if constexpr (K == SampleKind::U8) return static_cast<float>(p[i]) * 0x1p-7f - 1.0f;
  if constexpr (K == SampleKind::S16) return static_cast<float>(load<std::int16_t>(p, i)) * 0x1p-15f;
  // Rounding the integer to f32 and then scaling by a power of two rounds once.
  if constexpr (K == SampleKind::S24) {
    const std::uint8_t* q = p + i * 3;
    // The three bytes, lowest first, fill the top of a 32-bit word, which puts their sign bit at
    // bit 31 with no separate sign extension. Bytes 00 00 80 become 0x80000000, or -2^31, and
    // scale to -1.0.
    const auto v = static_cast<std::int32_t>(std::uint32_t{q[0]} << 8 | std::uint32_t{q[1]} << 16 | std::uint32_t{q[2]} << 24);
    return static_cast<float>(v) * 0x1p-31f;
  }
  if constexpr (K == SampleKind::S32) return static_cast<float>(load<std::int32_t>(p, i)) * 0x1p-31f;
  if constexpr (K == SampleKind::S64) return static_cast<float>(load<std::int64_t>(p, i)) * 0x1p-63f;
  if constexpr (K == SampleKind::F32) return load<float>(p, i);
  if constexpr (K == SampleKind::F64) return static_cast<float>(load<double>(p, i));
}

template <SampleKind K>
void append(float* __restrict dst, bool planar, const std::uint8_t* const* planes, std::size_t frames,
            std::size_t channels) {
  // With one channel planar and packed layouts are the same, so planar mono also takes the block
  // loop.
  if (!planar || channels == 1) {
    const std::uint8_t* __restrict src = planes[0];
    const std::size_t n = frames * channels;
    std::size_t i = 0;
    // Blocks of a fixed size, which the compiler converts in vector registers.
    constexpr std::size_t kBlock = 16;
    for (; i + kBlock <= n; i += kBlock)
      for (std::size_t j = 0; j < kBlock; ++j) dst[i + j] = convert<K>(src, i + j);
    for (; i < n; ++i) dst[i] = convert<K>(src, i);
    return;
  }
  for (std::size_t c = 0; c < channels; ++c) {
    const std::uint8_t* p = planes[c];
    for (std::size_t f = 0; f < frames; ++f) dst[f * channels + c] = convert<K>(p, f);
  }
}

}  // namespace

std::size_t sample_bytes(SampleKind kind) {
  switch (kind) {
    case SampleKind::U8: return 1;
    case SampleKind::S16: return 2;
    case SampleKind::S24: return 3;
    case SampleKind::S32:
    case SampleKind::F32: return 4;
    case SampleKind::S64:
    case SampleKind::F64: return 8;
  }
  return 1;
}

void append_samples(std::vector<float>& out, SampleKind kind, bool planar, const std::uint8_t* const* planes,
                    std::size_t frames, std::size_t channels) {
  const std::size_t at = out.size();
  const std::size_t capacity = out.capacity();
  out.resize(at + frames * channels);  // grows geometrically
  // Only a changed capacity means new storage to advise on; a caller that reserved enough, as
  // decode_plain_wav does, advises on it itself.
  if (out.capacity() != capacity) advise_huge_pages(out.data(), out.capacity() * sizeof(float));
  // Taken after the resize, which may move the storage.
  float* dst = out.data() + at;
  switch (kind) {
    case SampleKind::U8: return append<SampleKind::U8>(dst, planar, planes, frames, channels);
    case SampleKind::S16: return append<SampleKind::S16>(dst, planar, planes, frames, channels);
    case SampleKind::S24: return append<SampleKind::S24>(dst, planar, planes, frames, channels);
    case SampleKind::S32: return append<SampleKind::S32>(dst, planar, planes, frames, channels);
    case SampleKind::S64: return append<SampleKind::S64>(dst, planar, planes, frames, channels);
    case SampleKind::F32: return append<SampleKind::F32>(dst, planar, planes, frames, channels);
    case SampleKind::F64: return append<SampleKind::F64>(dst, planar, planes, frames, channels);
  }
}

}  // namespace nuvro::speech::detail
