#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tts/capabilities.hpp"
#include "engine/tts/conversation.hpp"
#include "engine/tts/mock.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::tts {
namespace {

namespace asio = boost::asio;
using E = RealtimeEvent;
using C = ConversationEvent;

// ---- stand-ins ----------------------------------------------------------------------------------

// Records every turn; fails the turns listed in `failing`.
class RecordingAgent final : public ConversationAgent {
 public:
  explicit RecordingAgent(std::vector<std::string> failing = {}) : failing_(std::move(failing)) {}
  asio::awaitable<SttResult<std::string>> respond(std::string turn) const override {
    {
      // The lock covers only the recording and is released before the result is chosen. A turn
      // that is about to fail is recorded too.
      std::lock_guard lk(m_);
      turns_.push_back(turn);
    }
    for (const auto& f : failing_)
      if (f == turn) co_return speech::stt_fail(SttError::internal("agent refused " + turn));
    // The prefix tells the agent's reply from the user's own text in the expected lines.
    co_return "re: " + turn;
  }
  // Returns a copy made under the lock, so the caller can read it without holding anything.
  std::vector<std::string> turns() const {
    std::lock_guard lk(m_);
    return turns_;
  }

 private:
  std::vector<std::string> failing_;
  // Mutable because respond() is const in the interface and still has to record.
  mutable std::mutex m_;
  mutable std::vector<std::string> turns_;
};

// A realtime session whose events the test sends; it counts the calls it gets.
struct SessionLog {
  std::mutex m;
  std::vector<std::string> calls;
  // Filled in by FakeTts::open_realtime(), so a test can send only after an opening has succeeded.
  // The mutex guards the calls, not this sender.
  rt::mpsc::UnboundedSender<RealtimeItem> tx;
  void add(std::string c) {
    std::lock_guard lk(m);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(m);
    return calls;
  }
};

// Reports each operation to the shared log and succeeds, except close(), which fails. Its events
// are whatever the test sends through the log's sender.
class FedSession final : public RealtimeSession {
 public:
  FedSession(std::shared_ptr<SessionLog> log, rt::mpsc::Receiver<RealtimeItem> rx)
      : log_(std::move(log)), rx_(std::make_shared<rt::mpsc::Receiver<RealtimeItem>>(std::move(rx))) {}
  const Capabilities& capabilities() const override { return mock_capabilities(); }
  asio::awaitable<SttResult<void>> push_text(std::string t) override { return note("push_text " + t); }
  asio::awaitable<SttResult<void>> push_audio(SharedBytes a) override {
    // Null audio is logged with size 0 instead of being dereferenced.
    return note("push_audio " + std::to_string(a ? a->size() : 0));
  }
  asio::awaitable<SttResult<void>> commit_input() override { return note("commit_input"); }
  asio::awaitable<SttResult<void>> interrupt() override { return note("interrupt"); }
  asio::awaitable<SttResult<void>> close() override {
    // Logged first, then failed, to show that closing a conversation does not depend on the
    // session closing well.
    log_->add("close");
    co_return speech::stt_fail(SttError::transport("close failed"));
  }
  // Defined further down, because it creates an RxStream.
  RealtimeEventStreamHandle events() override;

