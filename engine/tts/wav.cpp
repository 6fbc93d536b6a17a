/*
 * Lays out a WAV header in a zeroed stack array, then copies it and the converted samples into one
 * shared buffer. The length checks come before that buffer is allocated. Both header layouts end
 * with the 8-byte data chunk header, which is why its offsets are counted back from the header's
 * length.
 */
#include "engine/tts/wav.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace nuvro::tts {

namespace {

// 12 bytes of RIFF and WAVE, 8 + 16 for the fmt chunk and 8 for the data chunk's header. The
// extensible form has a 40-byte fmt body, hence 24 more.
constexpr std::size_t kCanonicalHeader = 44;
constexpr std::size_t kExtensibleHeader = 68;

void put_tag(std::uint8_t* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Clamp first so that the conversion below only ever sees [-32767, 32767]; NaN fails every
// comparison and is replaced before it reaches the cast.
inline std::int16_t to_i16(float x) {
  float c = x == x ? x : 0.0f;
  c = c < -1.0f ? -1.0f : c;
  c = c > 1.0f ? 1.0f : c;
  // The cast cuts towards zero: 0.5 scales to 16383.5 and gives 16383. The lowest result is
  // -32767, so -32768 does not occur.
  return static_cast<std::int16_t>(static_cast<std::int32_t>(c * 32767.0f));
}

// Appends into reserved room: converting through a small block and inserting it spares the
// zero-fill a resize would make, one pass over the output instead of two.
void append_samples(std::span<const float> samples, std::vector<std::uint8_t>& out) {
  constexpr std::size_t kBlock = 512;
  std::uint8_t block[2 * kBlock];
  const float* in = samples.data();
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t m = std::min(kBlock, n - i);
    // A little-endian host already holds the values in the file's byte order, so a block copy is
    // enough; other hosts go through put_u16.
    if constexpr (std::endian::native == std::endian::little) {
      std::int16_t v[kBlock];
      for (std::size_t j = 0; j < m; ++j) v[j] = to_i16(in[i + j]);
      std::memcpy(block, v, 2 * m);
    } else {
      for (std::size_t j = 0; j < m; ++j) put_u16(block + 2 * j, static_cast<std::uint16_t>(to_i16(in[i + j])));
    }
    out.insert(out.end(), block, block + 2 * m);
  }
}

}  // namespace

SttResult<SharedBytes> write_wav(const AudioOutput& output) {
  return write_wav(output.samples, output.sample_rate, output.channels);
}

SttResult<SharedBytes> write_wav(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels) {
  // Replacing zero here also keeps the n % c check below from dividing by zero.
  const std::uint16_t c = channels == 0 ? 1 : channels;
  const std::uint32_t r = sample_rate == 0 ? 1 : sample_rate;
  const bool extensible = c > 2;
  const std::size_t header = extensible ? kExtensibleHeader : kCanonicalHeader;
  const std::uint64_t n = samples.size();
  // The RIFF size (file length minus 8) is the largest size field; refuse before it wraps.
  if (n > (std::uint64_t{std::numeric_limits<std::uint32_t>::max()} - (header - 8)) / 2)
    return speech::stt_fail(SttError::internal("wav finalize: audio too long for a WAV file"));
  // Five samples in stereo are refused. Empty input passes, since 0 % c is 0, and gives a file
  // that is only a header.
  if (n % c != 0)
    return speech::stt_fail(SttError::internal(
        "wav finalize: The number of samples written is not a multiple of the number of channels."));

  const auto data_size = static_cast<std::uint32_t>(2 * n);
  std::uint8_t head[kExtensibleHeader] = {};
  std::uint8_t* p = head;
  put_tag(p, "RIFF");
  // One second of 16000 Hz mono has a data_size of 32000, so this field holds 32036.
  put_u32(p + 4, static_cast<std::uint32_t>(header - 8 + data_size));
  put_tag(p + 8, "WAVE");
  put_tag(p + 12, "fmt ");
  put_u32(p + 16, extensible ? 40 : 16);
  put_u16(p + 20, extensible ? 0xFFFE : 1);
  put_u16(p + 22, c);
  put_u32(p + 24, r);
  put_u32(p + 28, static_cast<std::uint32_t>(std::uint64_t{r} * c * 2));
  put_u16(p + 32, static_cast<std::uint16_t>(c * 2));
  put_u16(p + 34, 16);
  if (extensible) {
    static constexpr std::uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    put_u16(p + 36, 22);
    put_u16(p + 38, 16);
    // One bit per channel from the lowest: 6 channels give 0x3F. The format defines 18 speaker
    // positions, so the mask stops there, which also keeps the shift below 32.
    const unsigned bits = std::min<unsigned>(c, 18);
    put_u32(p + 40, (std::uint32_t{1} << bits) - 1);
    std::memcpy(p + 44, kPcmGuid, sizeof kPcmGuid);
  }
  put_tag(p + header - 8, "data");
  put_u32(p + header - 4, data_size);

  auto buf = std::make_shared<std::vector<std::uint8_t>>();
  buf->reserve(header + data_size);
  buf->insert(buf->end(), head, head + header);
  append_samples(samples, *buf);
  return SharedBytes(std::move(buf));
}

}  // namespace nuvro::tts
