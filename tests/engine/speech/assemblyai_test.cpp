/*
 * Checks the AssemblyAI speech-to-text client from its JSON records up to whole calls over HTTP.
 * The record and mapping tests work on plain strings and need no network. The server tests build a
 * real engine, point it at a loopback HTTP server with scripted replies, and follow one call
 * through upload, job creation and polling. They judge a call both by its result and by the
 * requests the server logged; that log keeps growing within a test, so a test making several calls
 * must count from where the last one ended.
 */
#include <gtest/gtest.h>

#include "engine/base/log.hpp"
#include "engine/speech/remote/assemblyai.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/loopback/http_server.hpp"

using namespace nuvro;
using namespace nuvro::speech;
using namespace nuvro::speech::assemblyai;
namespace asio = boost::asio;
using test_support::LoopbackHttp;
using test_support::Reply;

TEST(AssemblyAiRecords, ReadFailures) {
  // Folds both outcomes into one string, so a row needs a single expected text; "ok" stands for a
  // successful read.
  auto result_error = [](std::string_view text) {
    auto r = parse_transcript_result(text);
    return r ? std::string("ok") : r.error().text();
  };
  // The column in each failing row is the length of the text: errors are placed at the end of the
  // input, not at the offending member. The repeated `id`, for instance, starts at column 13 but
  // is reported at 37, the closing brace. Changing the length of a sample therefore means changing
  // its column too.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id": "t", "status": "queued"})", "ok"},
      {R"({"id": "t", "status": "queued", "words": null, "utterances": []})", "ok"},
      {R"({"id": "t"})", "missing field `status` at line 1 column 11"},
      {R"({"id": "t", "status": "s", "words": [{"text": "w", "start": 1200.0, "end": 1}]})",
       "invalid type: floating point `1200.0`, expected u32 at line 1 column 79"},
      {R"({"id": "t", "status": "s", "words": [{"text": "w", "start": -1, "end": 1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 75"},
      {R"({"id": "t", "status": "s", "utterances": [{"text": "w", "start": 1, "end": 1, "speaker": 1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 93"},
      {R"({"id": "t", "id": "u", "status": "s"})", "duplicate field `id` at line 1 column 37"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(result_error(text), want) << text;
  // Members the record does not know, here `x`, are skipped whatever they hold.
  EXPECT_EQ(parse_upload_response(R"({"x": [1], "upload_url": "u"})")->upload_url, "u");
  EXPECT_EQ(parse_upload_response("{}").error().text(), "missing field `upload_url` at line 1 column 2");
  // An integer is accepted where a float is stored, and a list that is not sent stays absent
  // instead of becoming empty.
  auto r = parse_transcript_result(R"({"id": "t", "status": "s", "audio_duration": 12})");
  EXPECT_EQ(r->audio_duration, 12.0F);
  EXPECT_EQ(r->words, std::nullopt);
}

// The direct scan takes the common answers and reads them as the tree reader does; whatever it
// leaves (positional records, repeats, wrong types, numbers out of range, bad text) the tree
// reader answers, with its own texts.
TEST(AssemblyAiRecords, ScanAgreesWithTreeReader) {
  // The reference answer: the tree reader called directly, without the scan in front of it.
  const auto tree = [](std::string_view text) {
    return read_json_text<TranscriptResult>(
        text, [](const JsonOrdered& v) { return read_transcript_result(v, ReadMode::Text); });
  };
  const std::pair<const char*, bool> cases[] = {
      // taken by the scan
      {R"({"id": "t", "status": "queued"})", true},
      {" {\n\t\"status\":\"completed\",\r\"id\":\"t\"} \n", true},
      {R"({"id":"t","status":"completed","text":"a \"b\" \\ \/ \n\t\r\b\f","audio_duration":12,)"
       R"("language_code":null,"words":[{"text":"a","start":0,"end":4294967295,"confidence":0.98,"speaker":"A"}],)"
       R"("utterances":[{"text":"a","start":1,"end":2,"confidence":1e-3,"speaker":null,"words":[]}],)"
       R"("error":null,"speech_model":"best"})", true},
      {R"({"id":"t","status":"s","audio_duration":-0,"words":null,"utterances":null})", true},
      {R"({"id":"t","status":"s","audio_duration":0.30000000000000004,"confidence":18446744073709551617})", true},
      {R"({"x":{"y":[1,-2.5e+10,true,false,null,"z",{}],"x":[]},"id":"t","status":"s"})", true},
      {"{\"id\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\",\"status\":\"s\"}", true},
      {R"({"id":"t","status":"s","utterances":[{"text":"a","start":1,"end":2,"words":null}]})", true},
      {R"({"id":"\u0074\u00e9\u20AC\ud83d\ude00\u0000","status":"s"})", true},
      {R"({"i\u0064":"t","status":"s","\u0078":[]})", true},
      {R"({"id":"t","status":"s","words":[{"text":"w","start":1,"end":2,"sp\u0065aker":"\u0041"}]})", true},
      {R"({"id":"t","status":"s","audio_duration":1.00000000000000000000000000000000001})", true},
      {R"({"id":"t","status":"s","audio_duration":123456789012345678901234567890.5e-0010})", true},
      {R"({"id":"t","status":"s","audio_duration":9007199254740993,"words":[{"text":"w","start":1,"end":2,"confidence":0.1000000000000000055511151231257827}]})", true},
      {R"({"id":"t","status":"s","audio_duration":3.4028235677973366e38})", true},
      // left to the tree reader: it reads them
      {R"(["t","s"])", false},
      {R"({"id":"t","status":"s","words":[["a",1,2]]})", false},
      {R"({"id":"t","status":"s","audio_duration":1e400})", false},
      {R"({"id":"t","status":"s","audio_duration":1e-400})", false},
      // left to the tree reader: it fails, with its own text
      {R"({"id":"t","status":"s","words":[{"text":"w","start":1200.0,"end":1}]})", false},
      {R"({"id":"t","status":"s","words":[{"text":"w","start":-0,"end":1}]})", false},
      {R"({"id":"t","status":"s","words":[{"text":"w","start":4294967296,"end":1}]})", false},
      {R"({"id":"t","status":"s","words":[{"text":null,"start":1,"end":1}]})", false},
      {R"({"id":"t","status":"s","words":[{"text":"w","end":1}]})", false},
      {R"({"id":"t","id":"u","status":"s"})", false},
      {R"({"id":"t"})", false},
      {R"({"id":"t","status":"s","words":{}})", false},
      {R"({"id":"t","status":"s"} x)", false},
      {R"({"id":"t","status":"s",})", false},
      {R"({"id":"t","status":"s","x":01})", false},
      {R"({"id":"t","status":"s","x":[1,]})", false},
      {R"({"id":"t","status":"s","x":nul})", false},
      {"{\"id\":\"a\x01\",\"status\":\"s\"}", false},
      {"{\"id\":\"\xC0\x80\",\"status\":\"s\"}", false},
      {"{\"id\":\"\xED\xA0\x80\",\"status\":\"s\"}", false},
      {"{\"id\":\"\xF4\x90\x80\x80\",\"status\":\"s\"}", false},
      {"{\"\xFF\":1,\"id\":\"t\",\"status\":\"s\"}", false},
      {R"({"id":"\ud800","status":"s"})", false},
      {R"({"id":"\udc00\ud800","status":"s"})", false},
      {R"({"id":"\u12G4","status":"s"})", false},
      {R"({"id":"t","status":"s","words":[{"text":"w","start":1,"end":2,"speaker":"\ud83d"}]})", false},
      {R"({"id":"t","status":"s")", false},
      {"", false},
  };
  for (const auto& [text, scanned] : cases) {
    const auto scan = scan_transcript_result(text);
    // Checked in both directions, so a scan that becomes too strict fails as well as one that
    // accepts too much.
    EXPECT_EQ(scan.has_value(), scanned) << text;
    const auto read = tree(text);
    // When the scan answers, the tree reader must succeed with an equal record; otherwise the
    // result would depend on the path taken.
    if (scan) {
      ASSERT_TRUE(read.has_value()) << text;
      EXPECT_EQ(*scan, *read) << text;
    }
    // Either way the answer is the tree reader's.
    const auto got = parse_transcript_result(text);
    // Fatal, because the branches below read either the value or the error of both results and
    // need them to be on the same side.
    ASSERT_EQ(got.has_value(), read.has_value()) << text;
    if (got) {
      EXPECT_EQ(*got, *read) << text;
    } else {
      EXPECT_EQ(got.error().text(), read.error().text()) << text;
    }
  }
  // Nesting in a member not read is taken up to the tree reader's own limit and no further.
  for (const std::size_t depth : {40, 126, 127, 200}) {
    // Builds `depth` nested empty arrays inside the outer object, in a member the record does not
    // keep.
    const std::string deep =
        R"({"id":"t","status":"s","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    const auto read = tree(deep);
    EXPECT_EQ(scan_transcript_result(deep).has_value(), read.has_value()) << depth;
    // Pins the limit itself: 126 arrays within the outer object are read, 127 are not. The
    // comparison above would still hold if both readers moved together.
    EXPECT_EQ(read.has_value(), depth < 127) << depth;
    if (!read) {
      EXPECT_EQ(parse_transcript_result(deep).error().text(), read.error().text());
    }
  }

  EXPECT_EQ(scan_upload_response(R"({"x":[1],"upload_url":"u"})")->upload_url, "u");
  // A repeated key makes the scan give up even though both values are valid texts; the same goes
  // for a required member that is absent.
  EXPECT_FALSE(scan_upload_response(R"({"upload_url":"u","upload_url":"v"})"));
  EXPECT_FALSE(scan_upload_response("{}"));
  // The members arrive in the opposite order to the record's fields, so they must be matched by
  // name.
  EXPECT_EQ(scan_transcript_stub(R"({"status":"queued","id":"j"})"), (TranscriptStub{"j", "queued"}));
  // The scan only declines and carries no reason. The message comes from the full parse of the
  // same text, checked next.
  EXPECT_FALSE(scan_transcript_stub(R"({"id":"j","status":5})"));
  EXPECT_EQ(parse_transcript_stub(R"({"id":"j","status":5})").error().text(),
            "invalid type: integer `5`, expected a string at line 1 column 21");
}

