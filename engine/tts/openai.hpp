#pragma once
// The OpenAI speech engine: one JSON POST to audio/speech per request, the encoded file
// handed back undecoded, whole (retried) or piece by piece as it arrives.
#include <optional>
#include <string>

#include "engine/net/api_key.hpp"
#include "engine/net/http_client.hpp"
#include "engine/speech/remote/http.hpp"
#include "engine/speech/remote/retry.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::tts {

inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1/";
inline constexpr std::string_view kOpenAiRealtimeRefusal =
    "realtime_bidirectional (use nuvro-agents-tts-runtime-openai-realtime instead)";

struct OpenAiTtsConfig {
  speech::remote::HttpSettings timeouts;
  net::ApiKey api_key = net::ApiKey::env("OPENAI_API_KEY");
  // Kept with its trailing "/", so "audio/speech" joins below it.
  std::string base_url = std::string(kOpenAiBaseUrl);
  std::string model = "tts-1";
  std::string voice = "alloy";  // recorded only: the voice comes from each request
  std::string response_format = "mp3";
  std::optional<std::string> organization;
  std::optional<float> speed;
  speech::remote::RetryPolicy retry;
};

// The name sent for a requested format ("pcm" for any pcm; ogg, webm, mp4, mulaw as "mp3").
std::string_view openai_format_name(const AudioFormat& f);
// The format reported for a sent name, byte for byte: "pcm" is 24000 Hz mono i16; unknown: mp3.
AudioFormat openai_parse_response_format(std::string_view name);

class OpenAiTtsRunner final : public TextToSpeech {
 public:
  OpenAiTtsRunner(OpenAiTtsConfig config, net::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  // Builds the shared client from the config's timeouts; `roots_pem` replaces the TLS roots.
  static SttResult<std::shared_ptr<OpenAiTtsRunner>> create(OpenAiTtsConfig config, std::string roots_pem = {});

  const OpenAiTtsConfig& config() const { return config_; }
  const Capabilities& capabilities() const override;
  BackendKind backend_kind() const override { return BackendKind::of(BackendKind::Kind::OpenAi); }
  TransportKind transport_kind() const override { return TransportKind::Rest; }
  boost::asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

 private:
  OpenAiTtsConfig config_;
  net::HttpClient client_;
};

}  // namespace nuvro::tts
