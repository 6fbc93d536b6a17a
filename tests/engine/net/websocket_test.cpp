/*
 * Exercises the WebSocket client end to end: connect_ws opens a stream to a loopback server, the
 * test reads and writes through it, and the outcome is compared with what the client returned and
 * what the server recorded. A server's script is set before the client connects, because it
 * decides how the upgrade is answered and which frames follow. Table-driven tests run one body
 * over a list of cases and compare error texts whole or by prefix, so a change of wording in the
 * client shows up here. The tests for malformed and oversized frames run over both ws and wss,
 * since both must give the same errors.
 */
#include <gtest/gtest.h>

#include "engine/net/websocket.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/loopback/certs.hpp"
#include "tests/support/loopback/ws_server.hpp"

using namespace nuvro;
using namespace nuvro::net;
using namespace std::chrono_literals;
using test_support::LoopbackHttp;
using test_support::LoopbackWs;
using test_support::server_frame;
using test_support::WsScript;
using test_support::WsStep;
namespace asio = boost::asio;

namespace {

// The helpers wrap one client coroutine each in run, which hands back its result, so a test body
// reads as a plain sequence of steps. They copy the WsStream into the coroutine; copies share one
// connection, so the next call on the same ws carries on where the last one stopped.
class WebSocketTest : public test_support::RuntimeTest {
 protected:
  WebSocketTest() : RuntimeTest("ws-test", "ws-blocking") {}

  // The limit sets just the connect timeout. The test CA is passed as root because the loopback
  // certificates do not verify against the built-in roots.
  static WsOptions opts(std::chrono::seconds limit = 5s) {
    return {.connect_timeout = limit, .roots_pem = test_support::test_certs().ca_pem};
  }

  NetResult<WsStream> open(std::string url, Headers h = {}, WsOptions o = opts()) {
    // The lambda captures nothing and takes its data as by-value parameters: those are moved into
    // the coroutine frame, while captures would stay in the closure object and tie the coroutine
    // to its lifetime.
    return run([](std::string url, Headers h, WsOptions o) -> asio::awaitable<NetResult<WsStream>> {
      auto op = connect_ws(std::move(url), std::move(h), std::move(o));
      co_return co_await std::move(op);
    }(std::move(url), std::move(h), std::move(o)));
  }

  NetResult<WsMessage> recv(const WsStream& ws) {
    return run([](WsStream ws) -> asio::awaitable<NetResult<WsMessage>> { co_return co_await ws.recv(); }(ws));
  }
  NetResult<void> send(const WsStream& ws, std::string text) {
    return run([](WsStream ws, std::string t) -> asio::awaitable<NetResult<void>> {
      co_return co_await ws.send_text(std::move(t));
    }(ws, std::move(text)));
  }
  NetResult<void> close(const WsStream& ws) {
    return run([](WsStream ws) -> asio::awaitable<NetResult<void>> { co_return co_await ws.close(); }(ws));
  }
};

// Lower-cases the names so that they compare without regard to case, and keeps duplicates, so a
// header sent twice appears twice in the result.
std::vector<std::string> names(const test_support::WsRecorded& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    std::string lower;
    // tolower is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the detour through unsigned char.
    for (const char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(lower);
  }
  return out;
}

}  // namespace

