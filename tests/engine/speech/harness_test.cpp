/*
 * Runs the speech harness against scripted and mock engines and checks its results, event stream
 * and bus outcomes, along with the smaller helpers for speakers, audio chunks and lagging
 * subscribers. A script goes into an engine, whose session queues answers on a channel; the
 * session's stream drains that channel until the sender is dropped. The fixture subscribes before
 * it runs the harness, then releases the harness so that the event channel closes, and only then
 * collects the events. Engine and sessions share one set of counters, so a test can still read
 * them once the session is gone.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rt/mpsc.hpp"
#include "engine/rt/time.hpp"
#include "engine/speech/harness.hpp"
#include "engine/speech/mock.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::speech {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A session for what the mock cannot show. It hands its stream out once, answers each push
// with the next scripted event (if any), and after `finish` sends its final after a delay,
// then ends the stream unless told to keep it open until close.
struct Script {
  // Decides how a run may end: a network stream has to end within finish_timeout_ms after finish,
  // while a local one is read until it goes quiet and is then closed.
  bool requires_network = true;
  DiarizationSupport diarization = DiarizationSupport::None;
  // An item may be an error as well as an event, so a script can fail the stream in mid-run.
  // Pushes past the end of the list succeed and send nothing.
  std::vector<StreamItem> on_push;  // item i answers push i
  // Counted from the call to finish, which itself returns without waiting for it.
  std::chrono::milliseconds final_delay{0};
  bool end_after_final = true;
  // Slows every push, which leaves time for a failure to reach the harness while audio is still
  // waiting to be sent.
  std::chrono::milliseconds push_delay{0};
};

// Atomic because the session's coroutines count while a test may be polling the same values.
struct Counters {
  std::atomic<int> events_calls{0};
  std::atomic<int> pushes{0};
  std::atomic<int> closes{0};
};

// Reads the session's channel. A null receiver means that an earlier call to events() already took
// it, and such a stream reports its end at once instead of waiting.
class ScriptedStream final : public EventStream {
 public:
  explicit ScriptedStream(std::shared_ptr<rt::mpsc::Receiver<StreamItem>> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<StreamItem>> next() override {
    if (!rx_) co_return std::nullopt;
    co_return co_await rx_->recv();
  }
  Polled try_next() override {
    if (!rx_) return {Polled::State::Ended, std::nullopt};
    auto r = rx_->try_recv();
    if (r) return {Polled::State::Item, std::move(*r)};
    // A closed channel ends the stream. Any other failure means that nothing has arrived yet and
    // falls through to the default Polled, so the caller may ask again.
    if (r.error() == rt::TryRecvError::Closed) return {Polled::State::Ended, std::nullopt};
    return {};
  }

 private:
  std::shared_ptr<rt::mpsc::Receiver<StreamItem>> rx_;
};

class ScriptedSession final : public StreamingSession {
 public:
  // Starts from the mock's capabilities and overrides the two that the harness bases decisions on.
  // The copy is a member because capabilities() returns a reference to it. Sender and receiver go
  // behind shared pointers: the sender is shared with the coroutine that finish() detaches, and
  // the receiver moves on to the first stream.
  ScriptedSession(Script s, std::shared_ptr<Counters> n) : script_(std::move(s)), n_(std::move(n)) {
    caps_ = mock_capabilities();
    caps_.requires_network = script_.requires_network;
    caps_.diarization = script_.diarization;
    auto [tx, rx] = rt::mpsc::unbounded<StreamItem>();
    tx_ = std::make_shared<rt::mpsc::UnboundedSender<StreamItem>>(std::move(tx));
    rx_ = std::make_shared<rt::mpsc::Receiver<StreamItem>>(std::move(rx));
  }
  const Capabilities& capabilities() const override { return caps_; }
  asio::awaitable<SttResult<void>> push_audio(SharedBytes) override {
    // The index is taken before the delay, so push i gets answer i even if pushes were to overlap
    // in the sleep.
    const int i = n_->pushes.fetch_add(1);
    if (script_.push_delay.count() > 0) co_await rt::sleep(script_.push_delay);
    if (static_cast<std::size_t>(i) < script_.on_push.size()) send(script_.on_push[static_cast<std::size_t>(i)]);
    co_return SttResult<void>{};
  }
  // Returns at once and leaves the final to a detached coroutine. That coroutine takes the sender
  // and the mutex as parameters, which are kept in its own frame, so it may outlive both this call
  // and the session. Lambda captures would not do, since the closure is destroyed when finish()
  // returns.
  asio::awaitable<SttResult<void>> finish() override {
    // The service answers later, from its own side.
    auto later = [](std::shared_ptr<rt::mpsc::UnboundedSender<StreamItem>> tx, std::shared_ptr<std::mutex> m,
                    std::chrono::milliseconds delay, bool end) -> asio::awaitable<void> {
      co_await rt::sleep(delay);
      Segment s;
      s.text = "late final";
      s.end_ms = 2000;
      // Held over both the send and the reset, so that close() cannot replace the sender between
      // them.
      std::lock_guard lk(*m);
      (void)tx->send(StreamEvent{StreamEvent::Final{std::move(s)}});
      // Drops the one sender of the channel, and that is what the stream sees as its end. The
      // shared pointer stays valid; just the sender inside it is emptied.
      if (end) *tx = {};
    };
    rt::spawn(co_await asio::this_coro::executor, later(tx_, m_, script_.final_delay, script_.end_after_final))
        .detach();
    co_return SttResult<void>{};
  }
  // Ends the stream by dropping the sender, even where the script keeps it open after the final.
  // The count lets tests check that the harness closes its session exactly once.
  asio::awaitable<SttResult<void>> close() override {
    n_->closes.fetch_add(1);
    std::lock_guard lk(*m_);
    *tx_ = {};
    co_return SttResult<void>{};
  }
  EventStreamHandle events() override {
    n_->events_calls.fetch_add(1);
    // The exchange leaves rx_ null, so a second call yields a stream that has already ended. A
    // harness that asked for the events again would lose them.
    return std::make_shared<ScriptedStream>(std::exchange(rx_, nullptr));
  }

 private:
  void send(StreamItem item) {
    std::lock_guard lk(*m_);
    (void)tx_->send(std::move(item));
  }
  Script script_;
  std::shared_ptr<Counters> n_;
  Capabilities caps_;
  // Shared, like the sender it guards, because the coroutine from finish() can still need it after
  // the session is destroyed.
  std::shared_ptr<std::mutex> m_ = std::make_shared<std::mutex>();
  std::shared_ptr<rt::mpsc::UnboundedSender<StreamItem>> tx_;
  std::shared_ptr<rt::mpsc::Receiver<StreamItem>> rx_;
};

// Opens a fresh session for each call, all of them counting into the same counters. The engine
// reports the mock's plain capabilities while the session reports the script's, so a test can tell
// which of the two the harness consults.
class ScriptedEngine final : public SpeechToText {
 public:
  explicit ScriptedEngine(Script s) : script_(std::move(s)) {}
  const Capabilities& capabilities() const override { return mock_capabilities(); }
  BackendKind backend_kind() const override { return BackendKind::custom_named("scripted"); }
  TransportKind transport_kind() const override { return TransportKind::WebSocket; }
  asio::awaitable<SttResult<Transcript>> transcribe(AudioInput, TranscribeOptions) const override {
    co_return stt_fail(SttError::unsupported("batch"));
  }
  asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_stream(StreamOptions) const override {
    // Declared with the base type so that co_return can convert it into the result type.
    std::unique_ptr<StreamingSession> s = std::make_unique<ScriptedSession>(script_, counters);
    co_return s;
  }
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();

 private:
  Script script_;
};

// Builds a partial that starts at 0 and has no words; the harness tests look at its text alone.
StreamItem partial(std::string text, std::uint32_t end_ms = 0) {
  return StreamEvent{StreamEvent::Partial{std::move(text), 0, end_ms, {}}};
}

// One 16 kHz second of silence per `secs`: 10 chunks each.
AudioInput silence(std::size_t secs) { return AudioInput::pcm(std::vector<float>(16000 * secs, 0.0f), 16000, 1); }

struct Outcome {
  // Begins as a failure, so a run that never stored its result cannot pass for a success.
  HarnessResult<SttConversation> result = harness_fail(SttHarnessError::internal("not run"));
  std::vector<std::string> events;  // kind, or kind:text for partials and committed turns
};

class SttHarnessTest : public test_support::RuntimeTest {
 protected:
  SttHarnessTest() : RuntimeTest("stt-harness", "stt-h-block") {}

  // Builds the event loop from the same spec that the harness gets, so mode and silence limit
  // agree. The harness pointer is moved into the coroutine, which makes the reset there drop the
  // last reference held here.
  Outcome run_harness(SpeechToTextHandle engine, SttHarnessSpec spec, AudioInput audio) {
    auto h = std::make_shared<SttHarness>(spec, std::move(engine), std::move(audio),
                                          std::make_unique<StreamEventLoop>(spec.voice_mode, spec.silence_ms),
                                          std::make_unique<NeverTerminate>());
    return run([](std::shared_ptr<SttHarness> h) -> asio::awaitable<Outcome> {
      // Subscribes before run() starts, or the first events, such as started or a diarization
      // warning, would be missed.
      SttEventStream events = h->subscribe();
      Outcome out;
      auto op = h->run();
      out.result = co_await std::move(op);
      h.reset();  // the channel closes: read what was sent up to None
      for (;;) {
        auto e = co_await events.recv();
        if (!e) break;
        std::string d(e->kind());
        if (auto* p = std::get_if<SttHarnessEvent::Partial>(&e->value)) d += ":" + p->text;
        if (auto* c = std::get_if<SttHarnessEvent::UtteranceCommitted>(&e->value)) d += ":" + c->turn.text;
        out.events.push_back(d);
      }
      co_return out;
    }(std::move(h)));
  }
};

SttHarnessSpec live_spec(DiarizationPolicy p = DiarizationPolicy::off()) {
  SttHarnessSpec s;
  s.id = "h";
  s.voice_mode = SttVoiceMode::Live;
  s.diarization = std::move(p);
  return s;
}

// Ten chunks are pushed and the first four are answered. The utterance end arrives with no final
// before it, so the last partial, p3, becomes the committed turn. The late final after finish
// makes the second turn.
TEST_F(SttHarnessTest, StreamHandedOutOnceDeliversEveryEventOnceInOrder) {
  Script s;
  s.on_push = {partial("p1"), partial("p2"), partial("p3"), StreamEvent{StreamEvent::UtteranceEnd{300}}};
  auto engine = std::make_shared<ScriptedEngine>(s);
  auto out = run_harness(engine, live_spec(), silence(1));
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_EQ(engine->counters->events_calls.load(), 1);
  EXPECT_EQ(out.events, (std::vector<std::string>{"started", "partial:p1", "partial:p2", "partial:p3",
                                                  "utterance_committed:p3", "utterance_end",
                                                  "utterance_committed:late final", "finished"}));
  EXPECT_EQ(out.result->turns.size(), 2u);
  EXPECT_EQ(engine->counters->closes.load(), 1);
}

// After `finish` a network session's last final comes late; it must not be lost.
TEST_F(SttHarnessTest, LateFinalAfterFinishIsKeptForNetworkSessions) {
  Script s;
  s.final_delay = 400ms;
  auto engine = std::make_shared<ScriptedEngine>(s);
  auto out = run_harness(engine, live_spec(), silence(1));
  ASSERT_TRUE(out.result) << out.result.error().display();
  ASSERT_EQ(out.result->turns.size(), 1u);
  EXPECT_EQ(out.result->turns[0].text, "late final");
  EXPECT_EQ(out.events.back(), "finished");
}

// The final comes at once but the stream stays open, so the 200 ms bound runs out. A network
// session whose end is not seen counts as failed even though a turn was committed.
TEST_F(SttHarnessTest, NetworkStreamThatNeverEndsFailsAfterTheBound) {
  Script s;
  s.end_after_final = false;
  auto engine = std::make_shared<ScriptedEngine>(s);
  SttHarnessSpec spec = live_spec();
  spec.finish_timeout_ms = 200;
  auto out = run_harness(engine, spec, silence(1));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().display(),
            "stt error: transport error: stt harness: no end of stream within 200 ms after finish");
  // The final that did come was seen; no finished event for a failed run.
  EXPECT_EQ(out.events, (std::vector<std::string>{"started", "utterance_committed:late final"}));
}

// A session whose stream ends only at close: what comes within the quiet window counts.
TEST_F(SttHarnessTest, LocalSessionReadsUntilQuietThenCloses) {
  Script s;
  s.requires_network = false;
  // With this and requires_network both false, waiting for an end of stream would not finish; the
  // same silence that fails a network run is a normal end here.
  s.end_after_final = false;
  auto engine = std::make_shared<ScriptedEngine>(s);
  auto out = run_harness(engine, live_spec(), silence(1));
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_EQ(out.result->turns.size(), 1u);
  EXPECT_EQ(engine->counters->closes.load(), 1);
}

// The first push is answered with an error while 599 chunks remain. At 2 ms or more per push,
// sending all of them would take at least 1.2 s, which leaves the failure ample time to stop the
// actor.
TEST_F(SttHarnessTest, FailedRunStopsItsActorPushing) {
  Script s;
  s.on_push = {stt_fail(SttError::backend_rejected(500, "nope"))};
  s.push_delay = 2ms;
  auto engine = std::make_shared<ScriptedEngine>(s);
  auto out = run_harness(engine, live_spec(), silence(60));  // 600 chunks
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().display(), "stt error: backend rejected request (500): nope");
  // The close may come after run() has already returned its error, so it is polled for and not
  // checked directly.
  run([](std::shared_ptr<Counters> n) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await test_support::eventually([&] { return n->closes.load() == 1; }));
  }(engine->counters));
  EXPECT_LT(engine->counters->pushes.load(), 600);
}

// Checks the event order for each diarization policy. In Live mode the mock's partial is passed
// on, and its number 3200 matches the chunk's size: 1600 samples of two bytes. In the turn-based
// cases no partial appears. The layered policy warns before started.
TEST_F(SttHarnessTest, MockRunEventsWarningsAndBusOutcomes) {
  struct Case {
    DiarizationPolicy policy;
    SttVoiceMode mode;
    std::vector<std::string> events;
  };
  auto mock = std::make_shared<MockSpeechToText>("hello");
  auto diarizer = std::make_shared<const MockDiarizer>(*MockDiarizer::make(2.5f, 2));
  const std::vector<Case> cases = {
      {DiarizationPolicy::off(), SttVoiceMode::TurnBased, {"started", "utterance_committed:hello", "finished"}},
      {DiarizationPolicy::backend(), SttVoiceMode::Live,
       {"started", "partial:(partial 3200)", "utterance_committed:hello", "finished"}},
      {DiarizationPolicy::layered(diarizer), SttVoiceMode::TurnBased,
       {"diarization_warning", "started", "utterance_committed:hello", "finished"}},
  };
  for (const Case& c : cases) {
    SttHarnessSpec spec = live_spec(c.policy);
    // Set before run_harness, which builds the event loop from this field.
    spec.voice_mode = c.mode;
    auto out = run_harness(mock, spec, AudioInput::pcm(std::vector<float>(1600, 0.0f), 16000, 1));
    ASSERT_TRUE(out.result) << out.result.error().display();
    EXPECT_EQ(out.events, c.events) << c.policy.name();
    EXPECT_TRUE(out.result->id.starts_with("h:run-"));
  }
  // Layered over the mock: the final has no times, so the window is [0, 100 ms] of 1600 samples.
  auto h = std::make_shared<SttHarness>(live_spec(DiarizationPolicy::layered(diarizer)), mock,
                                        AudioInput::pcm(std::vector<float>(1600, 0.0f), 16000, 1),
                                        std::make_unique<StreamEventLoop>(SttVoiceMode::TurnBased, 800),
                                        std::make_unique<NeverTerminate>());
  std::vector<std::string> outcomes;
  std::mutex m;
  h->bus().subscribe([&](const observe::Event& e) {
    std::lock_guard lk(m);
    // std::get throws for any other kind of event, so this also checks that the bus carries
    // nothing but iterations during the run.
    outcomes.push_back(std::get<observe::HarnessIteration>(e.event).outcome);
  });
  // Passes a copy of the pointer, because the same harness is run a second time below.
  auto conv = run([](std::shared_ptr<SttHarness> h) -> asio::awaitable<HarnessResult<SttConversation>> {
    auto op = h->run();
    co_return co_await std::move(op);
  }(h));
  ASSERT_TRUE(conv);
  ASSERT_EQ(conv->turns.size(), 1u);
  EXPECT_EQ(conv->turns[0].speaker, TurnSpeaker::diarized(Speaker{0, "speaker_0"}));
  // Pins just the first and last outcomes; what lies between may vary in number.
  ASSERT_GE(outcomes.size(), 3u);
  EXPECT_EQ(outcomes.front(), "stt_open");
  EXPECT_EQ(outcomes.back(), "done:stream_closed");
  // Audio can be consumed once, so a second run() has to report an error and not transcribe
  // silence.
  auto again = run([](std::shared_ptr<SttHarness> h) -> asio::awaitable<HarnessResult<SttConversation>> {
    auto op = h->run();
    co_return co_await std::move(op);
  }(h));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "configuration error: audio source already consumed by a previous run()");
}

// The default script reports no diarization, so asking the backend for it gives a warning, not a
// failure, and the run goes on.
TEST_F(SttHarnessTest, BackendPolicyWarnsWhenTheSessionCannotDiarize) {
  auto engine = std::make_shared<ScriptedEngine>(Script{});
  SttHarnessSpec spec = live_spec(DiarizationPolicy::backend());
  auto h = std::make_shared<SttHarness>(spec, engine, silence(1), std::make_unique<StreamEventLoop>(spec.voice_mode, 800),
                                        std::make_unique<NeverTerminate>());
  SttEventStream events = h->subscribe();
  auto conv = run([](std::shared_ptr<SttHarness> h) -> asio::awaitable<HarnessResult<SttConversation>> {
    auto op = h->run();
    co_return co_await std::move(op);
  }(h));
  ASSERT_TRUE(conv);
  // The harness is still alive and its channel open, so exactly two events are read here; reading
  // on to the end would wait forever.
  auto first = run(events.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(json_dump(*first->to_json()),
            "{\"detail\":\"backend diarization requested, but the backend reports DiarizationSupport::None "
            "\xe2\x80\x94 turns will have no speaker\",\"kind\":\"diarization_warning\"}");
  auto second = run(events.recv());
  ASSERT_TRUE(second);
  EXPECT_EQ(json_dump(*second->to_json()), R"({"backend":"scripted","diarization":"backend","kind":"started"})");
}

TEST(LayeredSpeakerTest, AssignmentTable) {
  struct Case {
    const char* name;
    std::vector<DiarizationSpan> spans;
    std::uint32_t start, end, duration;
    std::optional<std::uint8_t> want;
  };
  // The window is [start, end] if end lies after start, otherwise [0, duration] with a length of
  // at least 1. In the first case it is [1000, 3000]: the spans cover 500 and 1500 ms of it, so
  // speaker 1 wins. In the third it becomes [0, 800], covered for 100 and 700 ms.
  const std::vector<Case> cases = {
      {"largest overlap", {{0, 1500, 0, {}}, {1500, 4000, 1, {}}}, 1000, 3000, 5000, 1},
      {"tie: first wins", {{0, 2000, 0, {}}, {2000, 4000, 1, {}}}, 1000, 3000, 5000, 0},
      {"end before start uses [0, duration]", {{0, 100, 0, {}}, {100, 900, 1, {}}}, 3000, 1000, 800, 1},
      {"end equal to start, no audio: [0, 1]", {{5, 9, 3, {}}, {0, 1, 7, {}}}, 50, 50, 0, 7},
      {"no overlap: first span", {{5000, 6000, 4, {}}, {7000, 8000, 5, {}}}, 0, 1000, 1000, 4},
      // u32 subtraction of a span ending before the window would wrap to a huge "overlap".
      {"span before window is negative", {{0, 10, 1, {}}, {900, 1200, 2, {}}}, 1000, 2000, 3000, 2},
      {"no spans", {}, 0, 1000, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    auto who = layered_speaker(c.spans, c.start, c.end, c.duration);
    // Has to stop the test on a mismatch, since the checks below dereference the wanted value.
    ASSERT_EQ(who.has_value(), c.want.has_value()) << c.name;
    if (!who) continue;
    EXPECT_EQ(who->id, *c.want) << c.name;
    EXPECT_EQ(who->label, "speaker_" + std::to_string(*c.want)) << c.name;
  }
  // 1600 samples at 16000 per second last 100 ms. A rate of 0 counts as 1, so 5 samples last 5000
  // ms, and a length too large for 32 bits is capped at the maximum instead of wrapping.
  EXPECT_EQ(captured_duration_ms(1600, 16000), 100u);
  EXPECT_EQ(captured_duration_ms(5, 0), 5000u);
  EXPECT_EQ(captured_duration_ms(std::size_t{1} << 40, 1), std::numeric_limits<std::uint32_t>::max());
}

TEST(PcmAudioSourceTest, MonoRateChunksAndSixteenBitBytes) {
  // Two channels are averaged per frame, giving about 0.3 and 0. The fifth sample has no partner
  // and is dropped.
  PcmAudioSource stereo({0.2f, 0.4f, -1.0f, 1.0f, 0.9f}, 8000, 2);
  EXPECT_EQ(stereo.samples(), (std::vector<float>{(0.2f + 0.4f) / 2.0f, 0.0f}));
  EXPECT_EQ(stereo.chunk_len(), 800u);
  EXPECT_EQ(PcmAudioSource({0.1f}, 4, 3).samples().size(), 0u);
  // A rate of 0 is raised to 1. A chunk is a tenth of a second, and a tenth of 1 would round down
  // to 0 samples, so the length is held at 1 or else taking chunks would make no progress.
  PcmAudioSource zero({0.5f, 0.5f, 0.5f}, 0, 1);
  EXPECT_EQ(zero.sample_rate(), 1u);
  EXPECT_EQ(zero.chunk_len(), 1u);
  EXPECT_EQ(zero.format(), AudioFormat::pcm(1, 1, SampleFormat::I16));
  EXPECT_EQ(PcmAudioSource({}, 16000, 1).chunk_len(), 1600u);

  // Samples are clamped to [-1, 1], scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
  // 16383. NaN becomes 0, and -2.0 becomes -32767, not -32768.
  const std::vector<float> in = {1.5f, -1.0f, std::nanf(""), 0.5f, -0.5f, -2.0f};
  const std::vector<std::int16_t> want = {32767, -32767, 0, 16383, -16383, -32767};
  PcmAudioSource src(in, 4, 1);  // chunks of 1 sample
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = src.take_chunk();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->pcm->size(), 2u);
    std::int16_t v;
    std::memcpy(&v, c->pcm->data(), 2);
    EXPECT_EQ(v, want[i]) << i;
  }
  // Asked twice because an exhausted source has to stay exhausted.
  EXPECT_FALSE(src.take_chunk());
  EXPECT_FALSE(src.take_chunk());
}

// Three bytes cannot be a WAV file. Decoding comes before the started event, so subscribers see
// nothing of such a run.
TEST_F(SttHarnessTest, UndecodableBytesFailBeforeAnyEvent) {
  auto out = run_harness(std::make_shared<MockSpeechToText>(), live_spec(),
                         AudioInput::bytes(std::vector<std::uint8_t>{1, 2, 3}, AudioFormat::of(AudioFormat::Kind::Wav)));
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(out.result.error().display().starts_with("stt error: audio decode failed: "))
      << out.result.error().display();
  EXPECT_TRUE(out.events.empty());
}

// Sends 600 events to a subscriber that reads none meanwhile. The channel keeps the newest
// kEventCapacity of them, and the reader has to skip the gap and go on without an error or an
// early end. The test needs a capacity below 600.
TEST(SttEventStreamTest, SubscriberFarBehindSkipsTheLostEvents) {
  auto [tx, rx0] = rt::broadcast::channel<SttHarnessEvent>(SttHarness::kEventCapacity);
  SttEventStream stream(tx.subscribe());
  for (std::uint32_t i = 0; i < 600; ++i) (void)tx.send({SttHarnessEvent::UtteranceEnd{i}});
  // Drops the sender so that the reading loop ends after the buffered events.
  tx = {};
  std::vector<std::uint32_t> seen;
  rt::Runtime r(rt::Runtime::Options{"stt-lag", 1, "stt-lag-b"});
  rt::block_on(r, [](SttEventStream s, std::vector<std::uint32_t>* seen) -> asio::awaitable<void> {
    for (;;) {
      auto e = co_await s.recv();
      if (!e) break;
      seen->push_back(std::get<SttHarnessEvent::UtteranceEnd>(e->value).at_ms);
    }
  }(stream, &seen));
  ASSERT_EQ(seen.size(), SttHarness::kEventCapacity);
  EXPECT_EQ(seen.front(), 600u - SttHarness::kEventCapacity);
  EXPECT_EQ(seen.back(), 599u);
}

}  // namespace
}  // namespace nuvro::speech
