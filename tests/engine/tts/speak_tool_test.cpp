/*
 * Checks the tool that turns text into a WAV file, from its descriptor and argument errors through
 * the engine call to the bytes, permissions and names of what it writes. The tests of the tool
 * build a SpeakTool over the mock engine or over FixedEngine, point it at the fixture's temporary
 * folder and drive it through invoke(), which runs the coroutine to its end. They then compare the
 * returned JSON or error text with what lies in the folder. Name clashes and failed writes are
 * reached by calling write_speak_file directly, and the skill tests look at what the skill
 * builders assemble around the same tool.
 */
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/speech/mock.hpp"
#include "engine/tts/mock.hpp"
#include "engine/tts/speak_tool.hpp"
#include "tests/engine/support/json.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::tts {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::parse;

// Answers every synthesis with a fixed output or error, and counts the calls.
class FixedEngine final : public TextToSpeech {
 public:
  explicit FixedEngine(SttResult<AudioOutput> answer) : answer_(std::move(answer)) {}
  // Mutable because synthesize() is const. It goes up when the coroutine body runs, so a zero
  // shows that no synthesis was started.
  mutable int calls = 0;
  const Capabilities& capabilities() const override { return mock_.capabilities(); }
  BackendKind backend_kind() const override { return BackendKind::of(BackendKind::Kind::OpenAi); }
  TransportKind transport_kind() const override { return TransportKind::Rest; }
  asio::awaitable<SttResult<AudioOutput>> synthesize(SynthesisRequest) const override {
    ++calls;
    // Copied out on each call, so one engine can answer any number of calls with the same result.
    co_return answer_;
  }
  // Streaming and realtime fail outright: a tool that took either path instead of synthesize()
  // would report an error and not the fixed answer.
  asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> synthesize_stream(SynthesisRequest) const override {
    co_return speech::stt_fail(SttError::unsupported("streaming"));
  }
  asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_realtime(RealtimeOptions) const override {
    co_return speech::stt_fail(SttError::unsupported("realtime_bidirectional"));
  }

 private:
  SttResult<AudioOutput> answer_;
  // capabilities() hands out a reference obtained from this mock, so it has to live as long as the
  // engine does.
  MockTts mock_;
};

// A fresh folder per test, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X's in place, which is why the template is a writable string and
    // not a literal.
    std::string templ = (fs::temp_directory_path() / "speak-test-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  // remove_all deletes symbolic links themselves and does not follow them, so links planted by a
  // test cannot lead the cleanup out of this folder.
  ~TempDir() { fs::remove_all(path); }
};

class SpeakToolTest : public test_support::RuntimeTest {
 protected:
  SpeakToolTest() : RuntimeTest("tts-speak", "tts-speak-block") {}

  // The arguments and the context live in the coroutine's frame and so outlast the await. The tool
  // is only referenced, which holds because run() hands back the finished result while the caller
  // still owns the tool.
  Result<Json> invoke(const SpeakTool& tool, Json args) {
    return run([](const SpeakTool& t, Json args) -> asio::awaitable<Result<Json>> {
      agent::ToolContext ctx;
      auto op = t.invoke(std::move(args), ctx);
      co_return co_await std::move(op);
    }(tool, std::move(args)));
  }
  // Returns "ok" on success, so an unexpected success shows up as a text mismatch in the caller's
  // comparison. On failure it also checks the error kind, so callers compare the message alone.
  std::string error(const SpeakTool& tool, Json args) {
    auto r = invoke(tool, std::move(args));
    if (r) return "ok";
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Tool);
    return r.error().display();
  }
  // Counts entries of every kind, so a leftover under some other name would be noticed as well as
  // a finished WAV file.
  std::size_t files_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  TempDir dir_;
};

TEST_F(SpeakToolTest, Descriptor) {
  const auto& d = speak_tool_descriptor();
  EXPECT_EQ(d.id, "tts.speak");
  EXPECT_EQ(d.name, "speak_text");
  EXPECT_EQ(d.description,
            "Synthesise spoken audio for the given text and write it to a WAV file. Returns {path, duration_secs, "
            "voice, backend}.");
  // Compared as dumped text, which pins the key order and the wording along with the structure.
  // `voice` admits null and is absent from `required`, so leaving it out and passing null are both
  // valid.
  EXPECT_EQ(json_dump(d.schema.value),
            R"({"properties":{"text":{"description":"Text to vocalise. Backends may impose per-request length limits.",)"
            R"("type":"string"},"voice":{"description":"Voice ID (interpreted by the backend, e.g. 'alloy', 'rachel').",)"
            R"("type":["string","null"]}},"required":["text"],"type":"object"})");
}

