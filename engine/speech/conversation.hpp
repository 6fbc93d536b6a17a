#pragma once
// The speaker-labelled conversation a speech-harness run builds, its turns, the bridge to the
// agentic turn shape, the conversation store and the harness's one error type.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/prompt/message_role.hpp"
#include "engine/speech/error.hpp"
#include "engine/speech/records.hpp"

namespace nuvro::speech {

using prompt::MessageRole;

class SttHarnessError : public Caused<SttHarnessError> {
 public:
  enum class Kind : std::uint8_t { Stt, Audio, Config, Serialization, Persistence, Internal };

  static SttHarnessError stt(SttError e) {
    CausePtr cause = e.cause();
    return SttHarnessError(std::move(e)).with_cause(std::move(cause));
  }
  static SttHarnessError audio(std::string t) { return {Kind::Audio, std::move(t)}; }
  static SttHarnessError config(std::string t) { return {Kind::Config, std::move(t)}; }
  static SttHarnessError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
  static SttHarnessError persistence(std::string t) { return {Kind::Persistence, std::move(t)}; }
  static SttHarnessError internal(std::string t) { return {Kind::Internal, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The engine error of Stt.
  const std::optional<SttError>& engine() const { return engine_; }
  const std::string& message() const { return text_; }
  // "stt error: ...", "configuration error: ...", ...
  std::string display() const;
  bool operator==(const SttHarnessError&) const = default;

 private:
  explicit SttHarnessError(SttError e) : kind_(Kind::Stt), engine_(std::move(e)) {}
  SttHarnessError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::optional<SttError> engine_;
  std::string text_;
};

template <class T>
using HarnessResult = std::expected<T, SttHarnessError>;

inline std::unexpected<SttHarnessError> harness_fail(SttHarnessError e) { return std::unexpected(std::move(e)); }

struct TurnSpeaker {
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  std::variant<Speaker, MessageRole, Unknown> value = Unknown{};

  static TurnSpeaker diarized(Speaker s) { return {std::move(s)}; }
  static TurnSpeaker role(MessageRole r) { return {r}; }
  const Speaker* speaker() const { return std::get_if<Speaker>(&value); }
  // "diarized", "role", "unknown".
  std::string_view kind_name() const;
  bool operator==(const TurnSpeaker&) const = default;
};

enum class TurnState : std::uint8_t { Partial, Final };
std::string_view turn_state_name(TurnState s);  // "partial", "final"

struct SttTurn {
  std::string text;
  std::vector<Word> words;
  TurnSpeaker speaker;
  std::optional<float> confidence;
  std::uint64_t index = 0;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  TurnState state = TurnState::Final;

  // Keys sorted: confidence, end_ms, index, speaker, start_ms, state, text, words.
  Result<Json> to_json() const;
  bool operator==(const SttTurn&) const = default;
};

struct PendingPartial {
  std::string text;
  std::vector<Word> words;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const PendingPartial&) const = default;
};

struct TurnInput {
  std::string content;
  std::vector<std::pair<std::string, MessageRole>> history;  // oldest first
  bool operator==(const TurnInput&) const = default;
};

struct SttConversation {
  std::string id;
  std::vector<SttTurn> turns;
  std::optional<std::string> language;
  std::optional<PendingPartial> pending;
  std::optional<std::string> model_id;
  std::optional<Speaker> last_speaker;
  std::optional<BackendKind> backend;
  std::map<std::uint8_t, std::string> speaker_labels;
  float total_audio_secs = 0;

  // A final segment becomes the next turn; the pending partial is dropped.
  SttTurn commit_segment(Segment segment);
  // The pending partial becomes the next turn (its own times); nothing without one.
  std::optional<SttTurn> commit_pending(std::uint32_t at_ms);
  // Raises the running total to end_ms / 1000 when that is larger.
  void extend_audio(std::uint32_t end_ms);

  std::vector<std::uint8_t> speaker_ids() const;
  std::string effective_label(std::uint8_t id) const;
  void rename_speaker(std::uint8_t id, std::string label) { speaker_labels.insert_or_assign(id, std::move(label)); }
  std::optional<TurnInput> to_turn_input(const std::map<std::uint8_t, MessageRole>& roles,
                                         MessageRole default_role) const;

  // The dictionary form: backend, id, language, model_id, speaker_labels, total_audio_secs,
  // turns (the working state, pending and last_speaker, stays out).
  Result<Json> to_json() const;
  bool operator==(const SttConversation&) const = default;
};

class ConversationStore {
 public:
  virtual ~ConversationStore() = default;
  virtual boost::asio::awaitable<HarnessResult<void>> save(const SttConversation& conversation) const = 0;
  virtual boost::asio::awaitable<HarnessResult<std::optional<SttConversation>>> load(std::string id) const = 0;
};

// Copies go in and come out: nothing stored is shared with a caller. Copies of the store share
// one map.
class InMemoryConversationStore final : public ConversationStore {
 public:
  InMemoryConversationStore();
  boost::asio::awaitable<HarnessResult<void>> save(const SttConversation& conversation) const override;
  boost::asio::awaitable<HarnessResult<std::optional<SttConversation>>> load(std::string id) const override;
  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nuvro::speech
