/*
 * Drains a streaming speech session into a bounded channel of voice events. VoiceSession::open
 * creates the channel and spawns pump_voice_events, which owns the session, stream and sender
 * until the stream ends or fails. Live mode forwards partial text at once; turn-based mode keeps
 * only the latest partial and makes it a user turn at the end of an utterance or of the stream,
 * unless a final segment came first.
 */
#include "engine/speech/voice_session.hpp"

namespace nuvro::speech {

namespace asio = boost::asio;

std::string_view VoiceEvent::kind() const {
  static constexpr std::string_view kNames[] = {"partial_transcript", "user_turn", "speaker_change",
                                                "silence_detected", "interim_word"};
  // Names follow the order of the variant's alternatives: index 1 is UserTurn and gives user_turn,
  // so a new alternative needs its name at the same position.
  return kNames[value.index()];
}

namespace {

VoiceEvent turn_from_text(std::string text) {
  Segment s;
  s.text = text;
  return {VoiceEvent::UserTurn{std::move(text), std::move(s)}};
}

// Waits for room; a reader that has gone drops the item and the pump reads on.
asio::awaitable<void> deliver(rt::mpsc::Sender<VoiceItem>& tx, VoiceItem item) {
  auto op = tx.send(std::move(item));
  (void)co_await std::move(op);
}

asio::awaitable<std::optional<StreamItem>> next_of(EventStream& stream) {
  auto op = stream.next();
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<void> pump_voice_events(std::unique_ptr<StreamingSession> session, EventStreamHandle stream,
                                        VoiceMode mode, std::unique_ptr<Vad> vad, rt::mpsc::Sender<VoiceItem> tx) {
  if (!stream) stream = session->events();
  if (!vad) vad = std::make_unique<EnergyVad>(0.01f);
  const bool turn_based = mode.kind == VoiceMode::Kind::TurnBased;
  std::optional<std::string> pending;
  for (;;) {
    auto reading = next_of(*stream);
    std::optional<StreamItem> item = co_await std::move(reading);
    if (!item) break;
    // An error is forwarded and ends the loop; in turn-based mode a pending partial is still
    // delivered after it.
    if (!*item) {
      auto sending = deliver(tx, std::unexpected(std::move(item->error())));
      co_await std::move(sending);
      break;
    }
    StreamEvent& e = **item;
    std::vector<VoiceEvent> out;
    if (auto* p = std::get_if<StreamEvent::Partial>(&e.value)) {
      for (const Word& w : p->words) out.push_back({VoiceEvent::InterimWord{w}});
      if (turn_based)
        pending = std::move(p->text);
      else
        out.push_back({VoiceEvent::PartialTranscript{std::move(p->text)}});
    } else if (auto* f = std::get_if<StreamEvent::Final>(&e.value)) {
      // The final segment replaces the pending partial; without the reset the next utterance end
      // would emit the same speech as a second turn.
      pending.reset();
      std::string text = f->segment.text;
      out.push_back({VoiceEvent::UserTurn{std::move(text), std::move(f->segment)}});
    } else if (auto* t = std::get_if<StreamEvent::SpeakerTurn>(&e.value)) {
      out.push_back({VoiceEvent::SpeakerChange{std::move(t->speaker)}});
    } else if (std::holds_alternative<StreamEvent::UtteranceEnd>(e.value)) {
      // With turn_based(700) and a pending partial "hello" this yields a UserTurn "hello", then
      // SilenceDetected 700, which is the configured value and not a measured one; otherwise only
      // SilenceDetected 0.
      if (turn_based && pending) {
        out.push_back(turn_from_text(std::move(*pending)));
        out.push_back({VoiceEvent::SilenceDetected{mode.silence_ms}});
      } else {
        out.push_back({VoiceEvent::SilenceDetected{0}});
      }
      pending.reset();
    }
    for (VoiceEvent& v : out) {
      auto sending = deliver(tx, std::move(v));
      co_await std::move(sending);
    }
  }
  if (turn_based && pending) {
    auto sending = deliver(tx, turn_from_text(std::move(*pending)));
    co_await std::move(sending);
  }
  // Released in this order: stream, session, channel, detector.
  stream.reset();
  session.reset();
  tx = {};
  vad.reset();
}

VoiceSession VoiceSession::open(std::unique_ptr<StreamingSession> session, VoiceMode mode, std::unique_ptr<Vad> vad,
                                EventStreamHandle stream, const asio::any_io_executor& executor) {
  auto [tx, rx] = rt::mpsc::bounded<VoiceItem>(kCapacity);
  // The awaitable does not run until it is spawned, so no event is read before the next statement.
  auto body = pump_voice_events(std::move(session), std::move(stream), mode, std::move(vad), std::move(tx));
  rt::JoinHandle<void> pump = rt::spawn(executor, std::move(body));
  return VoiceSession(mode, std::move(rx), std::move(pump));
}

}  // namespace nuvro::speech
