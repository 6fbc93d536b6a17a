// Reading many messages that arrive together: every size around the read buffers' edges comes
// through whole and in order, over ws and wss, and a dropped connection serves nothing more.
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
using test_support::WsScript;
using test_support::WsStep;
namespace asio = boost::asio;

namespace {

class WsStreamTest : public test_support::RuntimeTest {
 protected:
  WsStreamTest() : RuntimeTest("ws-stream", "ws-stream-blk") {}

  NetResult<WsStream> open(const LoopbackWs& srv) {
    WsOptions o{.connect_timeout = 5s, .roots_pem = test_support::test_certs().ca_pem};
    return run([](std::string url, WsOptions o) -> asio::awaitable<NetResult<WsStream>> {
      auto op = connect_ws(std::move(url), {}, std::move(o));
      co_return co_await std::move(op);
    }(srv.url("/"), std::move(o)));
  }

  // Every message until the stream ends or fails; a failure is its text, last.
  std::vector<std::string> read_all(const WsStream& ws, std::size_t at_most) {
    return run([](WsStream ws, std::size_t at_most) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      while (out.size() < at_most) {
        auto op = ws.recv();
        auto m = co_await std::move(op);
        if (!m) {
          out.push_back("error " + m.error().text);
          break;
        }
        if (m->kind == WsMessage::Kind::Close) {
          out.push_back("close");
          break;
        }
        out.push_back(std::move(m->data));
      }
      co_return out;
    }(ws, at_most));
  }
};

// A message of `n` bytes whose content shows where it was cut or joined.
std::string body(std::size_t n, char seed) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return s;
}

}  // namespace

TEST_F(WsStreamTest, BurstOfMessagesOfEverySizeArrivesWholeAndInOrder) {
  // Around Beast's frame buffer (1536), the frame header sizes (125, 126, 65535, 65536) and the
  // read-ahead buffer (64 KiB), with small messages between the large ones.
  const std::vector<std::size_t> sizes = {1,     0,     125,   126,    1535,   1536, 1537,   3,  65535,
                                          65536, 65537, 2,     200000, 12,     4096, 131072, 7,  1};
  for (const auto tls : {LoopbackHttp::Tls::None, LoopbackHttp::Tls::Good}) {
    SCOPED_TRACE(tls == LoopbackHttp::Tls::None ? "ws" : "wss");
    std::vector<WsStep> steps;
    std::vector<std::string> want;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      want.push_back(body(sizes[i], static_cast<char>(i)));
      steps.push_back(i % 2 == 0 ? WsStep::text(want.back()) : WsStep::binary(want.back()));
    }
    steps.push_back(WsStep::close());
    LoopbackWs srv(tls);
    srv.script({WsScript{steps}});
    auto ws = open(srv);
    ASSERT_TRUE(ws.has_value()) << ws.error().text;
    auto got = read_all(*ws, sizes.size() + 1);
    want.push_back("close");
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "message " << i;
  }
}

TEST_F(WsStreamTest, AbortedStreamServesNothingAlreadyReceived) {
  // Many messages land in one receive; after the drop the next read fails instead of handing
  // out what was buffered.
  std::vector<WsStep> steps;
  for (int i = 0; i < 40; ++i) steps.push_back(WsStep::text(body(2000, static_cast<char>(i))));
  steps.push_back(WsStep::stall());
  LoopbackWs srv;
  srv.script({WsScript{steps}});
  auto ws = open(srv);
  ASSERT_TRUE(ws.has_value()) << ws.error().text;
  // Waits until the whole burst has been sent, so the first read takes more than one message.
  ASSERT_TRUE(run(test_support::eventually([&] { return !srv.connections().empty(); })));
  run(rt::sleep(100ms));
  auto first = read_all(*ws, 1);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0], body(2000, 0));
  ws->abort();
  auto after = read_all(*ws, 1);
  ASSERT_EQ(after.size(), 1U);
  EXPECT_TRUE(after[0].starts_with("error ws recv: ")) << after[0];
}
