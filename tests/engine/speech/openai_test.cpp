/*
 * Tests the OpenAI speech-to-text engine in two layers. The mapping test feeds literals to the
 * plain functions that turn paths, options, error bodies and verbose answers into engine values.
 * The server tests then build an engine aimed at a loopback HTTP server and judge it from both
 * ends: the requests the server recorded and the result the caller got. A scripted route decides
 * what the server replies, so it has to be set before the call whenever a request is expected.
 */
#include <gtest/gtest.h>

#include "engine/speech/remote/openai.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/loopback/http_server.hpp"

using namespace nuvro;
using namespace nuvro::speech;
using namespace nuvro::speech::openai;
namespace asio = boost::asio;
using test_support::LoopbackHttp;
using test_support::Reply;

TEST(OpenAiMapping, FormatsMessagesAndWords) {
  // Matching ignores case, and a path without a known extension falls back to wav: a name that
  // only begins with a dot, a bare name, a trailing dot, a dot-dot component. In d.flac/a the
  // extension belongs to the directory, so it does not count.
  const std::pair<const char*, const char*> exts[] = {
      {"Talk.MP3", "mp3"}, {"a.oga", "ogg"}, {"a.m4a", "mp4"}, {".hidden", "wav"}, {"recording", "wav"},
      {"a.", "wav"},       {"x/..", "wav"},  {"a.aac", "aac"}, {"a.xyz", "wav"},   {"d.flac/a", "wav"}};
  for (const auto& [p, want] : exts) EXPECT_EQ(audio_format_from_extension(p).name(), want) << p;
  EXPECT_EQ(mime_for_format(AudioFormat::mulaw(8000)), "audio/basic");

  // Only the JSON boolean false under this key turns word timestamps off. The string "false", a
  // value that is not an object and absent extras all leave them on.
  const std::pair<const char*, bool> extras[] = {{R"({"word_timestamps": false})", false},
                                                 {R"({"word_timestamps": true})", true},
                                                 {R"({"word_timestamps": "false"})", true},
                                                 {R"([false])", true}};
  for (const auto& [e, want] : extras) EXPECT_EQ(wants_word_timestamps(*json_parse(e)), want) << e;
  EXPECT_TRUE(wants_word_timestamps(std::nullopt));

  // The text comes from error.message or from a top-level message. A body with neither is returned
  // whole, even when it is valid JSON such as an error that is a number.
  const std::pair<const char*, const char*> bodies[] = {{R"({"error": {"message": "bad"}})", "bad"},
                                                        {R"({"message": "m"})", "m"},
                                                        {"not json", "not json"},
                                                        {"", ""},
                                                        {R"({"error": 5})", R"({"error": 5})"}};
  for (const auto& [b, want] : bodies) EXPECT_EQ(error_message(b), want) << b;

  // The segments span 1 to 2 s and 2 to 3 s, and the words start at 2, 9 and 1.2345 s,
  // deliberately out of order. Language is null and duration is missing, so both defaults are
  // covered too.
  auto answer = parse_verbose_transcription(
      R"({"text": "t", "language": null, "segments": [{"text": "a", "start": 1, "end": 2, "avg_logprob": -0.25},
          {"text": "b", "start": 2, "end": 3}], "words": [{"word": "x", "start": 2, "end": 2.5}, {"word": "y", "start": 9, "end": 9.5},
          {"word": "z", "start": 1.2345, "end": 1.5}]})");
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  Transcript t = verbose_transcript(std::move(*answer), "whisper-1");
  EXPECT_EQ(t.language, std::nullopt);
  EXPECT_EQ(t.duration_secs, 0.0F);
  ASSERT_EQ(t.segments.size(), 2U);
  // The average log probability is passed on unchanged, so a confidence from this engine can be
  // negative and is not a value between 0 and 1.
  EXPECT_EQ(t.segments[0].confidence, -0.25F);
  ASSERT_EQ(t.segments[0].words.size(), 2U);  // y lies in no segment, z in the first
  // Words keep the order of the answer inside a segment: y at 9 s stays ahead of z at 1.2345 s.
  EXPECT_EQ(t.segments[0].words[0].text, "y");
  // 1.2345 s is 1234.5 ms, and the fraction is dropped.
  EXPECT_EQ(t.segments[0].words[1].start_ms, 1234U);
  ASSERT_EQ(t.segments[1].words.size(), 1U);  // x starts at the first segment's end
  EXPECT_EQ(t.segments[1].words[0].text, "x");

  // An answer without segments still parses, and no segment is made up to hold its words.
  auto no_segments = parse_verbose_transcription(R"({"text": "t", "words": [{"word": "x", "start": 0, "end": 1}]})");
  EXPECT_TRUE(verbose_transcript(std::move(*no_segments), "m").segments.empty());
  EXPECT_EQ(parse_verbose_transcription(R"({"language": "en"})").error().message, "missing field `text`");
}

namespace {

class OpenAiServer : public test_support::RuntimeTest {
 protected:
  OpenAiServer() : RuntimeTest("oai-test", "oai-block") {}