 private:
  // An asio coroutine starts when it is awaited, not when it is called, so the log shows the order
  // in which operations really ran.
  asio::awaitable<SttResult<void>> note(std::string c) {
    log_->add(std::move(c));
    co_return SttResult<void>{};
  }
  std::shared_ptr<SessionLog> log_;
  std::shared_ptr<rt::mpsc::Receiver<RealtimeItem>> rx_;
};

class RxStream final : public RealtimeEventStream {
 public:
  explicit RxStream(std::shared_ptr<rt::mpsc::Receiver<RealtimeItem>> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<RealtimeItem>> next() override {
    // Without a receiver, as after a second events() call, the stream ends at once.
    if (!rx_) co_return std::nullopt;
    auto op = rx_->recv();
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<rt::mpsc::Receiver<RealtimeItem>> rx_;
};

// The exchange leaves rx_ null, so the first call takes the receiver and later calls get a stream
// that has none.
RealtimeEventStreamHandle FedSession::events() { return std::make_shared<RxStream>(std::exchange(rx_, nullptr)); }

// Synthesises a fixed output (or fails) and keeps the requests it got; opens FedSessions.
class FakeTts final : public TextToSpeech {
 public:
  // Resetting this makes synthesize() fail. An AudioOutput without samples is still a success and
  // gives an audio item without bytes.
  std::optional<AudioOutput> output = AudioOutput{};
  // When set, open_realtime() fails with this error after it has kept the options.
  std::optional<SttError> open_error;
  // Shared with the sessions opened here, so a test can read the calls without reaching into the
  // session, which the conversation owns.
  std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
  mutable std::mutex m;
  // Mutable, like the options below, because the overridden methods are const and still have to
  // keep what they were given.
  mutable std::vector<SynthesisRequest> requests;
  mutable std::optional<RealtimeOptions> options;

  const Capabilities& capabilities() const override { return mock_capabilities(); }
  BackendKind backend_kind() const override { return BackendKind::custom_named("fake"); }
  TransportKind transport_kind() const override { return TransportKind::LocalModel; }
  asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest r) const override {
    {
      std::lock_guard lk(m);
      requests.push_back(std::move(r));
    }
    // The request has been recorded by now, so a failed synthesis leaves its request behind as
    // well.
    if (!output) co_return speech::stt_fail(SttError::backend_rejected(500, "no voice"));
    co_return *output;
  }
  asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(SynthesisRequest) const override {
    co_return speech::stt_fail(SttError::unsupported("streaming_output"));
  }
  asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(RealtimeOptions o) const override {
    options = o;
    if (open_error) co_return speech::stt_fail(*open_error);
    // Each opening makes a new channel and replaces the sender in the log, so a test feeds the
    // session opened last.
    auto [tx, rx] = rt::mpsc::unbounded<RealtimeItem>();
    log->tx = std::move(tx);
    std::unique_ptr<RealtimeSession> s = std::make_unique<FedSession>(log, std::move(rx));
    co_return s;
  }
};

// There are three layers to tell apart: no item means the stream ended, an item may hold an error,
// and otherwise it holds an event.
std::string describe(const std::optional<ConversationItem>& item) {
  if (!item) return "end";
  if (!*item) return "error " + item->error().display();
  const C& e = **item;
  if (const auto* u = std::get_if<C::UserSpoke>(&e.value)) return "user " + u->text + (u->is_final ? "" : " (partial)");
  if (const auto* a = std::get_if<C::AssistantText>(&e.value)) return "text " + a->text;
  if (const auto* a = std::get_if<C::AssistantAudio>(&e.value)) {
    std::string s = "audio";
    // Bytes are printed as decimal numbers. The chunk's buffer is dereferenced, so it must not be
    // null here.
    for (auto b : *a->chunk.bytes) s += " " + std::to_string(b);
    return s;
  }
  // Events without content of their own to print, such as done and interrupted, show only their
  // kind.
  return std::string(e.kind());
}

// Waits for exactly n items, so asking for more than will come blocks while the stream stays open.
// Once it has ended, each further read adds an "end" line. The handle is taken by value, so the
// coroutine keeps the stream alive.
asio::awaitable<std::vector<std::string>> read(ConversationEventStreamHandle s, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto op = s->next();
    auto item = co_await std::move(op);
    out.push_back(describe(item));
  }
  co_return out;
}

using Lines = std::vector<std::string>;

class ConversationTest : public test_support::RuntimeTest {
 protected:
  ConversationTest() : RuntimeTest("tts-conv", "tts-conv-block") {}
};

// ---- audio --------------------------------------------------------------------------------------

TEST(ConversationAudio, SamplesBecomeClampedTruncatedLittleEndianPcm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Samples are clamped to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5 and
  // so 16383, while -1.5 becomes -1 and gives -32767. NaN has no place in that range and becomes
  // 0.
  struct Case {
    float sample;
    std::int16_t value;
  } cases[] = {{0.5f, 16383}, {-1.5f, -32767}, {nan, 0}, {1.5f, 32767}, {-0.5f, -16383}, {0.0f, 0},
               {-std::numeric_limits<float>::infinity(), -32767}};
  for (const Case& c : cases) {
    const float s[] = {c.sample};
    auto bytes = pcm16_le(s);
    ASSERT_EQ(bytes.size(), 2u);
    // Puts the value together from its low byte and its high byte, so the check doesn't depend on
    // the machine's byte order. The bytes 1 and 128 make 0x8001, which the cast turns into -32767.
    EXPECT_EQ(static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8)), c.value) << c.sample;
  }
}

