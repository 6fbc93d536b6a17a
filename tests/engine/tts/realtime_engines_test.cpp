// The Gemini Live and OpenAI Realtime engines against the scripted loopback WebSocket server:
// what goes on the wire (handshake and client frames, in order) and what comes back as events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/net/websocket.hpp"
#include "engine/tts/gemini_live.hpp"
#include "engine/tts/gemini_live_session.hpp"
#include "engine/tts/openai_realtime.hpp"
#include "engine/tts/openai_realtime_session.hpp"
#include "tests/engine/support/realtime_events.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/loopback/ws_server.hpp"

using namespace nuvro;
using namespace nuvro::tts;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using test_support::describe_item;
using test_support::LoopbackWs;
using test_support::WsRecorded;
using test_support::WsScript;
using test_support::WsStep;

namespace {

// Runs the two realtime engines through the same scenarios, so a difference between them shows up
// as a difference in data. engines() supplies one row per engine, with the exact frames it should
// send and factories for an engine or a bare session. Tests get a session through open(), where
// the engine does the connecting, or through start(), which connects first and so can set socket
// options and the write limit. Outgoing traffic is checked by polling the server's record with
// recorded(), incoming traffic by draining the session's event stream into strings. Sending and
// recording are asynchronous, so a test waits for the frames before it indexes or compares them.
constexpr std::string_view kGeminiPath = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
// Frames are compared as exact text, so key order counts: the keys of each object stand in
// alphabetical order. With no instructions set, Gemini's setup has no `system_instruction` key at
// all.
const std::string kGeminiSetup =
    R"({"setup":{"generation_config":{"response_modalities":["AUDIO"],"speech_config":{"voice_config":)"
    R"({"prebuilt_voice_config":{"voice_name":"Puck"}}}},"model":"models/gemini-2.0-flash-live-001"}})";
// Unlike Gemini's setup, this frame carries an `instructions` key even when none were configured.
const std::string kOpenAiSetup =
    R"({"session":{"instructions":"","modalities":["audio","text"],"voice":"alloy"},"type":"session.update"})";

using SessionPtr = std::unique_ptr<RealtimeSession>;

// What a test needs of one engine.
struct Engine {
  const char* name;
  // Joined to the loopback server's URL through srv.url(), and so also the start of the request
  // target.
  std::string path;
  std::string setup;        // the first frame with default settings
  std::string audio_frame;  // push_audio("A")
  std::vector<std::string> text_frames;     // push_text("hi")
  std::vector<std::string> commit_frames;   // commit_input()
  // The frames expected for interrupt(). Like the other frame lists, each entry starts with the
  // frame's kind, the form in which frames() reports recorded traffic.
  std::vector<std::string> interrupt_frames;
  std::string label;  // leads the error texts
  // Builds an engine with default settings apart from URL and key. The key is given as text for
  // ApiKey::parse, so an `env:` reference works as well as a literal.
  std::function<std::shared_ptr<const TextToSpeech>(std::string url, std::string key)> make;
  // Starts a session on a socket that is already connected and takes that socket over. The
  // duration is the limit on a single stalled write.
  std::function<asio::awaitable<SessionPtr>(asio::any_io_executor, net::WsStream, std::chrono::milliseconds)> start;
  // A server text frame that gives one audio event with bytes "ABC".
  std::string audio_event;
};

// Gemini comes first and OpenAI second, and ServerMessagesBecomeEventsThenDone picks its row by
// that index. The rows are filled by position, so a new field in Engine must be added at the same
// place in both. The payloads are base64: the byte "A" becomes `QQ==` and "ABC" becomes `QUJD`.
// Gemini's commit list is empty because its commit_input() puts nothing on the wire.
std::vector<Engine> engines() {
  Engine gemini{
      "gemini_live",
      std::string(kGeminiPath),
      kGeminiSetup,
      "text:" R"({"realtime_input":{"media_chunks":[{"data":"QQ==","mime_type":"audio/pcm;rate=16000"}]}})",
      {"text:" R"({"client_content":{"turn_complete":true,"turns":[{"parts":[{"text":"hi"}],"role":"user"}]}})"},
      {},
      {"text:" R"({"client_content":{"turn_complete":true,"turns":[]}})"},
      "gemini live",
      [](std::string url, std::string key) {
        // Model and voice are left at the configuration's defaults, which is what kGeminiSetup
        // spells out.
        GeminiLiveConfig c;
        c.url = std::move(url);
        c.api_key = net::ApiKey::parse(key);
        return std::make_shared<const GeminiLiveRunner>(std::move(c));
      },
      [](asio::any_io_executor ex, net::WsStream ws, std::chrono::milliseconds limit) {
        // These settings differ from the defaults, so a session made here doesn't send
        // kGeminiSetup. The tests that use start() don't compare the setup frame.
        return start_gemini_live_session(ex, std::move(ws), {"m", "v", std::nullopt, {"AUDIO"}}, limit);
      },
      R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"QUJD"}}]}}})",
  };
  Engine openai{
      "openai_realtime",
      "/v1/realtime",
      kOpenAiSetup,
      "text:" R"({"audio":"QQ==","type":"input_audio_buffer.append"})",
      {"text:" R"({"item":{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"},)"
       R"("type":"conversation.item.create"})",
       "text:" R"({"type":"response.create"})"},
      {"text:" R"({"type":"input_audio_buffer.commit"})", "text:" R"({"type":"response.create"})"},
      {"text:" R"({"type":"response.cancel"})"},
      "openai realtime",
      [](std::string url, std::string key) {
        OpenAiRealtimeConfig c;
        c.url = std::move(url);
        c.api_key = net::ApiKey::parse(key);
        return std::make_shared<const OpenAiRealtimeRunner>(std::move(c));
      },
      [](asio::any_io_executor ex, net::WsStream ws, std::chrono::milliseconds limit) {
        // As with Gemini's `start`, the settings are placeholders and the resulting setup frame
        // doesn't match `setup`.
        return start_openai_realtime_session(ex, std::move(ws), {"v", std::nullopt, {"audio"}}, limit);
      },
      R"({"type":"response.audio.delta","delta":"QUJD"})",
  };
  return {gemini, openai};
}