TEST(AssemblyAiRecords, RequestWriterAndTexts) {
  // Unset texts are written as null, not left out, and the keys keep a fixed order. `format_text`
  // is not set here and comes out true, its default.
  EXPECT_EQ(write_transcript_request({.audio_url = "u", .speaker_labels = true, .punctuate = false}),
            R"({"audio_url":"u","speech_model":null,"language_code":null,"speaker_labels":true,"punctuate":false,"format_text":true})");
  EXPECT_EQ(write_transcript_request({.audio_url = "q\"b\\\b\t\n\f\r\x01\xc3\xa9", .speech_model = "", .language_code = "de"}),
            "{\"audio_url\":\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\xc3\xa9\",\"speech_model\":\"\",\"language_code\":\"de\","
            "\"speaker_labels\":false,\"punctuate\":true,\"format_text\":true}");
  // The service's own message wins; the fixed text is only for a failure that comes without one.
  EXPECT_EQ(failed_transcript_text("boom"), "boom");
  EXPECT_EQ(failed_transcript_text(std::nullopt), "assembly transcript failed");

  AssemblyAiConfig c;
  c.language = "fr";
  auto req = transcript_request(c, {.language = "", .model = ""}, "u");
  EXPECT_EQ(req.language_code, "");  // an empty call text counts as given
  EXPECT_EQ(req.speech_model, "");
  // With nothing given for the call, the language comes from the configuration and the model falls
  // back to "universal".
  EXPECT_EQ(transcript_request(c, {}, "u").language_code, "fr");
  EXPECT_EQ(transcript_request(c, {}, "u").speech_model, "universal");
}