TEST_F(WebSocketTest, UpgradeRequestCarriesTheStandardHeadersThenTheCallers) {
  LoopbackWs srv;
  srv.script({WsScript{{WsStep::close()}}});
  // extra_names lists what must appear beyond the five handshake headers. expect holds pairs that
  // must be present with exactly this spelling: a caller's name is expected in lower case on the
  // wire, while the client's own Host keeps its capital.
  struct Case {
    Headers headers;
    std::vector<std::string> extra_names;
    std::vector<std::pair<std::string, std::string>> expect;
  };
  const std::string host = "127.0.0.1:" + std::to_string(srv.port());
  // The last two cases pin how names merge. X-Key: a and x-key: b are one name, so a single x-key
  // with the later value b goes out. A caller's HOST replaces the default host, so extra_names
  // stays empty and the count stays at five.
  const std::vector<Case> cases = {
      {{}, {}, {{"Host", host}}},
      {{{"Authorization", "Token k\t\xC3\xA9"}, {"OpenAI-Beta", "realtime=v1"}},
       {"authorization", "openai-beta"},
       {{"authorization", "Token k\t\xC3\xA9"}, {"openai-beta", "realtime=v1"}}},
      {{{"X-Key", "a"}, {"x-key", "b"}}, {"x-key"}, {{"x-key", "b"}}},
      {{{"HOST", "example.test"}}, {}, {{"host", "example.test"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto ws = open(srv.url("/v1/listen?model=nova&key=sk"), cases[i].headers);
    ASSERT_TRUE(ws.has_value()) << ws.error().text;
    // The scripted close comes after the upgrade, so once it has been read the server has the
    // request and connection i can be looked up.
    EXPECT_EQ(recv(*ws)->kind, WsMessage::Kind::Close);
    const auto rec = srv.connections().at(i);
    EXPECT_EQ(rec.target, "/v1/listen?model=nova&key=sk");
    std::vector<std::string> want = {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"};
    want.insert(want.end(), cases[i].extra_names.begin(), cases[i].extra_names.end());
    auto got = names(rec);
    std::sort(got.begin(), got.end());
    // Sorting leaves the order out of the comparison but not the number of entries: a second x-key
    // would make got one longer than want.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << i;  // no User-Agent, no repeated name
    for (const auto& [k, v] : cases[i].expect) {
      bool found = false;
      for (const auto& [rk, rv] : rec.headers) found = found || (rk == k && rv == v);
      EXPECT_TRUE(found) << k;
    }
    for (const auto& [k, v] : rec.headers) {
      if (k == "Sec-WebSocket-Key") {
        // The key is 16 random bytes in base64: six groups of four characters, the last one
        // padded, make 24.
        EXPECT_EQ(v.size(), 24U);
      }
      if (k == "Sec-WebSocket-Version") {
        EXPECT_EQ(v, "13");
      }
    }
  }
}

// Walks through the stages at which a connect can fail: parsing the URL, checking scheme and host,
// building headers, TCP, TLS and the HTTP answer. The start of the text tells the stage, and the
// kind is Transport throughout, even when nothing was sent.
TEST_F(WebSocketTest, ConnectFailuresAreNamedTransportErrors) {
  LoopbackWs refuse, wrong_upgrade, silent;
  refuse.script({WsScript{.refuse = "HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\n\r\n"}});
  wrong_upgrade.script({WsScript{.refuse = "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n"
                                           "connection: upgrade\r\nsec-websocket-accept: bogus\r\n\r\n"}});
  silent.script({WsScript{.silent = true}});
  LoopbackWs wrong_name(LoopbackHttp::Tls::WrongName);
  std::uint16_t closed_port = 0;
  {
    // The port was really bound a moment ago and is released when gone leaves the block, so a
    // connect to it should be refused instead of reaching some other service.
    LoopbackWs gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string url;
    Headers headers;
    std::string error;  // a prefix
    // Only the silent server needs a shorter limit. It never answers, so the case lasts as long as
    // the limit, and the error quotes it: 1s gives "timed out after 1 s".
    std::chrono::seconds limit = 5s;
  };
  const std::vector<Case> cases = {
      {"ws:///path?key=sk-1", {}, "ws build request: URL error: "},
      {"not a url?key=sk-1", {}, "ws build request: HTTP format error: "},
      {"https://127.0.0.1/?key=sk-1", {}, "ws connect: URL error: URL scheme not supported"},
      {"ws://example.com/?key=sk-1", {}, "ws connect: URL error: ws is allowed only to a loopback host"},
      {refuse.url(), {{"bad name", "sk-1"}}, "ws header name bad name: invalid HTTP header name"},
      {refuse.url(), {{"Authorization", "Token sk-1\r\nX: y"}},
       "ws header value Authorization: failed to parse header value"},
      {refuse.url("/?key=sk-1"), {{"Authorization", "sk-1"}}, "ws connect: HTTP error: 401 Unauthorized"},
      {wrong_upgrade.url("/?key=sk-1"), {}, "ws connect: WebSocket protocol error: "},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/?key=sk-1", {}, "ws connect: IO error: "},
      {wrong_name.url("/?key=sk-1"), {}, "ws connect: IO error: "},
      {silent.url("/?key=sk-1"), {}, "ws connect: IO error: timed out after 1 s", 1s},
  };
  for (const auto& c : cases) {
    auto r = open(c.url, c.headers, opts(c.limit));
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().kind, NetError::Kind::Transport);
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    // Each case carries sk-1 in its query or in a header value. The error may name the header, as
    // in "ws header value Authorization", but must repeat neither the value nor the query, because
    // error texts tend to end up in logs.
    EXPECT_EQ(r.error().text.find("sk-1"), std::string::npos) << r.error().text;
  }
}

// Pins the whole error text, so that the verification reason reaches the caller and not just the
// fact that the handshake failed.
TEST_F(WebSocketTest, FailedCertificateCheckSaysWhy) {
  LoopbackWs good(LoopbackHttp::Tls::Good), wrong(LoopbackHttp::Tls::WrongName),
      expired(LoopbackHttp::Tls::Expired);
  struct Case {
    const LoopbackWs* srv;
    std::string host;
    std::string roots;  // empty: the built-in roots
    std::string reason;
  };
  const std::string ca = test_support::test_certs().ca_pem;
  // The first server's certificate is in order and fails only because the test CA is not among the
  // roots. The WrongName certificate is tried twice, since an IP literal and a DNS name are
  // matched against different certificate entries and give different reasons.
  const std::vector<Case> cases = {
      {&good, "127.0.0.1", "", "unable to get local issuer certificate"},
      {&wrong, "127.0.0.1", ca, "IP address mismatch"},
      {&wrong, "localhost", ca, "hostname mismatch"},
      {&expired, "127.0.0.1", ca, "certificate has expired"},
  };
  for (const auto& c : cases) {
    WsOptions o = opts();
    o.roots_pem = c.roots;
    const std::string url = "wss://" + c.host + ":" + std::to_string(c.srv->port()) + "/";
    auto r = open(url, {}, o);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().text, "ws connect: IO error: certificate verify failed (SSL routines): " + c.reason) << url;
  }
  // No upgrade request went out.
  for (const auto* s : {&good, &wrong, &expired}) {
    for (const auto& rec : s->connections()) EXPECT_TRUE(rec.target.empty());
  }
}

// A server may accept only what the client offered. The client offers no extension, so naming one
// is refused; a subprotocol must be one of those in the caller's own Sec-WebSocket-Protocol
// header.
TEST_F(WebSocketTest, UpgradeAnswerNamingWhatWasNotOfferedIsRefused) {
  const std::string extension =
      "ws connect: WebSocket protocol error: The WebSocket handshake Sec-WebSocket-Extensions field names an "
      "extension that was not offered";
  const std::string subprotocol =
      "ws connect: WebSocket protocol error: The WebSocket handshake Sec-WebSocket-Protocol field names a "
      "subprotocol that was not offered";
  struct Case {
    std::vector<std::pair<std::string, std::string>> answer;
    Headers offered;
    std::string error;  // empty: the connection opens
  };
  // An offer of "chat, superchat" is two entries. The answer "superchat" equals one of them and
  // opens the connection; the answer "chat, superchat" equals neither, because the server has to
  // pick one, and is refused although both names were offered.
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{{"Sec-WebSocket-Extensions", "permessage-deflate"}}, {}, extension},
      {{{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}},
       {{"Sec-WebSocket-Protocol", "chat"}}, extension},
      {{{"Sec-WebSocket-Protocol", "evil"}}, {}, subprotocol},
      {{{"Sec-WebSocket-Protocol", "evil"}}, {{"Sec-WebSocket-Protocol", "chat, superchat"}}, subprotocol},
      {{{"Sec-WebSocket-Protocol", "chat, superchat"}}, {{"Sec-WebSocket-Protocol", "chat, superchat"}}, subprotocol},
      {{{"Sec-WebSocket-Protocol", "superchat"}}, {{"Sec-WebSocket-Protocol", "chat, superchat"}}, ""},
      {{{"Sec-WebSocket-Protocol", "chat"}}, {{"Sec-WebSocket-Protocol", "chat"}}, ""},
  };
  for (const auto& c : cases) {
    // The answer headers belong to the script, so each case gets a server of its own.
    LoopbackWs srv;
    srv.script({WsScript{.steps = {WsStep::echo()}, .answer_headers = c.answer}});
    auto r = open(srv.url(), c.offered);
    const std::string label = c.answer.empty() ? "plain" : c.answer.front().second;
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error().text;
      // An echoed message shows that the connection is usable after the handshake, not merely
      // reported as open.
      ASSERT_TRUE(send(*r, "hi").has_value()) << label;
      auto m = recv(*r);
      ASSERT_TRUE(m.has_value()) << label;
      EXPECT_EQ(m->data, "hi") << label;
      continue;
    }
    if (r.has_value()) {
      // Recorded without leaving the test, so the remaining cases still run; the error below is
      // read only when there is no value.
      ADD_FAILURE() << label << ": the connection opened";
      continue;
    }
    EXPECT_EQ(r.error().kind, NetError::Kind::Transport);
    EXPECT_EQ(r.error().text, c.error) << label;
  }
}

