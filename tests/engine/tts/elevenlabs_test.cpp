/*
 * Checks the ElevenLabs engine over HTTP against a loopback server: what it sends, what it makes
 * of the replies, and how refusals, retries and stalls come back. The plain tests cover format
 * names, config defaults and key lookup without a server. A typical fixture test points a config
 * at the server, creates an engine, routes replies, runs a synthesis to its end and compares the
 * result with the recorded requests. Replies have to be routed before the call that needs them.
 * Requests pile up on a server, so a count per case needs a fresh server or a running total.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/log.hpp"
#include "engine/tts/elevenlabs.hpp"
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

// Keeps the waits between attempts to a few milliseconds so that retry cases finish quickly. Three
// attempts means at most two waits.
constexpr speech::remote::RetryPolicy kFast{.initial_backoff_ms = 1, .max_backoff_ms = 4, .max_attempts = 3};
const std::string kSpeechPath = "/v1/text-to-speech/voice1";
const std::string kQuery = "?output_format=mp3_44100_128";

// The default voice has to stay equal to the last segment of kSpeechPath, or the call would go to
// a path that the tests have not routed.
SynthesisRequest say(std::string text = "Hello", SynthesisOptions o = {}, std::string voice = "voice1") {
  return SynthesisRequest::speech(std::move(text), VoiceRef::library(std::move(voice)), std::move(o));
}

SynthesisRequest sfx(std::string prompt, std::optional<float> duration = std::nullopt,
                     std::optional<Json> extra = std::nullopt) {
  SynthesisOptions o;
  o.extra = std::move(extra);
  return {SynthesisRequest::SoundEffect{std::move(prompt), std::move(o), duration}};
}

// Null bytes and empty bytes both become an empty string, so a comparison through this helper does
// not tell them apart.
std::string bytes_text(const SharedBytes& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }

// The waits the retry loop announced, in order.
std::vector<std::string> waits(const log::Capture& cap) {
  std::vector<std::string> out;
  // An event without the field still adds an empty entry, so the size of the result is the number
  // of waits even when a value is absent.
  for (const auto& e : cap.events_for(speech::remote::kRetryTarget)) out.push_back(e.field("backoff_ms").value_or(""));
  return out;
}

class ElevenLabsTest : public test_support::RuntimeTest {
 protected:
  ElevenLabsTest() : RuntimeTest("elevenlabs", "elevenlabs-block") {}

  // The key is a literal, so calls with this config do not depend on the environment. The base
  // already ends in /v1/, which is why the expected targets start with /v1. Tests adjust the
  // returned copy before they build an engine from it.
  ElevenLabsConfig config(const LoopbackHttp& at) {
    ElevenLabsConfig c;
    c.api_key = net::ApiKey::parse("xi-test");
    c.rest_base = at.url("/v1/");
    c.retry = kFast;
    c.timeouts = {.request_timeout_secs = 5, .connect_timeout_secs = 2, .read_timeout_secs = 2};
    return c;
  }
  ElevenLabsConfig config() { return config(server); }
  std::shared_ptr<ElevenLabsRunner> engine(ElevenLabsConfig c) { return ElevenLabsRunner::create(std::move(c)).value(); }
  std::shared_ptr<ElevenLabsRunner> engine() { return engine(config()); }

  // Drives the coroutine to completion before returning, so the borrowed engine only has to live
  // as long as this call.
  SttResult<AudioOutput> synth(const ElevenLabsRunner& e, SynthesisRequest r) { return run(e.synthesize(std::move(r))); }

  // There are two levels of failure: the outer result fails when the stream cannot be opened,
  // while an error after opening arrives as an item in the vector, behind the chunks delivered
  // before it.
  SttResult<std::vector<ChunkItem>> stream_items(const ElevenLabsRunner& e, SynthesisRequest r) {
    return run(test_support::synthesis_items(&e, std::move(r)));
  }

  // GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry
  // over from one test to the next.
  LoopbackHttp server;
};

}  // namespace

// Pins the mapping from a configured name to the reported format. It is case-sensitive and has a
// fallback for unknown input instead of an error: MP3 in general, and 24000 Hz for a name that
// starts with pcm_ but has no usable rate.
TEST(ElevenLabsFormats, NameToReportedFormat) {
  const auto mp3 = AudioFormat::of(AudioFormat::Kind::Mp3);
  const auto pcm = [](std::uint32_t rate) { return AudioFormat::pcm(rate, 1, SampleFormat::I16); };
  struct Case {
    std::string name;
    AudioFormat want;
  };
  // The rate after pcm_ must be a whole unsigned 32-bit number with at most one leading plus. So
  // 4294967295 is kept, 4294967296 is one too many and gives 24000, and zero is accepted as it
  // stands. A ulaw name reports 8000 whatever number follows. The last entry passes its length
  // explicitly to keep the NUL inside the string; without it the name would end at pcm_16 and be a
  // valid rate of 16.
  const std::vector<Case> cases = {
      {"mp3_44100_128", mp3},
      {"mp3", mp3},
      {"mp3_anything", mp3},
      {"ulaw", AudioFormat::mulaw(8000)},
      {"ulaw_8000", AudioFormat::mulaw(8000)},
      {"ulaw_16000", AudioFormat::mulaw(8000)},
      {"pcm_16000", pcm(16000)},
      {"pcm_+8000", pcm(8000)},
      {"pcm_0", pcm(0)},
      {"pcm_4294967295", pcm(4294967295U)},
      {"pcm_", pcm(24000)},
      {"pcm_+", pcm(24000)},
      {"pcm_++8000", pcm(24000)},
      {"pcm_x", pcm(24000)},
      {"pcm_-1", pcm(24000)},
      {"pcm_16000_2", pcm(24000)},
      {"pcm_ 16000", pcm(24000)},
      {"pcm_4294967296", pcm(24000)},
      {"MP3_44100_128", mp3},
      {"PCM_16000", mp3},
      {"opus_48000", mp3},
      {"pcm", mp3},
      {"pcm16000", mp3},
      {"", mp3},
      {"ab", mp3},
      {std::string("pcm_16\0", 7), pcm(24000)},
  };
  for (const auto& c : cases) EXPECT_EQ(elevenlabs::parse_output_format(c.name), c.want) << c.name;
}

// Clears the agent variable first, so that a value from the surrounding environment cannot decide
// the result. The environment belongs to the whole process, so the test also unsets the variable
// when it ends.
TEST(ElevenLabsConfigTest, DefaultsAndTheAgentVariable) {
  ::unsetenv("ELEVENLABS_AGENT_ID");
  auto c = ElevenLabsConfig::defaults();
  EXPECT_EQ(c.model, "eleven_turbo_v2_5");
  EXPECT_EQ(c.voice, "21m00Tcm4TlvDq8ikWAM");
  EXPECT_EQ(c.output_format, "mp3_44100_128");
  EXPECT_EQ(c.api_key, net::ApiKey::parse("env:ELEVENLABS_API_KEY"));
  EXPECT_EQ(c.rest_base, "https://api.elevenlabs.io/v1/");
  EXPECT_EQ(c.convai_url, "wss://api.elevenlabs.io/v1/convai/conversation");
  EXPECT_EQ(c.retry, (speech::remote::RetryPolicy{.initial_backoff_ms = 250, .max_backoff_ms = 8000,
                                                  .max_attempts = 3, .backoff_multiplier = 2.0F}));
  EXPECT_EQ(c.timeouts, (speech::remote::HttpSettings{.request_timeout_secs = 120, .connect_timeout_secs = 10,
                                                      .read_timeout_secs = 60}));
  EXPECT_FALSE(c.agent_id);

  struct Case {
    const char* value;
    std::optional<std::string> want;
  };
  // An empty value counts as set and is kept as an empty string. The byte 0xFF can never occur in
  // UTF-8, and a value holding it is treated as if the variable were absent.
  const Case cases[] = {{"agent-7", "agent-7"}, {"", ""}, {"a\xff", std::nullopt}};
  for (const auto& k : cases) {
    ::setenv("ELEVENLABS_AGENT_ID", k.value, 1);
    EXPECT_EQ(ElevenLabsConfig::defaults().agent_id, k.want) << k.value;
  }
  // Read when the defaults are built, not later.
  ::setenv("ELEVENLABS_AGENT_ID", "first", 1);
  const auto built = ElevenLabsConfig::defaults();
  ::setenv("ELEVENLABS_AGENT_ID", "second", 1);
  EXPECT_EQ(built.agent_id, "first");
  ::unsetenv("ELEVENLABS_AGENT_ID");
}

// Resolves one and the same parsed key under changing environments. A cached value would still
// give "one" after the variable has become "two".
TEST(ElevenLabsConfigTest, KeyIsReadAtEveryCall) {
  const auto key = net::ApiKey::parse("env:NUVRO_TEST_ELEVENLABS_KEY");
  ::unsetenv("NUVRO_TEST_ELEVENLABS_KEY");
  EXPECT_EQ(elevenlabs::resolve_key(key).error(), SttError::auth());
  ::setenv("NUVRO_TEST_ELEVENLABS_KEY", "one", 1);
  EXPECT_EQ(elevenlabs::resolve_key(key).value(), "one");
  ::setenv("NUVRO_TEST_ELEVENLABS_KEY", "two", 1);
  EXPECT_EQ(elevenlabs::resolve_key(key).value(), "two");
  ::unsetenv("NUVRO_TEST_ELEVENLABS_KEY");
  // Text without the env: prefix is the key itself and needs no variable.
  EXPECT_EQ(elevenlabs::resolve_key(net::ApiKey::parse("literal")).value(), "literal");
}

TEST_F(ElevenLabsTest, FixedAnswers) {
  auto e = engine();
  EXPECT_EQ(e->backend_kind().name(), "elevenlabs");
  EXPECT_EQ(e->transport_kind(), TransportKind::Hybrid);
  // Compares addresses, not contents: two separate engines must hand out the same capabilities
  // object, so it cannot be a member of the runner. The second engine is a temporary, which is
  // fine because only the address is used.
  EXPECT_EQ(&e->capabilities(), &engine()->capabilities());
}

// Compares whole body strings, so key order, number formatting and absent keys are all part of
// what is checked.
TEST_F(ElevenLabsTest, SpeechBodyHeadersQueryAndOutput) {
  struct Case {
    const char* name;
    SynthesisOptions options;
    const char* body;
    const char* model;
  };
  // Runs a small filler over default options, so a case names just the fields it changes.
  const auto opts = [](auto fill) {
    SynthesisOptions o;
    fill(o);
    return o;
  };
  // Setting pitch, rate or style is what brings in voice_settings, but the given values do not
  // travel: a pitch of 3.0 and a rate of 1.5 yield the same fixed stability and similarity_boost,
  // and any style text here becomes the number 0.5.
  const std::vector<Case> cases = {
      {"plain", {}, R"({"text":"Héllo","model_id":"eleven_turbo_v2_5"})", "eleven_turbo_v2_5"},
      {"pitch", opts([](SynthesisOptions& o) { o.pitch = 3.0F; }),
       R"({"text":"Héllo","model_id":"eleven_turbo_v2_5","voice_settings":{"stability":0.5,"similarity_boost":0.75}})",
       "eleven_turbo_v2_5"},
      {"rate", opts([](SynthesisOptions& o) { o.rate = 1.5F; }),
       R"({"text":"Héllo","model_id":"eleven_turbo_v2_5","voice_settings":{"stability":0.5,"similarity_boost":0.75}})",
       "eleven_turbo_v2_5"},
      {"style", opts([](SynthesisOptions& o) { o.style = "whatever"; }),
       R"({"text":"Héllo","model_id":"eleven_turbo_v2_5","voice_settings":{"stability":0.5,"similarity_boost":0.75,"style":0.5}})",
       "eleven_turbo_v2_5"},
      {"volume, language, extra and format add nothing", opts([](SynthesisOptions& o) {
         o.volume = 0.2F;
         o.language = "de";
         // This key has the same name as a voice setting, yet for speech it must not reach the
         // body.
         o.extra = Json{{"stability", 1}};
         o.format = AudioFormat::of(AudioFormat::Kind::Wav);
       }),
       R"({"text":"Héllo","model_id":"eleven_turbo_v2_5"})", "eleven_turbo_v2_5"},
      {"named model", opts([](SynthesisOptions& o) { o.model = "eleven_multilingual_v2"; }),
       R"({"text":"Héllo","model_id":"eleven_multilingual_v2"})", "eleven_multilingual_v2"},
  };
  server.route(kSpeechPath, Reply{.body = "ID3-audio"});
  auto cfg = config();
  // The voice in the request has to win over the configured one; if it did not, the target and
  // voice_id_used checks below would fail.
  cfg.voice = "ignored-default";
  auto e = engine(cfg);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto out = synth(*e, say("Héllo", c.options));
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    EXPECT_EQ(bytes_text(out->container_bytes), "ID3-audio") << c.name;
    EXPECT_EQ(out->format, AudioFormat::of(AudioFormat::Kind::Mp3)) << c.name;
    EXPECT_EQ(out->model_id, c.model) << c.name;
    EXPECT_EQ(out->voice_id_used, "voice1") << c.name;
    // Counts characters, not bytes: "Héllo" has five characters but takes six bytes in UTF-8.
    EXPECT_EQ(out->characters_processed, 5U) << c.name;
    // The audio stays encoded in container_bytes. Nothing is decoded, so the samples are empty and
    // rate, channels and duration stay zero.
    EXPECT_TRUE(out->samples.empty());
    EXPECT_EQ(out->sample_rate, 0U);
    EXPECT_EQ(out->channels, 0U);
    EXPECT_EQ(out->duration_secs, 0.0F);
    EXPECT_FALSE(out->cost_usd);
    EXPECT_EQ(out->backend, BackendKind::of(BackendKind::Kind::ElevenLabs));
    auto reqs = server.requests();
    // The server keeps the requests of earlier cases, so the total must grow by exactly one per
    // call. A hidden retry or second request would show up here.
    ASSERT_EQ(reqs.size(), ++seen) << c.name;
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kSpeechPath + kQuery) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Collects the two headers in the order received; comparing the full list also catches a
    // header that is sent twice.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : r.headers) {
      if (h.first == "xi-api-key" || h.first == "content-type") headers.push_back(h);
    }
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"xi-api-key", "xi-test"},
                                                                         {"content-type", "application/json"}}));
  }
}

TEST_F(ElevenLabsTest, ConfiguredFormatIsSentAsGivenAndReportedParsed) {
  struct Case {
    std::string name;
    std::string query;
    AudioFormat reported;
  };
  // The query value is form-encoded: a space becomes a plus, and & and = are escaped so they
  // cannot start another parameter. Line breaks and control characters are escaped too, which
  // keeps the request line whole. Names the parser does not know are still sent unchanged in
  // meaning and reported as MP3.
  const std::vector<Case> cases = {
      {"pcm_16000", "pcm_16000", AudioFormat::pcm(16000, 1, SampleFormat::I16)},
      {"ulaw_8000", "ulaw_8000", AudioFormat::mulaw(8000)},
      {"a b&c=d", "a+b%26c%3Dd", AudioFormat::of(AudioFormat::Kind::Mp3)},
      {"x\r\n\x01y", "x%0D%0A%01y", AudioFormat::of(AudioFormat::Kind::Mp3)},
      {std::string(10000, '#'), [] {
         std::string q;
         // Each # becomes three characters, so the expected value is 30000 characters long.
         for (int i = 0; i < 10000; ++i) q += "%23";
         return q;
       }(),
       AudioFormat::of(AudioFormat::Kind::Mp3)},
  };
  server.route(kSpeechPath, Reply{.body = "raw"});
  server.route(kSpeechPath + "/stream", Reply{.chunks = {"raw"}});
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.output_format = c.name;
    auto e = engine(cfg);
    auto out = synth(*e, say());
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->format, c.reported);
    // Even for pcm_16000 the rate is found only in the format; the separate rate and channel
    // fields stay zero.
    EXPECT_EQ(out->sample_rate, 0U);
    EXPECT_EQ(out->channels, 0U);
    EXPECT_TRUE(out->samples.empty());
    EXPECT_EQ(server.requests().back().target, kSpeechPath + "?output_format=" + c.query);
    auto items = stream_items(*e, say());
    ASSERT_TRUE(items) << items.error().display();
    EXPECT_EQ(server.requests().back().target, kSpeechPath + "/stream?output_format=" + c.query);
  }
}

// Voice ids come from model-written tool arguments: each must stay one path segment.
TEST_F(ElevenLabsTest, VoiceIdIsOnePathSegment) {
  struct Case {
    std::string id;
    std::string segment;
  };
  // Letters, digits, hyphen and underscore pass through and the rest is percent-encoded byte by
  // byte, so é becomes %C3%A9. Dots are escaped as well, since a bare .. could be resolved as a
  // parent directory. A percent sign in the id is escaped again, so %2E%2E arrives as %252E%252E
  // and decodes to the id as given. A space is %20 here, unlike the plus used in the query.
  const std::vector<Case> cases = {
      {"21m00Tcm4TlvDq8ikWAM", "21m00Tcm4TlvDq8ikWAM"},
      {"a-b_C9", "a-b_C9"},
      {"../../v1/voices/add", "%2E%2E%2F%2E%2E%2Fv1%2Fvoices%2Fadd"},
      {"x?y#", "x%3Fy%23"},
      {"..", "%2E%2E"},
      {"%2E%2E", "%252E%252E"},
      {"a b", "a%20b"},
      {"", ""},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) {
    const std::string path = "/v1/text-to-speech/" + c.segment;
    server.route(path, Reply{.body = "ok"});
    server.route(path + "/stream", Reply{.chunks = {"ok"}});
  }
  auto e = engine();
  for (const auto& c : cases) {
    const std::string path = "/v1/text-to-speech/" + c.segment;
    auto out = synth(*e, say("hi", {}, c.id));
    ASSERT_TRUE(out) << c.id << ": " << out.error().display();
    // The result reports the id as the caller gave it, not its encoded form.
    EXPECT_EQ(out->voice_id_used, c.id);
    EXPECT_EQ(server.requests().back().target, path + kQuery) << c.id;
    auto items = stream_items(*e, say("hi", {}, c.id));
    ASSERT_TRUE(items) << c.id << ": " << items.error().display();
    EXPECT_EQ(server.requests().back().target, path + "/stream" + kQuery) << c.id;
  }
}

TEST_F(ElevenLabsTest, SoundEffectBodyAndOutput) {
  struct Case {
    const char* name;
    SynthesisRequest request;
    const char* body;
    float duration;
  };
  // Keys appear only when there is a usable value. An integer influence is written as 1.0, text is
  // dropped, and an extra that is not an object is ignored. The float 0.3 must print as 0.3 and
  // not with the digits that widening to double would add. 1e300 lies beyond the float range and
  // is written as null. Other keys in extra are not sent.
  const std::vector<Case> cases = {
      {"prompt only", sfx("Bööm"), R"({"text":"Bööm"})", 0.0F},
      {"duration", sfx("Bööm", 2.5F), R"({"text":"Bööm","duration_seconds":2.5})", 2.5F},
      {"influence number", sfx("Bööm", 0.3F, Json{{"prompt_influence", 0.3}, {"other", 1}}),
       R"({"text":"Bööm","duration_seconds":0.3,"prompt_influence":0.3})", 0.3F},
      {"influence integer", sfx("Bööm", std::nullopt, Json{{"prompt_influence", 1}}),
       R"({"text":"Bööm","prompt_influence":1.0})", 0.0F},
      {"influence text", sfx("Bööm", std::nullopt, Json{{"prompt_influence", "0.3"}}), R"({"text":"Bööm"})", 0.0F},
      {"extra not an object", sfx("Bööm", std::nullopt, Json::array({0.3})), R"({"text":"Bööm"})", 0.0F},
      {"not finite once narrowed", sfx("Bööm", std::nullopt, Json{{"prompt_influence", 1e300}}),
       R"({"text":"Bööm","prompt_influence":null})", 0.0F},
  };
  server.route("/v1/sound-generation", Reply{.body = "sfx-bytes"});
  auto e = engine();
  for (const auto& c : cases) {
    auto out = synth(*e, c.request);
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    const auto r = server.requests().back();
    EXPECT_EQ(r.target, "/v1/sound-generation") << c.name;  // no query
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("xi-api-key"), "xi-test");
    EXPECT_EQ(bytes_text(out->container_bytes), "sfx-bytes");
    EXPECT_EQ(out->format, AudioFormat::of(AudioFormat::Kind::Mp3));
    EXPECT_EQ(out->model_id, "eleven_sound_effects");
    EXPECT_FALSE(out->voice_id_used);
    // The duration is the requested one, or zero when none was given. It cannot be measured from
    // the audio, because the reply is just placeholder text.
    EXPECT_EQ(out->duration_secs, c.duration) << c.name;
    EXPECT_EQ(out->characters_processed, 4U);
    EXPECT_FALSE(out->cost_usd);
    EXPECT_TRUE(out->samples.empty());
  }
}

// Leaves the key variable unset, so reading the key would give an Auth error. Getting Unsupported
// instead proves that the refusal comes first.
TEST_F(ElevenLabsTest, RefusalsComeBeforeTheKeyAndTheNetwork) {
  ::unsetenv("NUVRO_TEST_UNSET_ELEVENLABS_KEY");
  auto cfg = config();
  cfg.api_key = net::ApiKey::parse("env:NUVRO_TEST_UNSET_ELEVENLABS_KEY");
  auto e = engine(cfg);
  SynthesisRequest dialogue{SynthesisRequest::Dialogue{{{"a", "hi"}}, {{"a", VoiceRef::library("v")}}}};
  struct Case {
    SynthesisRequest req;
    const char* text;
    bool both;  // refused by synthesize too
  };
  std::vector<Case> cases;
  cases.push_back({dialogue, "dialogue_multispeaker", true});
  // Only the streaming call refuses sound effects; the plain call accepts them and gets as far as
  // the key, as the Auth check after the loop shows.
  cases.push_back({sfx("boom", 1.0F), "sfx streaming", false});
  cases.push_back({SynthesisRequest::speech("x", VoiceRef::described("deep")),
                   "voicegen_from_text (use the /v1/voices/create endpoint instead)", true});
  cases.push_back({SynthesisRequest::speech("x", VoiceRef::cloned(AudioInput{})),
                   "voice_cloning (use the /v1/voices/add endpoint to create a clone first)", true});
  cases.push_back({SynthesisRequest::speech("x", VoiceRef::custom(Json{{"id", 1}})), "custom_voice", true});
  for (const auto& c : cases) {
    if (c.both) {
      EXPECT_EQ(synth(*e, c.req).error(), SttError::unsupported(c.text));
    }
    EXPECT_EQ(run(e->synthesize_stream(c.req)).error(), SttError::unsupported(c.text));
  }
  // The requests it serves read the key, which is not there: Auth, still before any request.
  EXPECT_EQ(synth(*e, say()).error(), SttError::auth());
  EXPECT_EQ(synth(*e, sfx("boom")).error(), SttError::auth());
  EXPECT_EQ(run(e->synthesize_stream(say())).error(), SttError::auth());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ElevenLabsTest, OnlyPlainSpeechRetriesAndReadsRetryAfter) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t attempts;
    std::optional<SttError> error;
  };
  // A reply list is served in order and its last entry repeats, so one 503 is enough for three
  // attempts. When attempts run out, the error carries the status and body of the rejection. 400,
  // 401, 403 and 302 end after one attempt, and 401 and 403 become Auth without their body.
  // Following the redirect would add a second request and break the count of one.
  const std::vector<Case> cases = {
      {"503 503 200", {Reply{.status = 503}, Reply{.status = 503}, Reply{.body = "ok"}}, 3, std::nullopt},
      {"three 503", {Reply{.status = 503, .body = "busy"}}, 3, SttError::backend_rejected(503, "busy")},
      {"400", {Reply{.status = 400, .body = "bad voice"}}, 1, SttError::backend_rejected(400, "bad voice")},
      {"401", {Reply{.status = 401, .body = "no key"}}, 1, SttError::auth()},
      {"403", {Reply{.status = 403, .body = std::string(100000, 'x')}}, 1, SttError::auth()},
      {"redirect not followed", {Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}}}, 1,
       SttError::backend_rejected(302, "")},
      {"429 +0 then ok", {Reply{.status = 429, .headers = {{"Retry-After", "+0"}}}, Reply{.body = "ok"}}, 2,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new server per case starts the request count at zero and keeps replies left from an
    // earlier case out of this one.
    LoopbackHttp fresh;
    fresh.route(kSpeechPath, c.replies);
    auto out = synth(*engine(config(fresh)), say());
    EXPECT_EQ(fresh.requests().size(), c.attempts) << c.name;
    if (c.error) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), *c.error) << c.name << ": " << out.error().display();
    } else {
      ASSERT_TRUE(out) << c.name << ": " << out.error().display();
      EXPECT_EQ(bytes_text(out->container_bytes), "ok");
    }
  }

  // Sound effects and streams are sent once, and carry 1000 ms whatever retry-after says.
  struct Once {
    Reply reply;
    SttError error;
  };
  // The 429 asks for 7 seconds, yet the error must say 1000 and not 7000.
  const std::vector<Once> once = {
      {Reply{.status = 500, .body = "down"}, SttError::backend_rejected(500, "down")},
      {Reply{.status = 429, .headers = {{"Retry-After", "7"}}}, SttError::rate_limited(1000)},
      {Reply{.status = 401, .body = "no"}, SttError::auth()},
  };
  for (const auto& c : once) {
    LoopbackHttp fresh;
    fresh.route("/v1/sound-generation", c.reply);
    fresh.route(kSpeechPath + "/stream", c.reply);
    auto e = engine(config(fresh));
    EXPECT_EQ(synth(*e, sfx("boom")).error(), c.error);
    EXPECT_EQ(run(e->synthesize_stream(say())).error(), c.error);
    // One request from the sound effect and one from the stream; a retry of either would raise the
    // count.
    EXPECT_EQ(fresh.requests().size(), 2U);
  }
}

TEST_F(ElevenLabsTest, DefaultWaitsBetweenAttempts) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<std::string> waits;
  };
  // The 503 waits start at 250 ms and double, giving 250 and then 500. For a 429 the header
  // decides, so 2 seconds gives 2000 in place of the first backoff. Without a header, or with a
  // date instead of a number of seconds, the wait is 1000.
  const std::vector<Case> cases = {
      {"503 503 200", {Reply{.status = 503}, Reply{.status = 503}, Reply{.body = "ok"}}, {"250", "500"}},
      {"429 retry-after 2", {Reply{.status = 429, .headers = {{"Retry-After", "2"}}}, Reply{.body = "ok"}}, {"2000"}},
      {"429 no header", {Reply{.status = 429}, Reply{.body = "ok"}}, {"1000"}},
      {"429 HTTP date",
       {Reply{.status = 429, .headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}, Reply{.body = "ok"}},
       {"1000"}},
  };
  for (const auto& c : cases) {
    LoopbackHttp fresh;
    fresh.route(kSpeechPath, c.replies);
    auto cfg = config(fresh);
    // Puts the default policy back in place of kFast, whose 4 ms ceiling does not allow the waits
    // expected here.
    cfg.retry = ElevenLabsConfig{}.retry;
    log::Capture cap(log::Level::Debug);
    auto out = synth(*engine(cfg), say());
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    EXPECT_EQ(waits(cap), c.waits) << c.name;
  }
}

TEST_F(ElevenLabsTest, TransportFailuresNameTheStepNotTheKey) {
  // A key with a control character cannot be a header value: never sent, every attempt fails.
  auto bad_key = config();
  // A hex escape runs on for as long as hex digits follow. It ends after 01 here because s is not
  // one; a letter from a to f in that place would become part of the escape.
  bad_key.api_key = net::ApiKey::parse("xi-\x01secret");
  server.route(kSpeechPath, Reply{.body = "x"});
  log::Capture cap(log::Level::Debug);
  auto out = synth(*engine(bad_key), say());
  ASSERT_FALSE(out);
  // The message names the step and the header but not the value, so the key does not end up in
  // errors. Each kind of call has its own step label, as the next two checks show.
  EXPECT_EQ(out.error(), SttError::transport("11labs POST: invalid value in header xi-api-key"));
  EXPECT_EQ(waits(cap).size(), 2U);  // three attempts
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(synth(*engine(bad_key), sfx("b")).error(),
            SttError::transport("11labs sfx: invalid value in header xi-api-key"));
  EXPECT_EQ(run(engine(bad_key)->synthesize_stream(say())).error(),
            SttError::transport("11labs stream POST: invalid value in header xi-api-key"));

  // 2xx bodies over the cap.
  auto small = config();
  // The ten-byte replies below exceed this cap. Routing the speech path again replaces the
  // one-byte reply from above, which would have fitted.
  small.timeouts.max_body_bytes = 4;
  server.route(kSpeechPath, Reply{.body = "0123456789"});
  server.route("/v1/sound-generation", Reply{.body = "0123456789"});
  EXPECT_EQ(synth(*engine(small), say()).error(),
            SttError::transport("11labs body: response body exceeds 4 bytes"));
  EXPECT_EQ(synth(*engine(small), sfx("b")).error(),
            SttError::transport("11labs sfx body: response body exceeds 4 bytes"));
}

TEST_F(ElevenLabsTest, StallsEndAfterTheReadTimeout) {
  auto cfg = config();
  cfg.timeouts.read_timeout_secs = 1;
  server.route(kSpeechPath, Reply{.silence = true});
  server.route("/v1/sound-generation", Reply{.silence = true});
  // The gap between chunks is longer than the one-second read timeout, so the stall happens after
  // the stream has opened and not while it is opening.
  server.route(kSpeechPath + "/stream", Reply{.chunks = {"A", "B"}, .chunk_delay = 1500ms});
  auto e = engine(cfg);
  EXPECT_EQ(synth(*e, say()).error(), SttError::transport("11labs POST: read timed out after 1 s"));
  // A read timeout is retried like a 503, so this one call takes three timeouts, about three
  // seconds.
  EXPECT_EQ(server.requests().size(), 3U);
  EXPECT_EQ(synth(*e, sfx("b")).error(), SttError::transport("11labs sfx: read timed out after 1 s"));
  auto items = stream_items(*e, say());
  ASSERT_TRUE(items);
  // The error is the only item. A piece is held back until the next one shows whether it was the
  // last, so no chunk is handed out before the stall.
  ASSERT_EQ(items->size(), 1U);
  EXPECT_EQ(items->front().error(), SttError::transport("elevenlabs stream: read timed out after 1 s"));
}

// Checks that pieces of the body become chunks one to one, numbered from zero, with the final mark
// on the last. The final mark can only be right if one piece is kept back, which is why a broken
// stream loses the piece it was holding.
TEST_F(ElevenLabsTest, StreamChunksFollowThePieces) {
  // Raw replies spell out the chunked framing by hand, which allows extensions, trailers and a
  // missing end marker. In "1\r\nA\r\n" the 1 is the size of the piece in hexadecimal.
  const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> chunks;  // final on the last, unless an error follows
    bool error;
  };
  // An empty body still yields one chunk, empty and final, so a consumer waiting for the final
  // mark is not left without one.
  const std::vector<Case> cases = {
      {"three pieces", Reply{.chunks = {"A", "B", "C"}, .chunk_delay = 5ms}, {"A", "B", "C"}, false},
      {"one piece", Reply{.chunks = {"only"}}, {"only"}, false},
      {"empty body", Reply{.body = ""}, {""}, false},
      // Chunk extensions and trailers are no data: they neither make chunks nor count.
      {"parts that are not data",
       Reply{.close = true, .raw = head + "1;ext=1\r\nA\r\n1\r\nB\r\n1;x\r\nC\r\n0\r\nX-Trailer: t\r\n\r\n"},
       {"A", "B", "C"},
       false},
      // Closed before the last-chunk marker: A is delivered, B is held back and lost.
      {"broken after A and B", Reply{.drop = true, .raw = head + "1\r\nA\r\n1\r\nB\r\n"}, {"A"}, true},
  };
  for (const auto& c : cases) {
    LoopbackHttp fresh;
    fresh.route(kSpeechPath + "/stream", c.reply);
    auto items = stream_items(*engine(config(fresh)), say());
    ASSERT_TRUE(items) << c.name << ": " << items.error().display();
    // A broken stream adds one error item after its chunks: A and the error make two.
    ASSERT_EQ(items->size(), c.chunks.size() + (c.error ? 1 : 0)) << c.name;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      ASSERT_TRUE((*items)[i]) << c.name;
      const auto& chunk = *(*items)[i];
      EXPECT_EQ(bytes_text(chunk.bytes), c.chunks[i]) << c.name;
      EXPECT_EQ(chunk.seq, i) << c.name;
      // With an error no chunk is marked final, so a cut-off stream cannot pass for a complete
      // one.
      EXPECT_EQ(chunk.is_final, !c.error && i + 1 == c.chunks.size()) << c.name;
      EXPECT_TRUE(chunk.words.empty());
    }
    if (c.error) {
      const auto& last = items->back();
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().kind(), SttError::Kind::Transport);
      // Checks only the start of the message, which is the part that names the step; the wording
      // after it describes the broken connection.
      EXPECT_TRUE(last.error().display().starts_with("transport error: elevenlabs stream: "))
          << last.error().display();
    }
  }
}

TEST_F(ElevenLabsTest, StreamHandsItsQueueOutOnce) {
  server.route(kSpeechPath + "/stream", Reply{.chunks = {"A", "B"}});
  auto cfg = config();
  cfg.output_format = "pcm_22050";
  auto e = engine(cfg);
  // The engine comes in as a parameter because a coroutine keeps its parameters in its own frame,
  // while captures stay behind in the lambda object.
  auto out = run([](std::shared_ptr<ElevenLabsRunner> e) -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> counts;
    // The first round reads an open stream; the second closes it before reading.
    for (int variant = 0; variant < 2; ++variant) {
      auto opening = e->synthesize_stream(say());
      auto s = co_await std::move(opening);
      // The ASSERT macros use a plain return, which a coroutine does not allow. Leaving early
      // returns too few counts, and the comparison at the end then fails.
      if (!s) co_return counts;
      EXPECT_EQ((*s)->format(), AudioFormat::pcm(22050, 1, SampleFormat::I16));
      EXPECT_EQ(&(*s)->capabilities(), &e->capabilities());
      if (variant == 1) {
        auto closing = (*s)->close();
        (void)co_await std::move(closing);
        // Closing a second time must succeed as well.
        auto again = (*s)->close();
        EXPECT_TRUE(co_await std::move(again));
      }
      // Takes the events twice from the same stream: the first take empties the queue, so the
      // second has to find nothing instead of a replay.
      for (int take = 0; take < 2; ++take) {
        auto counting = test_support::count_events(**s);
        counts.push_back(co_await std::move(counting));
      }
    }
    co_return counts;
  }(e));
  // In order: the open stream gives both chunks and then none, and the closed stream gives none on
  // either take, because closing discards what was queued.
  EXPECT_EQ(out, (std::vector<std::size_t>{2, 0, 0, 0}));
}