TEST(AssemblyAiMapping, SpeakersSegmentsAndPolling) {
  // The id is the first character's code minus 65, with ASCII lower case folded first, so "b"
  // gives 1 like "B". Codes below "A" and empty labels give 0: "1" is 49 and would go negative.
  // "~" gives 126 - 65 = 61. The accented letter is not folded and gives 233 - 65 = 168. U+4E00
  // would give 19903 and is capped at 255.
  const std::pair<const char*, int> speakers[] = {{"A", 0}, {"b", 1}, {"Z", 25}, {"", 0}, {"1", 0},
                                                  {"~", 61}, {"\xc3\xa9", 0xE9 - 65},
                                                  {"\xe4\xb8\x80", 255}};
  for (const auto& [label, id] : speakers) EXPECT_EQ(speaker_id(label), id) << label;

  // Dots are escaped as well as slashes, so an id such as "../x" remains one path segment and
  // cannot climb to another route. Letters, digits, "-" and "_" stay as they are.
  const std::pair<const char*, const char*> ids[] = {
      {"abc-DEF_09", "abc-DEF_09"}, {"../x", "%2E%2E%2Fx"}, {"a?b#c", "a%3Fb%23c"}, {"a b~", "a%20b%7E"}};
  for (const auto& [id, want] : ids) EXPECT_EQ(encoded_segment(id), want) << id;

  // The wait doubles from 250 ms and is capped: attempt 4 gives 4000, and attempt 5 would give
  // 8000 but stays at 5000.
  std::vector<std::uint64_t> waits;
  for (std::uint32_t n = 0; n < 8; ++n) waits.push_back(poll_wait_ms(n));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{250, 500, 1000, 2000, 4000, 5000, 5000, 5000}));

  // Without an utterance list the words make up one segment: it starts with the first word (5) and
  // ends with the last (20). The speaker on the second word is not carried over, since it does not
  // speak for the whole segment.
  auto words_only = completed_transcript(*parse_transcript_result(
      R"({"id": "t", "status": "completed", "text": "a b", "words": [{"text": "a", "start": 5, "end": 9}, {"text": "b", "start": 10, "end": 20, "speaker": "A"}]})"));
  ASSERT_EQ(words_only.segments.size(), 1U);
  EXPECT_EQ(words_only.segments[0].text, "a b");
  EXPECT_EQ(words_only.segments[0].start_ms, 5U);
  EXPECT_EQ(words_only.segments[0].end_ms, 20U);
  EXPECT_EQ(words_only.segments[0].speaker, std::nullopt);
  // A duration the service did not send becomes 0, while an unknown cost stays absent.
  EXPECT_EQ(words_only.duration_secs, 0.0F);
  EXPECT_EQ(words_only.cost_usd, std::nullopt);
  // An utterance list that is present but empty still decides the outcome: there is no fallback to
  // the words, so no segment results. The missing text becomes an empty string.
  auto empty_utterances = completed_transcript(*parse_transcript_result(
      R"({"id": "t", "status": "completed", "utterances": [], "words": [{"text": "a", "start": 5, "end": 9}]})"));
  EXPECT_TRUE(empty_utterances.segments.empty());
  EXPECT_EQ(empty_utterances.text, "");
}