TEST_F(WebSocketTest, MessagesPingsAndClosing) {
  LoopbackWs srv(LoopbackHttp::Tls::Good);
  // The length has to be given: built from the bare literal, the string would stop at the leading
  // zero byte and be empty.
  srv.script({WsScript{{WsStep::ping(), WsStep::text("hello"), WsStep::binary(std::string("\0\1", 2)),
                        WsStep::echo()}}});
  auto ws = open(srv.url("/"));
  ASSERT_TRUE(ws.has_value()) << ws.error().text;
  // The script pings before it sends "hello", yet the first recv returns the text: a ping is
  // answered inside the client and not handed to the caller.
  auto a = recv(*ws);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->kind, WsMessage::Kind::Text);
  EXPECT_EQ(a->data, "hello");
  auto b = recv(*ws);
  EXPECT_EQ(b->kind, WsMessage::Kind::Binary);
  EXPECT_EQ(b->data, std::string("\0\1", 2));
  ASSERT_TRUE(send(*ws, "echo me").has_value());
  EXPECT_EQ(recv(*ws)->data, "echo me");
  ASSERT_TRUE(close(*ws).has_value());
  // After the local close the stream is still read once more, and the peer's answering close frame
  // arrives as a Close message, not as an error.
  EXPECT_EQ(recv(*ws)->kind, WsMessage::Kind::Close);
  // The server answers the close frame before it records it.
  EXPECT_TRUE(run(test_support::eventually([&] {
    const auto f = srv.connections().at(0).frames;
    return !f.empty() && f.back().kind == "close";
  })));
  const auto frames = srv.connections().at(0).frames;
  // At least the pong, the text "echo me" and the close frame.
  ASSERT_GE(frames.size(), 3U);
  EXPECT_EQ(frames[0].kind, "pong");
  EXPECT_EQ(frames.back().kind, "close");
  // 1005 is the code that stands for a close frame without a status, so the client sends its close
  // frame with an empty payload.
  EXPECT_EQ(frames.back().close_code, 1005);
}