std::vector<std::string> frames(const test_support::WsRecorded& r) { return test_support::frame_texts(r); }

// Flattens the lists in the order given, so an expected wire log can be written operation by
// operation. An empty list, such as Gemini's commit, simply adds nothing.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An empty view gives a non-null pointer to an empty vector, which is a different input from a
// null SharedBytes. ClientOperationsBecomeFramesInOrder pushes both.
SharedBytes bytes_of(std::string_view s) { return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end()); }

// Reads until next() yields no item, which marks the end of the stream. "done" is an ordinary item
// and therefore appears in the result, so a list without it means the stream ended without a Done.
// The handle is taken by value, so the coroutine frame holds its own copy while it is suspended.
asio::awaitable<std::vector<std::string>> drain(RealtimeEventStreamHandle events) {
  std::vector<std::string> out;
  for (;;) {
    auto reading = events->next();
    auto item = co_await std::move(reading);
    if (!item) co_return out;
    out.push_back(describe_item(*item));
  }
}

// run(), from the base fixture, takes an awaitable and returns its result, which lets the test
// bodies read as plain sequential code.
class RealtimeEnginesTest : public test_support::RuntimeTest {
 protected:
  RealtimeEnginesTest() : RuntimeTest("rt-engines", "rt-engines-block") {}

  SttResult<SessionPtr> open(const TextToSpeech& engine, RealtimeOptions o = {}) {
    // The engine pointer and the options are passed as arguments instead of captured: a coroutine
    // copies its parameters into its frame, while captures stay in the lambda object. The engine
    // itself is not copied and must outlive the call.
    return run([](const TextToSpeech* e, RealtimeOptions o) -> asio::awaitable<SttResult<SessionPtr>> {
      auto opening = e->open_realtime(std::move(o));
      auto s = co_await std::move(opening);
      co_return s;
    }(&engine, std::move(o)));
  }