  // Overwrites the key, base URL and retry policy of the given config, so a test can only vary the
  // other fields. An engine that cannot be built is reported through the same result type as a
  // failed call.
  SttResult<Transcript> transcribe(AudioInput in, TranscribeOptions o = {}, OpenAiSttConfig c = {}) {
    c.api_key = net::ApiKey::parse("sk-test");
    c.base_url = srv.url("/v1/");
    // Three attempts with waits of 1 to 2 ms keep the retry cases quick. The 10 ms limit makes the
    // longer rate-limit delays below come back as errors instead of being slept through.
    c.retry = {.initial_backoff_ms = 1, .max_backoff_ms = 2, .max_attempts = 3, .max_rate_limit_wait_ms = 10};
    auto engine = make_openai(std::move(c));
    if (!engine) return stt_fail(engine.error());
    // The lambda captures nothing because a coroutine's parameters live in its own frame, while
    // captures live in the lambda object and are gone once that is destroyed.
    return run([](SpeechToTextHandle e, AudioInput i, TranscribeOptions op) -> asio::awaitable<SttResult<Transcript>> {
      auto call = e->transcribe(std::move(i), std::move(op));
      co_return co_await std::move(call);
    }(*engine, std::move(in), std::move(o)));
  }
  // Two bytes are enough, since the server replies from its script and never decodes the audio.
  static AudioInput opus() { return AudioInput::bytes(std::vector<std::uint8_t>{'O', 'p'}, AudioFormat::of(AudioFormat::Kind::Opus)); }
  LoopbackHttp srv;
};

const char* kOk = R"({"text": "hello", "language": "english", "duration": 1.5, "segments": [{"text": "hello", "start": 0, "end": 1.5}]})";

}  // namespace

TEST_F(OpenAiServer, SendsTheFormInOrder) {
  srv.route("/v1/audio/transcriptions", Reply{.body = kOk});
  OpenAiSttConfig c;
  c.organization = "org-1";
  // The config says fr and the call below says de, so the form shows which of the two takes
  // effect.
  c.language = "fr";
  auto t = transcribe(opus(), {.language = "de", .initial_prompt = "names", .extra = *json_parse(R"({"word_timestamps": false})")}, c);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(t->model_id, "whisper-1");
  EXPECT_EQ(t->language, "english");
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header("openai-organization"), "org-1");
  const std::string& body = reqs[0].body;
  // Gives offsets into the raw multipart body, so comparing two of them compares the order of the
  // parts.
  const auto at = [&](std::string_view s) { return body.find(s); };
  ASSERT_NE(at("filename=\"audio.opus\""), std::string::npos) << body;
  EXPECT_NE(at("Content-Type: audio/opus"), std::string::npos) << body;
  EXPECT_LT(at("name=\"file\""), at("name=\"model\""));
  EXPECT_LT(at("name=\"model\""), at("name=\"response_format\""));
  EXPECT_LT(at("name=\"response_format\""), at("name=\"language\""));
  EXPECT_LT(at("name=\"language\""), at("name=\"prompt\""));
  // A blank line ends the headers of a part, so this matches de as a complete field value: the
  // language of the call overrides that of the config.
  EXPECT_NE(at("\r\n\r\nde\r\n"), std::string::npos);
  // Switching word timestamps off leaves the granularity field out of the form altogether.
  EXPECT_EQ(at("timestamp_granularities[]"), std::string::npos);
}

TEST_F(OpenAiServer, StatusScripts) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t attempts;
    std::optional<SttError> error;
  };
  // Replies are served in turn and the last one repeats, which is why a single 503 can answer
  // three attempts. Retry-After 7 becomes 7000 ms, far above the 10 ms limit, so one attempt is
  // made; a date is not read as seconds and yields 1000 ms, with the same outcome. An answer
  // without text counts as a transport error and is therefore retried; column 18 is the closing
  // brace of that body.
  const std::vector<Case> cases = {
      {"503 503 200", {{.status = 503}, {.status = 503}, {.body = kOk}}, 3, std::nullopt},
      {"503 thrice", {{.status = 503, .body = "busy"}}, 3, SttError::backend_rejected(503, "busy")},
      {"429 retry-after 7", {{.status = 429, .headers = {{"Retry-After", "7"}}}}, 1, SttError::rate_limited(7000)},
      {"429 date", {{.status = 429, .headers = {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}}, 1, SttError::rate_limited(1000)},
      {"401", {{.status = 401}}, 1, SttError::auth()},
      {"400 wrapped", {{.status = 400, .body = R"({"error": {"message": "bad"}})"}}, 1, SttError::backend_rejected(400, "bad")},
      {"400 bare", {{.status = 400, .body = R"({"message": "m"})"}}, 1, SttError::backend_rejected(400, "m")},
      {"400 raw", {{.status = 400, .body = "oops"}}, 1, SttError::backend_rejected(400, "oops")},
      {"no text is retried", {{.body = R"({"language": "en"})"}}, 3,
       SttError::transport("openai parse: missing field `text` at line 1 column 18")},
  };
  for (const auto& c : cases) {
    srv.route("/v1/audio/transcriptions", c.replies);
    // The server lives for the whole test and its request list keeps growing, so each case counts
    // only what it added.
    const std::size_t before = srv.requests().size();
    auto t = transcribe(opus());
    EXPECT_EQ(srv.requests().size() - before, c.attempts) << c.name;
    if (c.error) {
      ASSERT_FALSE(t.has_value()) << c.name;
      EXPECT_EQ(t.error(), *c.error) << c.name << ": " << t.error().display();
    } else {
      // The streamed text is evaluated only if the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(t.has_value()) << c.name << ": " << t.error().display();
    }
  }
}

// Both refusals come from the engine itself: no route is set, and the empty request list shows
// that nothing was sent.
TEST_F(OpenAiServer, RefusedBeforeAnyRequest) {
  EXPECT_EQ(transcribe(opus(), {.diarize = true}).error(), SttError::unsupported("diarization"));
  EXPECT_EQ(transcribe(AudioInput::pcm({0.0F}, 16000, 1)).error(),
            SttError::unsupported_format("OpenAI batch needs an encoded container; encode PCM to WAV via stt-audio first"));
  EXPECT_TRUE(srv.requests().empty());
}
