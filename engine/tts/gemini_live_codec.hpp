#pragma once
// The Gemini Live wire protocol: the client messages the session sends (compact JSON, members
// sorted at every level) and the server messages it reads. A server message is read whole or not
// at all: a repeated member, a wrong type or a missing required member drops every part of it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"
#include "engine/tts/records.hpp"

namespace nuvro::tts::gemini_live {

inline constexpr std::string_view kAudioMime = "audio/pcm;rate=16000";

struct SetupSettings {
  std::string model;
  std::string voice;
  std::optional<std::string> instructions;  // absent: no system_instruction member
  std::vector<std::string> modalities;
};

std::string setup_message(const SetupSettings& s);
// `audio_b64`: the pushed bytes, already in padded standard base64.
std::string audio_message(std::string_view audio_b64);
std::string text_message(std::string_view text);
std::string interrupt_message();

struct InlineData {
  std::string mime_type;
  std::string data;  // base64
  bool operator==(const InlineData&) const = default;
};

struct Part {
  std::optional<InlineData> inline_data;
  std::optional<std::string> text;
  bool operator==(const Part&) const = default;
};

struct ServerContent {
  std::optional<std::vector<Part>> model_turn;  // the parts of `modelTurn` when it is given
  std::optional<std::string> input_transcription;
  std::optional<std::string> output_transcription;
  std::optional<bool> turn_complete;
  std::optional<bool> interrupted;
  bool operator==(const ServerContent&) const = default;
};

struct ServerEnvelope {
  std::optional<ServerContent> server_content;
  bool operator==(const ServerEnvelope&) const = default;
};

template <JsonNode J>
ReadResult<ServerEnvelope> read_server_envelope(const J& v, ReadMode mode);

std::expected<ServerEnvelope, JsonError> parse_server_message(std::string_view text);

// The events of one message, in order: each part's audio (mime type "audio/...", `seq` taken
// from the counter, which then advances; bytes that are not base64 give an empty chunk) then its
// text, the input transcript, the output transcript, and barge-in when `interrupted` is true.
std::vector<RealtimeEvent> server_events(const ServerEnvelope& m, std::uint64_t& seq);

}  // namespace nuvro::tts::gemini_live