  // A session started on a socket of our own, so a test may shorten the limits.
  SessionPtr start(const Engine& e, const LoopbackWs& srv, net::WsOptions o = {},
                   std::chrono::milliseconds write_limit = 30s) {
    auto s = run([](const Engine* e, std::string url, net::WsOptions o,
                    std::chrono::milliseconds limit) -> asio::awaitable<SttResult<SessionPtr>> {
      auto connecting = net::connect_ws(std::move(url), {}, std::move(o));
      auto ws = co_await std::move(connecting);
      // A failed connection is turned into the same SttResult a failed session start would give,
      // so both are reported at one place below.
      if (!ws) co_return stt_fail(SttError::transport(ws.error().text));
      // The session is started on the executor that this coroutine itself runs on.
      auto ex = co_await asio::this_coro::executor;
      auto starting = e->start(ex, std::move(*ws), limit);
      auto s = co_await std::move(starting);
      co_return std::move(s);
    }(&e, srv.url(e.path), std::move(o), write_limit));
    // The streamed message is evaluated only when the expectation fails, so error() isn't called
    // on a good result.
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  }

  // Takes the session's event stream, which is handed out once. A second call on the same session
  // would give an empty list, so tests that read in stages keep the handle from events() and drain
  // that.
  std::vector<std::string> events_of(RealtimeSession& s) { return run(drain(s.events())); }

  // Waits until the server has recorded `n` frames of its first connection.
  std::vector<std::string> recorded(const LoopbackWs& srv, std::size_t n) {
    // The emptiness check must come before conns[0], since the first polls may run before the
    // server has seen a connection.
    const bool got = run(test_support::eventually([&] {
      const auto conns = srv.connections();
      return !conns.empty() && conns[0].frames.size() >= n;
    }));
    EXPECT_TRUE(got);
    // Takes a fresh snapshot and returns everything in it, even if fewer or more than `n` frames
    // have arrived. A caller comparing the whole list therefore also notices surplus frames, and a
    // wait that failed still shows what was recorded.
    const auto conns = srv.connections();
    return conns.empty() ? std::vector<std::string>{} : frames(conns[0]);
  }
};

}  // namespace

TEST_F(RealtimeEnginesTest, BatchCallsAreRefusedWithoutTouchingTheKey) {
  const std::vector<std::pair<std::shared_ptr<const TextToSpeech>, std::string>> cases = {
      {std::make_shared<const GeminiLiveRunner>(GeminiLiveConfig{}), "gemini live: "},
      {std::make_shared<const OpenAiRealtimeRunner>(OpenAiRealtimeConfig{}), "openai realtime: "}};
  for (const auto& [engine, label] : cases) {
    EXPECT_EQ(engine->transport_kind(), TransportKind::WebSocket);
    // The second round shows that a refusal leaves nothing behind that changes the next answer.
    for (int i = 0; i < 2; ++i) {
      auto a = run(engine->synthesize(SynthesisRequest::speech("x", VoiceRef::library("v"))));
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().display(), "capability not supported by backend: " + label +
                                         "use open_realtime() \u2014 this backend has no batch surface");
      auto b = run(engine->synthesize_stream(SynthesisRequest::speech("x", VoiceRef::library("v"))));
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().display(), "capability not supported by backend: " + label +
                                         "use open_realtime() \u2014 this backend has no streaming-batch surface");
    }
  }
  EXPECT_EQ(GeminiLiveRunner(GeminiLiveConfig{}).backend_kind().name(), "gemini_live");
  EXPECT_EQ(OpenAiRealtimeRunner(OpenAiRealtimeConfig{}).backend_kind().name(), "openai_realtime");
}

