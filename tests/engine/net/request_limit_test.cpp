#include <gtest/gtest.h>

#include <string>

#include "engine/net/http_client.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/loopback/http_server.hpp"

using namespace nuvro;
using namespace nuvro::net;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using test_support::LoopbackHttp;
using test_support::Reply;

namespace {

class RequestLimitTest : public test_support::RuntimeTest {
 protected:
  RequestLimitTest() : RuntimeTest("limit-test", "limit-blocking") {}

  // Reads a streamed body with a pause of `pause` after the first piece (a reader that takes
  // its time); the body text, or the error.
  NetResult<std::string> read_slowly(RequestLimit limit, std::chrono::milliseconds pause) {
    auto client = HttpClient::build({.user_agent = "t", .request_timeout = 5s}).value();
    HttpRequest req{.url = server.url("/s")};
    req.limit = limit;
    return run([](HttpClient c, HttpRequest r, std::chrono::milliseconds pause) -> asio::awaitable<NetResult<std::string>> {
      auto sending = c.send(std::move(r));
      auto resp = co_await std::move(sending);
      if (!resp) co_return net_fail(resp.error());
      std::string body;
      for (bool first = true;; first = false) {
        auto reading = resp->next_chunk();
        auto piece = co_await std::move(reading);
        if (!piece) co_return net_fail(piece.error());
        if (!*piece) co_return body;
        body += **piece;
        if (first) {
          auto nap = rt::sleep(pause);
          co_await std::move(nap);
        }
      }
    }(client, std::move(req), pause));
  }

  LoopbackHttp server;
};

}  // namespace

TEST_F(RequestLimitTest, ActiveLimitCountsOnlySendingAndReading) {
  // More than the sockets buffer, so the rest must be read after the pause.
  const std::string big(16U << 20, 'b');
  server.route("/s", Reply{.chunks = {"a", big}});
  // The pause alone outlasts the 5 s limit; reading the rest stays well inside it, also under
  // the sanitizers on a loaded machine.
  auto body = read_slowly(RequestLimit::Active, 6000ms);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "a" + big);
  EXPECT_EQ(read_slowly(RequestLimit::Wall, 6000ms).error(), NetError::transport("request timed out after 5 s"));
}

TEST_F(RequestLimitTest, ActiveLimitStillEndsAStalledBody) {
  // Pieces that keep coming for longer than the limit: the reading time adds up.
  server.route("/s", Reply{.chunks = std::vector<std::string>(80, "x"), .chunk_delay = 100ms});
  auto r = read_slowly(RequestLimit::Active, 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.find("request timed out"), 0U) << r.error().text;
}