TEST(ConversationAudio, ContainerBytesPassThroughUnchanged) {
  AudioOutput out;
  // Samples are present as well, to show that the container bytes go before them.
  out.samples = {0.5f};
  out.container_bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  // Compares pointers: the very same buffer is handed on, not a copy.
  EXPECT_EQ(turn_audio_bytes(out), out.container_bytes);
}

TEST(ConversationEventJson, KindsAndSortedKeys) {
  EXPECT_EQ(json_dump(*C{C::Done{}}.to_json()), R"({"kind":"done"})");
  EXPECT_EQ(json_dump(*C{C::UserSpoke{"hi", true}}.to_json()), R"({"is_final":true,"kind":"user_spoke","text":"hi"})");
  // A chunk with null bytes is written as an empty array, not as null.
  EXPECT_EQ(json_dump(*C{C::AssistantAudio{AudioChunk{nullptr, 3, true, {}}}}.to_json()),
            R"({"chunk":{"bytes":[],"is_final":true,"seq":3,"words":[]},"kind":"assistant_audio"})");
  EXPECT_EQ(C{C::Interrupted{}}.kind(), "interrupted");
}

// ---- turn-based ---------------------------------------------------------------------------------

TEST_F(ConversationTest, ATurnPlacesItsFourItemsAndSpeaksWithTheChosenVoice) {
  // Without a chosen voice the request names the library voice "default".
  struct Case {
    std::optional<std::string> voice;
    std::string used;
  } cases[] = {{std::nullopt, "default"}, {"v1", "v1"}};
  for (const Case& c : cases) {
    auto engine = std::make_shared<FakeTts>();
    // 0.5 becomes 16383, or 0x3FFF, the bytes 255 63. -1.5 becomes -32767, or 0x8001, the bytes 1
    // 128. NaN becomes 0 0.
    engine->output->samples = {0.5f, -1.5f, std::numeric_limits<float>::quiet_NaN()};
    auto conv = Conversation::open_turn_based(engine, std::make_shared<EchoAgent>(),
                                              ConversationOptions{c.voice, "ignored", "xx", Json(1)});
    Lines got = run([](ConversationHandle conv) -> asio::awaitable<Lines> {
      auto push = conv->push_text("hi");
      EXPECT_TRUE(co_await std::move(push));
      // The push has finished before anything is read, so the four items must already be waiting
      // in the channel.
      auto reading = read(conv->events(), 4);
      co_return co_await std::move(reading);
    }(conv));
    EXPECT_EQ(got, (Lines{"user hi", "text (echo) hi", "audio 255 63 1 128 0 0", "done"}));
    ASSERT_EQ(engine->requests.size(), 1u);
    const auto& speech = std::get<SynthesisRequest::Speech>(engine->requests[0].value);
    EXPECT_EQ(speech.text, "(echo) hi");
    EXPECT_EQ(*speech.voice.library_id(), c.used);
    // The conversation was given a language and extra data, but in this mode they do not reach the
    // synthesis request.
    EXPECT_FALSE(speech.options.language || speech.options.extra || speech.options.model || speech.options.format);
  }
}

// The turns stop at different points. A refusing agent leaves only the user's text, a failed
// synthesis leaves the user's text and the reply, and the last turn places all four items: 1 + 2 +
// 4 = 7. In this mode the error is the result of push_text() and does not appear in the stream.
TEST_F(ConversationTest, AFailedTurnKeepsWhatItPlacedAndTheNextTurnRuns) {
  auto engine = std::make_shared<FakeTts>();
  auto conv = Conversation::open_turn_based(engine, std::make_shared<RecordingAgent>(Lines{"bad"}), {});
  Lines got = run([](ConversationHandle conv, std::shared_ptr<FakeTts> engine) -> asio::awaitable<Lines> {
    auto refused = conv->push_text("bad");
    auto r1 = co_await std::move(refused);
    EXPECT_EQ(r1.error().display(), "internal: agent refused bad");
    // The engine can be changed between turns because each turn is awaited before the next begins.
    engine->output.reset();
    auto unspoken = conv->push_text("quiet");
    auto r2 = co_await std::move(unspoken);
    EXPECT_EQ(r2.error().display(), "backend rejected request (500): no voice");
    engine->output = AudioOutput{};
    auto fine = conv->push_text("ok");
    EXPECT_TRUE(co_await std::move(fine));
    auto reading = read(conv->events(), 7);
    co_return co_await std::move(reading);
  }(conv, engine));
  EXPECT_EQ(got, (Lines{"user bad", "user quiet", "text re: quiet", "user ok", "text re: ok", "audio", "done"}));
}

