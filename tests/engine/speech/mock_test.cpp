/*
 * Pins down the exact output of the mock speech engine, its streaming session, the mock diarizer
 * and the energy-based speech detector. Engine and session tests are coroutines driven to
 * completion by the fixture's run, while the diarizer and detector tests are plain synchronous
 * calls. In a session, pushed audio becomes partial events, finish adds the final one, and close
 * lets readers reach the end. Streams from one session draw on the same queue, so an event taken
 * by one is gone for the others.
 */
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/speech/diarize.hpp"
#include "engine/speech/mock.hpp"
#include "tests/engine/support/audio_fixtures.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::speech {
namespace {

namespace asio = boost::asio;
using test_support::TempPath;

class MockEngineTest : public test_support::RuntimeTest {
 protected:
  MockEngineTest() : RuntimeTest("stt-test", "stt-block") {}

  // Audio and options travel as coroutine parameters, not lambda captures: parameters are moved
  // into the coroutine frame, whereas captures would die with the temporary lambda. The engine is
  // passed by reference, so it must outlive the call; a temporary engine in the caller's
  // expression does.
  SttResult<Transcript> transcribe(const MockSpeechToText& m, AudioInput in, TranscribeOptions o = {}) {
    return run([](const MockSpeechToText& m, AudioInput in, TranscribeOptions o) -> asio::awaitable<SttResult<Transcript>> {
      auto op = m.transcribe(std::move(in), std::move(o));
      co_return co_await std::move(op);
    }(m, std::move(in), std::move(o)));
  }
};

TEST_F(MockEngineTest, TranscribeBySizeOrLength) {
  MockSpeechToText mock;
  struct Case {
    AudioInput input;
    std::string text;
    float secs;
    std::uint32_t end_ms;
  };
  // PCM length is samples / channels / rate: 32000 / 2 / 16000 = 1 second. A zero rate or zero
  // channel count must give a length of 0 instead of a division by zero. For PCM, the number in
  // the text counts float samples, although it is labelled bytes. The array is not const because
  // the loop moves each input out.
  Case cases[] = {
      {AudioInput::bytes(std::vector<std::uint8_t>(10), AudioFormat::of(AudioFormat::Kind::Wav)),
       "mock transcript (10 bytes)", 0.5f, 500},
      {AudioInput::pcm(std::vector<float>(32000), 16000, 2), "mock transcript (32000 bytes)", 1.0f, 1000},
      {AudioInput::pcm(std::vector<float>(32000), 0, 2), "mock transcript (32000 bytes)", 0.0f, 0},
      {AudioInput::pcm(std::vector<float>(5), 16000, 0), "mock transcript (5 bytes)", 0.0f, 0},
  };
  for (auto& c : cases) {
    auto t = transcribe(mock, std::move(c.input));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, c.text);
    EXPECT_EQ(t->duration_secs, c.secs);
    ASSERT_EQ(t->segments.size(), 1u);
    EXPECT_EQ(t->segments[0].text, c.text);
    EXPECT_EQ(t->segments[0].end_ms, c.end_ms);
    EXPECT_EQ(t->segments[0].confidence, std::nullopt);
    EXPECT_EQ(t->model_id, "mock-stt-1");
    EXPECT_EQ(t->backend.name(), "mock");
    EXPECT_EQ(t->language, std::nullopt);
  }
}

TEST_F(MockEngineTest, ConfiguredTextAndLanguage) {
  MockSpeechToText mock("hello", "en");
  auto t = transcribe(mock, AudioInput::pcm({}, 1, 1));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "hello");
  EXPECT_EQ(t->language, "en");
  TranscribeOptions o;
  o.language = "de";
  // A language in the options wins over the one given to the constructor.
  EXPECT_EQ(transcribe(mock, AudioInput::pcm({}, 1, 1), o)->language, "de");
}