TEST_F(RealtimeEnginesTest, GeminiLiveSendsTheKeyInTheQueryAndNoHeader) {
  LoopbackWs srv;
  srv.script({WsScript{{WsStep::await_frames(1)}}});
  GeminiLiveConfig c;
  c.url = srv.url(kGeminiPath);
  // The space, `&` and `=` would break a query string if sent raw. Form encoding turns them into
  // `+`, `%26` and `%3D`, hence `?key=k+y%26%3D` below.
  c.api_key = net::ApiKey::parse("k y&=");
  GeminiLiveRunner engine(std::move(c));
  auto s = open(engine);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(recorded(srv, 1), std::vector<std::string>{"text:" + kGeminiSetup});
  const auto conn = srv.connections().at(0);
  EXPECT_EQ(conn.target, std::string(kGeminiPath) + "?key=k+y%26%3D");
  for (const auto& [name, value] : conn.headers) {
    // find() returns 0 exactly when the value begins with the raw key, so this checks that no
    // header value starts with it.
    EXPECT_NE(value.find("k y"), 0u) << name;
    EXPECT_NE(name, "authorization");
  }
  run((*s)->close());
}

TEST_F(RealtimeEnginesTest, OpenAiRealtimeSendsTheModelInTheQueryAndTheKeyAsBearer) {
  LoopbackWs srv;
  srv.script({WsScript{{WsStep::await_frames(1)}}});
  OpenAiRealtimeConfig c;
  c.url = srv.url("/v1/realtime");
  // Contains a space and an `&` so that the target shows the model being encoded: `gpt 4o&x`
  // becomes `gpt+4o%26x`.
  c.model = "gpt 4o&x";
  c.api_key = net::ApiKey::parse("sk-1");
  OpenAiRealtimeRunner engine(std::move(c));
  auto s = open(engine);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(recorded(srv, 1), std::vector<std::string>{"text:" + kOpenAiSetup});
  const auto conn = srv.connections().at(0);
  EXPECT_EQ(conn.target, "/v1/realtime?model=gpt+4o%26x");
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : conn.headers) {
    std::string lower = name;
    // Header names are case-insensitive, so they are lowered before matching. The cast to unsigned
    // char is needed because std::tolower is undefined for negative char values.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "authorization" || lower == "openai-beta") ours.emplace_back(lower, value);
  }
  // The list holds just the two headers picked out above, so the rest of the handshake doesn't
  // matter. Being a vector, it also fixes their order and would show a duplicate.
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer sk-1"},
                                                                     {"openai-beta", "realtime=v1"}}));
  run((*s)->close());
}