// Nobody reads: 16 turns fill the channel, the 17th waits for room until a reader comes, and the
// reader comes without any lock.
TEST_F(ConversationTest, ATurnWaitingForRoomGoesOnOnceEventsAreRead) {
  auto conv = Conversation::open_turn_based(std::make_shared<FakeTts>(), std::make_shared<EchoAgent>(), {});
  run([](ConversationHandle conv) -> asio::awaitable<void> {
    // Each turn places four items, so these sixteen place 64 with nobody reading.
    for (int i = 0; i < 16; ++i) {
      auto push = conv->push_text(std::to_string(i));
      EXPECT_TRUE(co_await std::move(push));
    }
    // Spawned as a task of its own: awaited here, it would hold up the very reading it waits for.
    auto waiting = rt::spawn([](ConversationHandle conv) -> asio::awaitable<bool> {
      auto push = conv->push_text("16");
      auto r = co_await std::move(push);
      co_return r.has_value();
    }(conv));
    // 17 turns of four items make 68. Turn i starts at index 4 * i, so the last one, numbered 16,
    // takes 64 to 67.
    auto reading = read(conv->events(), 68);
    Lines got = co_await std::move(reading);
    EXPECT_EQ(got[64], "user 16");
    EXPECT_EQ(got[67], "done");
    auto joined = co_await waiting.join();
    EXPECT_TRUE(*joined);
  }(conv));
}

TEST_F(ConversationTest, OnlyTheFirstEventsCallGetsTheItemsAndTheStreamEndsWithTheConversation) {
  auto conv = Conversation::open_turn_based(std::make_shared<FakeTts>(), std::make_shared<EchoAgent>(), {});
  // The handle is moved in, which leaves this parameter as the only one the test holds; the reset
  // below then really ends the conversation.
  run([](ConversationHandle conv) -> asio::awaitable<void> {
    auto push = conv->push_text("a");
    EXPECT_TRUE(co_await std::move(push));
    auto first = conv->events();
    auto second = conv->events();
    // The second stream is read first, while the items are still unread, so its end can't come
    // from the first having taken them.
    auto r2 = read(second, 1);
    Lines r2_got = co_await std::move(r2);
    EXPECT_EQ(r2_got, Lines{"end"});
    auto r1 = read(first, 4);
    Lines r1_got = co_await std::move(r1);
    EXPECT_EQ(r1_got.back(), "done");
    // After done the stream waits; once the conversation goes it ends, for good.
    conv.reset();
    auto r3 = read(first, 2);
    Lines r3_got = co_await std::move(r3);
    EXPECT_EQ(r3_got, (Lines{"end", "end"}));
  }(std::move(conv)));
}

TEST_F(ConversationTest, AGoneReaderDropsItemsButTheTurnGoesOn) {
  auto conv = Conversation::open_turn_based(std::make_shared<FakeTts>(), std::make_shared<EchoAgent>(), {});
  run([](ConversationHandle conv) -> asio::awaitable<void> {
    // Takes the one stream that gets the items and drops it at once.
    conv->events().reset();
    // Twenty turns would place 80 items, more than the 64 that fit. The loop finishes only because
    // turns don't wait for room once the reader is gone.
    for (int i = 0; i < 20; ++i) {
      auto push = conv->push_text("x");
      EXPECT_TRUE(co_await std::move(push));
    }
    // Audio and interrupt are accepted in turn-based mode as well, even with a null buffer.
    auto push_audio = conv->push_audio(nullptr);
    EXPECT_TRUE(co_await std::move(push_audio));
    auto interrupt = conv->interrupt();
    EXPECT_TRUE(co_await std::move(interrupt));
    auto close = conv->close();
    co_await std::move(close);
    EXPECT_TRUE(conv->closed());
    // Closing sets closed() but does not make a later turn fail.
    auto after = conv->push_text("after close");
    EXPECT_TRUE(co_await std::move(after));
  }(conv));
}