TEST(AssemblyAiMapping, CapabilityRecord) {
  auto j = assemblyai_capabilities().to_json();
  ASSERT_TRUE(j.has_value());
  const Json& d = *j;
  // Compared as dumped text, so the order of the language codes counts too.
  EXPECT_EQ(json_dump(d["languages"]),
            R"({"codes":["en","en-US","en-AU","en-GB","es","fr","de","it","pt","nl","ja","zh","ko","hi","uk","ru","tr","fi","pl","no","sv","da","id","ms","vi","th"],"kind":"subset"})");
  EXPECT_EQ(json_dump(d["supported_audio_formats"]),
            R"([{"kind":"wav"},{"kind":"mp3"},{"kind":"flac"},{"kind":"mp4"},{"kind":"webm"},{"kind":"ogg"}])");
  EXPECT_EQ(d["diarization"], "named_speakers");
  EXPECT_EQ(d["max_concurrent_streams"], 32);
  EXPECT_EQ(d["min_chunk_ms"], 50);
  // The stored price is a float, and widening 0.0062F gives a slightly different double from the
  // literal 0.0062. The expected value must take the same path for an exact comparison.
  EXPECT_EQ(d["cost_per_audio_min_usd"].get<double>(), static_cast<double>(0.0062F));
}

namespace {

// Joins the test runtime with a loopback server. Tests script the routes first, then call
// transcribe, and read the server's log afterwards.
class AssemblyServer : public test_support::RuntimeTest {
 protected:
  AssemblyServer() : RuntimeTest("aai-test", "aai-block") {}

