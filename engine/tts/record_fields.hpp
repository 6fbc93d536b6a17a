#pragma once
// The synthesis members of the shared field writers (engine/base/record_writer.hpp).
#include <vector>

#include "engine/base/record_writer.hpp"
#include "engine/tts/records.hpp"

namespace nuvro::tts {

// "words": [{"end_ms", "start_ms", "text"}].
Result<void> json_field_words(Json& obj, const std::vector<WordTiming>& words);
// "chunk": {"bytes": [0..255 ...], "is_final", "seq", "words"}.
Result<void> json_field_chunk(Json& obj, const AudioChunk& chunk);
// "voice_library": {"kind"} plus "voices" for a static library.
Result<void> json_field_voice_library(Json& obj, const VoiceLibrary& library);
// "voice_cloning": {"kind"} plus "min_sample_secs" for zero_shot and both.
Result<void> json_field_voice_cloning(Json& obj, const VoiceCloning& cloning);
// "backend": the backend's serialized name.
Result<void> json_field_tts_backend(Json& obj, const BackendKind& backend);

}  // namespace nuvro::tts
