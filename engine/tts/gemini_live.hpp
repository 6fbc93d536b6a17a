#pragma once
// The Gemini Live engine: realtime sessions only, over the service's BidiGenerateContent socket.
// The key travels in the connect URL (the service takes it nowhere else), so that URL is a
// secret: built in a buffer that is wiped after the connect, never logged or put in an error.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net/api_key.hpp"
#include "engine/net/endpoint.hpp"
#include "engine/speech/remote/http.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::tts {

inline constexpr std::string_view kGeminiLiveBatchRefusal =
    "gemini live: use open_realtime() \u2014 this backend has no batch surface";
inline constexpr std::string_view kGeminiLiveStreamRefusal =
    "gemini live: use open_realtime() \u2014 this backend has no streaming-batch surface";

struct GeminiLiveConfig {
  speech::remote::HttpSettings timeouts;  // carried; the socket does not read it
  net::ApiKey api_key = net::ApiKey::env("GOOGLE_API_KEY");
  std::string url = std::string(net::endpoint_default(net::Service::GeminiLive));
  std::string model = "models/gemini-2.0-flash-live-001";
  std::string voice = "Puck";
  std::vector<std::string> response_modalities{"AUDIO"};
  std::optional<std::string> instructions;
};

// `base` with the query pair key=<form-encoded key> appended ("&" after an existing query), in
// one buffer reserved up front so no reallocation leaves a copy of the key behind.
std::string gemini_live_connect_url(std::string_view base, std::string_view key);

class GeminiLiveRunner final : public TextToSpeech {
 public:
  explicit GeminiLiveRunner(GeminiLiveConfig config) : config_(std::move(config)) {}

  const GeminiLiveConfig& config() const { return config_; }
  const Capabilities& capabilities() const override;
  BackendKind backend_kind() const override { return BackendKind::of(BackendKind::Kind::GeminiLive); }
  TransportKind transport_kind() const override { return TransportKind::WebSocket; }
  boost::asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

 private:
  GeminiLiveConfig config_;
};

}  // namespace nuvro::tts
