#pragma once
// Encoded audio (a named file or bytes) to interleaved f32 PCM: WAV (PCM, ADPCM), MP3, FLAC,
// Ogg Vorbis/FLAC, MP4/M4A AAC and ADTS AAC. Only the given bytes are read: no other file,
// network resource or container reference is ever opened.
#include <optional>
#include <string>
#include <string_view>

#include "engine/speech/audio_file.hpp"
#include "engine/speech/error.hpp"
#include "engine/speech/records.hpp"

namespace nuvro::speech {

// Synchronous; blocks the calling thread while it reads and decodes. AudioDecode or Io.
SttResult<PcmBuffer> decode_to_pcm(AudioInput input, const AudioLimits& limits = {});

// The extension of the path's last component, when it is an ordinary file name whose first
// character is not the "." ("a.wav": "wav"; ".wav", "..", "a": none).
std::optional<std::string> path_format_hint(std::string_view path);
// The probe hint for bytes of a format ("pcm": "wav", "mulaw": "raw", others their name).
std::string_view format_hint(const AudioFormat& format);

}  // namespace nuvro::speech