// The message has 5000 bytes against a limit of 4096. The peer then stalls and answers no close
// frame, so recv must return the error by itself. The length named in the middle of the text is
// left open; only its start and the limit at its end are pinned.
TEST_F(WebSocketTest, OversizedMessageEndsReadingEvenWhenThePeerStalls) {
  LoopbackWs srv;
  srv.script({WsScript{{WsStep::text(std::string(5000, 'x')), WsStep::stall()}}});
  WsOptions o = opts();
  o.max_message_bytes = 4096;
  o.close_timeout = 300ms;
  auto ws = open(srv.url("/"), {}, o);
  ASSERT_TRUE(ws.has_value());
  auto r = recv(*ws);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("ws recv: Space limit exceeded: Message too long: ")) << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with(" > 4096")) << r.error().text;
}

// Sends and reads overlap on one connection: a spawned task writes the numbers 0 to 199 while this
// coroutine reads the echoes. Each side has its own copy of the stream, and there is one reader
// and one writer.
TEST_F(WebSocketTest, OneReaderAndOneWriterAtOnce) {
  LoopbackWs srv;
  srv.script({WsScript{{WsStep::echo()}}});
  auto ws = open(srv.url("/"));
  ASSERT_TRUE(ws.has_value());
  auto got = run([](WsStream ws) -> asio::awaitable<std::vector<std::string>> {
    auto writer = [](WsStream ws) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto s = ws.send_text(std::to_string(i));
        auto r = co_await std::move(s);
        if (!r) co_return;
      }
    };
    auto& rt = *rt::Runtime::current();
    auto h = rt::spawn(rt, writer(ws));
    std::vector<std::string> out;
    // Ends after 200 echoes or at the first read error; in the second case the size check below
    // reports the shortfall.
    while (out.size() < 200) {
      auto m = co_await ws.recv();
      if (!m) break;
      out.push_back(m->data);
    }
    // Joined before returning, so that the writer task does not outlive the coroutine that started
    // it.
    auto j = h.join();
    co_await std::move(j);
    co_return out;
  }(*ws));
  ASSERT_EQ(got.size(), 200U);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "199");
}

