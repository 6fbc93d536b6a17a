/*
 * Runs the HTTP client against servers on loopback that replay scripted answers, down to raw
 * bytes, cuts and delays. Most tests set a route, call fetch and compare the status, body or exact
 * error text. The server's lists of requests and connections, together with the client's idle
 * count, show what was really sent and when a connection was reused. Everything is awaited on the
 * fixture's runtime, except where a second runtime is the point of the test.
 */
#include <gtest/gtest.h>

#include "engine/net/http_client.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/loopback/certs.hpp"
#include "tests/support/loopback/http_server.hpp"

using namespace nuvro;
using namespace nuvro::net;
using namespace std::chrono_literals;
using test_support::LoopbackHttp;
using test_support::Reply;
namespace asio = boost::asio;

namespace {

class HttpClientTest : public test_support::RuntimeTest {
 protected:
  HttpClientTest() : RuntimeTest("net-test", "net-blocking") {}

  // Fills in only what the test left empty. With the test CA as a default root, the loopback TLS
  // servers can be verified without each test naming it.
  static HttpClient client(HttpClientOptions o = {}) {
    if (o.user_agent.empty()) o.user_agent = "nuvro-test/1";
    if (o.roots_pem.empty()) o.roots_pem = test_support::test_certs().ca_pem;
    return HttpClient::build(std::move(o)).value();
  }

  // Sends and reads the whole body: (status, body) or the error.
  NetResult<std::pair<int, std::string>> fetch(const HttpClient& c, HttpRequest req) {
    // Client and request are passed as parameters, not captured, so they live in the coroutine's
    // own frame for as long as it runs.
    return run([](HttpClient c, HttpRequest req) -> asio::awaitable<NetResult<std::pair<int, std::string>>> {
      auto resp = co_await c.send(std::move(req));
      // A failed send and a failed body read come back as the same kind of result, so a test
      // cannot tell from fetch alone which step failed, only from the text.
      if (!resp) co_return net_fail(resp.error());
      auto body = co_await resp->bytes();
      if (!body) co_return net_fail(body.error());
      co_return std::pair<int, std::string>(resp->status(), std::move(*body));
    }(c, std::move(req)));
  }

  static HttpRequest get(std::string url) { return HttpRequest{.url = std::move(url)}; }
};

}  // namespace

TEST_F(HttpClientTest, SendsMethodTargetQueryHeadersAndBody) {
  LoopbackHttp srv;
  srv.route("/v1/listen", Reply{.status = 201, .headers = {{"X-Request-Id", "r1"}}, .body = R"({"ok":true})"});
  auto c = client({.user_agent = "nuvro-agents-stt/0.21.0"});
  HttpRequest req{.method = "POST",
                  .url = srv.url("/v1/listen?tier=1"),
                  .query = {{"model", "nova 3"}, {"lang", "en&fr"}},
                  .headers = {{"Authorization", "Token k"}, {"Content-Type", "application/json"}},
                  .body = std::string(4096, 'a')};
  auto r = fetch(c, req);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->first, 201);
  EXPECT_EQ(r->second, R"({"ok":true})");
  const auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "POST");
  // The pairs follow the query already in the URL, joined with &. In values a space becomes + and
  // & becomes %26, so "en&fr" cannot split into two parameters.
  EXPECT_EQ(seen[0].target, "/v1/listen?tier=1&model=nova+3&lang=en%26fr");
  EXPECT_EQ(seen[0].header("user-agent"), "nuvro-agents-stt/0.21.0");
  EXPECT_EQ(seen[0].header("authorization"), "Token k");
  // The port belongs in Host because it is not the default one for http.
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(seen[0].body, std::string(4096, 'a'));
}

