/*
 * Runs a voice conversation over one bounded channel that both modes fill and one event stream
 * drains. In a turn-based conversation the pushing call does the work itself: it asks the agent,
 * has the reply synthesized and places the events before it returns. In a realtime one, pushes go
 * to the session under its lock, while a spawned pump reads the session's events, translates them
 * and hands final transcripts to the agent. The push, interrupt and close calls choose their path
 * by whether session_ is set, not by the mode.
 */
#include "engine/tts/conversation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "engine/base/overload.hpp"
#include "engine/base/record_writer.hpp"
#include "engine/tts/record_fields.hpp"

namespace nuvro::tts {

namespace asio = boost::asio;

asio::awaitable<SttResult<std::string>> EchoAgent::respond(std::string user_turn) const {
  co_return "(echo) " + user_turn;
}

std::string_view conversation_mode_name(ConversationMode m) {
  return m == ConversationMode::TurnBased ? "turn_based" : "unified_realtime";
}

// ---- events -----------------------------------------------------------------------------------

std::string_view ConversationEvent::kind() const {
  // Indexed by the variant's active alternative, so the names must stay in the order the
  // alternatives are declared: AssistantAudio is index 2 and gives "assistant_audio".
  static constexpr std::string_view kNames[] = {"user_spoke", "assistant_text", "assistant_audio", "interrupted",
                                                "done"};
  return kNames[value.index()];
}

Result<Json> ConversationEvent::to_json() const {
  Json o = record_begin();
  Result<void> r = json_field_str(o, "kind", kind());
  auto text = [&](const std::string& t, bool is_final) {
    // r keeps the first failure: once a field cannot be written the later ones are skipped, and
    // that error is what the caller gets instead of a partial object.
    if (r) r = json_field_bool(o, "is_final", is_final);
    if (r) r = json_field_str(o, "text", t);
  };
  std::visit(Overload{
                 [&](const UserSpoke& e) { text(e.text, e.is_final); },
                 [&](const AssistantText& e) { text(e.text, e.is_final); },
                 [&](const AssistantAudio& e) {
                   if (r) r = json_field_chunk(o, e.chunk);
                 },
                 [](const auto&) {},
             },
             value);
  if (!r) return fail(r.error());
  return o;
}

// ---- audio ------------------------------------------------------------------------------------

std::vector<std::uint8_t> pcm16_le(std::span<const float> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 2);
  for (float s : samples) {
    std::int16_t v = 0;
    // NaN has to be caught first, because clamp passes it through and converting it to an integer
    // is undefined. 0.5 becomes 16383.5, then 16383 (0x3FFF), stored as FF 3F. -1.0 becomes -32767
    // (0x8001), stored as 01 80, so -32768 is not produced.
    if (!std::isnan(s)) v = static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// The test is for a null handle, not for length: a container that is present but empty still wins
// over the samples.
SharedBytes turn_audio_bytes(const AudioOutput& out) {
  if (out.container_bytes) return out.container_bytes;
  return std::make_shared<const std::vector<std::uint8_t>>(pcm16_le(out.samples));
}

// ---- the conversation's receiving end as a stream ---------------------------------------------

namespace {

class ReceiverStream final : public ConversationEventStream {
 public:
  explicit ReceiverStream(std::optional<rt::mpsc::Receiver<ConversationItem>> rx) : rx_(std::move(rx)) {}

  asio::awaitable<std::optional<ConversationItem>> next() override {
    // The lock stays held while waiting for an item, so concurrent callers queue up and each item
    // goes to one of them.
    auto guard = co_await reader_.lock();
    if (!rx_) co_return std::nullopt;
    auto op = rx_->recv();
    co_return co_await std::move(op);
  }

 private:
  rt::AsyncMutex reader_;
  std::optional<rt::mpsc::Receiver<ConversationItem>> rx_;  // under reader_; empty: taken before
};

}  // namespace

asio::awaitable<void> forward_conversation_events(ConversationEventStreamHandle from,
                                                  rt::mpsc::UnboundedSender<ConversationItem> to) {
  for (;;) {
    auto op = from->next();
    std::optional<ConversationItem> item = co_await std::move(op);
    if (!item) co_return;
    // This send is not awaited, so a slow reader of `to` does not hold back `from`; the backlog
    // gathers in `to`. Error items are passed on like the rest and do not end the loop.
    if (!to.send(std::move(*item))) co_return;
  }
}

// ---- the conversation -------------------------------------------------------------------------

Conversation::Conversation(ConversationMode mode, std::optional<Turn> turn) : turn_(std::move(turn)), mode_(mode) {
  // Both ends exist from the start, so events can be placed before a reader appears. A full turn
  // places four items, so 16 unread turns fill the 64 places and the first item of the next one
  // waits.
  auto [tx, rx] = rt::mpsc::bounded<ConversationItem>(kConversationChannelCapacity);
  sender_ = std::move(tx);
  receiver_.emplace(std::move(rx));
}

Conversation::~Conversation() = default;

std::shared_ptr<Conversation> Conversation::open_turn_based(TextToSpeechHandle engine, ConversationAgentHandle agent,
                                                            const ConversationOptions& options) {
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<Conversation>(
      new Conversation(ConversationMode::TurnBased, Turn{options.voice_id, std::move(engine), std::move(agent)}));
}

asio::awaitable<SttResult<std::shared_ptr<Conversation>>> Conversation::open_unified_realtime(
    TextToSpeechHandle engine, ConversationAgentHandle agent, ConversationOptions options) {
  RealtimeOptions ro;
  ro.voice_id = std::move(options.voice_id);
  ro.instructions = std::move(options.instructions);
  ro.language = std::move(options.language);
  ro.extra = std::move(options.extra);
  auto op = engine->open_realtime(std::move(ro));
  SttResult<std::unique_ptr<RealtimeSession>> session = co_await std::move(op);
  engine.reset();
  // A refused session returns here, before a conversation or a pump exists.
  if (!session) co_return speech::stt_fail(std::move(session.error()));
  std::shared_ptr<Conversation> c(new Conversation(ConversationMode::UnifiedRealtime, std::nullopt));
  c->session_ = std::make_shared<SharedSession>(std::move(*session));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The pump is given the shared session, a sender and the agent, but not the conversation itself,
  // so a running pump does not keep the conversation alive.
  auto task = pump(c->session_, c->sender_, std::move(agent));
  c->pump_.emplace(rt::spawn(ex, std::move(task)));
  co_return c;
}

// The session's stream is taken once, under the session lock, which is then let go: the
// caller's operations reach the session while the pump reads.
asio::awaitable<void> Conversation::pump(std::shared_ptr<SharedSession> session, rt::mpsc::Sender<ConversationItem> tx,
                                         ConversationAgentHandle agent) {
  RealtimeEventStreamHandle stream;
  {
    auto guard = co_await session->lock.lock();
    if (session->session) stream = session->session->events();
  }
  // Drops the pump's share, leaving it with the stream alone. This must follow the block above,
  // since the guard refers to a lock that lives inside the shared session.
  session.reset();
  if (!stream) co_return;
  using E = RealtimeEvent;
  using C = ConversationEvent;
  for (;;) {
    auto next = stream->next();
    std::optional<RealtimeItem> item = co_await std::move(next);
    if (!item) co_return;
    // A session error is forwarded as the pump's last item; no Done follows it.
    if (!*item) {
      auto send = tx.send(ConversationItem(speech::stt_fail(std::move(item->error()))));
      (void)co_await std::move(send);
      co_return;
    }
    std::optional<C> out;
    std::optional<std::string> final_transcript;
    bool last = false;
    std::visit(Overload{
                   [&](E::AudioOut& e) { out = C{C::AssistantAudio{std::move(e.chunk)}}; },
                   [&](E::InboundTranscript& e) {
                     // Copied here because the next line moves the text into the outgoing event.
                     // Partial transcripts are shown to the reader but leave final_transcript
                     // empty, so the agent is not asked about them.
                     if (e.is_final) final_transcript = e.text;
                     out = C{C::UserSpoke{std::move(e.text), e.is_final}};
                   },
                   [&](E::OutboundText& e) { out = C{C::AssistantText{std::move(e.text), e.is_final}}; },
                   [&](E::BargeIn&) { out = C{C::Interrupted{}}; },
                   [&](E::Done&) {
                     out = C{C::Done{}};
                     // Only marks the end: the Done event is still sent below before the pump
                     // returns.
                     last = true;
                   },
                   [](auto&) {},
               },
               (*item)->value);
    // Event kinds without a counterpart here fall to the catch-all visitor, leave out empty and
    // are skipped.
    if (!out) continue;
    auto send = tx.send(ConversationItem(std::move(*out)));
    auto sent = co_await std::move(send);
    if (last || !sent) co_return;
    if (!final_transcript) continue;
    // The reply is the backend's to speak; only a failure is reported, after its transcript.
    auto op = agent->respond(std::move(*final_transcript));
    // No further session events are read until the agent has answered, so a slow agent delays the
    // events behind this transcript. A failed reply is reported as an item and the loop goes on.
    SttResult<std::string> reply = co_await std::move(op);
    if (reply) continue;
    auto report = tx.send(ConversationItem(speech::stt_fail(std::move(reply.error()))));
    auto reported = co_await std::move(report);
    if (!reported) co_return;
  }
}

// Runs one operation on the session under its lock and holds the lock until that operation has
// finished. Callers check session_ first, as it is dereferenced unchecked here. The operation is
// taken by value, so what it captured lives as long as the call.
template <class Op>
asio::awaitable<SttResult<void>> Conversation::session_call(Op op) {
  // Declared before the guard so that it is destroyed after it: the lock being released belongs to
  // this object.
  std::shared_ptr<SharedSession> s = session_;
  auto guard = co_await s->lock.lock();
  auto fut = op(*s->session);
  co_return co_await std::move(fut);
}

asio::awaitable<void> Conversation::place(ConversationEvent event) {
  // The result is ignored, so a turn runs to its end, synthesis included, even when nobody reads
  // the events any more.
  auto send = sender_.send(ConversationItem(std::move(event)));
  (void)co_await std::move(send);
}

asio::awaitable<SttResult<void>> Conversation::push_audio(SharedBytes audio) {
  if (!session_) co_return SttResult<void>{};
  // The lambda gives its bytes away when run, so it is good for one call, which is what
  // session_call makes.
  auto call = session_call([audio = std::move(audio)](RealtimeSession& s) mutable { return s.push_audio(std::move(audio)); });
  co_return co_await std::move(call);
}

asio::awaitable<SttResult<void>> Conversation::push_text(std::string text) {
  if (session_) {
    auto call = session_call([text = std::move(text)](RealtimeSession& s) mutable { return s.push_text(std::move(text)); });
    co_return co_await std::move(call);
  }
  auto turn = run_turn(std::move(text));
  co_return co_await std::move(turn);
}

// Agent and synthesis errors are returned to the caller and not placed in the channel. A reader of
// a failed turn therefore sees user_spoke, perhaps assistant_text, and no done. Needs turn_, which
// only turn-based conversations have.
asio::awaitable<SttResult<void>> Conversation::run_turn(std::string text) {
  using C = ConversationEvent;
  const Turn& t = *turn_;
  // Takes a copy of the text, because the agent call below moves the original away.
  auto spoke = place(C{C::UserSpoke{text, true}});
  co_await std::move(spoke);
  auto asking = t.agent->respond(std::move(text));
  SttResult<std::string> reply = co_await std::move(asking);
  if (!reply) co_return speech::stt_fail(std::move(reply.error()));
  // The reply is copied for the event here and moved into the synthesis request afterwards; the
  // two steps cannot change places.
  auto said = place(C{C::AssistantText{*reply, true}});
  co_await std::move(said);
  SynthesisRequest request = SynthesisRequest::speech(std::move(*reply), VoiceRef::library(t.voice_id.value_or("default")));
  auto synth = t.engine->synthesize(std::move(request));
  SttResult<AudioOutput> out = co_await std::move(synth);
  if (!out) co_return speech::stt_fail(std::move(out.error()));
  // The whole turn's audio travels as a single chunk, whatever its length.
  auto audio = place(C{C::AssistantAudio{AudioChunk{turn_audio_bytes(*out), 0, true, {}}}});
  co_await std::move(audio);
  auto done = place(C{C::Done{}});
  co_await std::move(done);
  co_return SttResult<void>{};
}

asio::awaitable<SttResult<void>> Conversation::interrupt() {
  if (!session_) co_return SttResult<void>{};
  auto call = session_call([](RealtimeSession& s) { return s.interrupt(); });
  co_return co_await std::move(call);
}

asio::awaitable<void> Conversation::close() {
  if (closed_) co_return;
  // Set before the first wait, so a second call made while the session is still closing returns at
  // once. Without a session the flag is all that changes.
  closed_ = true;
  if (!session_) co_return;
  auto call = session_call([](RealtimeSession& s) { return s.close(); });
  (void)co_await std::move(call);
}

ConversationEventStreamHandle Conversation::events() {
  std::optional<rt::mpsc::Receiver<ConversationItem>> rx;
  {
    std::lock_guard lk(slot_m_);
    // The swap leaves the slot empty, so a later call builds its stream on nothing and that stream
    // ends on its first read. No wait happens under this mutex.
    rx.swap(receiver_);
  }
  return std::make_shared<ReceiverStream>(std::move(rx));
}

}  // namespace nuvro::tts
