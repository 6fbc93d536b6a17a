/*
 * Pins how the local whisper engine behaves without a model runtime. Making one succeeds even for
 * a model path that does not exist and just logs a warning; the name and capabilities can still be
 * read. Transcribing or opening a stream then returns a fixed error, which the last test compares
 * exactly.
 */
#include <gtest/gtest.h>

#include "engine/base/log.hpp"
#include "engine/speech/remote/whisper.hpp"
#include "tests/engine/support/runtime_test.hpp"

using namespace nuvro;
using namespace nuvro::speech;
using namespace nuvro::speech::whisper;
namespace asio = boost::asio;

namespace {

class WhisperTest : public test_support::RuntimeTest {
 protected:
  WhisperTest() : RuntimeTest("whisper-test", "whisper-block") {}

  SttResult<Transcript> transcribe(AudioInput in, TranscribeOptions o) {
    // The handle is a parameter, so the coroutine frame keeps the engine alive until the call has
    // finished, although no one else holds it.
    return run([](SpeechToTextHandle e, AudioInput i, TranscribeOptions op) -> asio::awaitable<SttResult<Transcript>> {
      auto call = e->transcribe(std::move(i), std::move(op));
      co_return co_await std::move(call);
    }(make_whisper({.model_path = "/nonexistent"}), std::move(in), std::move(o)));
  }
};

}  // namespace

TEST(Whisper, WarnsOnlyForAMissingModelPath) {
  struct Case {
    std::string path;
    bool warned;
  };
  // The second path is six characters long with a NUL after "/tmp". Cut at the NUL it would name
  // an existing directory and give no warning, so the whole string has to be judged.
  const Case cases[] = {{"/nonexistent/model.bin", true}, {std::string("/tmp\0x", 6), true}, {"/tmp", false}};
  for (const auto& c : cases) {
    // Opened before the engine is made, because the warning is logged during make_whisper(), and
    // anew for each case so that earlier events are not counted.
    log::Capture cap(log::Level::Debug);
    auto e = make_whisper({.model_path = c.path});
    ASSERT_NE(e, nullptr);
    const auto events = cap.events_for(kRunnerTarget);
    ASSERT_EQ(events.size(), c.warned ? 1U : 0U) << c.path;
    if (c.warned) {
      EXPECT_EQ(events[0].message,
                "WhisperRunner::new: model_path does not exist (the `whisper-cpp` feature is also disabled, so this "
                "won't load anything)");
      EXPECT_EQ(events[0].field("path"), c.path);
    }
  }
  EXPECT_GE(whisper_default_threads(), 1U);
}

TEST(Whisper, Identity) {
  auto e = make_whisper({.model_path = "/tmp"});
  EXPECT_EQ(e->backend_kind().name(), "whisper_local");
  EXPECT_EQ(transport_kind_name(e->transport_kind()), "local_model");
  auto j = e->capabilities().to_json();
  ASSERT_TRUE(j.has_value());
  // This compares dumped text, so key order and number format matter too. 0.4000000059604645 is
  // what the float 0.4 becomes when widened to double.
  EXPECT_EQ(json_dump(*j),
            R"({"batch":true,"cost_per_audio_min_usd":0.0,"custom_vocabulary":false,"diarization":"none",)"
            R"("language_detection":true,"languages":{"kind":"all"},"max_audio_secs":null,"max_concurrent_streams":1,)"
            R"("min_chunk_ms":null,"partial_results":false,"profanity_filter":false,"punctuation":true,)"
            R"("real_time_factor":0.4000000059604645,"realtime_microphone":false,"redaction":false,"requires_network":false,)"
            R"("streaming_push":false,"supported_audio_formats":[{"kind":"wav"},{"kind":"mp3"},{"kind":"flac"},)"
            R"({"kind":"ogg"},{"kind":"mp4"},{"kind":"webm"}],"utterance_timestamps":true,"vad_endpointing":false,)"
            R"("word_timestamps":true})");
}

TEST_F(WhisperTest, EveryCallFailsWithItsFixedError) {
  EXPECT_EQ(kNoModelRuntime.size(), 151U);
  // The options are judged before the model: the path is missing in both calls, yet diarize gets
  // "unsupported" here. In the next call the model error also wins over the missing audio file.
  EXPECT_EQ(transcribe(AudioInput::pcm({0.0F}, 16000, 1), {.diarize = true}).error(), SttError::unsupported("diarization"));
  EXPECT_EQ(transcribe(AudioInput::file("/nonexistent"), {}).error(), SttError::model_load(std::string(kNoModelRuntime)));
  auto s = run([]() -> asio::awaitable<bool> {
    auto open = make_whisper({.model_path = "/tmp"})->open_stream({});
    auto r = co_await std::move(open);
    co_return !r && r.error() == SttError::unsupported("streaming_push");
  }());
  EXPECT_TRUE(s);
}