TEST_F(RealtimeEnginesTest, OptionsAndConfigurationChooseTheSettings) {
  struct Case {
    const char* name;
    // Unset means the engine's own default is expected: "Puck" for Gemini, "alloy" for OpenAI.
    std::optional<std::string> config_voice, config_instructions;
    RealtimeOptions options;
    std::string gemini, openai;  // the first frame
  };
  // The Gemini frames are spliced as head, voice name, gemini_model, tail. The head leaves the
  // voice name's string open.
  const std::string gemini_head =
      R"({"setup":{"generation_config":{"response_modalities":["AUDIO"],"speech_config":{"voice_config":)"
      R"({"prebuilt_voice_config":{"voice_name":")";
  // Closes the string and the four objects down to `generation_config`, then adds the model.
  // `setup` and the outer object stay open, so each case ends with its own tail: `}}` alone, or
  // `system_instruction` followed by `}}`.
  const std::string gemini_model = R"("}}}},"model":"models/x")";
  // Options are preferred over configuration, field by field. In the second case the language, the
  // temperature and even a `voice` inside `extra` leave no trace in either frame. In the third, an
  // empty instruction in the options still counts as set: it replaces "calm", and Gemini sends a
  // `system_instruction` with empty text instead of leaving the key out.
  const std::vector<Case> cases = {
      {"option voice wins", "Charon", std::nullopt, {.voice_id = "Kore"},
       gemini_head + "Kore" + gemini_model + "}}",
       R"({"session":{"instructions":"","modalities":["audio","text"],"voice":"Kore"},"type":"session.update"})"},
      {"configured voice and instructions kept, other options ignored", "Charon", "calm",
       {.language = "de", .temperature = 0.2f, .extra = Json{{"voice", "x"}}},
       gemini_head + "Charon" + gemini_model + R"(,"system_instruction":{"parts":[{"text":"calm"}]}}})",
       R"({"session":{"instructions":"calm","modalities":["audio","text"],"voice":"Charon"},"type":"session.update"})"},
      {"option instructions win, even empty", std::nullopt, "calm", {.instructions = ""},
       gemini_head + "Puck" + gemini_model + R"(,"system_instruction":{"parts":[{"text":""}]}}})",
       R"({"session":{"instructions":"","modalities":["audio","text"],"voice":"alloy"},"type":"session.update"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWs srv;
    srv.script({WsScript{{WsStep::await_frames(1)}}});
    GeminiLiveConfig g;
    g.url = srv.url(kGeminiPath);
    g.api_key = net::ApiKey::parse("k");
    g.model = "models/x";
    // Assigned only when the case sets it, so that the configuration's default voice survives
    // otherwise.
    if (c.config_voice) g.voice = *c.config_voice;
    g.instructions = c.config_instructions;
    OpenAiRealtimeConfig o;
    o.url = srv.url("/v1/realtime");
    o.api_key = net::ApiKey::parse("k");
    o.voice = c.config_voice.value_or("alloy");
    o.instructions = c.config_instructions;
    // The order matters: the sessions are opened one after the other, so connection 0 is Gemini's
    // and connection 1 OpenAI's in the checks below.
    const std::shared_ptr<const TextToSpeech> both[] = {std::make_shared<const GeminiLiveRunner>(g),
                                                         std::make_shared<const OpenAiRealtimeRunner>(o)};
    for (const auto& engine : both) {
      auto s = open(*engine, c.options);
      ASSERT_TRUE(s) << s.error().display();
      run((*s)->close());
    }
    // Both sessions are already closed here, but the server may still be recording. Waiting for a
    // frame on each connection makes the frames[0] accesses below valid.
    const bool two = run(test_support::eventually([&] {
      const auto conns = srv.connections();
      return conns.size() == 2 && !conns[0].frames.empty() && !conns[1].frames.empty();
    }));
    ASSERT_TRUE(two);
    const auto conns = srv.connections();
    // `data` is the bare payload, without the `text:` prefix that frames() adds.
    EXPECT_EQ(conns[0].frames[0].data, c.gemini);
    EXPECT_EQ(conns[1].frames[0].data, c.openai);
  }
}

// Building the engine with an unresolvable `env:` reference raises nothing; the error appears when
// a session is opened. It must be an Auth error, and the empty connection list shows that the key
// is looked up before any handshake.
TEST_F(RealtimeEnginesTest, AnUnsetKeyVariableFailsBeforeConnecting) {
  ::unsetenv("NUVRO_TEST_REALTIME_KEY_UNSET");
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    LoopbackWs srv;
    auto engine = e.make(srv.url(e.path), "env:NUVRO_TEST_REALTIME_KEY_UNSET");
    auto s = open(*engine);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), SttError::Kind::Auth);
    EXPECT_TRUE(srv.connections().empty());
  }
}

