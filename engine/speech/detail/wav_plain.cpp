// Plain PCM WAV without FFmpeg. "Plain" is narrow on purpose: every header the FFmpeg reader
// would treat in any special way (extensible or compressed formats, a data size of 0 or of
// 0xFFFFFFFF, metadata chunks it parses, data followed by more chunks, an S/PDIF burst in 16-bit
// data) goes to it, so this path never answers differently.
#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/speech/detail/decode_paths.hpp"
#include "engine/speech/detail/huge_pages.hpp"
#include "engine/speech/detail/sample_convert.hpp"

namespace nuvro::speech::detail {

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
bool is(const std::uint8_t* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

struct PlainWav {
  SampleKind kind;
  std::uint16_t channels;
  std::uint32_t rate;
  std::size_t block;
  std::size_t data_at;
  std::size_t data_bytes;  // what the file holds of the data chunk
};

// The FFmpeg reader looks this far into integer PCM for the sync words of an S/PDIF burst.
constexpr std::size_t kSpdifLook = std::size_t{1} << 16;
constexpr std::uint8_t kSpdifSync[] = {0x72, 0xF8, 0x1F, 0x4E};
constexpr std::uint16_t kMaxChannels = 256;

std::optional<SampleKind> kind_of(std::uint16_t tag, std::uint16_t bits) {
  if (tag == 1) {
    switch (bits) {
      case 8: return SampleKind::U8;
      case 16: return SampleKind::S16;
      case 24: return SampleKind::S24;
      case 32: return SampleKind::S32;
      case 64: return SampleKind::S64;
      default: return std::nullopt;
    }
  }
  if (tag == 3 && bits == 32) return SampleKind::F32;
  if (tag == 3 && bits == 64) return SampleKind::F64;
  return std::nullopt;
}

std::optional<PlainWav> plain_header(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t size = bytes.size();
  if (size < 12 || !is(p, "RIFF") || !is(p + 8, "WAVE")) return std::nullopt;
  std::size_t at = 12;
  // The format chunk comes first: 16 bytes, or 18 with no extension.
  if (size - at < 8 || !is(p + at, "fmt ")) return std::nullopt;
  const std::uint32_t fmt_size = le32(p + at + 4);
  if ((fmt_size != 16 && fmt_size != 18) || size - at - 8 < fmt_size) return std::nullopt;
  const std::uint8_t* f = p + at + 8;
  if (fmt_size == 18 && le16(f + 16) != 0) return std::nullopt;
  const std::uint16_t tag = le16(f);
  const std::uint16_t channels = le16(f + 2);
  const std::uint32_t rate = le32(f + 4);
  const std::uint16_t block = le16(f + 12);
  const auto kind = kind_of(tag, le16(f + 14));
  if (!kind || channels == 0 || channels > kMaxChannels || rate == 0 || rate > INT_MAX) return std::nullopt;
  if (block != channels * sample_bytes(*kind)) return std::nullopt;
  at += 8 + fmt_size;
  // Then only chunks the reader steps over, up to the data, which runs to the end of the file
  // (or claims more than is there: what is there is read).
  for (;;) {
    if (size - at < 8) return std::nullopt;
    const std::uint8_t* id = p + at;
    const std::uint32_t len = le32(p + at + 4);
    at += 8;
    if (is(id, "data")) {
      if (len == 0 || len == 0xFFFFFFFFu || len < size - at) return std::nullopt;
      break;
    }
    const bool skipped = (is(id, "LIST") && len >= 4) || is(id, "fact") || is(id, "JUNK") || is(id, "PAD ");
    if (!skipped || len % 2 != 0 || len > size - at) return std::nullopt;
    at += len;
  }
  if (tag == 1) {
    const auto look = p + at + std::min(kSpdifLook, size - at);
    if (std::search(p + at, look, std::begin(kSpdifSync), std::end(kSpdifSync)) != look) return std::nullopt;
  }
  return PlainWav{*kind, channels, rate, block, at, size - at};
}

}  // namespace

std::optional<SttResult<PcmBuffer>> decode_plain_wav(std::span<const std::uint8_t> bytes, const AudioLimits& limits) {
  const auto wav = plain_header(bytes);
  if (!wav) return std::nullopt;
  // A file cut short ends in a partial frame: whole frames only.
  const std::size_t frames = wav->data_bytes / wav->block;
  const std::uint64_t samples = static_cast<std::uint64_t>(frames) * wav->channels;
  if (samples > limits.max_decoded_samples) return stt_fail(decoded_sample_cap(limits));
  PcmBuffer out;
  out.sample_rate = wav->rate;
  out.channels = wav->channels;
  out.samples.reserve(static_cast<std::size_t>(samples));
  advise_huge_pages(out.samples.data(), out.samples.capacity() * sizeof(float));
  // Converted a stretch at a time, so the stretch is still in cache when it is written.
  constexpr std::size_t kStretch = std::size_t{1} << 14;
  const std::uint8_t* data = bytes.data() + wav->data_at;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(frames - done, std::max<std::size_t>(kStretch / wav->channels, 1));
    const std::uint8_t* at = data + done * wav->block;
    append_samples(out.samples, wav->kind, false, &at, n, wav->channels);
    done += n;
  }
  return out;
}

}  // namespace nuvro::speech::detail