TEST_F(HttpClientTest, HeaderLookupTextAndStreamedPieces) {
  LoopbackHttp srv;
  srv.route("/latin", Reply{.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, .body = "caf\xE9"});
  srv.route("/chunks", Reply{.chunks = {"one,", "two,", std::string(100000, 'x')}});
  auto c = client();
  auto text = run([](HttpClient c, std::string url) -> asio::awaitable<std::string> {
    HttpRequest req{.url = url};
    auto resp = co_await c.send(std::move(req));
    // The server sent Content-Type, so this lookup also shows that case does not matter. A missing
    // header gives nullopt, not an empty string.
    EXPECT_EQ(resp->header("CONTENT-TYPE"), "text/plain; charset=ISO-8859-1");
    EXPECT_EQ(resp->header("x-missing"), std::nullopt);
    co_return (co_await resp->text()).value();
  }(c, srv.url("/latin")));
  // The byte E9 is é in ISO-8859-1 and becomes C3 A9, since text returns UTF-8.
  EXPECT_EQ(text, "caf\xC3\xA9");
  auto pieces = run([](HttpClient c, std::string url) -> asio::awaitable<std::vector<std::string>> {
    HttpRequest req{.url = url};
    auto resp = co_await c.send(std::move(req));
    std::vector<std::string> out;
    for (;;) {
      auto p = co_await resp->next_chunk();
      // Leaves the loop on an error as well as at the end of the body. A failure therefore shows
      // up below as missing text.
      if (!p || !*p) break;
      out.push_back(std::move(**p));
    }
    co_return out;
  }(c, srv.url("/chunks")));
  std::string joined;
  for (const auto& p : pieces) {
    // No piece may exceed 64 KiB, so the last chunk of 100000 bytes has to arrive in parts.
    EXPECT_LE(p.size(), 64U * 1024);
    joined += p;
  }
  EXPECT_EQ(joined, "one,two," + std::string(100000, 'x'));
  EXPECT_GE(pieces.size(), 3U);
}

TEST_F(HttpClientTest, ConnectionsArePooledOnlyAfterTheirBodyWasRead) {
  LoopbackHttp srv;
  srv.route("/a", Reply{.body = "hello"});
  auto c = client();
  // Each fetch ends before the next begins, so one connection is enough for all three.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(c, get(srv.url("/a"))).has_value());
  EXPECT_EQ(srv.connections(), 1U);
  EXPECT_EQ(c.idle_connections(), 1U);
  // A response dropped before its body was read takes its connection with it.
  run([](HttpClient c, std::string url) -> asio::awaitable<void> {
    HttpRequest req{.url = url};
    // The response dies with this coroutine while its body is unread. Were the connection pooled,
    // the leftover bytes would be taken for the next answer.
    auto resp = co_await c.send(std::move(req));
    EXPECT_TRUE(resp.has_value());
  }(c, srv.url("/a")));
  EXPECT_EQ(c.idle_connections(), 0U);
  ASSERT_TRUE(fetch(c, get(srv.url("/a"))).has_value());
  // The pool was empty, so this fetch had to open the second connection.
  EXPECT_EQ(srv.connections(), 2U);
}

TEST_F(HttpClientTest, PooledConnectionsAreTakenOnlyOnTheContextThatOpenedThem) {
  LoopbackHttp srv;
  srv.route("/a", Reply{.body = "hello"});
  // Made before the client: a pooled connection must go before the context it was opened on.
  rt::Runtime other(rt::Runtime::Options{"net-other", 1, "net-other-bk"});
  auto c = client();
  const auto on_other = [&] {
    // The lambda object is gone after this statement, before the task is spawned. Captures would
    // dangle, while parameters are kept in the coroutine frame.
    auto task = [](HttpClient c, std::string url) -> asio::awaitable<bool> {
      HttpRequest req{.url = url};
      auto sent = c.send(std::move(req));
      auto resp = co_await std::move(sent);
      if (!resp) co_return false;
      auto read = resp->bytes();
      auto body = co_await std::move(read);
      co_return body.has_value();
    }(c, srv.url("/a"));
    // Blocks until the other runtime is done, so the two sides take turns and the counts below are
    // exact.
    return rt::spawn(other, std::move(task)).blocking_join().value();
  };
  ASSERT_TRUE(fetch(c, get(srv.url("/a"))).has_value());
  ASSERT_TRUE(on_other());
  // The first connection was idle when the other side asked, yet a second was opened, because the
  // first belongs to another context.
  EXPECT_EQ(srv.connections(), 2U);
  EXPECT_EQ(c.idle_connections(), 2U);
  // Each side finds its own again.
  ASSERT_TRUE(fetch(c, get(srv.url("/a"))).has_value());
  ASSERT_TRUE(on_other());
  EXPECT_EQ(srv.connections(), 2U);
}

