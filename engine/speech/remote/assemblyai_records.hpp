#pragma once
// The records of the AssemblyAI REST interface: the upload answer, the transcript stub and
// result (read), and the transcript request (written).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"

namespace nuvro::speech::assemblyai {

struct UploadResponse {
  std::string upload_url;
  bool operator==(const UploadResponse&) const = default;
};

struct TranscriptStub {
  std::string id;
  std::string status;
  bool operator==(const TranscriptStub&) const = default;
};

struct AssemblyWord {
  std::string text;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::optional<float> confidence;
  std::optional<std::string> speaker;
  bool operator==(const AssemblyWord&) const = default;
};

struct Utterance {
  std::string text;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::optional<float> confidence;
  std::optional<std::string> speaker;
  std::optional<std::vector<AssemblyWord>> words;
  bool operator==(const Utterance&) const = default;
};

struct TranscriptResult {
  std::string id;
  std::string status;
  std::optional<std::string> text;
  std::optional<float> audio_duration;
  std::optional<std::string> language_code;
  std::optional<std::vector<AssemblyWord>> words;
  std::optional<std::vector<Utterance>> utterances;
  std::optional<std::string> error;
  std::optional<std::string> speech_model;
  bool operator==(const TranscriptResult&) const = default;
};

struct TranscriptRequest {
  std::string audio_url;
  std::optional<std::string> speech_model;
  std::optional<std::string> language_code;
  bool speaker_labels = false;
  bool punctuate = true;
  bool format_text = true;
};

// The streaming WebSocket's server messages, one per text frame, told apart by "type".
struct TurnWord {
  std::string text;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::optional<float> confidence;
  std::optional<bool> word_is_final;
  bool operator==(const TurnWord&) const = default;
};

struct TurnMessage {
  std::int32_t turn_order = 0;
  bool turn_is_formatted = false;
  bool end_of_turn = false;
  std::string transcript;
  std::optional<float> end_of_turn_confidence;
  std::vector<TurnWord> words;
  bool operator==(const TurnMessage&) const = default;
};

struct StreamingMessage {
  struct Begin {
    std::optional<std::string> id;
    std::optional<std::uint64_t> expires_at;
    bool operator==(const Begin&) const = default;
  };
  struct Termination {
    std::optional<float> audio_duration_seconds;
    bool operator==(const Termination&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<Begin, TurnMessage, Termination, Other> value;
  bool operator==(const StreamingMessage&) const = default;
};

template <JsonNode J>
ReadResult<UploadResponse> read_upload_response(const J& v, ReadMode mode);
template <JsonNode J>
ReadResult<TranscriptStub> read_transcript_stub(const J& v, ReadMode mode);
template <JsonNode J>
ReadResult<TranscriptResult> read_transcript_result(const J& v, ReadMode mode);

template <JsonNode J>
ReadResult<StreamingMessage> read_streaming_message(const J& v, ReadMode mode);

// The same records read straight from the text, for the common answer: nullopt for anything the
// scan leaves to the tree readers above (which then give the result or the failure text).
std::optional<UploadResponse> scan_upload_response(std::string_view text);
std::optional<TranscriptStub> scan_transcript_stub(std::string_view text);
std::optional<TranscriptResult> scan_transcript_result(std::string_view text);

// From a body's text; failures carry " at line L column C".
std::expected<UploadResponse, JsonError> parse_upload_response(std::string_view text);
std::expected<TranscriptStub, JsonError> parse_transcript_stub(std::string_view text);
std::expected<TranscriptResult, JsonError> parse_transcript_result(std::string_view text);
std::expected<StreamingMessage, JsonError> parse_streaming_message(std::string_view text);

// Compact JSON, members in the request's order, absent texts as null.
std::string write_transcript_request(const TranscriptRequest& r);

// The service's own text of a failed transcript, else "assembly transcript failed".
std::string failed_transcript_text(const std::optional<std::string>& error);

}  // namespace nuvro::speech::assemblyai