TEST_F(MockEngineTest, FilesAreReadWithinTheCap) {
  MockSpeechToText mock;
  TempPath f(".bin");
  f.write(std::vector<std::uint8_t>(44, 7));
  EXPECT_EQ(transcribe(mock, AudioInput::file(f.path))->text, "mock transcript (44 bytes)");
  auto missing = transcribe(mock, AudioInput::file("/nonexistent/x.wav"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "io: /nonexistent/x.wav: No such file or directory");
  AudioLimits small;
  // The cap is inclusive: a 44-byte file is refused at 43 and accepted at 44.
  small.max_file_bytes = 43;
  EXPECT_EQ(transcribe(MockSpeechToText({}, {}, small), AudioInput::file(f.path)).error().display(),
            "io: " + f.path + ": File too large");
  small.max_file_bytes = 44;
  EXPECT_TRUE(transcribe(MockSpeechToText({}, {}, small), AudioInput::file(f.path)));
  // A device reports no useful size and never reaches its end, so the refusal has to come from
  // counting bytes while reading.
  small.max_file_bytes = 4096;
  EXPECT_EQ(transcribe(MockSpeechToText({}, {}, small), AudioInput::file("/dev/zero")).error().display(),
            "io: /dev/zero: File too large");
}

SharedBytes bytes(std::size_t n) { return std::make_shared<const std::vector<std::uint8_t>>(n); }

// Flattens one read into a string so that a single comparison covers both event kind and content.
// A final without confidence prints -1, which keeps it distinct from a real value.
std::string describe(const std::optional<StreamItem>& item) {
  if (!item) return "end";
  if (!*item) return "error " + item->error().display();
  if (const auto* p = std::get_if<StreamEvent::Partial>(&(*item)->value)) return p->text;
  if (const auto* f = std::get_if<StreamEvent::Final>(&(*item)->value))
    return "final " + f->segment.text + " " + std::to_string(f->segment.confidence.value_or(-1));
  return std::string((*item)->kind());
}

TEST_F(MockEngineTest, SessionPartialsFinalAndClose) {
  run([]() -> asio::awaitable<void> {
    MockSpeechToText engine;
    auto opened_op = engine.open_stream({});
    auto opened = co_await std::move(opened_op);
    EXPECT_TRUE(opened);
    std::unique_ptr<StreamingSession> s = std::move(*opened);
    // Compares addresses: the session must return the shared capabilities object itself, not an
    // equal copy.
    EXPECT_EQ(&s->capabilities(), &mock_capabilities());
    co_await s->push_audio(bytes(3200));
    co_await s->push_audio(bytes(1600));
    co_await s->finish();
    // The repeated finish must not queue a second final; if it did, the waiting reader below would
    // receive that instead of partial 4801.
    co_await s->finish();
    auto first = s->events();
    EXPECT_EQ(describe(co_await first->next()), "(partial 3200)");
    // A later stream continues where the first stopped.
    auto second = s->events();
    // Partials carry the running total, 3200 + 1600 = 4800, not the size of the last push.
    EXPECT_EQ(describe(co_await second->next()), "(partial 4800)");
    EXPECT_EQ(describe(co_await first->next()), "final mock transcript (0 bytes) 1.000000");
    // Nothing more is queued: the reader waits until close.
    auto pending = rt::spawn([](EventStreamHandle st) -> asio::awaitable<std::string> {
      co_return describe(co_await st->next());
    }(second));
    // Gives the reader time to block on the empty queue, so that the next push has to wake it.
    co_await rt::sleep(std::chrono::milliseconds(20));
    co_await s->push_audio(bytes(1));
    EXPECT_EQ((co_await pending.join()).value(), "(partial 4801)");
    co_await s->push_audio(bytes(1));
    co_await s->close();
    co_await s->push_audio(bytes(1));  // after close: accepted and lost
    // Close keeps what was already queued: 4802 is still delivered before the end.
    EXPECT_EQ(describe(co_await second->next()), "(partial 4802)");
    EXPECT_EQ(describe(co_await second->next()), "end");
    EXPECT_EQ(describe(co_await s->events()->next()), "end");
  }());
}

TEST_F(MockEngineTest, StreamReadWhileAnotherThreadPushes) {
  run([]() -> asio::awaitable<void> {
    MockStreamingSession s("done");
    auto stream = s.events();
    constexpr int kPushes = 200;
    auto pusher = rt::spawn([](MockStreamingSession& s) -> asio::awaitable<void> {
      for (int i = 0; i < kPushes; ++i) co_await s.push_audio(bytes(1));
      co_await s.finish();
      co_await s.close();
    }(s));
    std::vector<std::string> seen;
    while (auto item = co_await stream->next()) seen.push_back(describe(item));
    // The pusher holds a reference to the session, so it must be done before the session leaves
    // scope.
    co_await pusher.join();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPushes + 1));
    for (int i = 0; i < kPushes; ++i) EXPECT_EQ(seen[i], "(partial " + std::to_string(i + 1) + ")");
    EXPECT_EQ(seen.back(), "final done 1.000000");
  }());
}

