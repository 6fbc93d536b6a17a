/*
 * Drives the audio transcription tool with JSON arguments and checks its descriptor, its JSON
 * result, its argument errors and the paths it refuses. The tool sits on a recording engine that
 * notes the options and path of a call and then lets the mock answer, so a test can compare what
 * came back with what reached the engine. Tool and fixture share that engine, and its notes hold
 * the latest call that got that far.
 */
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/speech/mock.hpp"
#include "engine/speech/transcribe_tool.hpp"
#include "tests/engine/support/audio_fixtures.hpp"
#include "tests/engine/support/json.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::speech {
namespace {

namespace asio = boost::asio;
using test_support::parse;
using test_support::TempPath;

// Records what the tool asked of the engine, then answers like the mock.
class RecordingEngine final : public SpeechToText {
 public:
  mutable TranscribeOptions seen;
  mutable std::string path;
  MockSpeechToText mock;
  const Capabilities& capabilities() const override { return mock.capabilities(); }
  BackendKind backend_kind() const override { return mock.backend_kind(); }
  TransportKind transport_kind() const override { return mock.transport_kind(); }
  asio::awaitable<SttResult<Transcript>> transcribe(AudioInput input, TranscribeOptions options) const override {
    // Both notes are taken before the moves below, which leave input and options in a moved-from
    // state. std::get throws when the input is not a file, so the tool has to hand over a path and
    // not bytes.
    seen = options;
    path = std::get<AudioInput::File>(input.value).path;
    auto op = mock.transcribe(std::move(input), std::move(options));
    co_return co_await std::move(op);
  }
  asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_stream(StreamOptions o) const override {
    auto op = mock.open_stream(std::move(o));
    co_return co_await std::move(op);
  }
};

class TranscribeToolTest : public test_support::RuntimeTest {
 protected:
  TranscribeToolTest() : RuntimeTest("stt-tool", "stt-tool-block") {
    // The mock puts the byte count into its text, so these 44 bytes come back as "mock transcript
    // (44 bytes)".
    file_.write(std::vector<std::uint8_t>(44, 1));
  }

  Result<Json> invoke(Json args) {
    // The lambda captures nothing: coroutine parameters are kept in the frame, while captures
    // would live in the closure object. The tool goes in by reference because the fixture outlives
    // the run.
    return run([](const TranscribeTool& t, Json args) -> asio::awaitable<Result<Json>> {
      agent::ToolContext ctx;
      auto op = t.invoke(std::move(args), ctx);
      co_return co_await std::move(op);
    }(tool_, std::move(args)));
  }
  std::string error(Json args) {
    auto r = invoke(std::move(args));
    if (r) return "ok";
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Tool);
    return r.error().payload();
  }

  // Must stay above tool_, which is built from it; members are initialised in order of
  // declaration.
  std::shared_ptr<RecordingEngine> engine_ = std::make_shared<RecordingEngine>();
  TranscribeTool tool_{engine_};
  TempPath file_{".wav"};
};

TEST_F(TranscribeToolTest, DescriptorAndSchema) {
  const auto& d = tool_.descriptor();
  EXPECT_EQ(d.id, "stt.transcribe");
  EXPECT_EQ(d.name, "transcribe_audio");
  EXPECT_EQ(d.description, "Transcribe an audio file to text. Returns {text, language, segments}.");
  EXPECT_EQ(d.schema.value, parse(R"({"type":"object","required":["audio_path"],"properties":{
    "audio_path":{"type":"string","description":"Absolute path to a WAV/MP3/FLAC/Ogg/MP4/WebM audio file."},
    "language":{"type":["string","null"],"description":"Optional BCP-47 hint (e.g. 'en'). Leave null for auto-detect."},
    "diarize":{"type":"boolean","description":"Request speaker diarization (only when the backend supports it).","default":false},
    "initial_prompt":{"type":["string","null"],"description":"Optional context hint to bias decoding."}}})"));
}

TEST_F(TranscribeToolTest, TranscriptOfAFile) {
  // The unknown key speed is ignored: the call succeeds and the engine still sees default options.
  auto r = invoke({{"audio_path", file_.path}, {"speed", 2}});
  ASSERT_TRUE(r) << r.error().display();
  // The delimiter j is needed because the text holds a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(*r, parse(R"j({"text":"mock transcript (44 bytes)","language":null,"duration_secs":0.5,
    "backend":"mock","model_id":"mock-stt-1","cost_usd":null,"segments":[{"text":"mock transcript (44 bytes)",
    "start_ms":0,"end_ms":500,"words":[],"speaker":null,"confidence":null}]})j"));
  EXPECT_EQ(engine_->path, file_.path);
  EXPECT_EQ(engine_->seen, TranscribeOptions{});
}