TEST_F(RealtimeEnginesTest, ClientOperationsBecomeFramesInOrder) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    LoopbackWs srv;
    srv.script({WsScript{}});  // records until we close
    auto engine = e.make(srv.url(e.path), "k");
    auto s = open(*engine);
    ASSERT_TRUE(s) << s.error().display();
    RealtimeSession& session = **s;
    // Pushed at once: the setup frame is already queued ahead of them.
    EXPECT_TRUE(run(session.push_audio(bytes_of("A"))));
    // Empty and null audio both succeed without a frame, which is why `want` holds a single audio
    // frame for three pushes.
    EXPECT_TRUE(run(session.push_audio(bytes_of(""))));
    EXPECT_TRUE(run(session.push_audio(nullptr)));
    EXPECT_TRUE(run(session.push_text("hi")));
    EXPECT_TRUE(run(session.commit_input()));
    EXPECT_TRUE(run(session.interrupt()));
    EXPECT_TRUE(run(session.close()));
    EXPECT_TRUE(run(session.close()));
    // For Gemini this makes 5 frames: setup, audio, text, interrupt, close. For OpenAI it makes 8,
    // since text and commit each take two frames. The code 1005 stands for a close frame that
    // carries no status code.
    const auto want = concat({{"text:" + e.setup, e.audio_frame}, e.text_frames, e.commit_frames,
                              e.interrupt_frames, {"close:1005"}});
    // Waiting for want.size() frames proves they arrived. Surplus frames could come later, so the
    // list is compared again once the event stream has ended.
    EXPECT_EQ(recorded(srv, want.size()), want);
    EXPECT_EQ(events_of(session), std::vector<std::string>{"done"});
    EXPECT_EQ(frames(srv.connections().at(0)), want);  // the second close sent nothing
  }
}

TEST_F(RealtimeEnginesTest, AfterCloseCallsThatWouldSendFail) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    LoopbackWs srv;
    srv.script({WsScript{}});
    auto engine = e.make(srv.url(e.path), "k");
    auto s = open(*engine);
    ASSERT_TRUE(s) << s.error().display();
    RealtimeSession& session = **s;
    EXPECT_TRUE(run(session.close()));
    const std::string closed = "transport error: " + e.label + ": stream closed";
    auto text = run(session.push_text("late"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), closed);
    auto audio = run(session.push_audio(bytes_of("late")));
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().display(), closed);
    EXPECT_FALSE(run(session.interrupt()));
    // Empty audio has nothing to send, so it succeeds even on a closed session, unlike the real
    // chunk above.
    EXPECT_TRUE(run(session.push_audio(bytes_of(""))));
    // Gemini's commit sends nothing, so it cannot fail.
    EXPECT_EQ(run(session.commit_input()).has_value(), e.commit_frames.empty());
    EXPECT_EQ(events_of(session), std::vector<std::string>{"done"});
    // Nothing but setup and close was recorded, so the refused calls left no frame behind.
    EXPECT_EQ(recorded(srv, 2), (std::vector<std::string>{"text:" + e.setup, "close:1005"}));
  }
}