TEST_F(MockEngineTest, DroppedSessionEndsItsStream) {
  run([]() -> asio::awaitable<void> {
    auto s = std::make_unique<MockStreamingSession>("t");
    co_await s->push_audio(bytes(2));
    auto stream = s->events();
    // Destroying the session acts like close for a stream that outlives it: the queued partial
    // remains readable, then the stream ends. No final appears because finish was not called.
    s.reset();
    EXPECT_EQ(describe(co_await stream->next()), "(partial 2)");
    EXPECT_EQ(describe(co_await stream->next()), "end");
  }());
}

PcmBuffer mono_secs(float secs, std::uint32_t rate = 16000) {
  return {std::vector<float>(static_cast<std::size_t>(secs * rate)), rate, 1};
}

TEST(MockDiarizerTest, SpansRoundRobin) {
  auto d = MockDiarizer::make(2.5f, 2);
  ASSERT_TRUE(d);
  // Six seconds in steps of 2.5 give two full spans and a last one cut at 6000 ms, with the
  // speaker wrapping back to 0.
  EXPECT_EQ(d->spans(mono_secs(6)), (std::vector<DiarizationSpan>{{0, 2500, 0, 1.0f}, {2500, 5000, 1, 1.0f},
                                                                   {5000, 6000, 0, 1.0f}}));
  // An exact multiple must not leave an empty third span.
  EXPECT_EQ(d->spans(mono_secs(5)).size(), 2u);
  EXPECT_TRUE(d->spans(mono_secs(0)).empty());
  EXPECT_TRUE(d->spans({{1, 2, 3}, 0, 1}).empty());
  EXPECT_TRUE(d->spans({{1, 2, 3}, 16000, 0}).empty());
  auto three = MockDiarizer::make(1.0f, 3);
  std::vector<std::uint8_t> speakers;
  for (const auto& s : three->spans(mono_secs(5))) speakers.push_back(s.speaker_id);
  EXPECT_EQ(speakers, (std::vector<std::uint8_t>{0, 1, 2, 0, 1}));
  // A speaker count of zero is raised to one.
  EXPECT_EQ(MockDiarizer::make(1.0f, 0)->n_speakers(), 1);
}

TEST(MockDiarizerTest, RefusesLengthsThatNeverEnd) {
  // 0.0009 s is less than one millisecond, so in whole milliseconds the span would have no length
  // and never advance. NaN needs its own case because it compares false with everything.
  for (float bad : {0.0f, -1.0f, 0.0009f, std::numeric_limits<float>::quiet_NaN(),
                    std::numeric_limits<float>::infinity()}) {
    auto d = MockDiarizer::make(bad, 2);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().kind(), SttError::Kind::Internal);
  }
}

TEST(EnergyVadTest, RmsAgainstThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> frame;
    float threshold;
    bool speech;
  };
  // The RMS of {0.5, -0.5} is sqrt((0.25 + 0.25) / 2) = 0.5, and reaching the threshold counts as
  // speech. Silence therefore passes at threshold 0, but an empty frame does not. NaN in either
  // the samples or the threshold yields false, not an error.
  const Case cases[] = {
      {{}, 0.0f, false},          {{0.5f, -0.5f}, 0.5f, true}, {{0.5f, -0.5f}, 0.6f, false},
      {{0, 0, 0}, 1e-9f, false},  {{0, 0, 0}, 0.0f, true},     {{nan, 0.5f}, 0.0f, false},
      {{0.5f}, nan, false},
  };
  for (const auto& c : cases) {
    EnergyVad vad(c.threshold);
    // The expected value is wrapped because testing the result as a bool would only show that the
    // call succeeded.
    EXPECT_EQ(vad.is_speech(c.frame, 16000), SttResult<bool>(c.speech)) << c.frame.size() << " @ " << c.threshold;
  }
}

}  // namespace
}  // namespace nuvro::speech