TEST_F(WebSocketTest, ProtocolViolationEndsReadingAtOnceWhileThePeerHoldsTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // 0xC1 is a final text frame (0x81) with the reserved bit 0x40 set, which no extension was
  // agreed for. A server frame must not be masked. 0xC3 opens a two-byte UTF-8 sequence, but 0x28
  // is no continuation byte. The bytes 03 E7 are 999, just below the lowest close code, 1000.
  const std::vector<Case> cases = {
      {"reserved bits", server_frame(0xC1, "a"), "ws recv: The WebSocket frame contained illegal reserved bits"},
      {"masked server frame", server_frame(0x81, "a", "\x01\x02\x03\x04"), "ws recv: The WebSocket frame was masked"},
      {"text that is not UTF-8", server_frame(0x81, "\xC3\x28"), "ws recv: The WebSocket frame payload was not valid utf8"},
      {"close code 999", server_frame(0x88, "\x03\xE7"), "ws recv: The WebSocket close frame reason code was invalid"},
  };
  for (const auto tls : {LoopbackHttp::Tls::None, LoopbackHttp::Tls::Good}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (tls == LoopbackHttp::Tls::None ? " over ws" : " over wss"));
      LoopbackWs srv(tls);
      // The server never closes TCP by itself: the error must not wait for it.
      srv.script({WsScript{{WsStep::text("before"), WsStep::raw(c.bytes), WsStep::stall()}}});
      auto ws = open(srv.url("/"));
      ASSERT_TRUE(ws.has_value()) << ws.error().text;
      // The valid message ahead of the bad frame must still be delivered; the error belongs to the
      // next recv.
      EXPECT_EQ(recv(*ws)->data, "before");
      auto r = recv(*ws);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, NetError::Kind::Transport);
      EXPECT_EQ(r.error().text, c.error);
      // Nor does a send wait behind the failed connection.
      EXPECT_FALSE(send(*ws, "late").has_value());
    }
  }
}

