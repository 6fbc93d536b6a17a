#pragma once
// Speaker diarization (audio -> who spoke when) and voice-activity detection (is this frame
// speech?), with the stock mock diarizer and energy detector.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/speech/error.hpp"
#include "engine/speech/records.hpp"

namespace nuvro::speech {

struct DiarizationSpan {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::uint8_t speaker_id = 0;
  std::optional<float> confidence;
  bool operator==(const DiarizationSpan&) const = default;
};

// Shared, called concurrently. The caller keeps `pcm` alive until the operation completes.
class Diarizer {
 public:
  virtual ~Diarizer() = default;
  virtual boost::asio::awaitable<SttResult<std::vector<DiarizationSpan>>> diarize(const PcmBuffer& pcm) const = 0;
};

using DiarizerHandle = std::shared_ptr<const Diarizer>;

// Fixed-length spans handed to the speakers in turn.
class MockDiarizer final : public Diarizer {
 public:
  // The smallest span accepted; shorter or non-finite lengths would never reach the end.
  static constexpr float kMinChunkSecs = 0.001f;

  // Internal unless `chunk_secs` is finite and at least kMinChunkSecs; `n_speakers` 0 is 1.
  static SttResult<MockDiarizer> make(float chunk_secs, std::uint8_t n_speakers);

  float chunk_secs() const { return chunk_secs_; }
  std::uint8_t n_speakers() const { return n_speakers_; }

  // The spans, synchronously; never fails.
  std::vector<DiarizationSpan> spans(const PcmBuffer& pcm) const;
  boost::asio::awaitable<SttResult<std::vector<DiarizationSpan>>> diarize(const PcmBuffer& pcm) const override;

 private:
  MockDiarizer(float chunk_secs, std::uint8_t n_speakers) : chunk_secs_(chunk_secs), n_speakers_(n_speakers) {}
  float chunk_secs_;
  std::uint8_t n_speakers_;
};

// Used by one caller at a time. A detector that cannot answer (a guest that raised) fails; a
// failure is never read as "not speech".
class Vad {
 public:
  virtual ~Vad() = default;
  virtual SttResult<bool> is_speech(std::span<const float> frame, std::uint32_t sample_rate) = 0;
};

// Speech when the frame's RMS level (squares summed in f32) reaches the threshold; an empty
// frame, or one whose level is NaN, is not speech.
class EnergyVad final : public Vad {
 public:
  explicit EnergyVad(float threshold) : threshold_(threshold) {}
  float threshold() const { return threshold_; }
  SttResult<bool> is_speech(std::span<const float> frame, std::uint32_t sample_rate) override;
  static bool level_reaches(std::span<const float> frame, float threshold);

 private:
  float threshold_;
};

}  // namespace nuvro::speech
