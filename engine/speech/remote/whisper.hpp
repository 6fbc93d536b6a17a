#pragma once
// The local Whisper engine as this build carries it: without the model runtime it reports its
// identity and answers every transcription with the error that names the missing feature.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/speech/engine.hpp"

namespace nuvro::speech::whisper {

struct WhisperConfig {
  std::string model_path;
  std::optional<std::string> language;
  std::uint16_t n_threads = 4;
  bool gpu = false;
  std::uint16_t beam_size = 1;
};

inline constexpr std::string_view kRunnerTarget = "nuvro_agents_stt_runtime_whisper::runner";
inline constexpr std::string_view kNoModelRuntime =
    "nuvro-agents-stt-runtime-whisper built without the `whisper-cpp` feature; rebuild with `--features "
    "whisper-cpp` (or `cuda`/`metal`/`coreml`) to enable.";

// The processors this process may run on; 4 when that cannot be told.
std::uint32_t whisper_default_threads();
const Capabilities& whisper_capabilities();

// Warns once when the model path names nothing (a NUL byte counts as nothing); never fails.
SpeechToTextHandle make_whisper(WhisperConfig config);

}  // namespace nuvro::speech::whisper