TEST_F(HttpClientTest, PooledConnectionClosedByTheServerIsRetriedOnceOnANewOne) {
  LoopbackHttp srv;
  srv.route("/a", Reply{.body = "x", .drop = true});
  auto c = client();
  ASSERT_TRUE(fetch(c, get(srv.url("/a"))).has_value());
  // Give the server's close time to arrive before the pooled connection is reused.
  std::this_thread::sleep_for(50ms);
  auto r = fetch(c, get(srv.url("/a")));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // One request per fetch: the attempt on the dead connection never reached the server, and the
  // retry needed the second connection.
  EXPECT_EQ(srv.requests().size(), 2U);
  EXPECT_EQ(srv.connections(), 2U);
}

TEST_F(HttpClientTest, RedirectsAreAnswersNotFollowed) {
  LoopbackHttp srv, other;
  // The target is a second server, so following the redirect would leave a request in its list.
  srv.route("/r", Reply{.status = 302, .headers = {{"Location", other.url("/x")}}});
  auto r = fetch(client(), get(srv.url("/r")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 302);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(HttpClientTest, BodyCapsBoundWholeBodyReads) {
  LoopbackHttp srv;
  srv.route("/big", Reply{.body = std::string(2000, 'b')});
  // Each chunk is below the cap of 1000, but together they make 1200, so the cap has to count the
  // whole body and not single chunks.
  srv.route("/bigchunks", Reply{.chunks = {std::string(600, 'c'), std::string(600, 'c')}});
  // Longer than one read, so the cap ends the read with body left unread.
  srv.route("/err", Reply{.status = 500, .body = std::string(200000, 'e')});
  srv.route("/ok", Reply{.body = "fine"});
  // The two caps act differently: going over the first is an error, while a body over the second
  // is cut short and still returned.
  auto c = client({.max_body_bytes = 1000, .max_error_body_bytes = 100});
  for (const char* path : {"/big", "/bigchunks"}) {
    auto r = fetch(c, get(srv.url(path)));
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().text, "response body exceeds 1000 bytes");
  }
  auto err = fetch(c, get(srv.url("/err")));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->first, 500);
  // The caller still gets the status and the first 100 bytes, enough to report what the server
  // said.
  EXPECT_EQ(err->second, std::string(100, 'e'));
  // None of the three answers was read to its end in full, so none of their connections may be
  // reused. The request after this shows that the client itself still works.
  EXPECT_EQ(c.idle_connections(), 0U);
  EXPECT_TRUE(fetch(c, get(srv.url("/ok"))).has_value());
  // The default cap is 64 MiB.
  EXPECT_EQ(client().options().max_body_bytes, 67108864U);
}

