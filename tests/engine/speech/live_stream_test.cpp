/*
 * Checks the live streaming clients for AssemblyAI and Deepgram at two levels. The first part
 * feeds JSON text to the message parsers and event mappings and compares the request URLs, with no
 * server involved. The second part opens real sessions against a loopback WebSocket server that
 * plays a script, drives them through pushes, finish and close, and reads the events to their end.
 * Events are turned into short strings on both levels, so expectations are plain lists, and the
 * frames recorded by the server show what the client sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/speech/remote/assemblyai_stream.hpp"
#include "engine/speech/remote/deepgram_stream.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/loopback/ws_server.hpp"

using namespace nuvro;
using namespace nuvro::speech;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using test_support::LoopbackHttp;
using test_support::LoopbackWs;
using test_support::WsRecorded;
using test_support::WsScript;
using test_support::WsStep;

namespace {

// One line per event: "P:text@start-end", "F:text@start-end[ s=N][ c=X]", "T:N@at", "U@at",
// "M:{json}", or "E:" and the error's display text.
std::string show(const StreamEvent& e) {
  if (auto* p = std::get_if<StreamEvent::Partial>(&e.value))
    return "P:" + p->text + "@" + std::to_string(p->start_ms) + "-" + std::to_string(p->end_ms);
  if (auto* f = std::get_if<StreamEvent::Final>(&e.value)) {
    const Segment& s = f->segment;
    std::string out = "F:" + s.text + "@" + std::to_string(s.start_ms) + "-" + std::to_string(s.end_ms);
    if (s.speaker) out += " s=" + std::to_string(s.speaker->id);
    // std::to_string prints six decimals and four characters are kept, so 0.75 shows as 0.75 and
    // 0.999 would show as 0.99: cut, not rounded.
    if (s.confidence) out += " c=" + std::to_string(*s.confidence).substr(0, 4);
    return out;
  }
  if (auto* t = std::get_if<StreamEvent::SpeakerTurn>(&e.value))
    return "T:" + std::to_string(t->speaker.id) + "@" + std::to_string(t->at_ms);
  if (auto* u = std::get_if<StreamEvent::UtteranceEnd>(&e.value)) return "U@" + std::to_string(u->at_ms);
  // The last alternative is taken without a test, so std::get throws if an event is none of the
  // five kinds.
  return "M:" + json_dump(std::get<StreamEvent::Metadata>(e.value).value);
}

// A stream item is an event or an error, and both share one list so that a test can check where an
// error falls among the events.
std::string show(const StreamItem& item) { return item ? show(*item) : "E:" + item.error().display(); }

// Takes any range, because the mappings may return their events in whatever container suits them.
template <class Events>
std::vector<std::string> shown(const Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(show(e));
  return out;
}

// Returns the bare parse message, or ok. In a session the same message appears behind the prefix
// "transport error: ws parse: ".
std::string aai_error(std::string_view text) {
  auto r = assemblyai::parse_streaming_message(text);
  return r ? std::string("ok") : r.error().text();
}

std::string dg_error(std::string_view text) {
  auto r = deepgram::parse_ws_message(text);
  return r ? std::string("ok") : r.error().text();
}

// Runs the parser and the mapping in turn, as text to message to events. A parse failure becomes
// an entry of its own, so the comparison fails with the reason in view.
std::vector<std::string> aai_events(std::string_view text) {
  auto r = assemblyai::parse_streaming_message(text);
  if (!r) return {"error: " + r.error().text()};
  return shown(assemblyai::streaming_events(std::move(*r)));
}

std::vector<std::string> dg_events(std::string_view text) {
  auto r = deepgram::parse_ws_message(text);
  if (!r) return {"error: " + r.error().text()};
  return shown(deepgram::ws_message_events(std::move(*r)));
}

// A Results message: `words` is the JSON array's inside.
std::string results(std::string words, std::string extra = R"("is_final": true)", std::string transcript = "t") {
  // The pieces go in unescaped, and extra sits between two commas, so it has to hold at least one
  // JSON member. The fixed start 1.5 and duration 0.25 explain the 1500-1750 in the expected
  // events.
  return R"({"type": "Results", "start": 1.5, "duration": 0.25, )" + extra + R"(, "channel": {"alternatives": [{"transcript": ")" +
         transcript + R"(", "confidence": 0.5, "words": [)" + words + "]}]}}";
}

// Each word lasts 0.1 s. A negative speaker leaves the field out, which is how a reply without
// diarization looks. Times keep six decimals, so 1.5004 reaches the parser unchanged.
std::string word(const char* text, double start, int speaker = -1) {
  std::string w = R"({"word": ")" + std::string(text) + R"(", "start": )" + std::to_string(start) +
                  R"(, "end": )" + std::to_string(start + 0.1);
  if (speaker >= 0) w += R"(, "speaker": )" + std::to_string(speaker);
  return w + "}";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Message readers and mappings, without a server
// ---------------------------------------------------------------------------------------------

TEST(LiveStreamRecords, ReadFailuresOfBothServices) {
  // The flag picks the parser, since both services have to report failures in the same wording.
  struct Case {
    bool deepgram;
    const char* text;
    const char* want;
  };
  // Errors about fields give the position of the message's last character, not of the field:
  // {"id": "x"} is 11 characters long, so the missing type is at column 11. Syntax errors point to
  // the spot itself, as with the stray x at column 19. An unknown type is accepted whatever else
  // the message holds, and type may come last. 2147483648 is one more than an i32 can hold, hence
  // an invalid value and not an invalid type.
  const Case cases[] = {
      {false, R"({"id": "x"})", "missing field `type` at line 1 column 11"},
      {false, R"({"type": "Begin", "type": "Begin"})", "duplicate field `type` at line 1 column 34"},
      {false, R"({"type": 3})", "invalid type: integer `3`, expected variant identifier at line 1 column 11"},
      {false, R"("Begin")", "invalid type: string \"Begin\", expected internally tagged enum StreamingMessage at line 1 column 7"},
      {false, R"({"type": "Begin", "id": 5})",
       "invalid type: integer `5`, expected a string at line 1 column 26"},
      {false, R"({"type": "Begin", "expires_at": 1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
      {false, R"({"type": "Begin"} x)", "trailing characters at line 1 column 19"},
      {false, R"({"type": "Begin"}  )", "ok"},
      {false, R"({"type": "results", "x": [1]})", "ok"},
      {false, R"({"type": "Turn", "turn_order": 1, "turn_is_formatted": false, "end_of_turn": false})",
       "missing field `transcript` at line 1 column 83"},
      {false, R"({"type": "Turn", "turn_order": 1, "turn_is_formatted": false, "end_of_turn": false, "transcript": "", "words": null})",
       "invalid type: null, expected a sequence at line 1 column 116"},
      {false, R"({"type": "Turn", "turn_order": 1.5, "turn_is_formatted": false, "end_of_turn": false, "transcript": ""})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 103"},
      {false, R"({"type": "Turn", "turn_order": 2147483648, "turn_is_formatted": false, "end_of_turn": false, "transcript": ""})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 110"},
      {false, R"({"type": "Turn", "turn_order": -2, "turn_is_formatted": false, "end_of_turn": false, "transcript": "", "words": [{"text": "a", "start": -1, "end": 2}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 151"},
      {false, R"({"type": "Termination", "audio_duration_seconds": "1"})",
       "invalid type: string \"1\", expected f32 at line 1 column 54"},
      {true, R"({"channel": {"alternatives": []}})", "missing field `type` at line 1 column 33"},
      {true, R"({"type": "Metadata", "type": "Metadata"})", "duplicate field `type` at line 1 column 40"},
      {true, R"({"type": null})", "invalid type: null, expected variant identifier at line 1 column 14"},
      {true, R"(7)", "invalid type: integer `7`, expected internally tagged enum WsMessage at line 1 column 1"},
      {true, R"({"type": "Results", "start": 1, "channel": {"alternatives": []}})",
       "missing field `duration` at line 1 column 64"},
      {true, R"({"start": 1, "duration": 2, "channel": {"alternatives": []}, "type": "Results"})", "ok"},
      {true, R"({"type": "results"})", "ok"},
      {true, R"({"type": "UtteranceEnd", "last_word_end": true})",
       "invalid type: boolean `true`, expected f32 at line 1 column 47"},
      {true, "not json", "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.deepgram ? dg_error(c.text) : aai_error(c.text), c.want) << c.text;
}

// A turn that has not ended gives a partial; an ended one gives a final and then an utterance end
// at the same end time. The times run from the first word's start to the last word's end, so words
// at 10-90 and 100-250 give 10-250, and a turn without words gives 0-0. Termination and unknown
// types give no events.
TEST(LiveStreamRecords, AssemblyAiMessagesToEvents) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"type": "Begin", "id": "s-1", "expires_at": 9})", {R"(M:{"session_id":"s-1"})"}},
      {R"({"type": "Begin"})", {R"(M:{"session_id":null})"}},
      {R"({"type": "Turn", "turn_order": 0, "turn_is_formatted": false, "end_of_turn": false, "transcript": "hel",
           "words": [{"text": "hel", "start": 10, "end": 90, "word_is_final": false}, {"text": "lo", "start": 100, "end": 250}]})",
       {"P:hel@10-250"}},
      {R"({"type": "Turn", "turn_order": 0, "turn_is_formatted": true, "end_of_turn": true, "transcript": "Hello.",
           "end_of_turn_confidence": 0.75, "words": [{"text": "Hello.", "start": 10, "end": 250, "confidence": 0.9}]})",
       {"F:Hello.@10-250 c=0.75", "U@250"}},
      {R"({"type": "Turn", "turn_order": 1, "turn_is_formatted": false, "end_of_turn": true, "transcript": ""})",
       {"F:@0-0", "U@0"}},
      {R"({"type": "Termination", "audio_duration_seconds": 3})", {}},
      {R"({"type": "SessionInformation", "x": 1})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(aai_events(c.text), c.want) << c.text;
  // Words carry their own times and confidence; the segment has no speaker.
  auto m = assemblyai::parse_streaming_message(
      R"({"type": "Turn", "turn_order": 0, "turn_is_formatted": true, "end_of_turn": true, "transcript": "a b",
          "words": [{"text": "a", "start": 1, "end": 2, "confidence": 0.5}, {"text": "b", "start": 3, "end": 4, "confidence": null}]})");
  ASSERT_TRUE(m.has_value());
  const auto events = assemblyai::streaming_events(std::move(*m));
  const Segment& seg = std::get<StreamEvent::Final>(events.at(0).value).segment;
  // A null confidence reads the same as an absent one: the word simply has none.
  EXPECT_EQ(seg.words, (std::vector<Word>{{"a", 1, 2, 0.5F}, {"b", 3, 4, std::nullopt}}));
  EXPECT_FALSE(seg.speaker.has_value());
}

// Each change of speaker between words gives a turn event ahead of the text, the first speaker
// included. In these cases the final carries the speaker of the last turn listed: speakers 0 0 1 1
// 0 give turns 0, 1, 0 and a final by 0.
TEST(LiveStreamRecords, DeepgramMessagesToEvents) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Only is_final makes a final; speech_final alone still gives a partial. Conversion in f32
  // matters for 2.09: times 1000 it rounds to exactly 2090, while the same f32 value multiplied in
  // double gives 2089.9999 and could be cut to 2089. The lower-case type is unknown, so its odd
  // channel is not even checked.
  const std::vector<Case> cases = {
      {results(word("a", 1.5, 0) + "," + word("b", 1.6, 0) + "," + word("c", 1.7, 1) + "," + word("d", 1.8, 1) + "," +
               word("e", 1.9, 0)),
       {"T:0@1500", "T:1@1700", "T:0@1900", "F:t@1500-1750 s=0 c=0.50"}},
      // The second word starts in the same millisecond as the first: the first's speaker holds.
      {results(word("a", 1.5, 3) + "," + word("b", 1.5004, 4)), {"T:3@1500", "F:t@1500-1750 s=3 c=0.50"}},
      {results(word("a", 1.5) + "," + word("b", 1.6)), {"F:t@1500-1750 c=0.50"}},
      {results(word("a", 1.5, 2), R"("is_final": false, "speech_final": true)"), {"T:2@1500", "P:t@1500-1750"}},
      {results("", R"("speech_final": true)", ""), {"P:@1500-1750"}},
      {R"({"type": "Results", "start": 1, "duration": 1, "channel": {"alternatives": []}})", {}},
      {R"({"type": "UtteranceEnd", "last_word_end": 2.09})", {"U@2090"}},
      {R"({"type": "UtteranceEnd"})", {"U@0"}},
      {R"({"type": "Metadata"})", {R"(M:{"model_info":null,"request_id":null})"}},
      {R"({"type": "Metadata", "request_id": "r", "model_info": {"name": "n", "x": [1]}})",
       {R"(M:{"model_info":{"name":"n","x":[1]},"request_id":"r"})"}},
      {R"({"type": "SpeechStarted", "timestamp": 0.5})", {}},
      {R"({"type": "results", "channel": 5})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dg_events(c.text), c.want) << c.text;
  // Punctuated words win over plain ones; times convert in f32 and negative ones give 0.
  auto m = deepgram::parse_ws_message(
      R"({"type": "Results", "start": -0.5, "duration": 0.25, "channel": {"alternatives": [{"transcript": "Hi.",
          "words": [{"word": "hi", "punctuated_word": "Hi.", "start": -0.5, "end": 0.2, "confidence": 1}, {"word": "x", "start": 0.2, "end": 0.3}]}]}})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  const auto events = deepgram::ws_message_events(std::move(*m));
  const auto& p = std::get<StreamEvent::Partial>(events.at(0).value);
  // The first word starts at -0.5 s and is held at 0, while its end of 0.2 s stays 200. Without
  // is_final the message is a partial.
  EXPECT_EQ(p.words, (std::vector<Word>{{"Hi.", 0, 200, 1.0F}, {"x", 200, 300, std::nullopt}}));
  EXPECT_EQ(p.start_ms, 0U);
  // The end is start plus duration, -0.5 + 0.25 = -0.25 s, and is held at 0 as well.
  EXPECT_EQ(p.end_ms, 0U);
}

// Pins the exact query strings, parameter order included. The language of the options wins over
// the one in the config. With neither, Deepgram is asked to detect it and AssemblyAI is sent no
// language.
TEST(LiveStreamRecords, StreamingUrls) {
  using K = AudioFormat::Kind;
  struct Case {
    // Without a format Deepgram gets no encoding parameters at all, while AssemblyAI falls back to
    // 16 kHz PCM.
    std::optional<AudioFormat> format;
    std::optional<std::string> option_language;
    std::optional<std::string> config_language;
    // Shows up in the Deepgram query alone; the AssemblyAI query is the same with or without it.
    bool diarize;
    std::string want_aai;  // after "?"
    std::string want_dg;
  };
  // Sent on each Deepgram stream, after the model, language and diarize parameters and before the
  // encoding.
  const std::string dg_always = "smart_format=true&interim_results=true&utterance_end_ms=1000&vad_events=true";
  // AssemblyAI takes its rate from a raw PCM format, here 24000, and otherwise asks for 16000.
  // Deepgram also keeps the 8000 of mu-law, whereas Ogg carries its own rate and is sent without
  // one. The space in "en us" becomes a plus sign in form encoding.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, false, "sample_rate=16000&encoding=pcm_s16le&format_turns=true",
       "model=nova-3&detect_language=true&" + dg_always},
      {AudioFormat::pcm(24000, 1, SampleFormat::I16), "de", "fr", true,
       "sample_rate=24000&encoding=pcm_s16le&format_turns=true&language_code=de",
       "model=nova-3&language=de&diarize=true&" + dg_always + "&encoding=linear16&sample_rate=24000"},
      {AudioFormat::of(K::Wav), std::nullopt, "fr", false,
       "sample_rate=16000&encoding=pcm_s16le&format_turns=true&language_code=fr",
       "model=nova-3&language=fr&" + dg_always + "&encoding=linear16&sample_rate=16000"},
      {AudioFormat::mulaw(8000), "", "fr", false, "sample_rate=16000&encoding=pcm_s16le&format_turns=true&language_code=",
       "model=nova-3&language=&" + dg_always + "&encoding=mulaw&sample_rate=8000"},
      {AudioFormat::of(K::Ogg), "en us", std::nullopt, false,
       "sample_rate=16000&encoding=pcm_s16le&format_turns=true&language_code=en+us",
       "model=nova-3&language=en+us&" + dg_always + "&encoding=ogg-opus"},
  };
  for (const auto& c : cases) {
    StreamOptions o;
    o.format = c.format;
    o.language = c.option_language;
    o.diarize = c.diarize;
    assemblyai::AssemblyAiConfig a;
    a.ws_base = "wss://aai.test/v3/ws";
    a.language = c.config_language;
    EXPECT_EQ(assemblyai::streaming_url(a, o), "wss://aai.test/v3/ws?" + c.want_aai);
    deepgram::DeepgramConfig d;
    d.language = c.config_language;
    d.tier = "enhanced";  // never on the stream
    // Compares the query alone, as the listen address is not part of it.
    EXPECT_EQ(net::form_encode(deepgram::listen_stream_query(d, o)), c.want_dg);
  }
  // The encodings sent alone, and those sent as 16 kHz linear PCM.
  for (const auto& [kind, want] : std::vector<std::pair<K, std::string>>{{K::Mp3, "mp3"},
                                                                         {K::Flac, "flac"},
                                                                         {K::Opus, "opus"},
                                                                         {K::Webm, "linear16&sample_rate=16000"},
                                                                         {K::Mp4, "linear16&sample_rate=16000"},
                                                                         {K::Aac, "linear16&sample_rate=16000"}}) {
    StreamOptions o;
    o.format = AudioFormat::of(kind);
    const std::string q = net::form_encode(deepgram::listen_stream_query({}, o));
    // The encoding comes last in the query, so comparing the ending also proves that no sample
    // rate follows for MP3, FLAC and Opus.
    EXPECT_TRUE(q.ends_with("&encoding=" + want)) << q;
  }
  // A configured query stays in front.
  assemblyai::AssemblyAiConfig a;
  // The base already has a question mark, so the parameters have to be joined with an ampersand; a
  // second question mark would become part of the token's value.
  a.ws_base = "wss://aai.test/v3/ws?token=t";
  EXPECT_EQ(assemblyai::streaming_url(a, {}),
            "wss://aai.test/v3/ws?token=t&sample_rate=16000&encoding=pcm_s16le&format_turns=true");
}

// ---------------------------------------------------------------------------------------------
// Sessions against the loopback WebSocket server
// ---------------------------------------------------------------------------------------------

namespace {

enum class Engine { AssemblyAi, Deepgram };

struct Outcome {
  std::vector<std::string> items;
  // A refused push does not stop the drive, so later steps still run and their events are still
  // collected.
  std::vector<std::string> push_errors;  // one per failed push, in order
  std::string open_error;
};

// What a test does with an open session before reading the events to their end.
struct Steps {
  // Sent before finish and close, one at a time, each awaited before the next.
  std::vector<std::string> pushes;
  // finish and close are independent: a test may ask for either, both or neither. With neither,
  // the server has to end the stream, or the drive would wait forever.
  bool finish = true;
  bool close = false;
  std::vector<std::string> pushes_after;  // after finish / close
};

class LiveStreamTest : public test_support::RuntimeTest {
 protected:
  LiveStreamTest() : RuntimeTest("live-test", "live-blocking") {}

  // Builds the chosen engine with its address pointed at the loopback server. The key may be a
  // literal or an env: reference; a reference that cannot be resolved shows up when a stream is
  // opened, not here. value() throws if the engine cannot be made, which fails the test at once.
  static SpeechToTextHandle engine(Engine e, const LoopbackWs& srv, std::string key = "sk-live",
                                   std::chrono::seconds connect = 5s) {
    net::WsOptions ws;
    ws.connect_timeout = connect;
    ws.close_timeout = 2000ms;
    if (e == Engine::AssemblyAi) {
      assemblyai::AssemblyAiConfig c;
      c.api_key = net::ApiKey::parse(key);
      c.ws_base = srv.url("/v3/ws");
      c.ws_options = ws;
      return assemblyai::make_assemblyai(std::move(c)).value();
    }
    deepgram::DeepgramConfig c;
    c.api_key = net::ApiKey::parse(key);
    c.listen_url = srv.url("/v1/listen");
    c.ws_options = ws;
    return deepgram::make_deepgram(std::move(c)).value();
  }

  // Runs one whole session on the fixture's runtime: open, take the events, push, finish, close,
  // push again, then read to the end. Reading starts last, so what arrives earlier has to wait in
  // the session's queues. If opening fails, the outcome holds just that error.
  Outcome drive(SpeechToTextHandle e, StreamOptions o, Steps steps) {
    return run([](SpeechToTextHandle e, StreamOptions o, Steps steps) -> asio::awaitable<Outcome> {
      Outcome out;
      auto open = e->open_stream(std::move(o));
      auto s = co_await std::move(open);
      if (!s) {
        out.open_error = s.error().display();
        co_return out;
      }
      auto events = (*s)->events();
      // Captures by reference, which works because the closure and all it refers to live in this
      // coroutine's frame across each co_await.
      auto push = [&](const std::string& bytes) -> asio::awaitable<void> {
        // Copies the text into shared read-only bytes, so the session can keep the chunk after the
        // push returns.
        auto chunk = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
        auto op = (*s)->push_audio(std::move(chunk));
        auto r = co_await std::move(op);
        if (!r) out.push_errors.push_back(r.error().display());
      };
      for (const auto& p : steps.pushes) {
        auto op = push(p);
        co_await std::move(op);
      }
      if (steps.finish) {
        auto op = (*s)->finish();
        (void)co_await std::move(op);
      }
      if (steps.close) {
        auto op = (*s)->close();
        (void)co_await std::move(op);
      }
      for (const auto& p : steps.pushes_after) {
        auto op = push(p);
        co_await std::move(op);
      }
      // An error item does not end the loop; just an empty result does, so events after an error
      // are seen too.
      for (;;) {
        auto next = events->next();
        auto item = co_await std::move(next);
        if (!item) break;
        out.items.push_back(show(*item));
      }
      co_return out;
    }(std::move(e), std::move(o), std::move(steps)));
  }

  // Waits until the server has recorded `n` frames on its first connection.
  std::vector<std::string> frames(const LoopbackWs& srv, std::size_t n) {
    // The server records frames on its own side and may lag behind the client, hence the polling.
    // It waits for at least n, so the list returned can be longer than that.
    const bool seen = run(test_support::eventually([&] {
      const auto c = srv.connections();
      return !c.empty() && c[0].frames.size() >= n;
    }));
    EXPECT_TRUE(seen);
    return test_support::frame_texts(srv.connections().at(0));
  }
};

// What finish sends to each service to say that no more audio follows. The tests compare the exact
// text, spaces included.
const std::string kTerminate = R"({"type":"Terminate"})";
const std::string kCloseStream = R"({"type":"CloseStream"})";

// Lowers the recorded names before comparing, as HTTP header names ignore case; the name passed in
// therefore has to be lower case. The first match is returned.
std::string header(const WsRecorded& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    std::string lower;
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (const char ch : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == name) return v;
  }
  return "(none)";
}

}  // namespace

// AssemblyAI gets the bare key in the authorization header, Deepgram gets it after the word Token.
// The options have to reach the request target unchanged in both.
TEST_F(LiveStreamTest, UpgradeCarriesTheUrlAndTheServicesAuthorization) {
  struct Case {
    Engine engine;
    StreamOptions options;
    std::string target;
    std::string authorization;
  };
  StreamOptions pcm8k;
  pcm8k.format = AudioFormat::pcm(8000, 1, SampleFormat::I16);
  pcm8k.language = "es";
  StreamOptions dg;
  dg.model = "nova-2";
  dg.diarize = true;
  dg.format = AudioFormat::of(AudioFormat::Kind::Flac);
  const std::vector<Case> cases = {
      {Engine::AssemblyAi, pcm8k, "/v3/ws?sample_rate=8000&encoding=pcm_s16le&format_turns=true&language_code=es",
       "sk-live"},
      {Engine::Deepgram, dg,
       "/v1/listen?model=nova-2&detect_language=true&diarize=true&smart_format=true&interim_results=true"
       "&utterance_end_ms=1000&vad_events=true&encoding=flac",
       "Token sk-live"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that exactly one connection is recorded.
    LoopbackWs srv;
    // The server closes right after the upgrade, which ends the stream although the drive neither
    // finishes nor closes.
    srv.script({WsScript{{WsStep::close()}}});
    auto r = drive(engine(c.engine, srv), c.options, {.finish = false});
    EXPECT_EQ(r.open_error, "");
    EXPECT_EQ(r.items, std::vector<std::string>{});
    const auto conns = srv.connections();
    ASSERT_EQ(conns.size(), 1U);
    EXPECT_EQ(conns[0].target, c.target);
    EXPECT_EQ(header(conns[0], "authorization"), c.authorization);
  }
}

// Both services have to report a refused upgrade and a stalled one in the same words. A failure to
// connect belongs to open_stream and is not delivered later as a stream item.
TEST_F(LiveStreamTest, OpenFailures) {
  LoopbackWs refusing, silent;
  refusing.script({WsScript{.refuse = "HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n"}});
  silent.script({WsScript{.silent = true}});
  for (const Engine e : {Engine::AssemblyAi, Engine::Deepgram}) {
    auto refused = drive(engine(e, refusing), {}, {});
    EXPECT_EQ(refused.open_error, "transport error: ws connect: HTTP error: 401 Unauthorized");
    // One second replaces the default five, both to keep the test short and because the message
    // quotes the limit.
    auto stalled = drive(engine(e, silent, "sk-live", 1s), {}, {});
    EXPECT_EQ(stalled.open_error, "transport error: ws connect: IO error: timed out after 1 s");
  }
  // A key that cannot be found fails before any connection is made.
  LoopbackWs unused;
  for (const Engine e : {Engine::AssemblyAi, Engine::Deepgram}) {
    auto r = drive(engine(e, unused, "env:NUVRO_TEST_LIVE_KEY_NEVER_SET"), {}, {});
    EXPECT_FALSE(r.open_error.empty());
  }
  // Checks that resolving the key comes before connecting, so no request goes out without one.
  EXPECT_TRUE(unused.connections().empty());
}

TEST_F(LiveStreamTest, AssemblyAiConversation) {
  LoopbackWs srv;
  // The first wait lets the audio arrive before the server answers, and the second holds back the
  // last turn until the client has sent more. The server stalls at the end and does not close, so
  // the stream has to end on the Termination message alone.
  srv.script({WsScript{{
      WsStep::text(R"({"type": "Begin", "id": "s-9", "expires_at": 1})"),
      WsStep::await_frames(2),
      WsStep::text(R"({"type": "Turn", "turn_order": 0, "turn_is_formatted": false, "end_of_turn": false, "transcript": "hi"})"),
      WsStep::text("not json"),
      WsStep::binary("ignored"),
      WsStep::ping(),
      WsStep::text(R"({"type": "Turn", "transcript": "x"})"),
      WsStep::await_frames(1),
      // The last turn comes after our close frame has gone out.
      WsStep::sleep(200ms),
      WsStep::text(R"({"type": "Turn", "turn_order": 0, "turn_is_formatted": true, "end_of_turn": true, "transcript": "Hi.",
                       "end_of_turn_confidence": 0.5, "words": [{"text": "Hi.", "start": 0, "end": 400}]})"),
      WsStep::text(R"({"type": "Termination", "audio_duration_seconds": 1})"),
      WsStep::text(R"({"type": "Begin", "id": "after the end"})"),
      WsStep::stall(),
  }}});
  // The push after finish is made before any event is read, so it is finish that has to shut the
  // way for audio, not the end of the stream.
  auto r = drive(engine(Engine::AssemblyAi, srv), {}, {.pushes = {"ab", "", "cd"}, .pushes_after = {"late"}});
  EXPECT_EQ(r.open_error, "");
  // The two unreadable messages give error items and the stream carries on. The binary frame and
  // the ping give none, and neither does Termination or the Begin that follows it.
  ASSERT_EQ(r.items.size(), 6U) << testing::PrintToString(r.items);
  EXPECT_EQ(r.items[0], R"(M:{"session_id":"s-9"})");
  EXPECT_EQ(r.items[1], "P:hi@0-0");
  EXPECT_TRUE(r.items[2].starts_with("E:transport error: ws parse: expected ident")) << r.items[2];
  // The message lacks several required fields and the first of them is named. Its 35 characters
  // give the column.
  EXPECT_EQ(r.items[3], "E:transport error: ws parse: missing field `turn_order` at line 1 column 35");
  EXPECT_EQ(r.items[4], "F:Hi.@0-400 c=0.50");
  EXPECT_EQ(r.items[5], "U@400");
  // Audio pushed after finish is refused, not silently dropped.
  EXPECT_EQ(r.push_errors, std::vector<std::string>{"transport error: assemblyai: stream closed"});
  // Our answer to the ping may come before or after the audio, or not be read at all.
  auto got = frames(srv, 3);
  // Leaves just what the client sent of its own accord, whose order is fixed: audio first, then
  // the closing message.
  std::erase(got, "pong:");
  EXPECT_EQ(got, (std::vector<std::string>{"binary:ab", "binary:cd", "text:" + kTerminate}));
}

// The server waits for two chunks and the closing message before it answers, so each event here
// arrives after finish. Results that come late still have to be delivered.
TEST_F(LiveStreamTest, DeepgramConversationWithSpeakers) {
  LoopbackWs srv;
  srv.script({WsScript{{
      WsStep::await_frames(3),
      WsStep::text(results(word("a", 1.5, 0) + "," + word("b", 1.7, 1), R"("is_final": false)")),
      WsStep::text(results(word("a", 1.5, 0) + "," + word("b", 1.7, 1))),
      WsStep::text(R"({"type": "SpeechStarted", "timestamp": 1})"),
      WsStep::text(R"({"type": "UtteranceEnd", "last_word_end": 1.8})"),
      WsStep::text(R"({"type": "Metadata", "request_id": "rq"})"),
      WsStep::close(),
  }}});
  StreamOptions o;
  o.diarize = true;
  auto r = drive(engine(Engine::Deepgram, srv), o, {.pushes = {"x", "y"}});
  // Speaker turns are worked out afresh for each message, so the interim and the final result both
  // list them. SpeechStarted adds no entry.
  EXPECT_EQ(r.items, (std::vector<std::string>{"T:0@1500", "T:1@1700", "P:t@1500-1750", "T:0@1500", "T:1@1700",
                                               "F:t@1500-1750 s=1 c=0.50", "U@1800",
                                               R"(M:{"model_info":null,"request_id":"rq"})"}));
  EXPECT_EQ(frames(srv, 3), (std::vector<std::string>{"binary:x", "binary:y", "text:" + kCloseStream}));
  // Pins the compact form of the message: a space after the colon would make it 23 characters.
  EXPECT_EQ(kCloseStream.size(), 22U);
}

// Closing without finish sends no closing message, just the queued audio and then the close frame.
// Code 1005 is WebSocket's marker for a close frame that carries no status code.
TEST_F(LiveStreamTest, CloseSendsQueuedAudioThenTheCloseFrameAndRefusesMore) {
  for (const Engine e : {Engine::AssemblyAi, Engine::Deepgram}) {
    LoopbackWs srv;
    srv.script({WsScript{{WsStep::await_frames(2)}}});
    auto r = drive(engine(e, srv), {}, {.pushes = {"p", "q"}, .finish = false, .close = true, .pushes_after = {"r"}});
    EXPECT_EQ(r.items, std::vector<std::string>{});
    // The refusal names the service, so the expected text depends on the engine.
    const std::string name = e == Engine::AssemblyAi ? "assemblyai" : "deepgram";
    EXPECT_EQ(r.push_errors, std::vector<std::string>{"transport error: " + name + ": stream closed"});
    EXPECT_EQ(frames(srv, 3), (std::vector<std::string>{"binary:p", "binary:q", "close:1005"}));
  }
}

// The writer has nothing to send and is never told to stop, so the reader's end has to be enough
// to finish the stream. Code 1011 signals a server error, yet it ends the stream without an error
// item.
TEST_F(LiveStreamTest, ServiceClosingEndsTheStreamWhileTheWriterWaits) {
  for (const Engine e : {Engine::AssemblyAi, Engine::Deepgram}) {
    LoopbackWs srv;
    srv.script({WsScript{{WsStep::text(R"({"type": "Begin"})"), WsStep::close(1011)}}});
    // Neither finish nor close: the service's close alone ends the stream.
    auto r = drive(engine(e, srv), {}, {.finish = false, .pushes_after = {}});
    // Deepgram does not know this type and ignores it, so its stream ends without any item.
    const std::size_t want = e == Engine::AssemblyAi ? 1U : 0U;  // Begin is AssemblyAI's
    EXPECT_EQ(r.items.size(), want) << testing::PrintToString(r.items);
  }
}

// A full queue has to pause reading from the socket and not drop events. The test opens its
// session directly because drive would read at once with next(), and here the reader is first left
// alone and then polled.
TEST_F(LiveStreamTest, NothingIsLostWhileNobodyReads) {
  std::vector<WsStep> steps;
  constexpr int kEvents = 65 + 64;  // more than both queues hold
  for (int i = 0; i < kEvents; ++i)
    steps.push_back(WsStep::text(R"({"type": "UtteranceEnd", "last_word_end": )" + std::to_string(i) + "}"));
  steps.push_back(WsStep::close());
  LoopbackWs srv;
  srv.script({WsScript{steps}});
  auto r = run([](SpeechToTextHandle e) -> asio::awaitable<std::vector<std::string>> {
    auto open = e->open_stream({});
    auto s = co_await std::move(open);
    auto events = (*s)->events();
    // Give the reader time to fill the queue and stop reading.
    co_await rt::sleep(200ms);
    // What is ready is taken without waiting; the rest arrives as reading resumes.
    std::vector<std::string> out;
    // Stops on both an empty queue and an ended stream; the waiting loop further down handles
    // either.
    for (;;) {
      auto polled = events->try_next();
      if (polled.state != EventStream::Polled::State::Item) break;
      out.push_back(show(*polled.item));
    }
    // The reader, let go by the first take, may add more meanwhile.
    EXPECT_GE(out.size(), 64U);
    for (;;) {
      auto next = events->next();
      auto item = co_await std::move(next);
      if (!item) break;
      out.push_back(show(*item));
    }
    co_return out;
  }(engine(Engine::Deepgram, srv)));
  ASSERT_EQ(r.size(), static_cast<std::size_t>(kEvents));
  // Event i carries i seconds, so the list has to run from 0 to 128000 ms in steps of 1000. That
  // proves order as well as completeness.
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(r[static_cast<std::size_t>(i)], "U@" + std::to_string(i * 1000));
}

// Whoever calls events() first owns the stream. A second handle that shared the queue would take
// items away from the first.
TEST_F(LiveStreamTest, EventsAreHandedOutOnceAndCapabilitiesAreTheEngines) {
  LoopbackWs srv;
  srv.script({WsScript{{WsStep::text(R"({"type": "Begin"})"), WsStep::close()}}});
  auto r = run([](SpeechToTextHandle e) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto open = e->open_stream({});
    auto s = co_await std::move(open);
    // Compares addresses, not values: the session hands out the engine's own capabilities object
    // and not a copy.
    EXPECT_EQ(&(*s)->capabilities(), &e->capabilities());
    EXPECT_TRUE((*s)->capabilities().requires_network);
    auto first = (*s)->events();
    auto second = (*s)->events();
    std::size_t a = 0, b = 0;
    // The second handle is read first, while the one event may still be waiting; it has to end by
    // itself without taking that event.
    for (;;) {
      auto next = second->next();
      auto item = co_await std::move(next);
      if (!item) break;
      ++b;
    }
    for (;;) {
      auto next = first->next();
      auto item = co_await std::move(next);
      if (!item) break;
      ++a;
    }
    co_return std::pair{a, b};
  }(engine(Engine::AssemblyAi, srv)));
  // Begin maps to one metadata event, which the first handle gets.
  EXPECT_EQ(r, (std::pair<std::size_t, std::size_t>{1, 0}));
}