TEST_F(SpeakToolTest, WritesTheMockAudioAsWav) {
  SpeakTool tool(std::make_shared<MockTts>(), dir_.path.string());
  // Three shapes of the same request: text alone, an explicit null voice beside an unknown key
  // that is ignored, and the positional form [text, voice]. They must give equal results apart
  // from the path.
  for (const char* args : {R"({"text":"hi"})", R"({"text":"hi","voice":null,"other":1})", R"(["hi",null])"}) {
    SCOPED_TRACE(args);
    auto r = invoke(tool, parse(args));
    ASSERT_TRUE(r) << r.error().display();
    const fs::path path = (*r)["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), dir_.path);
    EXPECT_TRUE(path.filename().string().starts_with("speak-"));
    EXPECT_EQ(path.extension(), ".wav");
    // 44 header bytes plus 1600 samples of 2 bytes make 44 + 3200 = 3244. At 16000 Hz, mono, that
    // is the 0.1 s reported below.
    EXPECT_EQ(fs::file_size(path), 3244u);  // 1600 samples
    // Only the owner may read or write the file. The mask keeps the nine permission bits and
    // leaves set-id and sticky bits out of the comparison.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The duration is the float nearest to 0.1 widened to double, hence the long literal; the two
    // characters processed are those of "hi".
    Json expected = parse(R"J({"backend":"Custom(\"mock\")","characters_processed":2,
                               "duration_secs":0.10000000149011612,"format":"pcm_16000_1","model":"mock-tts-1",
                               "voice":"default"})J");
    // The file name differs from call to call, so the path is taken from the result; its folder,
    // prefix and extension were checked above.
    expected["path"] = path.string();
    EXPECT_EQ(*r, expected);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r->items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
  auto named = invoke(tool, parse(R"(["hello", "beta"])"));
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)["voice"], "beta");
}

TEST_F(SpeakToolTest, BadArgumentsMakeNoEngineCall) {
  // This engine would answer with success, so arguments that slipped through would show both as a
  // counted call and as a file in the folder.
  auto engine = std::make_shared<FixedEngine>(AudioOutput{});
  SpeakTool tool(engine, dir_.path.string());
  // The positional form needs exactly two elements: one is too few even though `voice` may be left
  // out of an object, and three are too many.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"voice":"alpha"})", "missing field `text`"},
      {R"({"text":3})", "invalid type: integer `3`, expected a string"},
      {R"(["hi"])", "invalid length 1, expected struct Args with 2 elements"},
      {R"(["hi", null, 1])", "invalid length 3, expected fewer elements in array"},
      {R"("hi")", "invalid type: string \"hi\", expected struct Args"},
  };
  for (const auto& [args, message] : cases)
    EXPECT_EQ(error(tool, parse(args)), std::string("tool invocation failed: speak_text: bad args: ") + message) << args;
  EXPECT_EQ(engine->calls, 0);
  EXPECT_EQ(files_in(dir_.path), 0u);
}

TEST_F(SpeakToolTest, EngineAndEncodingFailuresLeaveNoFile) {
  AudioOutput odd;
  // Three samples over two channels leave half a frame (3 % 2 = 1), so the engine call succeeds
  // and the WAV encoding is what fails.
  odd.samples = {0.0f, 0.0f, 0.0f};
  odd.channels = 2;
  odd.sample_rate = 16000;
  const std::pair<SttResult<AudioOutput>, std::string> cases[] = {
      {speech::stt_fail(SttError::unsupported("open_realtime() only")),
       "tool invocation failed: speak_text: capability not supported by backend: open_realtime() only"},
      {odd, "tool invocation failed: speak_text: wav encode: internal: wav finalize: The number of samples written "
            "is not a multiple of the number of channels."},
  };
  for (const auto& [answer, message] : cases) {
    SpeakTool tool(std::make_shared<FixedEngine>(answer), dir_.path.string());
    EXPECT_EQ(error(tool, parse(R"({"text":"hi"})")), message);
  }
  // Checked once after the loop: both tools share the folder, so a file left by either case would
  // be counted.
  EXPECT_EQ(files_in(dir_.path), 0u);
}

