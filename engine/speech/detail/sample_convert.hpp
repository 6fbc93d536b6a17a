#pragma once
// Decoded sample buffers to interleaved f32, exactly: an unsigned n-bit u is u * 2^-(n-1) - 1, a
// signed n-bit s is s * 2^-(n-1) (24-bit audio from a decoder arrives as 32-bit; S24 is packed
// 3-byte samples, converted as their 32-bit form is), f32 passes unchanged and f64 is narrowed.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nuvro::speech::detail {

enum class SampleKind : std::uint8_t { U8, S16, S32, S64, F32, F64, S24 };

// Bytes one sample of the kind takes.
std::size_t sample_bytes(SampleKind kind);

// Appends `frames` frames of `channels` channels. Planar: planes[c] holds channel c; packed:
// planes[0] holds the frames interleaved.
void append_samples(std::vector<float>& out, SampleKind kind, bool planar, const std::uint8_t* const* planes,
                    std::size_t frames, std::size_t channels);

}  // namespace nuvro::speech::detail