TEST_F(ConversationTest, TheForwarderStopsOnceItsReaderIsGone) {
  run([]() -> asio::awaitable<void> {
    auto [out_tx, out_rx] = rt::mpsc::unbounded<ConversationItem>();
    // Held by pointer so that the test can drop the receiver midway with reset().
    auto receiver = std::make_shared<rt::mpsc::Receiver<ConversationItem>>(std::move(out_rx));
    auto conv = Conversation::open_turn_based(std::make_shared<FakeTts>(), std::make_shared<EchoAgent>(), {});
    auto fwd = rt::spawn(forward_conversation_events(conv->events(), out_tx));
    auto push = conv->push_text("a");
    EXPECT_TRUE(co_await std::move(push));
    auto first = co_await receiver->recv();
    EXPECT_EQ(describe(first), "user a");
    receiver.reset();
    auto again = conv->push_text("b");
    EXPECT_TRUE(co_await std::move(again));
    // The conversation is still alive, so its event stream has not ended. The join can return only
    // because the forwarder stopped once its reader was gone.
    auto joined = co_await fwd.join();
    EXPECT_TRUE(joined.has_value());
  }());
}

// ---- unified realtime ---------------------------------------------------------------------------

TEST_F(ConversationTest, AFailedOpenMakesNoConversation) {
  auto engine = std::make_shared<FakeTts>();
  // The engine's own error must come back from the opening unchanged.
  engine->open_error = SttError::unsupported("realtime_bidirectional");
  run([](std::shared_ptr<FakeTts> engine) -> asio::awaitable<void> {
    auto op = Conversation::open_unified_realtime(engine, std::make_shared<EchoAgent>(), {});
    auto c = co_await std::move(op);
    EXPECT_EQ(c.error().display(), "capability not supported by backend: realtime_bidirectional");
  }(engine));
}

// Covers the pump from opening to its end: which options reach the session, which events become
// items, which transcripts the agent sees, and that the operations still work afterwards.
TEST_F(ConversationTest, ThePumpMapsTheSessionsEventsAndStopsAtDone) {
  auto engine = std::make_shared<FakeTts>();
  auto agent = std::make_shared<RecordingAgent>(Lines{"boom"});
  run([](std::shared_ptr<FakeTts> engine, std::shared_ptr<RecordingAgent> agent) -> asio::awaitable<void> {
    auto op = Conversation::open_unified_realtime(engine, agent, ConversationOptions{"v", "be brief", "en", Json(7)});
    auto opened = co_await std::move(op);
    ConversationHandle conv = std::move(*opened);
    EXPECT_EQ(conv->mode(), ConversationMode::UnifiedRealtime);
    // Unlike the turn-based mode, this one hands voice, instructions, language and extra on to the
    // session. The temperature has no counterpart in the options given here and stays unset.
    EXPECT_EQ(engine->options->voice_id, "v");
    EXPECT_EQ(engine->options->instructions, "be brief");
    EXPECT_EQ(engine->options->language, "en");
    EXPECT_EQ(engine->options->extra, Json(7));
    EXPECT_FALSE(engine->options->temperature);
    auto& tx = engine->log->tx;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9});
    // Twelve events go in and eight items come out. Speech start and end, words and metadata give
    // none, and the text after Done is not read. Partial and final transcripts are both placed,
    // but only final ones go to the agent. Its reply to "hello" is not placed, while its refusal
    // of "boom" becomes an error item, after which the pump goes on to done.
    const std::vector<RealtimeEvent> sent = {
        E{E::UserSpeechStarted{}},        E{E::InboundTranscript{"hel", false}}, E{E::UserSpeechEnded{}},
        E{E::InboundTranscript{"hello", true}}, E{E::OutboundWords{{{"w", 0, 1}}}}, E{E::Metadata{Json(1)}},
        E{E::OutboundText{"hi", false}},  E{E::AudioOut{AudioChunk{bytes, 0, true, {}}}}, E{E::BargeIn{}},
        E{E::InboundTranscript{"boom", true}}, E{E::Done{}},              E{E::OutboundText{"late", true}},
    };
    for (const auto& e : sent) (void)tx.send(RealtimeItem(e));
    auto stream = conv->events();
    auto reading = read(stream, 8);
    Lines got = co_await std::move(reading);
    EXPECT_EQ(got, (Lines{"user hel (partial)", "user hello", "text hi", "audio 9", "interrupted", "user boom",
                          "error internal: agent refused boom", "done"}));
    EXPECT_EQ(agent->turns(), (Lines{"hello", "boom"}));
    // The done item can be read a moment before the pump itself has returned, so its end is polled
    // for.
    bool ended = co_await test_support::eventually([&] { return conv->pump_finished(); });
    EXPECT_TRUE(ended);
    // The pump never calls the session; the operations reach it while it runs and after.
    auto push = conv->push_text("t");
    EXPECT_TRUE(co_await std::move(push));
    auto audio = conv->push_audio(bytes);
    EXPECT_TRUE(co_await std::move(audio));
    auto interrupt = conv->interrupt();
    EXPECT_TRUE(co_await std::move(interrupt));
    // The second close must not reach the session: the log compared below holds a single one,
    // although that one failed.
    for (int i = 0; i < 2; ++i) {
      auto close = conv->close();
      co_await std::move(close);
    }
    EXPECT_EQ(engine->log->seen(), (Lines{"push_text t", "push_audio 1", "interrupt", "close"}));
    // The late event went unread: the stream is open while the conversation lives, then ends.
    conv.reset();
    auto tail = read(stream, 1);
    Lines tail_got = co_await std::move(tail);
    EXPECT_EQ(tail_got, Lines{"end"});
  }(engine, agent));
}