TEST_F(HttpClientTest, BrokenAnswersAreTransportErrors) {
  LoopbackHttp srv;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each trailer line is 8 bytes, far below the limit. Only their sum, over 70 KiB, passes it, so
  // the lines have to be counted together.
  std::string many_trailers = chunked + "1\r\nx\r\n0\r\n";
  while (many_trailers.size() <= 70 * 1024) many_trailers += "x-t: v\r\n";
  struct Case {
    const char* path;
    Reply reply;
    const char* error;
  };
  // The first two cases end the stream inside a body, once with a plain body and once with a
  // chunked one. Both must fail, or a cut answer would pass for a whole one.
  const std::vector<Case> cases = {
      {"/cut", Reply{.body = std::string(100, 'x'), .stop_after = 60}, "connection closed before the end of the body"},
      {"/cutchunk", Reply{.chunks = {"abc", "def"}, .stop_after = 58}, "connection closed before the end of the body"},
      {"/garbage", Reply{.raw = "HTTP/1.1 200 OK\r\nbad header line\r\n\r\n"}, "bad field"},
      {"/nostatus", Reply{.raw = "hello there\r\n\r\n"}, "bad version"},
      {"/hugehead",
       Reply{.headers = {{"x-big", std::string(70 * 1024, 'h')}}},
       "header limit exceeded"},
      {"/closed", Reply{.raw = ""}, "connection closed before the response"},
      // Chunk lines and trailers are held under the header limit, not buffered until they end.
      {"/longext", Reply{.raw = chunked + "1;" + std::string(100 * 1024, 'e')}, "header limit exceeded"},
      {"/longext2", Reply{.raw = chunked + "1\r\nx\r\n2;" + std::string(100 * 1024, 'e')}, "header limit exceeded"},
      {"/longtrailer", Reply{.raw = chunked + "1\r\nx\r\n0\r\nx-t: " + std::string(100 * 1024, 't')},
       "header limit exceeded"},
      {"/manytrailers", Reply{.raw = many_trailers}, "header limit exceeded"},
      // No upgrade is ever asked for, and no transfer coding but chunked is decoded.
      {"/switch",
       Reply{.raw = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "unexpected 101 Switching Protocols: no upgrade was asked for"},
      {"/gzipchunked", Reply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n\x1f\x8b\r\n0\r\n\r\n"},
       "transfer coding not supported: gzip"},
      {"/gzip", Reply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b"},
       "transfer coding not supported: gzip"},
      {"/twofields",
       Reply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: x-custom\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "2\r\nok\r\n0\r\n\r\n"},
       "transfer coding not supported: x-custom"},
  };
  // One client serves all cases in turn, so a connection left behind by a broken answer must not
  // disturb the next one.
  auto c = client();
  for (const auto& cs : cases) srv.route(cs.path, cs.reply);
  for (const auto& cs : cases) {
    auto r = fetch(c, get(srv.url(cs.path)));
    ASSERT_FALSE(r.has_value()) << cs.path;
    EXPECT_EQ(r.error().kind, NetError::Kind::Transport);
    // The exact text is compared, since all these failures share one kind and only the text tells
    // them apart.
    EXPECT_EQ(r.error().text, cs.error) << cs.path;
  }
}

TEST_F(HttpClientTest, ChunkLinesAndTrailersWithinTheHeaderLimitAreRead) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  LoopbackHttp srv;
  // Two chunks of one byte each, x and y. The first carries 60 KiB of extension, which still fits,
  // where the 70 KiB head of the test before does not. Extensions are skipped and never reach the
  // body.
  srv.route("/ext", Reply{.raw = chunked + "1;" + std::string(60 * 1024, 'e') + "\r\nx\r\n1;a=\"b\"\r\ny\r\n0\r\n\r\n"});
  srv.route("/trailer", Reply{.raw = chunked + "2\r\nok\r\n0;z\r\nx-t: " + std::string(60 * 1024, 't') + "\r\n\r\n"});
  // A chunked answer as large as many header limits still streams through.
  std::vector<std::string> pieces(40, std::string(8000, 'p'));
  // 40 chunks of 8000 bytes make 320000, so chunk data cannot be counting against the header
  // limit.
  srv.route("/long", Reply{.chunks = pieces});
  auto c = client();
  for (const auto& [path, body] : std::vector<std::pair<const char*, std::string>>{
           {"/ext", "xy"}, {"/trailer", "ok"}, {"/long", std::string(320000, 'p')}}) {
    auto r = fetch(c, get(srv.url(path)));
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().text;
    EXPECT_EQ(r->second, body) << path;
  }
  // The transfer coding of an answer without a body is never decoded, so it is not refused.
  srv.route("/head", Reply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"});
  srv.route("/nocontent", Reply{.raw = "HTTP/1.1 204 No Content\r\nTransfer-Encoding: gzip\r\n\r\n"});
  // A HEAD answer has no body whatever its headers say, so the client must not wait for one or
  // look at the coding.
  auto head = fetch(c, HttpRequest{.method = "HEAD", .url = srv.url("/head")});
  ASSERT_TRUE(head.has_value()) << head.error().text;
  EXPECT_EQ(head->first, 200);
  auto none = fetch(c, get(srv.url("/nocontent")));
  ASSERT_TRUE(none.has_value()) << none.error().text;
  EXPECT_EQ(none->first, 204);
}

