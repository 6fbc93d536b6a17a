#pragma once
// The OpenAI transcription engine: one multipart POST of the whole recording per attempt,
// asking for "verbose_json", under the shared retry loop.
#include <optional>
#include <string>
#include <string_view>

#include "engine/net/api_key.hpp"
#include "engine/speech/audio_file.hpp"
#include "engine/speech/engine.hpp"
#include "engine/speech/remote/http.hpp"
#include "engine/speech/remote/openai_records.hpp"
#include "engine/speech/remote/retry.hpp"

namespace nuvro::speech::openai {

struct OpenAiSttConfig {
  remote::HttpSettings http;
  net::ApiKey api_key = net::ApiKey::env("OPENAI_API_KEY");
  std::string base_url = "https://api.openai.com/v1/";
  std::string model = "whisper-1";
  std::optional<std::string> organization;
  std::optional<std::string> language;
  remote::RetryPolicy retry;
  AudioLimits limits;
};

const Capabilities& openai_capabilities();
std::string_view mime_for_format(const AudioFormat& format);
// By the last component's extension, ASCII lower-cased; wav when there is none or it is unknown.
AudioFormat audio_format_from_extension(std::string_view path);
// Whether the "timestamp_granularities[]" part is sent: not when `extra` is an object whose
// "word_timestamps" is false.
bool wants_word_timestamps(const std::optional<Json>& extra);
// The error message of a failed answer: the ApiError's message, else the whole body.
std::string error_message(std::string_view body);
Transcript verbose_transcript(VerboseTranscription answer, std::string model);

SttResult<SpeechToTextHandle> make_openai(OpenAiSttConfig config, std::string roots_pem = {});

}  // namespace nuvro::speech::openai