TEST_F(ConversationTest, ASessionErrorEndsThePumpAfterItIsPlaced) {
  auto engine = std::make_shared<FakeTts>();
  run([](std::shared_ptr<FakeTts> engine) -> asio::awaitable<void> {
    auto op = Conversation::open_unified_realtime(engine, std::make_shared<EchoAgent>(), {});
    auto opened = co_await std::move(op);
    ConversationHandle conv = std::move(*opened);
    (void)engine->log->tx.send(RealtimeItem(speech::stt_fail(SttError::transport("socket gone"))));
    (void)engine->log->tx.send(RealtimeItem(E{E::BargeIn{}}));
    auto stream = conv->events();
    // The conversation is dropped before reading begins. The error still arrives, then the stream
    // ends, and the barge-in queued behind the error never shows.
    conv.reset();
    auto reading = read(stream, 2);
    Lines reading_got = co_await std::move(reading);
    EXPECT_EQ(reading_got, (Lines{"error transport error: socket gone", "end"}));
  }(engine));
}

// The mock answers a pushed text with its reply, a quarter second of f32 silence and done.
TEST_F(ConversationTest, OverTheMockAPushedTextIsAnsweredOnce) {
  auto engine = std::make_shared<MockTts>();
  run([](std::shared_ptr<MockTts> engine) -> asio::awaitable<void> {
    auto op = Conversation::open_unified_realtime(engine, std::make_shared<EchoAgent>(), {});
    auto opened = co_await std::move(op);
    ConversationHandle conv = std::move(*opened);
    auto push = conv->push_text("hello");
    EXPECT_TRUE(co_await std::move(push));
    auto stream = conv->events();
    // Items are taken one by one here because the audio is checked by its size; describe() would
    // print every byte.
    auto next = [](ConversationEventStreamHandle s) -> asio::awaitable<std::optional<ConversationItem>> {
      auto op = s->next();
      co_return co_await std::move(op);
    };
    auto a = next(stream);
    auto text = co_await std::move(a);
    // The echo agent would have answered "(echo) hello", so this text comes from the session
    // itself.
    EXPECT_EQ(describe(text), "text hello");
    auto b = next(stream);
    auto audio = co_await std::move(b);
    // 16000 bytes are 4000 samples of four bytes each, a quarter second at 16000 samples a second.
    EXPECT_EQ(std::get<C::AssistantAudio>((*audio)->value).chunk.size(), 16000u);
    auto c = next(stream);
    auto done = co_await std::move(c);
    EXPECT_EQ(describe(done), "done");
  }(engine));
}

}  // namespace
}  // namespace nuvro::tts