TEST_F(WebSocketTest, CloseThePeerNeverAnswersEndsReadingWithAnError) {
  LoopbackWs srv;
  srv.script({WsScript{{WsStep::text("a"), WsStep::stall()}}});
  WsOptions o = opts();
  o.close_timeout = 300ms;
  auto ws = open(srv.url("/"), {}, o);
  ASSERT_TRUE(ws.has_value()) << ws.error().text;
  // close succeeds although the peer never answers, so it does not wait for the answer. The
  // missing answer surfaces in recv instead, once close_timeout has run out.
  ASSERT_TRUE(close(*ws).has_value());
  // What came before the close still arrives; then the wait for the answer runs out.
  EXPECT_EQ(recv(*ws)->data, "a");
  auto r = recv(*ws);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, kWsCloseTimedOut);
}

TEST_F(WebSocketTest, FrameOverSixteenMebibytesIsRefusedAtItsHeader) {
  // 16 << 20 is 16777216. The constant is checked against it because the refusal texts below spell
  // out both numbers.
  const std::uint64_t limit = std::uint64_t{16} << 20;
  ASSERT_EQ(kWsMaxFrameBytes, limit);
  const std::string over(limit + 1, 'p');
  const std::string at_limit(limit, 'q');
  const std::string refused = "ws recv: Space limit exceeded: Frame too long: 16777217 > 16777216";
  struct Case {
    const char* name;
    std::vector<WsStep> steps;
    std::vector<std::string> want;  // messages, then "error TEXT" or "close"
  };
  // The fourth argument of server_frame announces a length without supplying the bytes. ~0 >> 1 is
  // 9223372036854775807, the largest length a frame can announce, since the top bit must be zero.
  // In the last case 0x02 starts a binary message without the final bit and 0x80 ends it, giving
  // 16777217 bytes from two permitted frames.
  const std::vector<Case> cases = {
      // Sent whole, behind a small message in the same write.
      {"16 MiB + 1 with its payload", {WsStep::raw(server_frame(0x81, "first") + server_frame(0x82, over)), WsStep::stall()},
       {"first", "error " + refused}},
      // Only the header: the refusal cannot have waited for the payload.
      {"16 MiB + 1 announced, payload never sent", {WsStep::raw(server_frame(0x82, "", {}, limit + 1)), WsStep::stall()},
       {"error " + refused}},
      {"a 64-bit length", {WsStep::raw(server_frame(0x82, "", {}, ~std::uint64_t{0} >> 1)), WsStep::stall()},
       {"error ws recv: Space limit exceeded: Frame too long: 9223372036854775807 > 16777216"}},
      // The limit is per frame: a message of two frames may be larger.
      {"16 MiB exactly, then a message over two frames",
       {WsStep::raw(server_frame(0x82, at_limit) + server_frame(0x02, at_limit) + server_frame(0x80, "r")), WsStep::close()},
       {at_limit, at_limit + "r", "close"}},
  };
  for (const auto tls : {LoopbackHttp::Tls::None, LoopbackHttp::Tls::Good}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (tls == LoopbackHttp::Tls::None ? " over ws" : " over wss"));
      LoopbackWs srv(tls);
      srv.script({WsScript{c.steps}});
      auto ws = open(srv.url("/"));
      ASSERT_TRUE(ws.has_value()) << ws.error().text;
      std::vector<std::string> got;
      // Reads no more than the case expects and stops at the first error, which becomes the last
      // entry; if that comes too early, the size check fails.
      while (got.size() < c.want.size()) {
        auto m = recv(*ws);
        if (!m) {
          EXPECT_EQ(m.error().kind, NetError::Kind::Transport);
          got.push_back("error " + m.error().text);
          break;
        }
        got.push_back(m->kind == WsMessage::Kind::Close ? "close" : m->data);
      }
      ASSERT_EQ(got.size(), c.want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        // Compared as a bool and cut to 100 characters, because EXPECT_EQ would print both
        // strings, up to 16 MiB each.
        EXPECT_TRUE(got[i] == c.want[i]) << "message " << i << ": " << got[i].substr(0, 100);
      }
    }
  }
}