TEST_F(SpeakToolTest, ContainerBytesAsTheyAreOrAnEmptyFile) {
  AudioOutput mp3;
  mp3.format = AudioFormat::of(AudioFormat::Kind::Mp3);
  mp3.container_bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'I', 'D', '3', 0});
  mp3.backend = BackendKind::of(BackendKind::Kind::OpenAi);
  // JSON has no NaN, so a duration that is not a number has to come out as null; the last check of
  // this test covers it.
  mp3.duration_secs = std::numeric_limits<float>::quiet_NaN();
  AudioOutput nothing;
  nothing.format = AudioFormat::mulaw(8000);
  // The four container bytes give a 4-byte file with no WAV header put round them. The output
  // without samples or container bytes gives 0 bytes, not a bare 44-byte header.
  const std::tuple<AudioOutput, std::size_t, std::string> cases[] = {{mp3, 4, "mp3"}, {nothing, 0, "ulaw_8000"}};
  for (const auto& [out, size, format] : cases) {
    SpeakTool tool(std::make_shared<FixedEngine>(out), dir_.path.string());
    auto r = invoke(tool, parse(R"({"text":"hi"})"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(fs::file_size((*r)["path"].get<std::string>()), size);
    EXPECT_EQ((*r)["format"], format);
    // The backend reported is the one recorded in the audio output.
    EXPECT_EQ((*r)["backend"], out.backend.debug_text());
    EXPECT_TRUE((*r)["model"].is_null());
    EXPECT_TRUE((*r)["voice"].is_null());
  }
  SpeakTool tool(std::make_shared<FixedEngine>(mp3), dir_.path.string());
  EXPECT_TRUE((*invoke(tool, parse(R"({"text":"x"})")))["duration_secs"].is_null());
}

TEST_F(SpeakToolTest, MissingFolderIsAWriteError) {
  // The tool does not create its output folder, so the system's error text comes back behind the
  // "write:" prefix.
  SpeakTool tool(std::make_shared<MockTts>(), (dir_.path / "gone").string());
  EXPECT_EQ(error(tool, parse(R"({"text":"hi"})")), "tool invocation failed: speak_text: write: No such file or directory");
}

TEST_F(SpeakToolTest, ClashesAndPlantedLinksAreNeverWrittenThrough) {
  const fs::path target = dir_.path / "victim";
  { std::ofstream(target) << "keep"; }
  // The first three candidate names are taken in three ways: a link to an existing file, an
  // ordinary file and a link to nothing.
  fs::create_symlink(target, dir_.path / "speak-42.wav");
  { std::ofstream(dir_.path / "speak-42-1.wav") << "other call"; }
  fs::create_symlink(dir_.path / "nowhere", dir_.path / "speak-42-2.wav");  // dangling: would create
  const std::vector<std::uint8_t> content = {1, 2, 3};
  // The names tried are speak-42.wav, then speak-42-1.wav, speak-42-2.wav and so on, so the first
  // free one is -3.
  auto r = write_speak_file(dir_.path, 42, &content);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dir_.path / "speak-42-3.wav");
  EXPECT_EQ(fs::file_size(*r), 3u);
  std::string kept;
  std::getline(std::ifstream(target), kept);
  EXPECT_EQ(kept, "keep");
  // A file here would mean that the dangling link had been opened for creation and followed.
  EXPECT_FALSE(fs::exists(dir_.path / "nowhere"));
  // Still the 10 bytes of "other call": a name already in use is passed over, not truncated.
  EXPECT_EQ(fs::file_size(dir_.path / "speak-42-1.wav"), 10u);
  // The working folder when the folder is empty.
  auto again = write_speak_file(dir_.path, 42, nullptr);
  ASSERT_TRUE(again);
  // The same number again now finds -3 taken by the first call and moves on to -4. Null content
  // still creates the file, with no bytes in it.
  EXPECT_EQ(*again, dir_.path / "speak-42-4.wav");
  EXPECT_EQ(fs::file_size(*again), 0u);
}

