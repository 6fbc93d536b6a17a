#pragma once
// 16-bit PCM WAV files in memory from float samples: the canonical 44-byte header for one or
// two channels, WAVE_FORMAT_EXTENSIBLE (68 bytes) for three or more.
#include <cstdint>
#include <span>

#include "engine/tts/engine.hpp"

namespace nuvro::tts {

// Reads only the samples, rate and channel count (0 is written as 1). Each sample is clamped
// to [-1, 1], scaled by 32767 and truncated; NaN gives 0. Internal errors: "wav finalize: audio
// too long for a WAV file" (the u32 size fields would wrap) and "wav finalize: The number of
// samples written is not a multiple of the number of channels.".
SttResult<SharedBytes> write_wav(const AudioOutput& output);
SttResult<SharedBytes> write_wav(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels);

}  // namespace nuvro::tts
