#pragma once
// The OpenAI Realtime wire protocol: the client events the session sends (compact JSON, members
// sorted at every level) and the server events it reads, tagged by their `type` member.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::tts::openai_realtime {

struct SessionSettings {
  std::string voice;
  std::optional<std::string> instructions;  // absent: sent as ""
  std::vector<std::string> modalities;
};

std::string session_update(const SessionSettings& s);
// `audio_b64`: the pushed bytes, already in padded standard base64.
std::string audio_append(std::string_view audio_b64);
std::string audio_commit();
std::string response_create();
std::string response_cancel();
std::string item_create(std::string_view text);

struct AudioDelta {
  std::optional<std::string> response_id;
  std::string delta;  // base64
  bool operator==(const AudioDelta&) const = default;
};
struct AudioTranscriptDelta {
  std::optional<std::string> response_id;
  std::string delta;
  bool operator==(const AudioTranscriptDelta&) const = default;
};
struct InputTranscriptCompleted {
  std::optional<std::string> item_id;
  std::string transcript;
  bool operator==(const InputTranscriptCompleted&) const = default;
};
struct SpeechStarted {
  std::optional<std::string> item_id;
  bool operator==(const SpeechStarted&) const = default;
};
struct SpeechStopped {
  std::optional<std::string> item_id;
  bool operator==(const SpeechStopped&) const = default;
};
struct ResponseCancelled {
  std::optional<std::string> response_id;
  bool operator==(const ResponseCancelled&) const = default;
};
struct ResponseDone {
  std::optional<Json> response;
  bool operator==(const ResponseDone&) const = default;
};
struct AudioDone {
  std::optional<std::string> response_id;
  bool operator==(const AudioDone&) const = default;
};
struct ErrorBody {
  std::string message;
  std::optional<std::string> code;
  bool operator==(const ErrorBody&) const = default;
};
struct Error {
  ErrorBody error;
  bool operator==(const Error&) const = default;
};
struct Other {
  bool operator==(const Other&) const = default;
};

using ServerEvent = std::variant<AudioDelta, AudioTranscriptDelta, InputTranscriptCompleted, SpeechStarted,
                                 SpeechStopped, ResponseCancelled, ResponseDone, AudioDone, Error, Other>;

template <JsonNode J>
ReadResult<ServerEvent> read_server_event(const J& v, ReadMode mode);

// Failures carry " at line L column C".
std::expected<ServerEvent, JsonError> parse_server_event(std::string_view text);

// What one server event puts on the event stream, if anything: audio takes `seq` from the
// counter, which then advances (bytes that are not base64 give an empty chunk); a service error
// is BackendRejected(0, "openai realtime: " + message).
std::optional<RealtimeItem> server_item(const ServerEvent& e, std::uint64_t& seq);

}  // namespace nuvro::tts::openai_realtime
