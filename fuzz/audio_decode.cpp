// Audio decoding: the first byte picks the format the bytes are labelled with (the probe hint),
// the rest is the file. Whatever decodes has a rate and a channel count, whole frames only, and
// stays under the sample cap; where the native FLAC reader answers, FFmpeg decodes the same bits.
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/speech/decode.hpp"
#include "engine/speech/detail/decode_paths.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using namespace nuvro::speech;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(audio_decode) {
  if (size == 0) return 0;
  const auto kind = static_cast<AudioFormat::Kind>(data[0] % 10);
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  std::vector<std::uint8_t> bytes(file.begin(), file.end());
  AudioLimits limits;
  limits.max_decoded_samples = 1 << 22;
  if (auto plain = detail::decode_plain_flac(file, limits)) {
    auto viaffmpeg = detail::decode_with_ffmpeg(file, std::string(format_hint(AudioFormat::of(kind))), limits);
    check(*plain && viaffmpeg, "the native FLAC reader answers only where FFmpeg decodes");
    const PcmBuffer& a = **plain;
    const PcmBuffer& b = *viaffmpeg;
    const bool shape =
        a.sample_rate == b.sample_rate && a.channels == b.channels && a.samples.size() == b.samples.size();
    check(shape && (a.samples.empty() ||
                    std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)) == 0),
          "the native FLAC reader's samples are FFmpeg's");
  }
  auto r = decode_to_pcm(AudioInput::bytes(std::move(bytes), AudioFormat::of(kind)), limits);
  if (!r) {
    check(r.error().kind() == SttError::Kind::AudioDecode, "bytes fail only as audio that cannot be decoded");
    return 0;
  }
  check(r->sample_rate > 0, "a decoded track has a rate");
  check(r->channels > 0, "a decoded track has channels");
  check(r->samples.size() % r->channels == 0, "whole frames only");
  check(r->samples.size() <= limits.max_decoded_samples, "the sample cap holds");
  return 0;
}
