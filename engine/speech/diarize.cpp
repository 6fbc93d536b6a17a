/*
 * Supplies a diarizer that cuts audio into equal spans without listening to it, and a detector
 * that compares a frame's level with a threshold. MockDiarizer::make validates the settings that
 * spans later relies on, and diarize wraps spans without waiting on anything.
 */
#include "engine/speech/diarize.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/speech/millis.hpp"

namespace nuvro::speech {

SttResult<MockDiarizer> MockDiarizer::make(float chunk_secs, std::uint8_t n_speakers) {
  if (!std::isfinite(chunk_secs) || !(chunk_secs >= kMinChunkSecs))
    return stt_fail(SttError::internal("mock diarizer: chunk_secs must be a finite number of at least 0.001, got " +
                                       std::to_string(chunk_secs)));
  // At least one speaker is needed because spans takes the speaker number modulo this count.
  return MockDiarizer(chunk_secs, n_speakers == 0 ? 1 : n_speakers);
}

// Walks from 0 to the total length, clipping the last span. With 2.5 s of audio, 1 s chunks and
// two speakers, the spans end at 1, 2 and 2.5 s and go to speakers 0, 1 and 0.
std::vector<DiarizationSpan> MockDiarizer::spans(const PcmBuffer& pcm) const {
  std::vector<DiarizationSpan> out;
  if (pcm.sample_rate == 0 || pcm.channels == 0) return out;
  const float total = static_cast<float>(pcm.samples.size()) /
                      (static_cast<float>(pcm.sample_rate) * static_cast<float>(pcm.channels));
  if (!(total > 0.0f)) return out;
  float cursor = 0.0f;
  std::uint8_t speaker = 0;
  for (;;) {
    const float end = std::min(cursor + chunk_secs_, total);
    // Far from 0 a small chunk_secs no longer moves the f32 cursor; end there instead of forever.
    if (!(end > cursor)) break;
    out.push_back({secs_to_ms(cursor), secs_to_ms(end), speaker, 1.0f});
    speaker = static_cast<std::uint8_t>((speaker + 1) % n_speakers_);
    cursor = end;
    if (!(end < total)) break;
  }
  return out;
}

boost::asio::awaitable<SttResult<std::vector<DiarizationSpan>>> MockDiarizer::diarize(const PcmBuffer& pcm) const {
  co_return spans(pcm);
}

bool EnergyVad::level_reaches(std::span<const float> frame, float threshold) {
  if (frame.empty()) return false;
  float sum = 0.0f;
  for (float s : frame) sum += s * s;
  const float rms = std::sqrt(sum / static_cast<float>(frame.size()));
  return rms >= threshold;  // false for NaN
}

SttResult<bool> EnergyVad::is_speech(std::span<const float> frame, std::uint32_t) {
  return level_reaches(frame, threshold_);
}

}  // namespace nuvro::speech