TEST_F(HttpClientTest, HowTheHeadIsCutIntoReadsDoesNotChangeTheOutcome) {
  struct Case {
    std::string raw;
    const char* error;  // nullptr: read whole, with this body
    const char* body = "";
  };
  // The first two cases differ only in the bytes after the blank line, which must not change the
  // error. The last ends inside a field name and has to count as a closed connection, not as a bad
  // field.
  const std::vector<Case> cases = {
      {"HK\r\n\r\nuntilA thu end", "bad version"},
      {"HK\r\n\r\n", "bad version"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", nullptr, "ok"},
      {"HTTP/1.1 200 OK\r\nContent-Len", "connection closed before the response"},
  };
  LoopbackHttp srv;
  auto c = client();
  // Pieces of 1, 3 and 7 bytes put the cuts in different places, among them inside a \r\n pair and
  // inside the blank line that ends the head.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& cs = cases[i];
      SCOPED_TRACE(testing::Message() << "case " << i << ", pieces of " << piece);
      // Each combination gets a path of its own, such as /cut3_2, so no route is set twice.
      const std::string path = "/cut" + std::to_string(piece) + "_" + std::to_string(i);
      // The pause between pieces makes it likely that they arrive as separate reads instead of
      // being joined on the way.
      srv.route(path, Reply{.chunk_delay = 5ms, .raw = cs.raw, .raw_piece = piece});
      auto r = fetch(c, get(srv.url(path)));
      if (cs.error == nullptr) {
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(r->second, cs.body);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, cs.error);
      }
    }
  }
}