TEST_F(RealtimeEnginesTest, ServerMessagesBecomeEventsThenDone) {
  struct Case {
    const char* engine;
    std::vector<std::string> frames;
    std::vector<std::string> events;
  };
  // Audio events are numbered from 0, and a chunk whose base64 can't be decoded still takes a
  // number, with no bytes: `Q*==` gives `audio:#1` and the next chunk is #2. The engines differ on
  // malformed messages: Gemini drops them silently, including the `parts: null` one whose
  // `interrupted` gives no barge_in, while OpenAI reports an error item and carries on. In the
  // nesting case 35 characters precede the brackets, so column 162 is the 127th `[`, the 128th
  // level counting the outer object.
  const std::vector<Case> cases = {
      {"gemini_live",
       {R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm;rate=24000","data":"QUJD"},)"
        R"("text":"one"},{"inlineData":{"mimeType":"audio/pcm","data":"Q*=="}}]},"inputTranscription":{"text":"heard"},)"
        R"("outputTranscription":{"text":"said"},"interrupted":true,"turnComplete":true}})",
        R"({"serverContent":{"modelTurn":{"parts":null},"interrupted":true}})", "not json", "[" + std::string(300, '[') ,
        R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"QQ=="}}]}}})"},
       {"audio:ABC#0", "text:one", "audio:#1", "heard!:heard", "text!:said", "barge_in", "audio:A#2", "done"}},
      {"openai_realtime",
       {R"({"type":"response.audio.delta","delta":"QUJD"})", R"({"type":"input_audio_buffer.speech_started"})",
        R"({"type":"error","error":{"message":"slow down","code":"rate"}})", R"({"type":"response.audio.delta"})",
        R"({"type":"input_audio_buffer.speech_stopped"})", R"({"type":"response.audio_transcript.delta","delta":"t"})",
        R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"u"})",
        R"({"type":"response.cancelled"})", R"({"type":"response.done"})", R"({"type":"response.audio.done"})",
        R"({"type":"rate_limits.updated","rate_limits":[]})", R"({"type":"response.audio.delta","delta":"*"})",
        "not json", R"({"type":"response.done","response":)" + std::string(200, '[') + std::string(200, ']') + "}",
        R"({"type":"response.audio.delta","delta":"QQ=="})"},
       {"audio:ABC#0", "speech_started", "E:backend rejected request (0): openai realtime: slow down",
        "E:transport error: openai realtime parse: missing field `delta` at line 1 column 31", "speech_ended",
        "text:t", "heard!:u", "barge_in", "audio:#1",
        "E:transport error: openai realtime parse: expected ident at line 1 column 2",
        "E:transport error: openai realtime parse: recursion limit exceeded at line 1 column 162", "audio:A#2", "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    // Kept in a local because `e` refers into this vector.
    const auto all = engines();
    const Engine& e = all[std::string_view(c.engine) == "gemini_live" ? 0 : 1];
    // Holds the server's messages back until the setup frame has arrived.
    std::vector<WsStep> steps{WsStep::await_frames(1)};
    for (const auto& f : c.frames) steps.push_back(WsStep::text(f));
    // Neither expected list has an entry for this frame: binary messages produce no event.
    steps.push_back(WsStep::binary("ignored"));
    steps.push_back(WsStep::close(1000));
    LoopbackWs srv;
    srv.script({WsScript{steps}});
    auto engine = e.make(srv.url(e.path), "k");
    auto s = open(*engine);
    ASSERT_TRUE(s) << s.error().display();
    // The service closing first ends the stream right after Done, without our close.
    EXPECT_EQ(events_of(**s), c.events);
    // A close by the service has the same effect on later sends as our own close, with the same
    // error text. Closing afterwards still succeeds.
    auto late = run((*s)->push_text("late"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "transport error: " + e.label + ": stream closed");
    EXPECT_TRUE(run((*s)->close()));
  }
}

TEST_F(RealtimeEnginesTest, EventsAreHandedOutOnce) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    LoopbackWs srv;
    srv.script({WsScript{{WsStep::await_frames(1), WsStep::text(e.audio_event), WsStep::close(1000)}}});
    auto engine = e.make(srv.url(e.path), "k");
    auto s = open(*engine);
    ASSERT_TRUE(s) << s.error().display();
    // Must be taken before events_of() asks again. The second request yields a stream that ends at
    // once, without even a "done", and the first handle still receives everything.
    auto first = (*s)->events();
    EXPECT_TRUE(events_of(**s).empty());
    EXPECT_EQ(run(drain(first)), (std::vector<std::string>{"audio:ABC#0", "done"}));
  }
}

