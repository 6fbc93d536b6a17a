#pragma once
// The records of the Deepgram listen answer and of its WebSocket's messages. Read only, never written; a read builds the
// whole tree or fails as a whole.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"

namespace nuvro::speech::deepgram {

struct DgWord {
  std::string word;
  float start = 0;
  float end = 0;
  std::optional<float> confidence;
  std::optional<std::uint8_t> speaker;
  std::optional<std::string> punctuated_word;
  bool operator==(const DgWord&) const = default;
};

struct Alternative {
  std::string transcript;
  std::optional<float> confidence;
  std::vector<DgWord> words;
  bool operator==(const Alternative&) const = default;
};

struct Channel {
  std::vector<Alternative> alternatives;
  std::optional<std::string> detected_language;
  bool operator==(const Channel&) const = default;
};

struct Utterance {
  float start = 0;
  float end = 0;
  std::string transcript;
  std::optional<float> confidence;
  std::optional<std::uint8_t> speaker;
  std::vector<DgWord> words;
  bool operator==(const Utterance&) const = default;
};

struct ListenResults {
  std::vector<Channel> channels;
  std::optional<std::vector<Utterance>> utterances;
  bool operator==(const ListenResults&) const = default;
};

struct Metadata {
  std::optional<float> duration;
  std::optional<Json> model_info;
  bool operator==(const Metadata&) const = default;
};

struct ListenResponse {
  std::optional<ListenResults> results;
  std::optional<Metadata> metadata;
  bool operator==(const ListenResponse&) const = default;
};

// The listen WebSocket's server messages, one per text frame, told apart by "type".
struct ResultsMessage {
  Channel channel;
  std::optional<bool> is_final;
  std::optional<bool> speech_final;
  float start = 0;
  float duration = 0;
  bool operator==(const ResultsMessage&) const = default;
};

struct MetadataMessage {
  std::optional<std::string> request_id;
  std::optional<Json> model_info;
  bool operator==(const MetadataMessage&) const = default;
};

struct SpeechStartedMessage {
  std::optional<float> timestamp;
  bool operator==(const SpeechStartedMessage&) const = default;
};

struct UtteranceEndMessage {
  std::optional<float> last_word_end;
  bool operator==(const UtteranceEndMessage&) const = default;
};

struct WsMessage {
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<ResultsMessage, MetadataMessage, SpeechStartedMessage, UtteranceEndMessage, Other> value;
  bool operator==(const WsMessage&) const = default;
};

template <JsonNode J>
ReadResult<ListenResponse> read_listen_response(const J& v, ReadMode mode);
template <JsonNode J>
ReadResult<WsMessage> read_ws_message(const J& v, ReadMode mode);

// From the body's text; failures carry " at line L column C".
std::expected<ListenResponse, JsonError> parse_listen_response(std::string_view text);
// A plain well-formed message is read in one pass over the text; anything else through the
// ordered tree, which alone gives the failure texts (parse_ws_message_tree).
std::expected<WsMessage, JsonError> parse_ws_message(std::string_view text);
std::expected<WsMessage, JsonError> parse_ws_message_tree(std::string_view text);

}  // namespace nuvro::speech::deepgram
