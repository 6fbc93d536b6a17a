/*
 * Runs a convai session against a scripted WebSocket server on loopback and checks both
 * directions: the upgrade request and the frames the client sends, and the events it makes of the
 * server's messages. A test scripts the server first, then opens a session through the fixture and
 * reads its event stream to the end. Events and results are turned into short lines, so that order
 * and content are compared together. What the client sent is read back from the server's record of
 * its connections.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/overload.hpp"
#include "engine/tts/convai.hpp"
#include "engine/tts/elevenlabs.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/loopback/ws_server.hpp"

using namespace nuvro;
using namespace nuvro::tts;
using namespace std::chrono_literals;
using test_support::LoopbackWs;
using test_support::WsScript;
using test_support::WsStep;
namespace asio = boost::asio;

namespace {

// The full error text when neither the configuration nor extra gives a usable agent id; the
// failing cases of the opening test must produce exactly this.
const std::string kNoAgent =
    R"(internal: Conversational AI requires an agent_id (set ELEVENLABS_AGENT_ID or pass extra={"agent_id": ...}))";

// Writes two lower-case digits for each byte. A null buffer gives the same empty text as an empty
// one, so the expected lines can't tell these two apart.
std::string hex(const SharedBytes& b) {
  std::string out;
  if (!b) return out;
  for (const auto c : *b) {
    // Two digits and the terminating zero need three characters.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// "audio <seq> <hex>[ final]", "in:<text>", "out:<text>" (", partial" when not final), the
// kind of other events, "E:" and the display text of an error.
std::string show(const RealtimeItem& item) {
  // An error item holds no event, so it must be handled before item->value is visited.
  if (!item) return "E:" + item.error().display();
  // The three exact handlers win over the generic one, which prints only the kind of the remaining
  // events, such as barge_in and done.
  return std::visit(Overload{
                        [](const RealtimeEvent::AudioOut& a) {
                          // The space before the hex digits is written even when there are none,
                          // so an empty chunk reads "audio 2 " with a trailing space.
                          return "audio " + std::to_string(a.chunk.seq) + " " + hex(a.chunk.bytes) +
                                 (a.chunk.is_final ? " final" : "");
                        },
                        [](const RealtimeEvent::InboundTranscript& t) {
                          return "in:" + t.text + (t.is_final ? "" : ", partial");
                        },
                        [](const RealtimeEvent::OutboundText& t) {
                          return "out:" + t.text + (t.is_final ? "" : ", partial");
                        },
                        [&](const auto&) { return std::string(item->kind()); },
                    },
                    item->value);
}

// Returns only when the stream ends. An error item is recorded like any other and reading goes on,
// so a test also sees what follows the error. The caller must keep the stream alive until this is
// done.
asio::awaitable<std::vector<std::string>> drain(RealtimeEventStream& s) {
  std::vector<std::string> out;
  for (;;) {
    auto next = s.next();
    // An awaitable can be moved but not copied, so a named one has to be moved into co_await.
    auto item = co_await std::move(next);
    if (!item) co_return out;
    out.push_back(show(*item));
  }
}

// A success carries no value, so a fixed "ok" stands for it.
std::string result_text(const SttResult<void>& r) { return r ? "ok" : r.error().display(); }

// Copies by the string's length, not up to a terminator, so zero bytes are kept. An empty string
// gives an empty buffer, which is not the same as a null pointer; the operations test uses both.
SharedBytes bytes(std::string s) { return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end()); }

std::vector<std::string> frames(const test_support::WsRecorded& r) { return test_support::frame_texts(r); }

// The voice and the instructions are filled in to show that they stay out of the opening: the
// request target is compared in full and no frame may follow it.
RealtimeOptions with_extra(std::optional<Json> extra) {
  RealtimeOptions o;
  o.extra = std::move(extra);
  o.voice_id = "ignored";
  o.instructions = "ignored";
  return o;
}

// The size check leaves this helper at once on a mismatch, so the loop can't index past the end of
// got. It returns only from here; the calling test goes on.
void expect_items(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // An entry ending in '*' is compared without it, as a prefix; the rest must match in full.
    if (want[i].ends_with('*'))
      EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - 1))) << got[i];
    else
      EXPECT_EQ(got[i], want[i]);
  }
}

class ConvaiSessionTest : public test_support::RuntimeTest {
 protected:
  ConvaiSessionTest() : RuntimeTest("convai", "convai-block") {}

  // Passing std::nullopt leaves the agent id unset. That differs from an empty string, which
  // counts as a configured id.
  static ElevenLabsConfig config(const LoopbackWs& srv, std::optional<std::string> agent = "agent1") {
    ElevenLabsConfig c;
    c.api_key = net::ApiKey::parse("xi-secret");
    c.convai_url = srv.url("/v1/convai/conversation");
    c.agent_id = std::move(agent);
    return c;
  }

  // Only the connect timeout is set here; tests change further limits on the returned copy.
  static ConvaiLimits limits() {
    ConvaiLimits l;
    l.ws.connect_timeout = 5s;
    return l;
  }

  // Lets a test body, which is not a coroutine, open a session and get the finished result.
  SttResult<std::unique_ptr<RealtimeSession>> open(const ElevenLabsConfig& c, RealtimeOptions o = {},
                                                   ConvaiLimits l = limits()) {
    // The lambda captures nothing; its arguments become parameters, which live in the coroutine
    // frame. c remains a reference, which holds because run() returns only once the result is
    // there.
    return run([](const ElevenLabsConfig& c, RealtimeOptions o,
                  ConvaiLimits l) -> asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> {
      auto op = open_convai(c, std::move(o), std::move(l));
      co_return co_await std::move(op);
    }(c, std::move(o), std::move(l)));
  }

  // Reads the session's events to their end.
  std::vector<std::string> events_of(RealtimeSession& s) {
    return run([](RealtimeSession& s) -> asio::awaitable<std::vector<std::string>> {
      // This handle stays in the coroutine frame until draining is over, which keeps the reference
      // given to drain() valid.
      auto events = s.events();
      auto draining = drain(*events);
      co_return co_await std::move(draining);
    }(s));
  }
};

}  // namespace

// The configured id goes before the one in extra, even when it is empty, and extra counts only if
// it is an object with a string under agent_id. Each case has its own server, so the recorded
// connection can only be its own.
TEST_F(ConvaiSessionTest, OpeningChoosesTheAgentAndSendsTheKeyHeader) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    std::optional<Json> extra;
    std::string target;  // empty: the agent-id failure
    // The last case gives a path that already has a query, to show that the id is then joined with
    // & instead of ?.
    std::string path = "/v1/convai/conversation";
  };
  // In the form-encoded case the space becomes +, & becomes %26, = becomes %3D, / becomes %2F, and
  // the two UTF-8 bytes of é become %C3%A9. Left as it is, the & would start a new parameter.
  const std::vector<Case> cases = {
      {"the configured id", "agent1", std::nullopt, "/v1/convai/conversation?agent_id=agent1"},
      {"the configured id wins over extra", "agent1", Json{{"agent_id", "other"}}, "/v1/convai/conversation?agent_id=agent1"},
      {"a configured empty id is still the id", "", Json{{"agent_id", "other"}}, "/v1/convai/conversation?agent_id="},
      {"extra's string id, form-encoded", std::nullopt, Json{{"agent_id", "a b&c=d/é"}},
       "/v1/convai/conversation?agent_id=a+b%26c%3Dd%2F%C3%A9"},
      {"a number in extra is no id", std::nullopt, Json{{"agent_id", 42}}, ""},
      {"extra that is no object", std::nullopt, Json("agent1"), ""},
      {"no extra", std::nullopt, std::nullopt, ""},
      {"after a query of the configured URL", "agent1", std::nullopt, "/v1/convai/conversation?v=2&agent_id=agent1",
       "/v1/convai/conversation?v=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWs srv;
    srv.script({WsScript{{WsStep::await_frames(1)}}});
    auto cfg = config(srv, c.configured);
    cfg.convai_url = srv.url(c.path);
    auto s = open(cfg, with_extra(c.extra));
    // Without a usable id the opening must fail before it connects, so the server has seen
    // nothing.
    if (c.target.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().display(), kNoAgent);
      EXPECT_TRUE(srv.connections().empty());
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().display();
    const auto conns = srv.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].target, c.target);
    // The header is counted as well as compared: the loop alone would pass if the header were
    // missing, and a repeated one would go unnoticed.
    int keys = 0;
    for (const auto& [name, value] : conns[0].headers) {
      if (name != "xi-api-key") continue;
      ++keys;
      EXPECT_EQ(value, "xi-secret");
    }
    EXPECT_EQ(keys, 1);
    // Nothing is sent before the first audio.
    EXPECT_TRUE(conns[0].frames.empty());
  }
}

TEST_F(ConvaiSessionTest, OpeningFailures) {
  LoopbackWs srv;
  auto c = config(srv);
  // The test relies on this environment variable being unset. The key then can't be resolved, and
  // the opening fails as Auth before any connection is made.
  c.api_key = net::ApiKey::env("NUVRO_TEST_CONVAI_KEY_THAT_IS_UNSET");
  auto no_key = open(c);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().kind(), SttError::Kind::Auth);
  EXPECT_TRUE(srv.connections().empty());

  // A server that accepts the connection and never answers the upgrade.
  LoopbackWs silent;
  silent.script({WsScript{.silent = true}});
  ConvaiLimits l = limits();
  // One second replaces the fixture's five to keep the wait short. It also appears in the expected
  // text as "1 s", so the two must change together.
  l.ws.connect_timeout = 1s;
  auto timed_out = open(config(silent), {}, l);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().display(), "transport error: ws connect: IO error: timed out after 1 s");
}

TEST_F(ConvaiSessionTest, OperationsAndWhatReachesTheWire) {
  LoopbackWs srv;
  // Two frames are awaited because only two of the operations below carry data to the server: the
  // pushes of one and of three bytes.
  srv.script({WsScript{{WsStep::await_frames(2)}}});
  auto s = open(config(srv));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  auto results = run([](RealtimeSession& s) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Text is refused whatever its length; the empty one is not let through as having nothing to
    // send.
    for (const char* text : {"", "hello"}) {
      auto op = s.push_text(text);
      auto r = co_await std::move(op);
      out.push_back(result_text(r));
    }
    // Each entry creates its operation only when called, so the operations start one at a time and
    // in this order. That matters because the steps after close depend on it.
    auto steps = std::vector<std::pair<const char*, std::function<asio::awaitable<SttResult<void>>()>>>{
        {"empty audio", [&] { return s.push_audio(bytes("")); }},
        {"null audio", [&] { return s.push_audio(nullptr); }},
        {"one byte", [&] { return s.push_audio(bytes(std::string(1, '\0'))); }},
        {"commit", [&] { return s.commit_input(); }},
        {"interrupt", [&] { return s.interrupt(); }},
        {"three bytes", [&] { return s.push_audio(bytes("xyz")); }},
        {"close", [&] { return s.close(); }},
        {"close again", [&] { return s.close(); }},
        {"audio after close", [&] { return s.push_audio(bytes("late")); }},
        {"empty audio after close", [&] { return s.push_audio(bytes("")); }},
        {"commit after close", [&] { return s.commit_input(); }},
        {"interrupt after close", [&] { return s.interrupt(); }},
    };
    for (auto& [name, step] : steps) {
      auto op = step();
      auto r = co_await std::move(op);
      out.push_back(std::string(name) + ": " + result_text(r));
    }
    co_return out;
  }(**s));
  const std::string refused =
      "capability not supported by backend: convai expects audio input; use push_audio (or convai's user_message API)";
  // Empty and null audio succeed without sending anything, even after close, whereas audio with
  // data then fails. Commit and interrupt succeed at any time and put nothing on the wire, and a
  // second close is accepted.
  EXPECT_EQ(results, (std::vector<std::string>{
                         refused,
                         refused,
                         "empty audio: ok",
                         "null audio: ok",
                         "one byte: ok",
                         "commit: ok",
                         "interrupt: ok",
                         "three bytes: ok",
                         "close: ok",
                         "close again: ok",
                         "audio after close: transport error: convai: stream closed",
                         "empty audio after close: ok",
                         "commit after close: ok",
                         "interrupt after close: ok",
                     }));
  // Closing from our side also ends the stream with one done.
  EXPECT_EQ(events_of(**s), (std::vector<std::string>{"done"}));
  // The server records frames on its own side and may lag behind the client's calls, so wait until
  // both audio messages and the close frame are there before comparing.
  EXPECT_TRUE(run(test_support::eventually([&] { return srv.connections().at(0).frames.size() >= 3; })));
  // AA== is the single zero byte and eHl6 is xyz. 1005 is the WebSocket code for a close frame
  // that carries no status.
  EXPECT_EQ(frames(srv.connections().at(0)),
            (std::vector<std::string>{R"(text:{"user_audio_chunk":"AA=="})", R"(text:{"user_audio_chunk":"eHl6"})",
                                      "close:1005"}));
}

// One connection carries good, odd and broken messages. A message that can't be parsed gives an
// error item and reading goes on, as the later barge_in shows. No item comes from the metadata,
// the ping message, the unknown type, the binary frame, an agent_response without text or a
// correction without corrected_response. The text "not json" begins like null and breaks at its
// second letter, hence column 2 in its error.
TEST_F(ConvaiSessionTest, ServerMessagesBecomeEvents) {
  const std::string deep = R"({"type":"ping","ping_event":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // Audio is numbered from 0 in order of arrival, whatever event_id says: id 9 becomes audio 0 and
  // id 2 audio 1. The base64 is read leniently: line breaks are skipped, so the second chunk is
  // 03; "**" gives an empty chunk that still takes a number; and data after padding is decoded
  // too, so "/w==/w==" gives ffff.
  const std::vector<WsStep> script = {
      WsStep::text(R"({"type":"conversation_initiation_metadata","conversation_id":"c1"})"),
      WsStep::text(R"({"type":"audio","audio_event":{"audio_base_64":"AAEC","event_id":9}})"),
      WsStep::text(R"({"type":"ping","ping_event":{"event_id":1}})"),
      WsStep::text(R"({"audio_event":{"audio_base_64":"A\nw==\r\n","event_id":2},"type":"audio"})"),
      WsStep::text(R"({"type":"audio","audio_event":{"audio_base_64":"**"}})"),
      WsStep::text(R"({"type":"audio","audio_event":{"audio_base_64":""}})"),
      WsStep::text(R"({"type":"audio","audio_event":{"audio_base_64":"/w==/w=="}})"),
      WsStep::text(R"({"type":"user_transcript","user_transcription_event":{"user_transcript":"hi there"}})"),
      WsStep::text(R"({"type":"agent_response","agent_response_event":{"agent_response":"hello"}})"),
      WsStep::text(R"({"type":"agent_response","agent_response_event":{}})"),
      WsStep::text(R"({"type":"agent_response_correction","agent_response_correction_event":{"corrected_response":"hel"}})"),
      WsStep::text(R"({"type":"agent_response_correction","agent_response_correction_event":{"agent_response":"x"}})"),
      WsStep::text(R"({"type":"interruption","interruption_event":{"reason":"user"}})"),
      WsStep::text(R"({"type":"vad_score","vad_score_event":{"vad_score":0.9}})"),
      WsStep::binary("\x01\x02"),
      WsStep::text("not json"),
      WsStep::text(deep),
      WsStep::text(R"({"type":"user_transcript","user_transcription_event":{"user_transcript":5}})"),
      WsStep::ping(),
      WsStep::text(R"({"type":"interruption"})"),
      WsStep::close(1000),
  };
  LoopbackWs srv;
  srv.script({WsScript{script}});
  auto s = open(config(srv));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  // The service closed first: Done comes and the stream ends without our close.
  expect_items(events_of(**s), {
                                   "audio 0 000102",
                                   "audio 1 03",
                                   "audio 2 ",
                                   "audio 3 ",
                                   "audio 4 ffff",
                                   "in:hi there",
                                   "out:hello",
                                   "out:hel",
                                   "barge_in",
                                   "E:transport error: convai parse: expected ident at line 1 column 2",
                                   "E:transport error: convai parse: recursion limit exceeded*",
                                   "E:transport error: convai parse: invalid type: integer `5`, expected a string*",
                                   "barge_in",
                                   "done",
                               });
  // After the service's close, a push with data fails with the same text as after our own close.
  auto late = run([](RealtimeSession& s) -> asio::awaitable<SttResult<void>> {
    auto op = s.push_audio(bytes("x"));
    co_return co_await std::move(op);
  }(**s));
  EXPECT_EQ(result_text(late), "transport error: convai: stream closed");
  // No reply to the service's ping message: nothing but control frames went out.
  const auto conns = srv.connections();
  for (const auto& f : conns.at(0).frames) EXPECT_NE(f.kind, "text");
}

// Unlike a message that can't be parsed, a failure to receive ends the session: one error, then
// done. Events received before it are still delivered.
TEST_F(ConvaiSessionTest, ReadFailuresEndWithDone) {
  struct Case {
    const char* name;
    std::vector<WsStep> script;
    // 64 shifted left by 20 is 64 MiB, far above the messages used here, so only a case that sets
    // its own limit can exceed it.
    std::uint64_t max_message = std::uint64_t{64} << 20;
    std::vector<std::string> items;
  };
  // The long message has 200 spaces and 2 braces, 202 bytes against a limit of 100. The
  // interruption before it has 23 bytes and passes.
  const std::vector<Case> cases = {
      {"a message over the limit",
       {WsStep::text(R"({"type":"interruption"})"), WsStep::text(std::string(200, ' ') + "{}"), WsStep::stall()},
       100,
       {"barge_in", "E:transport error: convai recv: Space limit exceeded: Message too long: *", "done"}},
      {"the connection ends without a close frame",
       {WsStep::text(R"({"type":"interruption"})"), WsStep::hangup()},
       std::uint64_t{64} << 20,
       {"barge_in", "E:transport error: convai recv: *", "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWs srv;
    srv.script({WsScript{c.script}});
    ConvaiLimits l = limits();
    l.ws.max_message_bytes = c.max_message;
    auto s = open(config(srv), {}, l);
    ASSERT_TRUE(s.has_value()) << s.error().display();
    expect_items(events_of(**s), c.items);
  }
}

// Opens the session through the engine instead of calling open_convai directly. Default options
// are enough because the configuration already holds the agent id.
TEST_F(ConvaiSessionTest, TheEngineOpensItsSessionsHere) {
  LoopbackWs srv;
  srv.script({WsScript{{WsStep::text(R"({"type":"interruption"})"), WsStep::close(1000)}}});
  auto engine = ElevenLabsRunner::create(config(srv)).value();
  auto s = run([](std::shared_ptr<ElevenLabsRunner> e) -> asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> {
    auto op = e->open_realtime({});
    co_return co_await std::move(op);
  }(engine));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  // Compares addresses, not contents: the session must hand out the engine's own capabilities
  // object, not an equal copy.
  EXPECT_EQ(&(*s)->capabilities(), &engine->capabilities());
  EXPECT_EQ(events_of(**s), (std::vector<std::string>{"barge_in", "done"}));
}
