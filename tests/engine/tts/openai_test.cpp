/*
 * Runs the OpenAI speech runner against a loopback HTTP server and checks both what goes over the
 * wire and what the caller gets back. A call is first checked for capabilities, then the key is
 * read, then the request is sent; one-shot calls retry transient answers, while a stream is sent
 * once and delivers its body as numbered chunks. Tests set a route on the server, run a call to
 * its end and then read the recorded requests. The stand-alone tests at the top cover format
 * names, number text and status mapping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/tts/openai.hpp"
#include "engine/tts/rest.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/engine/support/synthesis_items.hpp"
#include "tests/support/loopback/http_server.hpp"

using namespace nuvro;
using namespace nuvro::tts;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using test_support::LoopbackHttp;
using test_support::Reply;

namespace {

// Three attempts is what the retry tests count on. The backoff of 1 to 4 ms keeps the waits
// between them short.
constexpr speech::remote::RetryPolicy kFast{.initial_backoff_ms = 1, .max_backoff_ms = 4, .max_attempts = 3};

SynthesisRequest nova(std::string text = "Hello", SynthesisOptions o = {}) {
  return SynthesisRequest::speech(std::move(text), VoiceRef::library("nova"), std::move(o));
}

std::string bytes_text(const SharedBytes& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }

class OpenAiTtsTest : public test_support::RuntimeTest {
 protected:
  OpenAiTtsTest() : RuntimeTest("openai-tts", "openai-tts-block") {}

  OpenAiTtsConfig config() {
    OpenAiTtsConfig c;
    c.api_key = net::ApiKey::parse("sk-test");
    c.base_url = server.url("/v1/");
    c.retry = kFast;
    c.timeouts = {.request_timeout_secs = 5, .connect_timeout_secs = 2, .read_timeout_secs = 2};
    return c;
  }
  std::shared_ptr<OpenAiTtsRunner> engine(OpenAiTtsConfig c) { return OpenAiTtsRunner::create(std::move(c)).value(); }
  std::shared_ptr<OpenAiTtsRunner> engine() { return engine(config()); }

  // A temporary engine may be passed in: run blocks, so the shared pointer from engine() lives
  // until the call is over.
  SttResult<AudioOutput> synth(const OpenAiTtsRunner& e, SynthesisRequest r) { return run(e.synthesize(std::move(r))); }

  // There are two levels of failure: the outer result says whether the stream opened, and the
  // items inside carry errors met later in the body.
  SttResult<std::vector<ChunkItem>> stream_items(const OpenAiTtsRunner& e, SynthesisRequest r) {
    return run(test_support::synthesis_items(&e, std::move(r)));
  }

  // GoogleTest builds a new fixture for each test, so each one starts with a new server and no
  // recorded requests.
  LoopbackHttp server;
};

}  // namespace

// Formats without a name of their own on the wire fall back to mp3. For PCM the rate, channels and
// sample type asked for have no place in the name, and the pcm name reads back as 24000 Hz mono
// I16.
TEST(OpenAiTtsFormats, NamesSentAndReported) {
  using K = AudioFormat::Kind;
  struct Case {
    AudioFormat requested;
    const char* sent;
  };
  const Case cases[] = {
      {AudioFormat::pcm(16000, 2, SampleFormat::F32), "pcm"}, {AudioFormat::of(K::Wav), "wav"},
      {AudioFormat::of(K::Mp3), "mp3"},   {AudioFormat::of(K::Flac), "flac"}, {AudioFormat::of(K::Opus), "opus"},
      {AudioFormat::of(K::Aac), "aac"},   {AudioFormat::of(K::Ogg), "mp3"},   {AudioFormat::of(K::Webm), "mp3"},
      {AudioFormat::of(K::Mp4), "mp3"},   {AudioFormat::mulaw(8000), "mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_format_name(c.requested), c.sent) << c.requested.name();
  EXPECT_EQ(openai_parse_response_format("pcm"), AudioFormat::pcm(24000, 1, SampleFormat::I16));
  EXPECT_EQ(openai_parse_response_format("opus"), AudioFormat::of(K::Opus));
  // The lookup is case-sensitive, so OPUS counts as unknown and ends at the mp3 fallback, as the
  // empty name does.
  EXPECT_EQ(openai_parse_response_format("OPUS"), AudioFormat::of(K::Mp3));
  EXPECT_EQ(openai_parse_response_format(""), AudioFormat::of(K::Mp3));
}

// Widening 0.3F to double before printing would give 0.30000001192092896; the number must be
// written in the shortest text that reads back as the same float. JSON has no NaN or infinity, so
// both become null.
TEST(RestKit, F32NumbersInShortestForm) {
  struct Case {
    float v;
    const char* text;
  };
  const Case cases[] = {{1.25F, "1.25"},
                        {0.3F, "0.3"},
                        {2.0F, "2.0"},
                        {0.75F, "0.75"},
                        {std::numeric_limits<float>::quiet_NaN(), "null"},
                        {std::numeric_limits<float>::infinity(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(json_dump(rest::f32_number(c.v)), c.text) << c.text;
}

TEST(RestKit, StatusClassification) {
  // The delay of 5 shows up in the 429 answer and the text in the rejected ones; Auth carries
  // neither.
  EXPECT_EQ(rest::classify_status(401, 5, "x"), SttError::auth());
  EXPECT_EQ(rest::classify_status(403, 5, "x"), SttError::auth());
  EXPECT_EQ(rest::classify_status(429, 5, "x"), SttError::rate_limited(5));
  EXPECT_EQ(rest::classify_status(302, 5, "x"), SttError::backend_rejected(302, "x"));
  EXPECT_EQ(rest::classify_status(500, 5, "x"), SttError::backend_rejected(500, "x"));
}

TEST_F(OpenAiTtsTest, BodyFieldsHeadersAndOutput) {
  struct Case {
    const char* name;
    SynthesisOptions options;
    std::optional<float> config_speed;
    const char* body;
    AudioFormat reported;
    const char* model;
  };
  SynthesisOptions rate;
  rate.rate = 1.25F;
  SynthesisOptions style;
  style.style = "calm";
  // An empty model is a given value: it is sent and reported as empty, and tts-1 does not take its
  // place.
  style.model = "";
  // The expected body has no member for any of these four options, so they are dropped without an
  // error.
  SynthesisOptions ignored;
  ignored.pitch = 2.0F;
  ignored.volume = 0.5F;
  ignored.language = "de";
  ignored.extra = Json{{"a", 1}};
  SynthesisOptions pcm;
  pcm.format = AudioFormat::pcm(16000, 1, SampleFormat::I16);
  pcm.model = "tts-1-hd";
  const Case cases[] = {
      {"plain", {}, std::nullopt, R"({"model":"tts-1","input":"Héllo","voice":"nova","response_format":"mp3"})",
       AudioFormat::of(AudioFormat::Kind::Mp3), "tts-1"},
      {"rate", rate, 0.75F,
       R"({"model":"tts-1","input":"Héllo","voice":"nova","response_format":"mp3","speed":1.25})",
       AudioFormat::of(AudioFormat::Kind::Mp3), "tts-1"},
      {"configured speed", ignored, 0.75F,
       R"({"model":"tts-1","input":"Héllo","voice":"nova","response_format":"mp3","speed":0.75})",
       AudioFormat::of(AudioFormat::Kind::Mp3), "tts-1"},
      {"style and empty model", style, std::nullopt,
       R"({"model":"","input":"Héllo","voice":"nova","response_format":"mp3","instructions":"calm"})",
       AudioFormat::of(AudioFormat::Kind::Mp3), ""},
      {"pcm", pcm, std::nullopt, R"({"model":"tts-1-hd","input":"Héllo","voice":"nova","response_format":"pcm"})",
       AudioFormat::pcm(24000, 1, SampleFormat::I16), "tts-1-hd"},
  };
  server.route("/v1/audio/speech", Reply{.body = "ID3-audio"});
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto cfg = config();
    // The request's rate beats the configured speed: with 1.25 and 0.75 both set, 1.25 is sent.
    // The speed member is left out when neither is there.
    cfg.speed = c.config_speed;
    cfg.voice = "shimmer";  // recorded only
    auto out = synth(*engine(cfg), nova("Héllo", c.options));
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    EXPECT_EQ(bytes_text(out->container_bytes), "ID3-audio") << c.name;
    EXPECT_EQ(out->format, c.reported) << c.name;
    EXPECT_EQ(out->model_id, c.model) << c.name;
    EXPECT_EQ(out->voice_id_used, "nova") << c.name;
    // Characters are counted, not bytes: é takes two bytes in UTF-8, so Héllo is six bytes long
    // and counts as five.
    EXPECT_EQ(out->characters_processed, 5U) << c.name;
    // The audio stays encoded in container_bytes. Nothing is decoded, so samples, rate, channels
    // and duration stay empty or zero.
    EXPECT_TRUE(out->samples.empty());
    EXPECT_EQ(out->sample_rate, 0U);
    EXPECT_EQ(out->channels, 0U);
    EXPECT_EQ(out->duration_secs, 0.0F);
    EXPECT_FALSE(out->cost_usd);
    EXPECT_EQ(out->backend, BackendKind::of(BackendKind::Kind::OpenAi));
    auto reqs = server.requests();
    // All cases share the fixture's server, so the expected total goes up by one with each call; a
    // retry would break the count.
    ASSERT_EQ(reqs.size(), ++seen) << c.name;
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/audio/speech");
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("openai-organization"));
  }
}

TEST_F(OpenAiTtsTest, ConfiguredFormatNameIsSentVerbatimAndOrganizationFollows) {
  server.route("/v1/audio/speech", Reply{.body = "x"});
  // Both names reach the server as written, but the reported format comes from the case-sensitive
  // lookup: opus gives Opus, OPUS gives Mp3.
  for (const auto* name : {"opus", "OPUS"}) {
    auto cfg = config();
    cfg.response_format = name;
    cfg.organization = "org-1";
    auto out = synth(*engine(cfg), nova());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->format, AudioFormat::of(std::string_view(name) == "opus" ? AudioFormat::Kind::Opus
                                                                           : AudioFormat::Kind::Mp3));
    const auto r = server.requests().back();
    EXPECT_NE(r.body.find(std::string("\"response_format\":\"") + name + "\""), std::string::npos);
    std::vector<std::string> names;
    // Picks out the three headers of interest in the order they are recorded, so a doubled or
    // swapped one fails, while others the client adds are let through.
    for (const auto& [k, v] : r.headers) {
      if (k == "authorization" || k == "content-type" || k == "openai-organization") names.push_back(k);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"authorization", "content-type", "openai-organization"}));
    EXPECT_EQ(r.header("openai-organization"), "org-1");
  }
}

TEST_F(OpenAiTtsTest, RefusalsComeBeforeTheKeyAndTheNetwork) {
  ::unsetenv("NUVRO_TEST_UNSET_OPENAI_KEY");
  auto cfg = config();
  // The key names an environment variable that was just removed. The engine is still created,
  // because the variable is looked up when a call needs the key.
  cfg.api_key = net::ApiKey::parse("env:NUVRO_TEST_UNSET_OPENAI_KEY");
  auto e = engine(cfg);
  SynthesisRequest dialogue{SynthesisRequest::Dialogue{{{"a", "hi"}}, {{"a", VoiceRef::library("nova")}}}};
  SynthesisRequest sfx{SynthesisRequest::SoundEffect{"boom", {}, 1.0F}};
  struct Case {
    SynthesisRequest req;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({sfx, "sound_effects"});
  cases.push_back({dialogue, "dialogue_multispeaker"});
  cases.push_back({SynthesisRequest::speech("x", VoiceRef::described("deep")), "voicegen_from_text"});
  cases.push_back({SynthesisRequest::speech("x", VoiceRef::custom(Json{{"id", 1}})), "custom_voice"});
  for (const auto& c : cases) {
    // Getting unsupported and not Auth shows that the capability check ran before the key was
    // read.
    EXPECT_EQ(synth(*e, c.req).error(), SttError::unsupported(c.text));
    auto s = run(e->synthesize_stream(c.req));
    EXPECT_EQ(s.error(), SttError::unsupported(c.text));
  }
  auto rt_session = run(e->open_realtime({}));
  EXPECT_EQ(rt_session.error(), SttError::unsupported(std::string(kOpenAiRealtimeRefusal)));
  // A speech request reads the key, which is not there: Auth, still before any request.
  EXPECT_EQ(synth(*e, nova()).error(), SttError::auth());
  EXPECT_EQ(run(e->synthesize_stream(nova())).error(), SttError::auth());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenAiTtsTest, RetriesTransientAnswersOnly) {
  struct Case {
    const char* name;
    // When there are more attempts than replies, the last reply is given again: three 503 lists a
    // single one for three attempts.
    std::vector<Reply> replies;
    std::size_t attempts;
    std::optional<SttError> error;
  };
  // Retry-After is in seconds and turns into milliseconds: 3600 gives 3600000. The largest 64-bit
  // value would overflow when multiplied by 1000, so the delay stays at the maximum. A byte that
  // is not valid UTF-8, as in the last case, becomes U+FFFD, which takes three bytes.
  const std::vector<Case> cases = {
      {"503 503 200", {Reply{.status = 503}, Reply{.status = 503}, Reply{.body = "ok"}}, 3, std::nullopt},
      {"three 503", {Reply{.status = 503, .body = "busy"}}, 3, SttError::backend_rejected(503, "busy")},
      {"400", {Reply{.status = 400, .body = "bad voice"}}, 1, SttError::backend_rejected(400, "bad voice")},
      {"401", {Reply{.status = 401, .body = "no"}}, 1, SttError::auth()},
      {"redirect not followed", {Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}}}, 1,
       SttError::backend_rejected(302, "")},
      {"429 0 then ok", {Reply{.status = 429, .headers = {{"Retry-After", "+0"}}}, Reply{.body = "ok"}}, 2,
       std::nullopt},
      // Over the 60 s ceiling: not slept, the error comes back at once with its delay.
      {"429 long", {Reply{.status = 429, .headers = {{"Retry-After", "3600"}}}}, 1, SttError::rate_limited(3600000)},
      {"429 saturating", {Reply{.status = 429, .headers = {{"Retry-After", "18446744073709551615"}}}}, 1,
       SttError::rate_limited(std::numeric_limits<std::uint64_t>::max())},
      {"error body is replaced UTF-8", {Reply{.status = 418, .body = "a\xff"}}, 1,
       SttError::backend_rejected(418, "a\xEF\xBF\xBD")},
  };
  auto e = engine();
  for (const auto& c : cases) {
    const std::string path = "/v1/audio/speech";
    // Each case has a server of its own, so the number of requests is the number of attempts.
    LoopbackHttp fresh;
    fresh.route(path, c.replies);
    auto cfg = config();
    cfg.base_url = fresh.url("/v1/");
    auto out = synth(*engine(cfg), nova());
    EXPECT_EQ(fresh.requests().size(), c.attempts) << c.name;
    if (c.error) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), *c.error) << c.name << ": " << out.error().display();
    } else {
      ASSERT_TRUE(out) << c.name << ": " << out.error().display();
      EXPECT_EQ(bytes_text(out->container_bytes), "ok");
    }
  }
}

TEST_F(OpenAiTtsTest, TransportFailuresNameTheStepNotTheKey) {
  auto cfg = config();
  // A control byte is not allowed in a header value. The key is accepted when parsed, and the call
  // fails before anything reaches the server; the error names the step and keeps the key's text
  // out.
  cfg.api_key = net::ApiKey::parse("sk-\x01secret");
  server.route("/v1/audio/speech", Reply{.body = "x"});
  auto out = synth(*engine(cfg), nova());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), SttError::Kind::Transport);
  EXPECT_TRUE(out.error().display().starts_with("transport error: openai POST: ")) << out.error().display();
  EXPECT_EQ(out.error().display().find("secret"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());

  // A 2xx body over the cap.
  auto small = config();
  // The body has ten bytes against a cap of four. The 200 status has arrived by then, so the error
  // names the body step instead of the POST.
  small.timeouts.max_body_bytes = 4;
  server.route("/v1/audio/speech", Reply{.body = "0123456789"});
  out = synth(*engine(small), nova());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), SttError::transport("openai read body: response body exceeds 4 bytes"));
}

TEST_F(OpenAiTtsTest, TlsToAnUntrustedServerFailsAsPost) {
  LoopbackHttp tls(LoopbackHttp::Tls::Good);
  tls.route("/v1/audio/speech", Reply{.body = "x"});
  auto cfg = config();
  cfg.base_url = tls.url("/v1/");
  auto out = synth(*engine(cfg), nova());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().display().starts_with("transport error: openai POST: ")) << out.error().display();
}

// Each piece is held until the next one arrives or the body ends, since is_final has to be set
// before a chunk goes out. With A, B and C, the arrival of B releases A as not final, and the end
// of the body releases C as final. An empty body still gives one empty final chunk.
TEST_F(OpenAiTtsTest, StreamChunksFollowThePieces) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> chunks;  // final on the last
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"three pieces", Reply{.chunks = {"A", "B", "C"}, .chunk_delay = 5ms}, {"A", "B", "C"}, std::nullopt},
      {"one piece", Reply{.chunks = {"only"}}, {"only"}, std::nullopt},
      {"empty body", Reply{.body = ""}, {""}, std::nullopt},
      // Cut in the middle of the third chunk: A is delivered, B is held back and lost.
      {"cut", Reply{}, {"AAAA"}, "openai stream: "},
  };
  for (const auto& c : cases) {
    LoopbackHttp fresh;
    fresh.route("/v1/audio/speech", c.reply);
    if (c.error) {
      // Two whole chunks, then the connection closes before the last-chunk marker.
      const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
      // Replaces the route set a few lines above, whose reply is empty for this case.
      fresh.route("/v1/audio/speech", Reply{.drop = true, .raw = head + "4\r\nAAAA\r\n4\r\nBBBB\r\n"});
    }
    auto cfg = config();
    cfg.base_url = fresh.url("/v1/");
    auto items = stream_items(*engine(cfg), nova());
    ASSERT_TRUE(items) << c.name << ": " << items.error().display();
    const std::size_t want = c.chunks.size() + (c.error ? 1 : 0);
    ASSERT_EQ(items->size(), want) << c.name;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      ASSERT_TRUE((*items)[i]) << c.name;
      const auto& chunk = *(*items)[i];
      EXPECT_EQ(bytes_text(chunk.bytes), c.chunks[i]) << c.name;
      EXPECT_EQ(chunk.seq, i) << c.name;
      // After a cut no chunk is final, so a reader can tell a broken stream from a finished one.
      EXPECT_EQ(chunk.is_final, !c.error && i + 1 == c.chunks.size()) << c.name;
    }
    if (c.error) {
      const auto& last = items->back();
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().kind(), SttError::Kind::Transport);
      EXPECT_TRUE(last.error().display().starts_with("transport error: " + *c.error)) << last.error().display();
    }
  }
}

TEST_F(OpenAiTtsTest, StreamErrorStatusIsTheCallsError) {
  struct Case {
    Reply reply;
    SttError error;
  };
  const std::vector<Case> cases = {
      // A stream never reads retry-after.
      {Reply{.status = 429, .headers = {{"Retry-After", "7"}}}, SttError::rate_limited(1000)},
      {Reply{.status = 500, .body = "down"}, SttError::backend_rejected(500, "down")},
      {Reply{.status = 403}, SttError::auth()},
  };
  auto e = engine();
  for (const auto& c : cases) {
    server.route("/v1/audio/speech", c.reply);
    const auto before = server.requests().size();
    // The status is known before a stream object exists, so the failure comes from
    // synthesize_stream itself and not as an item.
    EXPECT_EQ(run(e->synthesize_stream(nova())).error(), c.error);
    EXPECT_EQ(server.requests().size(), before + 1);  // sent once, not retried
  }
}

TEST_F(OpenAiTtsTest, EventsHandsTheQueueOutOnce) {
  server.route("/v1/audio/speech", Reply{.chunks = {"A", "B"}});
  auto e = engine();
  auto out = run([](std::shared_ptr<OpenAiTtsRunner> e) -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> counts;
    // The first round reads the stream straight away, the second closes it first. Within a round
    // events() is used twice: the first use gets the two chunks and the second finds nothing.
    // After a close both find nothing, which gives 2, 0, 0, 0.
    for (int variant = 0; variant < 2; ++variant) {
      auto opening = e->synthesize_stream(nova());
      auto s = co_await std::move(opening);
      if (!s) co_return counts;
      EXPECT_EQ((*s)->format(), AudioFormat::of(AudioFormat::Kind::Mp3));
      if (variant == 1) {
        auto closing = (*s)->close();
        (void)co_await std::move(closing);
        auto again = (*s)->close();
        EXPECT_TRUE(co_await std::move(again));
      }
      for (int take = 0; take < 2; ++take) {
        auto counting = test_support::count_events(**s);
        counts.push_back(co_await std::move(counting));
      }
    }
    co_return counts;
  }(e));
  EXPECT_EQ(out, (std::vector<std::size_t>{2, 0, 0, 0}));
}

TEST_F(OpenAiTtsTest, PumpReadsOnAfterTheReaderIsGone) {
  // More pieces than the queue holds, and nobody reads them.
  // The later answers close their connections, so the pool can only ever hold the pump's.
  server.route("/v1/audio/speech",
               {Reply{.chunks = std::vector<std::string>(100, "p")}, Reply{.body = "x", .close = true}});
  auto e = engine();
  // The stream is dropped unread while pieces are still to come, so the pump must go on without a
  // receiver and not stop at a full queue.
  ASSERT_TRUE(run([](std::shared_ptr<OpenAiTtsRunner> e) -> asio::awaitable<bool> {
    auto opening = e->synthesize_stream(nova());
    auto s = co_await std::move(opening);
    co_return s.has_value();  // the stream object, and with it the receiver, goes here
  }(e)));
  // The connection goes back to the pool only once the pump has read the body to its end.
  bool reused = false;
  // The pump finishes in its own time, so the test polls: up to 200 calls with 5 ms between them,
  // about a second of sleep at most.
  for (int i = 0; i < 200 && !reused; ++i) {
    ASSERT_TRUE(synth(*e, nova()));
    // Connection 1 is the one the stream opened. Seeing it again means that the body was read to
    // its end, as an HTTP/1.1 connection with an unread body cannot carry the next answer.
    reused = server.requests().back().connection == 1;
    if (!reused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(reused);
}

TEST_F(OpenAiTtsTest, StallsEndAfterTheReadTimeout) {
  auto cfg = config();
  cfg.timeouts.read_timeout_secs = 1;
  // Before the head: each attempt times out, and all three are made.
  server.route("/v1/audio/speech", Reply{.silence = true});
  auto out = synth(*engine(cfg), nova());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), SttError::transport("openai POST: read timed out after 1 s"));
  EXPECT_EQ(server.requests().size(), 3U);
  // Inside a streamed body: one error item ends the stream.
  LoopbackHttp slow;
  // The gap of 1.5 s is longer than the timeout of 1 s. A would be held until B came, so the error
  // is the sole item and A is not delivered.
  slow.route("/v1/audio/speech", Reply{.chunks = {"A", "B"}, .chunk_delay = 1500ms});
  cfg.base_url = slow.url("/v1/");
  auto items = stream_items(*engine(cfg), nova());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1U);
  EXPECT_EQ(items->front().error(), SttError::transport("openai stream: read timed out after 1 s"));
}
