#pragma once
// The ElevenLabs engine: speech and sound effects over REST (the encoded file handed back
// undecoded, whole or piece by piece as it arrives) and realtime Conversational AI sessions.
#include <memory>
#include <string>

#include "engine/net/http_client.hpp"
#include "engine/tts/elevenlabs_config.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::tts {

class ElevenLabsRunner final : public TextToSpeech {
 public:
  ElevenLabsRunner(ElevenLabsConfig config, net::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}
  // Builds the shared client from the config's timeouts; `roots_pem` replaces the TLS roots.
  static SttResult<std::shared_ptr<ElevenLabsRunner>> create(ElevenLabsConfig config, std::string roots_pem = {});

  const ElevenLabsConfig& config() const { return config_; }
  const net::HttpClient& client() const { return client_; }
  const Capabilities& capabilities() const override;
  BackendKind backend_kind() const override { return BackendKind::of(BackendKind::Kind::ElevenLabs); }
  TransportKind transport_kind() const override { return TransportKind::Hybrid; }
  boost::asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest request) const override;
  boost::asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(
      SynthesisRequest request) const override;
  // In elevenlabs_realtime.cpp.
  boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(
      RealtimeOptions options) const override;

 private:
  ElevenLabsConfig config_;
  net::HttpClient client_;
};

}  // namespace nuvro::tts