TEST_F(TranscribeToolTest, ArgumentsReachTheEngine) {
  auto by_key = invoke({{"audio_path", file_.path}, {"language", "de"}, {"diarize", true}, {"initial_prompt", "p"}});
  ASSERT_TRUE(by_key);
  EXPECT_EQ((*by_key)["language"], "de");
  EXPECT_EQ(engine_->seen.language, "de");
  EXPECT_TRUE(engine_->seen.diarize);
  EXPECT_EQ(engine_->seen.initial_prompt, "p");
  EXPECT_TRUE(engine_->seen.punctuation);
  // An array is read by position: path, language, diarize. Here null leaves the language hint
  // unset and true sets diarize; the shorter array below falls back to false.
  ASSERT_TRUE(invoke(Json::array({file_.path, nullptr, true})));
  EXPECT_EQ(engine_->seen.language, std::nullopt);
  EXPECT_TRUE(engine_->seen.diarize);
  ASSERT_TRUE(invoke(Json::array({file_.path})));
  EXPECT_FALSE(engine_->seen.diarize);
  ASSERT_TRUE(invoke({{"audio_path", file_.path}, {"language", nullptr}}));
}

TEST_F(TranscribeToolTest, BadArguments) {
  // Argument errors win over path errors: "/a" with a language of the wrong type yields the type
  // message, not an io error.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "missing field `audio_path`"},
      {Json::array(), "invalid length 0, expected struct Args with 4 elements"},
      {Json("x"), "invalid type: string \"x\", expected struct Args"},
      {nullptr, "invalid type: null, expected struct Args"},
      {{{"audio_path", 5}}, "invalid type: integer `5`, expected path string"},
      {{{"audio_path", "/a"}, {"language", 1}}, "invalid type: integer `1`, expected a string"},
      {{{"audio_path", "/a"}, {"initial_prompt", true}}, "invalid type: boolean `true`, expected a string"},
      {{{"audio_path", "/a"}, {"diarize", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(error(args), "transcribe_audio: bad args: " + message) << args;
}

TEST_F(TranscribeToolTest, PathsThatAreNoRegularFile) {
  EXPECT_EQ(error({{"audio_path", "/nonexistent/a.wav"}}), "transcribe_audio: io: /nonexistent/a.wav: No such file or directory");
  EXPECT_EQ(error({{"audio_path", "/dev/zero"}}), "transcribe_audio: io: /dev/zero: not a regular file");
  EXPECT_EQ(error({{"audio_path", "/tmp"}}), "transcribe_audio: io: /tmp: not a regular file");
  // Read as a C string, this path would end at the NUL and name the valid fixture file, so without
  // a check of the whole string the call would succeed.
  EXPECT_EQ(error({{"audio_path", file_.path + std::string(1, '\0') + "x"}}), "transcribe_audio: io: path contains a NUL byte");
  TempPath fifo;
  // A FIFO with no writer blocks a plain open for reading, so a tool that opened it that way would
  // hang here instead of returning the error.
  ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
  EXPECT_EQ(error({{"audio_path", fifo.path}}), "transcribe_audio: io: " + fifo.path + ": not a regular file");
  // A link to a regular file is followed.
  TempPath link;
  ASSERT_EQ(::symlink(file_.path.c_str(), link.path.c_str()), 0);
  EXPECT_EQ(error({{"audio_path", link.path}}), "ok");
}

TEST_F(TranscribeToolTest, VoiceInputSkill) {
  VoiceInput v = voice_input_skill(engine_);
  EXPECT_EQ(v.skill.id, "voice_input");
  EXPECT_EQ(v.skill.name, "Voice input");
  EXPECT_EQ(v.skill.priority, 6);
  EXPECT_EQ(v.skill.tool_overlay, std::vector<std::string>{"stt.transcribe"});
  EXPECT_EQ(v.skill.keywords, (std::vector<std::string>{"transcribe", "audio", "recording", "voice memo", "meeting"}));
  EXPECT_EQ(v.skill.memory_namespace, std::nullopt);
  // rfind with start position 0 can match only at the beginning, so this pins the opening sentence
  // and leaves the rest of the fragment free.
  EXPECT_EQ(v.skill.instruction_fragment.rfind("The user may attach audio (voice messages, meeting recordings, dictation). ", 0), 0u);
  EXPECT_EQ(v.tool->descriptor(), tool_.descriptor());
}

}  // namespace
}  // namespace nuvro::speech