TEST_F(HttpClientTest, InterimAnswersArePassedOverUntilTheFinalOne) {
  // One interim head is 25 bytes, so 2622 of them make 65550, just over 64 KiB. Each alone is
  // small, and without a shared limit a server could keep the client reading forever.
  std::string many;
  while (many.size() <= 64 * 1024) many += "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    const char* path;
    Reply reply;
    int status;  // 0: fails with `text`
    const char* text;
  };
  // In /later the piece size of 25 is exactly the length of the 100 Continue head, so the final
  // head starts in the next write, 20 ms after it. In /hints two different interim answers come
  // before an error status, which has to be the one reported.
  const std::vector<Case> cases = {
      {"/continue", Reply{.raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"}, 201,
       "ok"},
      {"/hints",
       Reply{.raw = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops"},
       500, "oops"},
      // The final head in a later write than the interim one.
      {"/later",
       Reply{.chunk_delay = 20ms, .raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone",
             .raw_piece = 25},
       200, "done"},
      {"/interim_only", Reply{.raw = "HTTP/1.1 100 Continue\r\n\r\n"}, 0, "connection closed before the response"},
      // The interim heads count against the one header limit.
      {"/endless", Reply{.raw = many}, 0, "header limit exceeded"},
  };
  LoopbackHttp srv;
  for (const auto& cs : cases) srv.route(cs.path, cs.reply);
  auto c = client();
  for (const auto& cs : cases) {
    // The request carries a body but never asks for 100 Continue, so the client has to cope with
    // interim answers it did not request.
    auto r = fetch(c, HttpRequest{.method = "POST", .url = srv.url(cs.path), .body = "payload"});
    if (cs.status == 0) {
      ASSERT_FALSE(r.has_value()) << cs.path;
      EXPECT_EQ(r.error().text, cs.text) << cs.path;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << cs.path << ": " << r.error().text;
    EXPECT_EQ(r->first, cs.status) << cs.path;
    EXPECT_EQ(r->second, cs.text) << cs.path;
  }
}

TEST_F(HttpClientTest, BadRequestsFailBeforeAnythingIsSent) {
  LoopbackHttp srv;
  auto c = client();
  struct Case {
    HttpRequest req;
    const char* error;
  };
  // The line break in the first header value would start a second header on the wire, so the value
  // is refused. The error names the header but does not quote its value.
  const std::vector<Case> cases = {
      {{.url = srv.url("/"), .headers = {{"Authorization", "Bearer sk-123\r\nX-Evil: 1"}}},
       "invalid value in header authorization"},
      {{.url = "http://example.com/?key=sk-123"}, "plain http is allowed only to a loopback host"},
      {{.url = "ftp://127.0.0.1/"}, "URL scheme not supported"},
      {{.method = "GE T", .url = srv.url("/")}, "invalid HTTP method"},
  };
  for (const auto& cs : cases) {
    auto r = fetch(c, cs.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, cs.error);
    // Error texts tend to end up in logs, so a key from a header or a URL must not appear in them.
    EXPECT_EQ(r.error().text.find("sk-123"), std::string::npos);
  }
  // Port 99999 is above 65535. The wording of this error is left open, and only the absence of the
  // key is checked.
  auto bad = fetch(c, get("http://127.0.0.1:99999/?key=sk-123"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text.find("sk-123"), std::string::npos);
  // Several of the cases point at this running server, so an empty list shows they were refused
  // before sending.
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(HttpClientTest, TlsPeersAreCheckedAgainstTheGivenRoots) {
  LoopbackHttp good(LoopbackHttp::Tls::Good), wrong(LoopbackHttp::Tls::WrongName),
      expired(LoopbackHttp::Tls::Expired);
  for (auto* s : {&good, &wrong, &expired}) s->route("/", Reply{.body = "secure"});
  auto c = client();
  auto ok = fetch(c, get(good.url("/")));
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(ok->second, "secure");
  // Reaches the same server by name, so its certificate has to be valid for localhost as well as
  // for the host in url().
  auto by_name = fetch(c, get("https://localhost:" + std::to_string(good.port()) + "/"));
  ASSERT_TRUE(by_name.has_value()) << by_name.error().text;
  // One certificate has the wrong name and the other is out of date. Both have to fail during the
  // handshake, before any request goes out.
  for (auto* s : {&wrong, &expired}) {
    auto r = fetch(c, get(s->url("/")));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("TLS handshake: ")) << r.error().text;
  }
  // The built-in roots do not know the test CA.
  auto builtin = HttpClient::build({.user_agent = "t"}).value();
  auto r = fetch(builtin, get(good.url("/")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("TLS handshake: ")) << r.error().text;
  EXPECT_TRUE(wrong.requests().empty());
}

TEST_F(HttpClientTest, LimitsNameThemselvesWhenTheyRunOut) {
  LoopbackHttp srv;
  // This server takes the connection but does not answer the handshake, so the connect limit has
  // to cover TLS and not just TCP.
  LoopbackHttp mute(LoopbackHttp::Tls::Good, /*handshake=*/false);
  srv.route("/silent", Reply{.silence = true});
  srv.route("/slow", Reply{.chunks = {"a", "b", "c"}, .chunk_delay = 600ms});
  struct Case {
    HttpClientOptions opts;
    std::string url;
    const char* error;
  };
  // In the second case each 600 ms wait is far below the 5 s read limit, but three chunks take
  // longer than the 1 s allowed for the whole request. The error has to name the limit that really
  // ran out.
  const std::vector<Case> cases = {
      {{.read_timeout = 1s}, srv.url("/silent"), "read timed out after 1 s"},
      {{.read_timeout = 5s, .request_timeout = 1s}, srv.url("/slow"), "request timed out after 1 s"},
      {{.connect_timeout = 1s}, mute.url("/"), "connect timed out after 1 s"},
  };
  for (const auto& cs : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = fetch(client(cs.opts), get(cs.url));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << cs.error;
    EXPECT_EQ(r.error().text, cs.error);
    // The lower bound sits slightly under 1 s to leave room for timer slack. The upper one shows
    // that the call ended on its own limit instead of hanging.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
  }
  // A slow body whose every wait is short enough is not a read timeout.
  auto ok = fetch(client({.read_timeout = 2s}), get(srv.url("/slow")));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->second, "abc");
}

// The parameter name matches in any case, and its value loses its quotes and is lowercased.
// Without a charset the text is read as UTF-8, where the stray FF becomes the replacement
// character EF BF BD. In ISO-8859-1 each byte is a character, so both E9 bytes turn into C3 A9.
TEST(CharsetTest, DecodesByCharset) {
  EXPECT_EQ(content_type_charset("text/plain; Charset=\"UTF-8\"; x=y"), "utf-8");
  EXPECT_EQ(content_type_charset("application/json"), "");
  EXPECT_EQ(decode_charset("ok\xFF", ""), "ok\xEF\xBF\xBD");
  EXPECT_EQ(decode_charset("\xE9t\xE9", "iso-8859-1"), "\xC3\xA9t\xC3\xA9");
}
