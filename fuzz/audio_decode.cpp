// Audio decoding: the first byte picks the format the bytes are labelled with (the probe hint),
// the rest is the file. Whatever decodes has a rate and a channel count, whole frames only, and
// stays under the sample cap.
#include <vector>

#include "engine/speech/decode.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using namespace nuvro::speech;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(audio_decode) {
  if (size == 0) return 0;
  const auto kind = static_cast<AudioFormat::Kind>(data[0] % 10);
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  AudioLimits limits;
  limits.max_decoded_samples = 1 << 22;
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
