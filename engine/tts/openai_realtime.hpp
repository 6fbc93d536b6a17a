/*
 * Holds the settings for the engine and the runner that turns them into sessions. The runner keeps
 * its own configuration and never changes it, so each open_realtime call starts from the same
 * values and resolves the key afresh. Both synthesize calls answer with the refusal texts defined
 * here, which point the caller to open_realtime.
 */
#pragma once
// The OpenAI Realtime engine: realtime sessions only, over the service's realtime socket, the
// key sent as a bearer token in the upgrade request.
#include <cstdint>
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

inline constexpr std::string_view kOpenAiRealtimeBatchRefusal =
    "openai realtime: use open_realtime() \u2014 this backend has no batch surface";
inline constexpr std::string_view kOpenAiRealtimeStreamRefusal =
    "openai realtime: use open_realtime() \u2014 this backend has no streaming-batch surface";

// The url and model form the socket address, while voice, modalities and instructions go out later
// in the session.update message.
struct OpenAiRealtimeConfig {
  speech::remote::HttpSettings timeouts;  // carried; the socket does not read it
  // resolve_key turns this into the key when a session is opened.
  net::ApiKey api_key = net::ApiKey::env("OPENAI_API_KEY");
  std::string url = std::string(net::endpoint_default(net::Service::OpenAiRealtime));
  std::string model = "gpt-4o-realtime-preview";
  std::string voice = "alloy";
  std::vector<std::string> modalities{"audio", "text"};
  std::optional<std::string> instructions;
  std::uint32_t sample_rate = 24000;  // declared output rate only
};

class OpenAiRealtimeRunner final : public TextToSpeech {
 public:
  explicit OpenAiRealtimeRunner(OpenAiRealtimeConfig config) : config_(std::move(config)) {}

  const OpenAiRealtimeConfig& config() const { return config_; }
  const Capabilities& capabilities() const override;
  BackendKind backend_kind() const override { return BackendKind::of(BackendKind::Kind::OpenAiRealtime); }
  TransportKind transport_kind() const override { return TransportKind::WebSocket; }
  boost::asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

 private:
  // open_realtime reads this again after the connection is made, so the runner must outlive that
  // coroutine.
  OpenAiRealtimeConfig config_;
};

}  // namespace nuvro::tts
