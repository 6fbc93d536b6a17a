/*
 * Exercises the mock engine, whose one-shot audio is silence with a length worked out from the
 * text. One-shot synthesis returns all samples, a stream hands the same length out in chunks, and
 * a realtime session queues events for the calls made on it. Handles from events() share one
 * queue, so an item read through one is gone for the others, and the queue outlives the object
 * that lent them. The fixture's helpers run each asynchronous call on a runtime and block until it
 * is done.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/text.hpp"
#include "engine/tts/capabilities.hpp"
#include "engine/tts/mock.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::tts {
namespace {

namespace asio = boost::asio;

SynthesisRequest speech(std::string text, VoiceRef voice = VoiceRef::library("alpha")) {
  return SynthesisRequest::speech(std::move(text), std::move(voice));
}

class MockTtsTest : public test_support::RuntimeTest {
 protected:
  MockTtsTest() : RuntimeTest("tts-mock", "tts-mock-block") {}

  // The engine goes in by reference, which holds because run blocks until the coroutine ends. The
  // request is a parameter and not a capture, so it lives in the coroutine's own frame.
  SttResult<AudioOutput> synth(const MockTts& m, SynthesisRequest r) {
    return run([](const MockTts& m, SynthesisRequest r) -> asio::awaitable<SttResult<AudioOutput>> {
      auto op = m.synthesize(std::move(r));
      co_return co_await std::move(op);
    }(m, std::move(r)));
  }
  // Gives null after recording the failure, so a caller has to assert on the pointer before using
  // it.
  std::unique_ptr<SynthesisStream> stream(const MockTts& m, SynthesisRequest r) {
    auto s = run([](const MockTts& m, SynthesisRequest r) -> asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> {
      auto op = m.synthesize_stream(std::move(r));
      co_return co_await std::move(op);
    }(m, std::move(r)));
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return s ? std::move(*s) : nullptr;
  }
  // Reads until next() gives an empty optional, which marks the end; errors are kept as items. It
  // blocks while the stream stays open, so a realtime session must be closed before its events are
  // drained. The shared pointer keeps the stream alive meanwhile.
  template <class T>
  std::vector<SttResult<T>> drain(std::shared_ptr<ItemStream<T>> s) {
    return run([](std::shared_ptr<ItemStream<T>> s) -> asio::awaitable<std::vector<SttResult<T>>> {
      std::vector<SttResult<T>> out;
      while (true) {
        auto op = s->next();
        auto item = co_await std::move(op);
        if (!item) break;
        out.push_back(std::move(*item));
      }
      co_return out;
    }(std::move(s)));
  }
  // f makes the operation inside the coroutine. The lambdas passed in capture locals by reference,
  // which holds because run returns after the operation has finished.
  template <class F>
  void call(F f) {
    auto r = run([](F f) -> asio::awaitable<SttResult<void>> {
      auto op = f();
      co_return co_await std::move(op);
    }(std::move(f)));
    EXPECT_TRUE(r);
  }
};

TEST_F(MockTtsTest, Identity) {
  MockTts m;
  EXPECT_EQ(m.backend_kind(), BackendKind::custom_named("mock"));
  EXPECT_EQ(m.backend_kind().debug_text(), "Custom(\"mock\")");
  EXPECT_EQ(m.transport_kind(), TransportKind::LocalModel);
  EXPECT_EQ(&m.capabilities(), &mock_capabilities());
}

// The cases work out as one second per 80 characters, at least 0.1 s, plus the extra milliseconds:
// 12 characters give 0.15 s, or 2400 samples at 16000 Hz. A rate of zero gives no samples and a
// duration of zero.
TEST_F(MockTtsTest, LengthFollowsTheTextInSinglePrecision) {
  struct Case {
    std::string text;
    std::uint32_t rate, extra_ms;
    std::size_t samples;
    float duration;
  };
  const Case cases[] = {
      {"", 16000, 0, 1600, 0.1f},
      {"hello world!", 16000, 0, 2400, 0.15f},
      {std::string(80, 'a'), 16000, 0, 16000, 1.0f},
      {std::string(13, 'a'), 16000, 0, 2600, 2600.0f / 16000.0f},  // 2599 if computed in double
      {"(echo) hi", 16000, 0, 1800, 0.1125f},
      {"", 16000, 500, 9600, 0.6f},
      {"hi", 0, 0, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MockTts m(c.rate, c.extra_ms);
    auto out = synth(m, speech(c.text));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->samples.size(), c.samples);
    EXPECT_EQ(out->duration_secs, c.duration);
    EXPECT_EQ(out->characters_processed, utf8_char_count(c.text));
    EXPECT_EQ(out->sample_rate, c.rate);
    EXPECT_EQ(out->channels, 1);
    EXPECT_EQ(out->model_id, "mock-tts-1");
    EXPECT_EQ(out->cost_usd, 0.0f);
    EXPECT_EQ(out->format, AudioFormat::pcm(c.rate, 1, SampleFormat::F32));
    EXPECT_EQ(out->container_bytes, nullptr);
    for (float s : out->samples) ASSERT_EQ(s, 0.0f);
  }
  auto empty = synth(MockTts{}, speech(""));
  // This is 0.1f widened to double: the tail shows that the value was rounded to single precision
  // on the way.
  EXPECT_EQ(static_cast<double>(empty->duration_secs), 0.10000000149011612);
}

// One combination reports a voice id. A dialogue that maps its speaker to the same library voice
// still reports none.
TEST_F(MockTtsTest, VoiceIdOnlyForSpeechWithALibraryVoice) {
  MockTts m;
  const std::pair<SynthesisRequest, std::optional<std::string>> cases[] = {
      {speech("x", VoiceRef::library("alpha")), "alpha"},
      {speech("x", VoiceRef::described("deep")), std::nullopt},
      {speech("x", VoiceRef::cloned(AudioInput::pcm({0.0f}, 16000, 1))), std::nullopt},
      {SynthesisRequest{SynthesisRequest::SoundEffect{"boom", {}, std::nullopt}}, std::nullopt},
      {SynthesisRequest{SynthesisRequest::Dialogue{{{"a", "hi"}}, {{"a", VoiceRef::library("alpha")}}}}, std::nullopt},
  };
  for (const auto& [req, voice] : cases) {
    auto out = synth(m, req);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->voice_id_used, voice);
  }
  // Dialogue lines count together; a sound effect counts its prompt.
  SynthesisRequest dialogue{SynthesisRequest::Dialogue{{{"a", std::string(100, 'x')}, {"b", std::string(60, 'y')}}, {}}};
  auto d = synth(m, dialogue);
  // At 80 characters a second, 160 make two seconds, hence 32000 samples.
  EXPECT_EQ(d->characters_processed, 160u);
  EXPECT_EQ(d->samples.size(), 32000u);
}

TEST_F(MockTtsTest, HugeTextIsRefusedBeforeAllocating) {
  MockTts m(16000, 0);
  // 2^30 samples at 16 kHz need more than 5.3 million characters; the extra milliseconds push
  // a short text past the cap as well.
  MockTts slow(16000, 4'000'000'000u);
  // Six million characters ask for 75000 s, or 1.2 billion samples; four billion extra
  // milliseconds ask for 64 billion. Both pass 2^30, and holding them as floats would take
  // gigabytes.
  for (const MockTts* engine : {&m, &slow}) {
    const std::string text = engine == &m ? std::string(6'000'000, 'a') : std::string("hi");
    auto out = synth(*engine, speech(text));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), SttError::Kind::BackendRejected);
    EXPECT_EQ(out.error().status(), 0);
    EXPECT_TRUE(out.error().message().starts_with("mock tts: text needs "));
    EXPECT_TRUE(out.error().message().ends_with(" samples, above the limit of 1073741824")) << out.error().message();
  }
  // A stream is refused when it is opened, not through an error item later on.
  auto s = run([](const MockTts& m) -> asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> {
    auto op = m.synthesize_stream(speech("hi"));
    co_return co_await std::move(op);
  }(slow));
  EXPECT_FALSE(s);
  // The cap is a setting.
  MockTts capped(16000, 0, speech::AudioLimits{1, 1000});
  // Even an empty text has the 0.1 s floor, 1600 samples, so it exceeds a cap of 1000.
  auto small = synth(capped, speech(""));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().display(), "backend rejected request (0): mock tts: text needs 1600 samples, above the limit of 1000");
}

// A chunk covers a tenth of the rate in samples at four bytes each: 1600 samples make 6400 bytes
// at 16000 Hz. The 2400 samples of the first case leave 800 for the second chunk, or 3200 bytes.
TEST_F(MockTtsTest, StreamChunksOfATenthOfASecond) {
  struct Case {
    std::string text;
    std::uint32_t rate;
    std::vector<std::size_t> chunk_bytes;
  };
  const Case cases[] = {
      {"hello world!", 16000, {6400, 3200}},
      {"", 16000, {6400}},
      {std::string(16, 'a'), 16000, {6400, 6400}},  // exactly two chunks: the second is final
      {"hi", 0, {0}},                               // no samples: one empty final chunk
      {std::string(80, 'a'), 5, {4, 4, 4, 4, 4}},  // below 10 Hz a chunk still holds one sample
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.rate));
    MockTts m(c.rate);
    auto s = stream(m, speech(c.text));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->format(), AudioFormat::pcm(c.rate, 1, SampleFormat::F32));
    EXPECT_EQ(&s->capabilities(), &mock_capabilities());
    auto items = drain(s->events());
    ASSERT_EQ(items.size(), c.chunk_bytes.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      ASSERT_TRUE(items[k]);
      EXPECT_EQ(items[k]->seq, k);
      EXPECT_EQ(items[k]->size(), c.chunk_bytes[k]);
      EXPECT_EQ(items[k]->is_final, k + 1 == items.size());
      EXPECT_TRUE(items[k]->words.empty());
    }
  }
}

TEST_F(MockTtsTest, StreamsShareTheQueueAndOutliveTheObject) {
  MockTts m;
  auto s = stream(m, speech(std::string(40, 'a')));  // 8000 samples: 5 chunks
  auto first = s->events();
  auto second = s->events();
  auto one = run(first->next());
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->seq, 0u);
  // Four chunks are still unread here; the handles keep the queue alive without the stream object.
  s.reset();
  auto rest = drain(second);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest.front()->seq, 1u);
  // Empty because the second handle took the rest, although this handle was lent first.
  EXPECT_TRUE(drain(first).empty());
}

// Closing throws away the five unread chunks: a handle taken earlier and one taken afterwards both
// end at once. A second close succeeds as well.
TEST_F(MockTtsTest, CloseEndsEveryLentStream) {
  MockTts m;
  auto s = stream(m, speech(std::string(40, 'a')));
  auto before = s->events();
  call([&] { return s->close(); });
  call([&] { return s->close(); });
  EXPECT_TRUE(drain(before).empty());
  EXPECT_TRUE(drain(s->events()).empty());
}

TEST_F(MockTtsTest, RealtimeSessionAnswersEachCall) {
  MockTts m;
  auto opened = run([](const MockTts& m) -> asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> {
    auto op = m.open_realtime(RealtimeOptions{});
    co_return co_await std::move(op);
  }(m));
  ASSERT_TRUE(opened);
  std::unique_ptr<RealtimeSession> session = std::move(*opened);
  auto events = session->events();
  call([&] { return session->push_text("hello"); });
  call([&] { return session->push_audio(nullptr); });
  call([&] { return session->commit_input(); });
  call([&] { return session->interrupt(); });
  call([&] { return session->close(); });
  call([&] { return session->close(); });
  call([&] { return session->push_text("lost"); });  // after close: succeeds, event dropped
  session.reset();  // the stream keeps its share of the queue
  auto items = drain(events);
  // One push_text gives three events: the text, the audio and done. Then push_audio gives the
  // transcript, even for a null chunk, commit_input the end of speech and interrupt the barge-in.
  // Closing a session keeps events already queued, whereas closing a synthesis stream drops its
  // chunks.
  std::vector<std::string> kinds;
  for (const auto& i : items) {
    ASSERT_TRUE(i);
    kinds.push_back(std::string(i->kind()));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"outbound_text", "audio_out", "done", "inbound_transcript",
                                             "user_speech_ended", "barge_in"}));
  const auto& text = std::get<RealtimeEvent::OutboundText>(items[0]->value);
  EXPECT_EQ(text.text, "hello");
  EXPECT_TRUE(text.is_final);
  const auto& audio = std::get<RealtimeEvent::AudioOut>(items[1]->value).chunk;
  EXPECT_EQ(audio.size(), 16000u);
  EXPECT_EQ(audio.seq, 0u);
  EXPECT_TRUE(audio.is_final);
  const auto& heard = std::get<RealtimeEvent::InboundTranscript>(items[3]->value);
  EXPECT_EQ(heard.text, "(mock transcript)");
  EXPECT_FALSE(heard.is_final);
}

TEST_F(MockTtsTest, RealtimeStreamWaitsUntilClose) {
  MockTts m;
  auto opened = run(m.open_realtime(RealtimeOptions{}));
  ASSERT_TRUE(opened);
  auto& session = **opened;
  auto a = session.events();
  auto b = session.events();
  call([&] { return session.push_text("x"); });
  // Both streams read the one queue: Done marks the end of a reply, not of the stream.
  auto got = run([](RealtimeEventStreamHandle a, RealtimeEventStreamHandle b) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> kinds;
    // The handles take turns, so the order of the kinds shows that they draw from the same queue.
    for (auto* s : {&a, &b, &a}) {
      auto op = (*s)->next();
      auto item = co_await std::move(op);
      kinds.push_back(item && *item ? std::string((*item)->kind()) : "end");
    }
    co_return kinds;
  }(a, b));
  EXPECT_EQ(got, (std::vector<std::string>{"outbound_text", "audio_out", "done"}));
  // This read finds the queue empty, so it has nothing to return until close ends the stream.
  // Should the task start late, after the close, it sees the end just the same.
  auto waiting = rt::spawn(rt(), [](RealtimeEventStreamHandle s) -> asio::awaitable<bool> {
    auto op = s->next();
    auto item = co_await std::move(op);
    co_return item.has_value();
  }(a));
  call([&] { return session.close(); });
  auto joined = waiting.blocking_join();
  ASSERT_TRUE(joined);
  EXPECT_FALSE(*joined);
}

}  // namespace
}  // namespace nuvro::tts
