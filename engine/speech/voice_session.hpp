#pragma once
// A voice session: one task (the pump) reads a streaming session's events and turns them into
// voice events (interim words, partials, user turns, speaker changes, silences) on a channel of
// 64 items. The pump only reads: it never pushes, finishes or closes the session.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/rt/mpsc.hpp"
#include "engine/rt/task.hpp"
#include "engine/speech/diarize.hpp"
#include "engine/speech/engine.hpp"

namespace nuvro::speech {

struct VoiceMode {
  enum class Kind : std::uint8_t { Live, TurnBased };
  Kind kind = Kind::Live;
  std::uint32_t silence_ms = 0;  // turn_based

  static VoiceMode live() { return {}; }
  static VoiceMode turn_based(std::uint32_t silence_ms) { return {Kind::TurnBased, silence_ms}; }
  std::string_view name() const { return kind == Kind::Live ? "live" : "turn_based"; }
  bool operator==(const VoiceMode&) const = default;
};

struct VoiceEvent {
  struct PartialTranscript {
    std::string text;
    bool operator==(const PartialTranscript&) const = default;
  };
  struct UserTurn {
    std::string text;
    Segment segment;
    bool operator==(const UserTurn&) const = default;
  };
  struct SpeakerChange {
    Speaker speaker;
    bool operator==(const SpeakerChange&) const = default;
  };
  struct SilenceDetected {
    std::uint32_t duration_ms = 0;
    bool operator==(const SilenceDetected&) const = default;
  };
  struct InterimWord {
    Word word;
    bool operator==(const InterimWord&) const = default;
  };
  std::variant<PartialTranscript, UserTurn, SpeakerChange, SilenceDetected, InterimWord> value;

  // "partial_transcript", "user_turn", "speaker_change", "silence_detected", "interim_word".
  std::string_view kind() const;
  bool operator==(const VoiceEvent&) const = default;
};

using VoiceItem = SttResult<VoiceEvent>;

class VoiceSession {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Takes the session over and starts the pump on the calling task's runtime. `stream` is the
  // session's event stream when a reader took it already (a session that hands it out once
  // would give the pump nothing); else the pump asks the session for it.
  static VoiceSession open(std::unique_ptr<StreamingSession> session, VoiceMode mode, std::unique_ptr<Vad> vad,
                           EventStreamHandle stream, const boost::asio::any_io_executor& executor);

  const VoiceMode& mode() const { return mode_; }
  rt::mpsc::Receiver<VoiceItem>& events() { return rx_; }
  // Stops the pump; what is queued stays readable. Harmless twice.
  void abort() { pump_.abort(); }

 private:
  VoiceSession(VoiceMode mode, rt::mpsc::Receiver<VoiceItem> rx, rt::JoinHandle<void> pump)
      : mode_(mode), rx_(std::move(rx)), pump_(std::move(pump)) {}
  VoiceMode mode_;
  rt::mpsc::Receiver<VoiceItem> rx_;
  rt::JoinHandle<void> pump_;
};

// The pump's whole life.
boost::asio::awaitable<void> pump_voice_events(std::unique_ptr<StreamingSession> session, EventStreamHandle stream,
                                               VoiceMode mode, std::unique_ptr<Vad> vad,
                                               rt::mpsc::Sender<VoiceItem> tx);

}  // namespace nuvro::speech