  // Overwrites the key, base address and retry rule of the configuration it is given, so a test
  // can only vary the other settings through `c`. A failure to build the engine comes back as an
  // ordinary transcription error.
  SttResult<Transcript> transcribe(AudioInput in, AssemblyAiConfig c = {}) {
    c.api_key = net::ApiKey::parse("aai-key");
    c.rest_base = srv.url("/v2/");
    // Rate-limit waits past 10 ms come back at once, carrying the wait asked for.
    c.retry = {.initial_backoff_ms = 1, .max_backoff_ms = 2, .max_attempts = 3, .max_rate_limit_wait_ms = 10};
    auto engine = make_assemblyai(std::move(c));
    if (!engine) return stt_fail(engine.error());
    // The engine handle and the input are passed as parameters, not captured, so the coroutine
    // frame holds its own and does not depend on the lambda object.
    return run([](SpeechToTextHandle e, AudioInput i) -> asio::awaitable<SttResult<Transcript>> {
      auto call = e->transcribe(std::move(i), {});
      co_return co_await std::move(call);
    }(*engine, std::move(in)));
  }
  // The first byte is zero on purpose: code that treated the audio as a C string would lose the
  // whole body.
  static AudioInput audio() { return AudioInput::bytes(std::vector<std::uint8_t>{0, 1, 2}, AudioFormat{}); }

  // Turns the log into "METHOD target" lines in order of arrival, so a call's traffic can be
  // compared as one list.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : srv.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  LoopbackHttp srv;
};

const Reply kUploaded{.body = R"({"upload_url": "https://cdn/u"})"};
// The id matters: it forms the polling path that the tests below route and expect.
const Reply kCreated{.body = R"({"id": "job-1", "status": "queued"})"};

}  // namespace

TEST_F(AssemblyServer, Scripts) {
  // One scripted call: the replies for each route, the requests expected in order, and the
  // expected error, with none meaning success. The name appears only in failure output.
  struct Case {
    const char* name;
    std::vector<Reply> upload, create, poll;
    std::vector<std::string> sent;
    std::optional<SttError> error;
  };
  // Short names for the three requests, so that the expected traffic of a row reads as a sequence.
  const std::string U = "POST /v2/upload", C = "POST /v2/transcript", P = "GET /v2/transcript/job-1";
  const Reply done{.body = R"({"id": "job-1", "status": "completed", "text": "ok"})"};
  // Uploads are repeated up to the fixture's three attempts, for a 503 as well as for an
  // unreadable body. Job creation is sent once even after a 500. The 429 ends after one upload
  // because the 1000 ms wait is above the fixture's limit of 10, so it is returned as an error. In
  // the 302 row the Location names the upload route, so following it would show up as an extra
  // request.
  const std::vector<Case> cases = {
      {"upload 503 503 200", {{.status = 503}, {.status = 503}, kUploaded}, {kCreated}, {done}, {U, U, U, C, P}, std::nullopt},
      {"upload body not JSON is retried", {{.body = "nope"}}, {kCreated}, {done}, {U, U, U},
       SttError::transport("assembly upload parse: ")},
      {"upload 429 ignores its header", {{.status = 429, .headers = {{"Retry-After", "1"}}}}, {kCreated}, {done}, {U},
       SttError::rate_limited(1000)},
      {"creation 500 not retried", {kUploaded}, {{.status = 500, .body = "down"}}, {done}, {U, C},
       SttError::backend_rejected(500, "down")},
      {"poll 401", {kUploaded}, {kCreated}, {{.status = 401}}, {U, C, P}, SttError::auth()},
      {"poll error with text", {kUploaded}, {kCreated}, {{.body = R"({"id": "j", "status": "error", "error": "bad audio"})"}},
       {U, C, P}, SttError::backend_rejected(0, "bad audio")},
      {"poll error without text", {kUploaded}, {kCreated}, {{.body = R"({"id": "j", "status": "error", "error": null})"}},
       {U, C, P}, SttError::backend_rejected(0, "assembly transcript failed")},
      {"poll unknown status", {kUploaded}, {kCreated}, {{.body = R"({"id": "j", "status": "paused"})"}}, {U, C, P},
       SttError::internal("assembly: unknown transcript status paused")},
      {"poll 302 not followed", {kUploaded}, {kCreated}, {{.status = 302, .headers = {{"Location", "/v2/upload"}}}},
       {U, C, P}, SttError::backend_rejected(302, "")},
  };
  for (const auto& c : cases) {
    srv.route("/v2/upload", c.upload);
    srv.route("/v2/transcript", c.create);
    srv.route("/v2/transcript/job-1", c.poll);
    // The server is shared by all rows, so the log already holds earlier traffic; only what comes
    // after this mark belongs to the current row.
    const std::size_t before = srv.requests().size();
    auto t = transcribe(audio());
    auto all = targets();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sent) << c.name;
    if (!c.error) {
      ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().display();
      // Shows that the text came from the final poll reply, after the whole sequence had run.
      EXPECT_EQ(t->text, "ok");
    } else if (c.error->kind() == SttError::Kind::Transport) {
      // Transport errors are compared by prefix, because the JSON reader's own message follows the
      // fixed part and is not pinned here.
      ASSERT_FALSE(t.has_value()) << c.name;
      EXPECT_TRUE(t.error().display().starts_with(c.error->display())) << t.error().display();
    } else {
      ASSERT_FALSE(t.has_value()) << c.name;
      // Other errors must match in full, including status and body, so a 500 with "down" differs
      // from a 500 with another text.
      EXPECT_EQ(t.error(), *c.error) << c.name << ": " << t.error().display();
    }
  }
}