TEST_F(SpeakToolTest, FailedWriteRemovesThePartialFile) {
  // A file-size limit makes the write fail (EFBIG, the signal ignored) after the file exists.
  const std::vector<std::uint8_t> content(1 << 20, 7);
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns
  // EFBIG instead.
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops to 1024 bytes. The hard limit stays, because an unprivileged process
  // could not raise it again afterwards.
  struct rlimit small = {1024, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal handler are put back before the result is asserted: a failing ASSERT
  // leaves the test at once, and later tests in this process would inherit the 1024-byte limit.
  auto r = write_speak_file(dir_.path, 7, &content);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large");
  EXPECT_EQ(files_in(dir_.path), 0u);
}

TEST_F(SpeakToolTest, OutputFolderComesFromTmpdirAtBuild) {
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv and unsetenv may invalidate what getenv returned. Afterwards `old` only
  // serves to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  // An empty TMPDIR is kept as an empty folder; only an unset one falls back to /tmp.
  const std::pair<const char*, std::string> cases[] = {{"/x/y", "/x/y"}, {"", ""}, {nullptr, "/tmp"}};
  for (const auto& [value, dir] : cases) {
    if (value) ::setenv("TMPDIR", value, 1);
    else ::unsetenv("TMPDIR");
    EXPECT_EQ(speak_output_dir(), dir);
    auto skill = voice_speak_skill(std::make_shared<MockTts>());
    // The skill's tool must carry the folder that was in force when it was built, so the variable
    // is set before each build.
    EXPECT_EQ(std::dynamic_pointer_cast<SpeakTool>(skill.tool)->output_dir(), dir);
  }
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST_F(SpeakToolTest, SkillsDoNotKeepTheEngine) {
  auto engine = std::make_shared<const MockTts>();
  TextToSpeechHandle handle = engine;
  // Only the skill is kept. The temporary that also holds the tool dies at the end of the
  // statement, and the tool's reference to the engine goes with it.
  auto skill = voice_speak_skill(handle).skill;
  auto response = voice_response_skill(std::make_shared<speech::MockSpeechToText>(), handle).skill;
  // The tools built with the skills are gone; only our two handles remain.
  EXPECT_EQ(engine.use_count(), 2);
}

TEST_F(SpeakToolTest, Skills) {
  auto speak = voice_speak_skill(std::make_shared<MockTts>());
  EXPECT_EQ(speak.skill.id, "voice_speak");
  EXPECT_EQ(speak.skill.name, "Speak reply");
  EXPECT_EQ(speak.skill.instruction_fragment,
            "You can vocalise your reply by calling the `speak_text` tool with the text you want the user to hear. "
            "Reserve this for replies the user expects in voice.");
  EXPECT_EQ(speak.skill.keywords, (std::vector<std::string>{"speak", "say", "vocalise"}));
  EXPECT_EQ(speak.skill.priority, 5);
  // The overlay lists tools by descriptor id, while the instruction text names them as the model
  // calls them: `tts.speak` here, `speak_text` there.
  EXPECT_EQ(speak.skill.tool_overlay, (std::vector<std::string>{"tts.speak"}));
  EXPECT_FALSE(speak.skill.memory_namespace);
  EXPECT_EQ(speak.tool->descriptor().id, "tts.speak");

  auto response = voice_response_skill(std::make_shared<speech::MockSpeechToText>(), std::make_shared<MockTts>());
  EXPECT_EQ(response.skill.id, "voice_response");
  EXPECT_EQ(response.skill.name, "Voice response");
  EXPECT_EQ(response.skill.instruction_fragment,
            "The user is interacting via voice. After understanding their request, call the `speak_text` tool with "
            "your reply so the user hears it. If the user has shared audio, call `transcribe_audio` first to "
            "understand what they said. Keep replies short \xE2\x80\x94 they will be vocalised.");
  EXPECT_EQ(response.skill.keywords, (std::vector<std::string>{"voice", "speak", "say", "audio reply", "vocalise"}));
  EXPECT_EQ(response.skill.priority, 7);
  EXPECT_EQ(response.skill.tool_overlay, (std::vector<std::string>{"tts.speak", "stt.transcribe"}));
  EXPECT_FALSE(response.skill.memory_namespace);
  ASSERT_EQ(response.tools.size(), 2u);
  // The tools come in the same order as their ids in the overlay, speaking first and transcribing
  // second.
  EXPECT_EQ(response.tools[0]->descriptor().name, "speak_text");
  EXPECT_EQ(response.tools[1]->descriptor().name, "transcribe_audio");
}

}  // namespace
}  // namespace nuvro::tts