TEST_F(RealtimeEnginesTest, SessionsEndWithDoneLast) {
  struct Case {
    const char* name;
    std::vector<WsStep> script;  // after the setup frame and one audio event
    net::WsOptions options;
    // Whether the test closes the session itself after reading the audio event.
    bool close;
    // A "<label> recv: " item before Done, its text after that starting with this.
    std::optional<std::string> recv_item;
  };
  // The first case sends 200 bytes against a limit of 128. The audio event before it is at most 97
  // bytes long, so it gets through and the error comes second. In the last case the server stalls,
  // so the 200 ms close timeout is what ends the session.
  const std::vector<Case> cases = {
      {"a message over the size limit", {WsStep::text(std::string(200, 'x')), WsStep::stall()},
       {.connect_timeout = 5s, .max_message_bytes = 128}, false, "Space limit exceeded: Message too long: "},
      {"the server leaves without a close frame", {WsStep::hangup()}, {}, false, ""},
      {"our close frame is never answered: the close deadline ends it with an error item", {WsStep::stall()},
       {.connect_timeout = 5s, .close_timeout = 200ms}, true,
       "IO error: the service did not answer the close in time"},
  };
  for (const auto& e : engines()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(e.name) + ": " + c.name);
      std::vector<WsStep> steps{WsStep::await_frames(1), WsStep::text(e.audio_event)};
      steps.insert(steps.end(), c.script.begin(), c.script.end());
      LoopbackWs srv;
      srv.script({WsScript{steps}});
      auto s = start(e, srv, c.options);
      auto events = s->events();
      if (c.close) {
        // Only once the audio event is in: our close must not race the service's message.
        auto first = run(events->next());
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(describe_item(*first), "audio:ABC#0");
        EXPECT_TRUE(run(s->close()));
      }
      auto got = run(drain(events));
      // Puts back the event consumed before closing, so the checks below are the same for both
      // paths.
      if (c.close) got.insert(got.begin(), "audio:ABC#0");
      // With an error item the list is audio, error, done; without one it is audio, done.
      ASSERT_EQ(got.size(), c.recv_item ? 3u : 2u);
      EXPECT_EQ(got.front(), "audio:ABC#0");
      if (c.recv_item) {
        EXPECT_TRUE(got[1].starts_with("E:transport error: " + e.label + " recv: " + *c.recv_item)) << got[1];
      }
      EXPECT_EQ(got.back(), "done");
    }
  }
}

TEST_F(RealtimeEnginesTest, AStalledWriteDropsTheConnection) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    LoopbackWs srv;
    srv.script({WsScript{{WsStep::stall()}}});
    // The 200 ms write limit is what the test waits for; the default of 30 s would make it far
    // slower.
    auto s = start(e, srv, {}, 200ms);
    // Pushes until one waits past the limit on a server that reads nothing. The pushes fill the
    // session's queue before the writer's limit is seen, and each is encoded as it is pushed:
    // chunks of 64 KiB keep that work small enough for the sanitizer builds.
    const auto pushed = run([](RealtimeSession* s) -> asio::awaitable<bool> {
      // 400 chunks of 64 KiB are 25 MiB of audio, about 33 MiB once in base64. That has to exceed
      // what the socket buffers and the session's queue can absorb, or no push would ever have to
      // wait.
      const auto big = std::make_shared<const std::vector<std::uint8_t>>(std::size_t{64} << 10, 7);
      for (int i = 0; i < 400; ++i) {
        auto pushing = s->push_audio(big);
        auto r = co_await std::move(pushing);
        // The first refused push is the sign that the connection was dropped. Running through all
        // 400 without one returns false and fails the test.
        if (!r) co_return true;
      }
      co_return false;
    }(s.get()));
    EXPECT_TRUE(pushed);
    // The stream is first read after the failure, so the error item and Done must have been kept
    // for a late reader.
    const auto got = events_of(*s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].starts_with("E:transport error: " + e.label + " recv: ")) << got[0];
    EXPECT_EQ(got[1], "done");
  }
}

TEST_F(RealtimeEnginesTest, DroppingTheSessionClosesTheSocket) {
  for (const auto& e : engines()) {
    SCOPED_TRACE(e.name);
    LoopbackWs srv;
    srv.script({WsScript{}});
    auto engine = e.make(srv.url(e.path), "k");
    auto s = open(*engine);
    ASSERT_TRUE(s) << s.error().display();
    // Taken before the reset, because the handle has to outlive the session it came from.
    auto events = (*s)->events();
    // Resets the unique_ptr inside the result, which destroys the session without a call to
    // close().
    s->reset();
    // Destruction counts as an orderly end: a Done with no error item, and on the wire the same
    // close frame that close() sends.
    EXPECT_EQ(run(drain(events)), std::vector<std::string>{"done"});
    EXPECT_EQ(recorded(srv, 2), (std::vector<std::string>{"text:" + e.setup, "close:1005"}));
  }
}
