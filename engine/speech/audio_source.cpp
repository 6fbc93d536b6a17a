// The audio of a run as 100 ms chunks of mono PCM. No resampling: the session gets the
// source's own rate.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/speech/decode.hpp"
#include "engine/speech/harness.hpp"

namespace nuvro::speech {

// With zero or one channel the samples are copied as they are, which also keeps zero away from the
// division below.
void mix_to_mono(const float* in, std::size_t n, std::uint16_t channels, std::vector<float>& out) {
  if (channels <= 1) {
    out.assign(in, in + n);
    return;
  }
  // Integer division drops an incomplete last frame: 7 stereo samples give 3 frames.
  const std::size_t frames = n / channels;
  out.resize(frames);
  const float count = static_cast<float>(channels);
  // Stereo gets the same average as the general loop, without an inner loop per frame.
  if (channels == 2) {
    for (std::size_t f = 0; f < frames; ++f) out[f] = (in[2 * f] + in[2 * f + 1]) / count;
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = in + f * channels;
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels; ++c) sum += frame[c];
    out[f] = sum / count;
  }
}

void pcm16_bytes(const float* samples, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    // fmin/fmax pick the number over NaN, so NaN would clamp to a bound; keep it 0.
    const float s = samples[i];
    // Both comparisons are false for NaN, so it passes through and the c == c test below turns it
    // into 0 before the integer cast.
    const float c = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
    const auto v = static_cast<std::int16_t>(c == c ? static_cast<std::int32_t>(c * 32767.0f) : 0);
    const auto u = static_cast<std::uint16_t>(v);
    out[2 * i] = static_cast<std::uint8_t>(u & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
}

PcmAudioSource::PcmAudioSource(const std::vector<float>& interleaved, std::uint32_t sample_rate,
                               std::uint16_t channels) {
  mix_to_mono(interleaved.data(), interleaved.size(), channels, samples_);
  sample_rate_ = std::max<std::uint32_t>(sample_rate, 1);
  // A tenth of a second: 4800 samples at 48000 Hz. Rates below 10 would divide to 0, and
  // take_chunk would then never advance its cursor, hence the minimum of 1.
  chunk_len_ = std::max<std::size_t>(sample_rate_ / 10, 1);
}

HarnessResult<std::unique_ptr<AudioSource>> PcmAudioSource::from_input(AudioInput input) {
  if (auto* p = std::get_if<AudioInput::Pcm>(&input.value))
    return std::make_unique<PcmAudioSource>(p->samples, p->sample_rate, p->channels);
  auto decoded = decode_to_pcm(std::move(input));
  if (!decoded) return harness_fail(SttHarnessError::stt(std::move(decoded.error())));
  return std::make_unique<PcmAudioSource>(decoded->samples, decoded->sample_rate, decoded->channels);
}

// The last chunk may be short: 10000 samples at 48000 Hz come out as 4800, 4800 and 400. Empty
// audio yields no chunk at all.
std::optional<PcmChunk> PcmAudioSource::take_chunk() {
  if (cursor_ >= samples_.size()) return std::nullopt;
  const std::size_t n = std::min(chunk_len_, samples_.size() - cursor_);
  PcmChunk c;
  c.samples.assign(samples_.begin() + static_cast<std::ptrdiff_t>(cursor_),
                   samples_.begin() + static_cast<std::ptrdiff_t>(cursor_ + n));
  c.sample_rate = sample_rate_;
  c.channels = 1;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(2 * n);
  pcm16_bytes(c.samples.data(), n, bytes->data());
  c.pcm = std::move(bytes);
  cursor_ += n;
  return c;
}

boost::asio::awaitable<HarnessResult<std::optional<PcmChunk>>> PcmAudioSource::next_chunk() { co_return take_chunk(); }

}  // namespace nuvro::speech
