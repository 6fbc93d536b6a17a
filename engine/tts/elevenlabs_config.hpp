#pragma once
// What every part of the ElevenLabs engine shares: its configuration, the key read at each
// request, and the audio format an output-format name stands for.
#include <optional>
#include <string>
#include <string_view>

#include "engine/net/api_key.hpp"
#include "engine/net/endpoint.hpp"
#include "engine/speech/remote/http.hpp"
#include "engine/speech/remote/retry.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::tts {

struct ElevenLabsConfig {
  speech::remote::HttpSettings timeouts;
  net::ApiKey api_key = net::ApiKey::env("ELEVENLABS_API_KEY");
  // Kept with its trailing "/", so the resource paths join below it.
  std::string rest_base = std::string(net::endpoint_default(net::Service::ElevenLabs));
  std::string convai_url = std::string(net::endpoint_default(net::Service::ElevenLabsConvai));
  std::string model = "eleven_turbo_v2_5";
  std::string voice = "21m00Tcm4TlvDq8ikWAM";  // recorded only: the voice comes from each request
  // Sent unchanged as the `output_format` query value.
  std::string output_format = "mp3_44100_128";
  std::optional<std::string> agent_id;
  speech::remote::RetryPolicy retry;

  // The values above with `agent_id` taken from ELEVENLABS_AGENT_ID, read now (absent when
  // unset or not valid UTF-8).
  static ElevenLabsConfig defaults();
};

namespace elevenlabs {

inline constexpr std::string_view kAgentIdVariable = "ELEVENLABS_AGENT_ID";

// The key read now, as a text of its own; the resolver's buffer is wiped before this returns.
// Resolution failures come back unchanged (Auth).
SttResult<std::string> resolve_key(const net::ApiKey& key);

// By the name's leading bytes, case-sensitive: "mp3..." mp3; "ulaw..." mulaw 8000; "pcm_" and
// an optional "+" and digits fitting 32 bits: pcm at that rate, any other "pcm_...": pcm 24000
// (both mono i16); everything else mp3. Never fails.
AudioFormat parse_output_format(std::string_view name);

}  // namespace elevenlabs

}  // namespace nuvro::tts
