/*
 * Checks the Deepgram batch client at three levels: reading a response text into records, mapping
 * options and records to the query, content type and transcript, and whole calls against a local
 * HTTP server. Tests of the last kind script the server's replies with route, run transcribe to
 * its end, then look at the requests the server recorded. Reading errors are compared word for
 * word, including the column, so a change in wording shows up here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "engine/base/log.hpp"
#include "engine/speech/remote/deepgram.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/loopback/http_server.hpp"

using namespace nuvro;
using namespace nuvro::speech;
using namespace nuvro::speech::deepgram;
namespace asio = boost::asio;
using test_support::LoopbackHttp;
using test_support::Reply;

namespace {

std::string read_error(std::string_view text) {
  auto r = parse_listen_response(text);
  return r ? std::string("ok") : r.error().text();
}

}  // namespace

// Positions are those of the whole value's end, where the kit reports a reading failure.
TEST(DeepgramRecords, ReadFailuresAndAbsences) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Null counts as absent for results and metadata, but not for words, which needs a list once it
  // is present. A channel may also come as a list of its two members in order: [["a"]] fails
  // because "a" stands where the alternatives belong, and [[[]]] because the second member is
  // missing.
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"results": null, "metadata": null})", "ok"},
      {R"({"results": {}})", "missing field `channels` at line 1 column 15"},
      {R"({"results": {"channels": [], "utterances": []}})", "ok"},
      {R"({"results": {"channels": [{"alternatives": [{"transcript": "a", "words": null}]}]}})",
       "invalid type: null, expected a sequence at line 1 column 83"},
      {R"({"results": {"channels": [{"alternatives": [{"transcript": "a", "words": [{"word": "w", "start": 1, "end": 2, "speaker": 256}]}]}]}})",
       "invalid value: integer `256`, expected u8 at line 1 column 132"},
      {R"({"results": {"channels": [{"alternatives": [{"transcript": "a", "words": [{"word": "w", "start": 1, "end": 2, "speaker": 2.0}]}]}]}})",
       "invalid type: floating point `2.0`, expected u8 at line 1 column 132"},
      {R"({"results": {"channels": [{"alternatives": [{"transcript": "a", "words": [{"word": "w", "start": "3.0", "end": 2}]}]}]}})",
       "invalid type: string \"3.0\", expected f32 at line 1 column 120"},
      {R"({"metadata": {"duration": 1, "duration": 2}})", "duplicate field `duration` at line 1 column 44"},
      {R"({"metadata": 5})", "invalid type: integer `5`, expected struct Metadata at line 1 column 15"},
      {R"({"results": {"channels": [["a"]]}})", "invalid type: string \"a\", expected a sequence at line 1 column 34"},
      {R"({"results": {"channels": [[[]]]}})", "invalid length 1, expected struct Channel with 2 elements at line 1 column 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.want) << c.text;
}

TEST(DeepgramRecords, FieldsAsRead) {
  auto r = parse_listen_response(
      R"({"results": {"channels": [{"alternatives": [{"transcript": "t", "words": [{"word": "w", "start": 3, "end": 3.5, "speaker": null, "lang": {"x": [1]}}]}]}]},
          "metadata": {"model_info": {"a": [1, {"b": null}]}}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const DgWord& w = r->results->channels[0].alternatives[0].words[0];
  // The integer 3 reads as 3.0F, a null speaker equals a missing one, and the unknown member lang
  // is passed over.
  EXPECT_EQ(w, (DgWord{"w", 3.0F, 3.5F, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(r->results->utterances.has_value());
  EXPECT_EQ(json_dump(*r->metadata->model_info), R"({"a":[1,{"b":null}]})");
  // The positional form and the sorted tree read the same.
  auto tree = json_parse(R"({"results": {"channels": [[[["t", 0.5]], "en"]]}})");
  // In list form the channel is its alternatives followed by the detected language, and an
  // alternative starts with transcript and confidence; words may be left off the end.
  auto a = read_listen_response(*tree, ReadMode::Value);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->results->channels[0].detected_language, "en");
  EXPECT_EQ(a->results->channels[0].alternatives[0].confidence, 0.5F);
}

TEST(DeepgramMapping, QueriesContentTypesAndTranscript) {
  DeepgramConfig c;
  // c is captured by reference, so setting its language and tier further down changes what later
  // calls of q return.
  auto q = [&](TranscribeOptions o) { return net::form_encode(listen_query(c, o)); };
  EXPECT_EQ(q({}), "model=nova-3&detect_language=true&punctuate=true&smart_format=true&utterances=true");
  // Switching punctuation off drops the parameter and doesn't send false. Form encoding turns the
  // space in the model name into a plus.
  EXPECT_EQ(q({.language = "de", .model = "m x", .diarize = true, .punctuation = false, .profanity_filter = true}),
            "model=m+x&language=de&diarize=true&profanity_filter=true&smart_format=true&utterances=true");
  c.language = "fr";
  c.tier = "enhanced";
  // The config's language stands in for the one the options leave out, and detect_language
  // disappears with it.
  EXPECT_EQ(q({}), "model=nova-3&language=fr&tier=enhanced&punctuate=true&smart_format=true&utterances=true");

  // Extensions match in either case, and a dot in a directory name or at the start of the file
  // name doesn't begin one. .webm and .m4a fall back to audio/wav like a name without an
  // extension, although the Mp4 format itself maps to audio/mp4 below.
  const std::pair<const char*, const char*> paths[] = {
      {"/a/b.FLAC", "audio/flac"}, {"x.opus", "audio/opus"}, {"x.Mp3", "audio/mpeg"}, {"x.ogg", "audio/ogg"},
      {"x.webm", "audio/wav"},     {"x.m4a", "audio/wav"},   {"noext", "audio/wav"},  {"/d.flac/x", "audio/wav"},
      {".flac", "audio/wav"}};
  for (const auto& [p, want] : paths) EXPECT_EQ(content_type_for_path(p), want) << p;
  EXPECT_EQ(content_type_for_format(AudioFormat::pcm(16000, 1, SampleFormat::I16)), "audio/wav");
  EXPECT_EQ(content_type_for_format(AudioFormat::mulaw(8000)), "audio/basic");
  EXPECT_EQ(content_type_for_format(AudioFormat::of(AudioFormat::Kind::Mp4)), "audio/mp4");

  // Utterances without channels: the segments come from the utterances, while the text and
  // language, which have no channel to come from, stay empty.
  auto r = parse_listen_response(
      R"({"results": {"channels": [], "utterances": [{"start": -0.5, "end": 2.09, "transcript": "u", "confidence": 0.25,
          "words": [{"word": "a", "punctuated_word": "A.", "start": 1.2345, "end": 5e9}]}]}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  Transcript t = listen_transcript(std::move(*r), DeepgramConfig{}, TranscribeOptions{.model = "base"});
  EXPECT_EQ(t.text, "");
  EXPECT_EQ(t.language, std::nullopt);
  EXPECT_EQ(t.model_id, "base");
  EXPECT_EQ(t.duration_secs, 0.0F);
  EXPECT_EQ(t.cost_usd, std::nullopt);
  ASSERT_EQ(t.segments.size(), 1U);
  // Seconds become whole unsigned milliseconds: -0.5 is clamped to 0, 1.2345 loses its half
  // millisecond and gives 1234, and 5e9 stops at 4294967295, the largest 32-bit value.
  EXPECT_EQ(t.segments[0].start_ms, 0U);
  EXPECT_EQ(t.segments[0].end_ms, 2090U);
  EXPECT_EQ(t.segments[0].confidence, 0.25F);
  // The punctuated form A. is preferred to the bare word a.
  EXPECT_EQ(t.segments[0].words, (std::vector<Word>{{"A.", 1234, 4294967295U, std::nullopt}}));
  EXPECT_EQ(t.segments[0].speaker, std::nullopt);
}

TEST(DeepgramMapping, CapabilityRecord) {
  auto j = deepgram_capabilities().to_json();
  ASSERT_TRUE(j.has_value());
  // The whole record is compared as one string, so a new, renamed or changed capability must be
  // entered here too. The keys come sorted. The cost is a float near 0.0043 printed with a
  // double's digits, hence the long tail.
  EXPECT_EQ(json_dump(*j),
            R"({"batch":true,"cost_per_audio_min_usd":0.00430000014603138,"custom_vocabulary":true,"diarization":"speaker_count",)"
            R"("language_detection":true,"languages":{"codes":["en","en-US","en-GB","en-AU","en-NZ","en-IN","es","es-419",)"
            R"("fr","fr-CA","de","it","pt","pt-BR","pt-PT","nl","ru","tr","pl","uk","sv","no","da","fi","ja","zh","zh-CN",)"
            R"("zh-TW","ko","hi","id","th","vi","ms"],"kind":"subset"},"max_audio_secs":null,"max_concurrent_streams":100,"min_chunk_ms":20,)"
            R"("partial_results":true,"profanity_filter":true,"punctuation":true,"real_time_factor":null,"realtime_microphone":true,)"
            R"("redaction":true,"requires_network":true,"streaming_push":true,"supported_audio_formats":[{"kind":"wav"},)"
            R"({"kind":"mp3"},{"kind":"flac"},{"kind":"ogg"},{"kind":"opus"},{"kind":"mulaw","sample_rate":8000}],)"
            R"("utterance_timestamps":true,"vad_endpointing":true,"word_timestamps":true})");
}

namespace {

class DeepgramServer : public test_support::RuntimeTest {
 protected:
  DeepgramServer() : RuntimeTest("dg-test", "dg-block") {}

  SttResult<Transcript> transcribe(AudioInput in, TranscribeOptions o = {}, remote::RetryPolicy retry = {}) {
    DeepgramConfig c;
    c.api_key = net::ApiKey::parse("secret-key");
    // The base ends in a slash, and the request must still go to /v1/listen with no doubled slash.
    c.rest_base = srv.url("/v1/");
    c.retry = retry;
    auto engine = make_deepgram(std::move(c));
    if (!engine) return stt_fail(engine.error());
    // The lambda captures nothing and takes its inputs by value, so they live in the coroutine's
    // frame and don't depend on the lambda object while it is suspended.
    return run([](SpeechToTextHandle e, AudioInput i, TranscribeOptions op) -> asio::awaitable<SttResult<Transcript>> {
      auto call = e->transcribe(std::move(i), std::move(op));
      co_return co_await std::move(call);
    }(*engine, std::move(in), std::move(o)));
  }

  static AudioInput wav() { return AudioInput::bytes(std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}, AudioFormat{}); }

  LoopbackHttp srv;
};

const char* kOk = R"({"results": {"channels": [{"alternatives": [{"transcript": "hi"}]}]}, "metadata": {"duration": 1.5}})";

}  // namespace

TEST_F(DeepgramServer, SendsTheAudioWithItsHeaders) {
  srv.route("/v1/listen", Reply{.body = kOk});
  const std::string path = ::testing::TempDir() + "dg_sample.FLAC";
  { std::ofstream(path, std::ios::binary) << std::string("fl\0ac", 5); }
  auto t = transcribe(AudioInput::file(path), {.language = "de"});
  // Removed before the first ASSERT, which on failure would return from the test and leave the
  // file behind.
  std::remove(path.c_str());
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(t->text, "hi");
  EXPECT_EQ(t->duration_secs, 1.5F);
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(reqs[0].target, "/v1/listen?model=nova-3&language=de&punctuate=true&smart_format=true&utterances=true");
  EXPECT_EQ(reqs[0].header("authorization"), "Token secret-key");
  EXPECT_EQ(reqs[0].header("content-type"), "audio/flac");
  // The length keeps the NUL byte in the expected body, which shows that the file went out
  // unaltered.
  EXPECT_EQ(reqs[0].body, std::string("fl\0ac", 5));
}

TEST_F(DeepgramServer, StatusScripts) {
  struct Case {
    const char* name;
    // Given in order, with the last one repeated: a single 503 is enough to answer three attempts.
    std::vector<Reply> replies;
    std::size_t attempts;
    std::optional<SttError> error;  // nullopt: a transcript
  };
  // Rate-limit waits past 10 ms come back at once, carrying the wait asked for.
  const remote::RetryPolicy fast{.initial_backoff_ms = 1, .max_backoff_ms = 4, .max_attempts = 3,
                                 .max_rate_limit_wait_ms = 10};
  // A 503 and an unreadable 2xx body are tried again, up to three attempts; the other statuses
  // here end the call at once. Retry-After +3 is read as 3000 ms, while 3.5 or no header falls
  // back to 1000 ms. Both are past the 10 ms the policy will wait, so the 429 goes straight back
  // to the caller.
  const std::vector<Case> cases = {
      {"503 503 200", {{.status = 503, .body = "busy"}, {.status = 503, .body = "busy"}, {.body = kOk}}, 3, std::nullopt},
      {"503 thrice", {{.status = 503, .body = "busy"}}, 3, SttError::backend_rejected(503, "busy")},
      {"429 with retry-after", {{.status = 429, .headers = {{"Retry-After", "+3"}}}}, 1, SttError::rate_limited(3000)},
      {"429 bad retry-after", {{.status = 429, .headers = {{"Retry-After", "3.5"}}}}, 1, SttError::rate_limited(1000)},
      {"429 without", {{.status = 429}}, 1, SttError::rate_limited(1000)},
      {"401", {{.status = 401, .body = "who"}}, 1, SttError::auth()},
      {"403", {{.status = 403}}, 1, SttError::auth()},
      {"400", {{.status = 400, .body = R"({"err_msg":"bad"})"}}, 1, SttError::backend_rejected(400, R"({"err_msg":"bad"})")},
      {"302 not followed", {{.status = 302, .headers = {{"Location", "/v1/listen"}}}}, 1, SttError::backend_rejected(302, "")},
      {"2xx not JSON", {{.body = "<html>"}}, 3,
       SttError::transport("deepgram parse: syntax error while parsing value - invalid literal; last read: '<' at line 1 column 1")},
  };
  for (const auto& c : cases) {
    srv.route("/v1/listen", c.replies);
    // The server's list grows over the whole loop, so the attempts of one case are the difference.
    const std::size_t before = srv.requests().size();
    auto t = transcribe(wav(), {}, fast);
    EXPECT_EQ(srv.requests().size() - before, c.attempts) << c.name;
    if (c.error) {
      ASSERT_FALSE(t.has_value()) << c.name;
      // The rest of this message is the JSON library's wording, so just the kind and the prefix
      // are checked.
      if (c.error->kind() == SttError::Kind::Transport) {
        EXPECT_EQ(t.error().kind(), SttError::Kind::Transport) << c.name;
        EXPECT_TRUE(t.error().display().starts_with("transport error: deepgram parse: ")) << t.error().display();
      } else {
        EXPECT_EQ(t.error(), *c.error) << c.name << ": " << t.error().display();
      }
    } else {
      EXPECT_TRUE(t.has_value()) << c.name << ": " << t.error().display();
    }
  }
}

TEST_F(DeepgramServer, DefaultBackoffWaitsAreLogged) {
  srv.route("/v1/listen", std::vector<Reply>{{.status = 503}, {.status = 503}, {.body = kOk}});
  log::Capture cap(log::Level::Debug);
  ASSERT_TRUE(transcribe(wav()).has_value());
  const auto events = cap.events_for(remote::kRetryTarget);
  // Three attempts have two waits between them, and the second is twice the first.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].field("backoff_ms"), "250");
  EXPECT_EQ(events[1].field("backoff_ms"), "500");
}

TEST_F(DeepgramServer, RefusedBeforeAnyRequest) {
  // Both inputs are refused on the client's side, which the empty request list at the end
  // confirms.
  EXPECT_EQ(transcribe(AudioInput::pcm({0.0F}, 16000, 1)).error(),
            SttError::unsupported_format("PCM input requires WAV-encoding via stt-audio::wav before deepgram batch"));
  auto missing = transcribe(AudioInput::file("/nonexistent/dir/a.wav"));
  EXPECT_EQ(missing.error().kind(), SttError::Kind::Io);
  EXPECT_TRUE(srv.requests().empty());
}
