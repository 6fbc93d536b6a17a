#pragma once
// The Deepgram engine's recorded-audio half: one POST of the whole audio to "listen" under the
// shared retry loop, its answer read into a transcript.
#include <optional>
#include <string>
#include <string_view>

#include "engine/net/api_key.hpp"
#include "engine/net/websocket.hpp"
#include "engine/net/url.hpp"
#include "engine/speech/audio_file.hpp"
#include "engine/speech/engine.hpp"
#include "engine/speech/remote/deepgram_records.hpp"
#include "engine/speech/remote/http.hpp"
#include "engine/speech/remote/retry.hpp"

namespace nuvro::speech::deepgram {

struct DeepgramConfig {
  remote::HttpSettings http;
  net::ApiKey api_key = net::ApiKey::env("DEEPGRAM_API_KEY");
  std::string rest_base = "https://api.deepgram.com/v1/";
  std::string listen_url = "wss://api.deepgram.com/v1/listen";
  std::string model = "nova-3";
  std::optional<std::string> language;
  std::optional<std::string> tier;
  remote::RetryPolicy retry;
  // The streaming connection: its connect and close time limits (its TLS roots follow the engine's).
  net::WsOptions ws_options;
  AudioLimits limits;
};

// "Token {key}"; the resolved key is wiped once the value is made.
SttResult<std::string> deepgram_auth_header(const DeepgramConfig& config);

const Capabilities& deepgram_capabilities();
std::string_view content_type_for_format(const AudioFormat& format);
// By the file name's extension, ASCII lower-cased: flac, opus, mp3, ogg; else "audio/wav".
std::string_view content_type_for_path(std::string_view path);
net::QueryPairs listen_query(const DeepgramConfig& config, const TranscribeOptions& options);
// The pairs both listen queries open with: the model (the request's, else the configured one),
// then the language, else detect_language=true.
net::QueryPairs listen_query_start(const DeepgramConfig& config, const std::optional<std::string>& model,
                                   const std::optional<std::string>& language);
Transcript listen_transcript(ListenResponse response, const DeepgramConfig& config, const TranscribeOptions& options);

// The engine over `config`, the endpoints read from their settings by the caller.
SttResult<SpeechToTextHandle> make_deepgram(DeepgramConfig config, std::string roots_pem = {});

}  // namespace nuvro::speech::deepgram
