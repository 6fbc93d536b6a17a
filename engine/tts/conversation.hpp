#pragma once
// Voice conversations: a synthesis engine and a conversation agent joined turn by turn
// (TurnBased: each pushed user turn is answered by the agent and spoken by the engine) or over
// one realtime session (UnifiedRealtime: a pump task turns the session's events into
// conversation events and shows the agent every final user transcript).
//
// Everything a conversation reports goes through one bounded channel of 64 event items. The
// conversation keeps a sender for its whole life, so the receiving side sees the end only once
// the conversation and its pump are both gone. The receiver sits in a slot behind a short lock
// of its own: `events` takes it without waiting for any operation in flight.
//
// The operations are not serialised here; their callers hold one lock across each whole call
// (the Python layer's conversation lock). The realtime session sits behind its own lock, held
// for one session call, always taken after the caller's.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/rt/mutex.hpp"
#include "engine/rt/task.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::tts {

// Answers one finished user turn with the reply text. Shared; called from several tasks at once.
class ConversationAgent {
 public:
  virtual ~ConversationAgent() = default;
  virtual boost::asio::awaitable<SttResult<std::string>> respond(std::string user_turn) const = 0;
};
using ConversationAgentHandle = std::shared_ptr<const ConversationAgent>;

// "(echo) " followed by the turn; never fails.
class EchoAgent final : public ConversationAgent {
 public:
  boost::asio::awaitable<SttResult<std::string>> respond(std::string user_turn) const override;
};

enum class ConversationMode : std::uint8_t { TurnBased, UnifiedRealtime };
// "turn_based" or "unified_realtime".
std::string_view conversation_mode_name(ConversationMode m);

struct ConversationOptions {
  std::optional<std::string> voice_id;
  std::optional<std::string> instructions;
  std::optional<std::string> language;
  std::optional<Json> extra;
};

// A transcribed user utterance as a free-standing value.
struct InboundTranscript {
  std::string text;
  bool is_final = true;
};

struct ConversationEvent {
  struct UserSpoke {
    std::string text;
    bool is_final = false;
  };
  struct AssistantText {
    std::string text;
    bool is_final = false;
  };
  struct AssistantAudio {
    AudioChunk chunk;
  };
  struct Interrupted {};
  struct Done {};
  std::variant<UserSpoke, AssistantText, AssistantAudio, Interrupted, Done> value;

  // "user_spoke", "assistant_text", "assistant_audio", "interrupted", "done".
  std::string_view kind() const;
  // {"kind"} with "text" and "is_final", or "chunk"; keys sorted.
  Result<Json> to_json() const;
};

using ConversationItem = SttResult<ConversationEvent>;
using ConversationEventStream = ItemStream<ConversationEvent>;
using ConversationEventStreamHandle = std::shared_ptr<ConversationEventStream>;

inline constexpr std::size_t kConversationChannelCapacity = 64;

// Float samples as 16-bit signed little-endian PCM: clamped to [-1, 1], times 32767, truncated
// toward zero; NaN gives 0.
std::vector<std::uint8_t> pcm16_le(std::span<const float> samples);

// The bytes a turn's audio chunk carries: the container bytes when present, else the samples as
// pcm16_le.
SharedBytes turn_audio_bytes(const AudioOutput& out);

class Conversation {
 public:
  // Keeps only the options' voice id; starts nothing and calls nothing.
  static std::shared_ptr<Conversation> open_turn_based(TextToSpeechHandle engine, ConversationAgentHandle agent,
                                                       const ConversationOptions& options);
  // Opens the engine's realtime session (the options' voice id, instructions, language and extra;
  // no temperature) and spawns the realtime pump on the calling task's executor. The engine
  // handle is not kept. A failed open creates nothing.
  static boost::asio::awaitable<SttResult<std::shared_ptr<Conversation>>> open_unified_realtime(
      TextToSpeechHandle engine, ConversationAgentHandle agent, ConversationOptions options);

  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation();

  ConversationMode mode() const { return mode_; }

  // The session's push_audio with the bytes unchanged; without a session nothing happens.
  boost::asio::awaitable<SttResult<void>> push_audio(SharedBytes audio);
  // UnifiedRealtime: the session's push_text. TurnBased: one turn, placing user_spoke, then
  // (after the agent) assistant_text, then (after the synthesis) assistant_audio and done. A
  // failure of the agent or the synthesis ends the turn with that error; what was placed stays.
  // Placing waits while the channel is full; an item the gone reader refuses is dropped.
  boost::asio::awaitable<SttResult<void>> push_text(std::string text);
  // The session's interrupt; without a session nothing happens.
  boost::asio::awaitable<SttResult<void>> interrupt();
  // The first call sets the closed flag and closes the session, dropping its error; later calls
  // do nothing. Stops no pump, ends no stream.
  boost::asio::awaitable<void> close();
  bool closed() const { return closed_; }

  // The first call takes the channel's receiver (every item, those placed before included);
  // later calls give a stream that ends at once. Never waits for an operation.
  ConversationEventStreamHandle events();

  // Whether the realtime pump has finished (true without one).
  bool pump_finished() const { return !pump_ || pump_->is_finished(); }

 private:
  struct Turn {
    std::optional<std::string> voice_id;
    TextToSpeechHandle engine;
    ConversationAgentHandle agent;
  };
  struct SharedSession {
    explicit SharedSession(std::unique_ptr<RealtimeSession> s) : session(std::move(s)) {}
    rt::AsyncMutex lock;
    std::unique_ptr<RealtimeSession> session;
  };

  Conversation(ConversationMode mode, std::optional<Turn> turn);

  static boost::asio::awaitable<void> pump(std::shared_ptr<SharedSession> session, rt::mpsc::Sender<ConversationItem> tx,
                                           ConversationAgentHandle agent);
  boost::asio::awaitable<SttResult<void>> run_turn(std::string text);
  template <class Op>
  boost::asio::awaitable<SttResult<void>> session_call(Op op);
  boost::asio::awaitable<void> place(ConversationEvent event);

  std::optional<Turn> turn_;
  std::mutex slot_m_;
  std::optional<rt::mpsc::Receiver<ConversationItem>> receiver_;  // under slot_m_
  rt::mpsc::Sender<ConversationItem> sender_;
  std::shared_ptr<SharedSession> session_;
  std::optional<rt::JoinHandle<void>> pump_;
  ConversationMode mode_;
  bool closed_ = false;
};

using ConversationHandle = std::shared_ptr<Conversation>;

// Moves every item of `from` into `to` in order, until `from` ends or `to`'s reader is gone
// (that item is dropped).
boost::asio::awaitable<void> forward_conversation_events(ConversationEventStreamHandle from,
                                                         rt::mpsc::UnboundedSender<ConversationItem> to);

}  // namespace nuvro::tts
