#pragma once
// The ways bytes are decoded, declared apart so the tests can hold one against another.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/speech/audio_file.hpp"
#include "engine/speech/error.hpp"
#include "engine/speech/records.hpp"

namespace nuvro::speech::detail {

// "decoded audio exceeds N samples", the error of either path past the cap.
SttError decoded_sample_cap(const AudioLimits& limits);

// Whether `add` more samples after `have` stay within the cap.
bool within_sample_cap(std::size_t have, std::uint64_t add, const AudioLimits& limits);

// Reserves `out.samples` up front for at most `room` samples, a bound from the real input size,
// never from a length a header claims; past 2^26 samples (256 MiB) the buffer grows as it fills.
void reserve_decoded(PcmBuffer& out, std::uint64_t room, const AudioLimits& limits);

// A RIFF WAV of integer or float PCM whose header holds nothing the FFmpeg reader would treat
// specially, read straight from the bytes; nullopt for anything else, which FFmpeg decides.
// Where it answers, it gives what the FFmpeg path gives: the same samples or the same error.
std::optional<SttResult<PcmBuffer>> decode_plain_wav(std::span<const std::uint8_t> bytes, const AudioLimits& limits);

// A native FLAC stream of at most 24 bits that is clean from end to end, decoded without FFmpeg;
// nullopt for anything else (damage, surprises, the sample cap reached), which FFmpeg decides.
// Where it answers, it gives FFmpeg's samples bit for bit.
std::optional<SttResult<PcmBuffer>> decode_plain_flac(std::span<const std::uint8_t> bytes, const AudioLimits& limits);

// Any supported container through FFmpeg; its libraries are loaded on the first call.
SttResult<PcmBuffer> decode_with_ffmpeg(std::span<const std::uint8_t> bytes, const std::optional<std::string>& hint,
                                        const AudioLimits& limits);

}  // namespace nuvro::speech::detail