TEST_F(AssemblyServer, PollingStopsAtItsLimit) {
  srv.route("/v2/upload", kUploaded);
  srv.route("/v2/transcript", kCreated);
  srv.route("/v2/transcript/job-1", Reply{.body = R"({"id": "job-1", "status": "processing"})"});
  AssemblyAiConfig c;
  // With a limit of 0 s the job is still asked for once: the time is not checked before the first
  // poll, so the log below has three requests.
  c.poll_timeout_secs = 0;
  EXPECT_EQ(transcribe(audio(), c).error(), SttError::transport("assembly poll: no final status within 0 s"));
  const auto reqs = srv.requests();
  // Fatal, since the checks below index into the list; entry 0 is the upload and entry 2 the poll.
  ASSERT_EQ(reqs.size(), 3U);
  // The key is sent bare, with no scheme word in front of it.
  EXPECT_EQ(reqs[0].header("authorization"), "aai-key");
  EXPECT_EQ(reqs[0].header("content-type"), "application/octet-stream");
  // The length is given because the first byte is zero; a plain C string would compare as empty.
  EXPECT_EQ(reqs[0].body, std::string("\0\1\2", 3));
  EXPECT_EQ(reqs[2].header("authorization"), "aai-key");
}

TEST_F(AssemblyServer, RefusedBeforeAnyRequest) {
  // Raw samples are turned down with a message telling the caller what to do first. The empty log
  // checked at the end of the test covers this call too.
  EXPECT_EQ(transcribe(AudioInput::pcm({0.0F}, 16000, 1)).error(),
            SttError::unsupported_format("PCM input requires WAV-encoding via stt-audio::wav before assembly batch"));
  AssemblyAiConfig c;
  // Builds the engine directly because the fixture's transcribe would replace the key under test.
  // The key names an environment variable that is meant to be unset.
  auto engine = make_assemblyai([&] {
    c.api_key = net::ApiKey::parse("env:NUVRO_TEST_SURELY_UNSET_KEY");
    c.rest_base = srv.url("/v2/");
    return c;
  }());
  // An unresolved key does not stop construction; it only shows when a transcription is asked for.
  ASSERT_TRUE(engine.has_value());
  auto r = run([](SpeechToTextHandle e) -> asio::awaitable<SttResult<Transcript>> {
    auto call = e->transcribe(AudioInput::bytes(std::vector<std::uint8_t>{1}, AudioFormat{}), {});
    co_return co_await std::move(call);
  }(*engine));
  EXPECT_EQ(r.error().kind(), SttError::Kind::Auth);
  EXPECT_TRUE(srv.requests().empty());
}
