#pragma once
// ElevenLabs Conversational AI: the service's messages, the one client message, and the
// realtime session over its WebSocket (audio up; the agent's audio, the user's transcript, the
// agent's text and interruptions back as realtime events).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/net/websocket.hpp"
#include "engine/tts/elevenlabs_config.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::tts {

struct ConvaiAudioEvent {
  std::string audio_base_64;
  std::optional<std::uint64_t> event_id;
};

// The agent's response and its correction share it.
struct ConvaiTextEvent {
  std::optional<std::string> agent_response;
  std::optional<std::string> corrected_response;
};

struct ConvaiTranscriptEvent {
  std::string user_transcript;
};

// One server message, chosen by its `type` member (anywhere in the object).
struct ConvaiMessage {
  struct InitMeta {
    std::optional<std::string> conversation_id;
  };
  struct Audio {
    ConvaiAudioEvent audio_event;
  };
  struct UserTranscript {
    ConvaiTranscriptEvent user_transcription_event;
  };
  struct AgentResponse {
    ConvaiTextEvent agent_response_event;
  };
  struct AgentCorrection {
    ConvaiTextEvent agent_response_correction_event;
  };
  struct Interruption {};
  struct Ping {
    Json ping_event;  // any value, null included
  };
  // A `type` this client does not know (names are compared byte for byte).
  struct Other {};

  std::variant<InitMeta, Audio, UserTranscript, AgentResponse, AgentCorrection, Interruption, Ping, Other> value;
};

// One text frame; the failure is the JSON reader's, with its position.
std::expected<ConvaiMessage, JsonError> decode_convai_message(std::string_view text);

// {"user_audio_chunk":"<standard base64>"}
std::string convai_audio_message(std::span<const std::uint8_t> audio);

// The agent id a session uses: the configured one (even empty), else a string `agent_id`
// member of the options' `extra`.
std::optional<std::string> convai_agent_id(const std::optional<std::string>& configured, const RealtimeOptions& options);

struct ConvaiLimits {
  net::WsOptions ws;  // connect deadline, message size, closing handshake
  std::chrono::milliseconds write_limit = std::chrono::seconds(30);
};

// Opens one conversation with the configured (or given) agent. Nothing is sent before the
// first audio.
boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_convai(const ElevenLabsConfig& config,
                                                                               RealtimeOptions options,
                                                                               ConvaiLimits limits = {});

}  // namespace nuvro::tts
