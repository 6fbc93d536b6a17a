/*
 * Tests WsSession, which runs a reader and a writer task over one WsStream, against a scripted
 * loopback server that plays the service. Outgoing messages go through push into the writer's
 * queue and on to the socket; incoming texts go through the codec's decode and arrive as items on
 * the receiver that events hands out. finish sends the codec's closing message and then a close
 * frame, while close sends just the close frame. Draining the receiver to its end is how these
 * tests wait for the session to be over, after which the frames the server recorded can be
 * compared.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/net/ws_session.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/loopback/certs.hpp"
#include "tests/support/loopback/ws_server.hpp"

using namespace nuvro;
using namespace nuvro::net;
using namespace std::chrono_literals;
using test_support::LoopbackWs;
using test_support::WsScript;
using test_support::WsStep;
namespace asio = boost::asio;

namespace {

// "E:" marks an error item; a trailing '*' in an expectation matches by prefix.
using Item = std::string;
using Session = WsSession<Item>;

const std::string kCloseStream = R"({"type":"CloseStream"})";

// Commas split one message into several items; "!" starts a message that does not decode.
WsSessionCodec<Item> codec() {
  WsSessionCodec<Item> c;
  // What finish sends after the queued messages and before the close frame; close and dropping the
  // session leave it out.
  c.closing = {{WsOut::Kind::Text, kCloseStream}};
  c.decode = [](const std::string& text) -> std::expected<std::vector<Item>, std::string> {
    // The text is kept whole in the error, so "!bad" becomes "ws parse: !bad" and, once error has
    // wrapped it, the item "E:ws parse: !bad".
    if (text.starts_with("!")) return std::unexpected("ws parse: " + text);
    std::vector<Item> out;
    std::size_t from = 0;
    for (;;) {
      const auto comma = text.find(',', from);
      // For "b,c" the comma is at 1: "b" is added and from becomes 2. The next find gives npos,
      // and npos - 2 is still far beyond the end, so substr returns the rest, "c". An empty text
      // yields one empty item.
      out.push_back(text.substr(from, comma - from));
      if (comma == std::string::npos) return out;
      from = comma + 1;
    }
  };
  c.error = [](std::string text) { return "E:" + text; };
  return c;
}

WsOut bin(std::string s) { return {WsOut::Kind::Binary, std::move(s)}; }

// Collects items until recv comes back empty, which marks the end of the stream. The receiver is
// held by reference and must outlive the coroutine.
asio::awaitable<std::vector<Item>> drain(rt::mpsc::Receiver<Item>& rx) {
  std::vector<Item> out;
  for (;;) {
    auto next = rx.recv();
    auto item = co_await std::move(next);
    if (!item) co_return out;
    out.push_back(std::move(*item));
  }
}

// The ASSERT returns from this helper only, so the caller goes on; it also keeps the loop from
// indexing past the end of got.
void expect_items(const std::vector<Item>& got, const std::vector<Item>& want) {
  ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with('*'))
      EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - 1))) << got[i];
    else
      EXPECT_EQ(got[i], want[i]);
  }
}

std::vector<std::string> frames(const test_support::WsRecorded& r) { return test_support::frame_texts(r); }

class WsSessionTest : public test_support::RuntimeTest {
 protected:
  WsSessionTest() : RuntimeTest("wss-test", "wss-blocking") {}

  // After the closing messages the writer gives the service this long to close first.
  static WsOptions opts() { return {.connect_timeout = 5s, .close_timeout = 1000ms}; }

  NetResult<WsStream> open(const LoopbackWs& srv, WsOptions o = opts()) {
    return run([](std::string url, WsOptions o) -> asio::awaitable<NetResult<WsStream>> {
      auto op = connect_ws(std::move(url), {}, std::move(o));
      co_return co_await std::move(op);
    }(srv.url("/live"), std::move(o)));
  }
};

// What the test does after its pushes. Nothing leaves the session open, so the script has to bring
// the stream to an end.
enum class End { Finish, FinishTwice, Close, Drop, Nothing };

// One run: the service plays script while the test pushes and then ends the session as end says.
// items is what the stream must deliver; frames is what the server must have recorded, and is not
// compared when empty.
struct Ordering {
  const char* name;
  std::vector<WsStep> script;
  std::vector<std::string> pushes;
  End end;
  std::vector<Item> items;
  std::vector<std::string> frames;
  // 64 MiB, out of the way of the other cases; the failed-read case lowers it to 8 bytes, so
  // "fine" (4) passes and "far too long" (12) does not.
  std::uint64_t max_message_bytes = std::uint64_t{64} << 20;
};

}  // namespace

TEST_F(WsSessionTest, WriterAndReaderOrderings) {
  // await_frames ties the two sides together: in the first case 3 stands for x, y and the closing
  // message, so the script does not run out before these have arrived. The 200 ms sleeps stay well
  // inside the 1000 ms close wait; a pause longer than that wait would turn the late texts into a
  // timeout item.
  const std::vector<Ordering> cases = {
      {"finish: queued audio, the closing message, then the close frame",
       {WsStep::text("a"), WsStep::text("!bad"), WsStep::text("b,c"), WsStep::await_frames(3)},
       {"x", "y"},
       End::Finish,
       {"a", "E:ws parse: !bad", "b", "c"},
       {"binary:x", "binary:y", "text:" + kCloseStream, "close:1005"}},
      {"a second finish sends nothing more",
       {WsStep::await_frames(2)},
       {"x"},
       End::FinishTwice,
       {},
       {"binary:x", "text:" + kCloseStream, "close:1005"}},
      {"close: the close frame after what is queued, no closing message",
       {WsStep::await_frames(2)},
       {"x", "y"},
       End::Close,
       {},
       {"binary:x", "binary:y", "close:1005"}},
      {"a dropped session closes like close",
       {WsStep::await_frames(1)},
       {"x"},
       End::Drop,
       {},
       {"binary:x", "close:1005"}},
      {"the service closing ends the stream while the writer waits",
       {WsStep::text("a"), WsStep::binary("ignored"), WsStep::close(1000)},
       {},
       End::Nothing,
       {"a"},
       {}},
      {"after the closing message the service still has its say before our close frame",
       {WsStep::await_frames(2), WsStep::sleep(200ms), WsStep::text("final"), WsStep::text("late,last"),
        WsStep::close(1000)},
       {"x"},
       End::Finish,
       {"final", "late", "last"},
       {}},
      {"what the service sends after our close frame still reaches the stream",
       {WsStep::await_frames(1), WsStep::sleep(200ms), WsStep::text("after"), WsStep::close(1000)},
       {"x"},
       End::Close,
       {"after"},
       {}},
      {"a protocol violation is one item at once, while the service holds the connection",
       {WsStep::text("a"), WsStep::await_frames(1), WsStep::raw(test_support::server_frame(0xC1, "b")),
        WsStep::stall()},
       {"x"},
       End::Nothing,
       {"a", "E:ws recv: The WebSocket frame contained illegal reserved bits"},
       {}},
      {"a close the service never answers is one item after the close wait",
       {WsStep::await_frames(2), WsStep::stall()},
       {"x"},
       End::Finish,
       {"E:" + std::string(kWsCloseTimedOut)},
       {}},
      {"a failed read is one item, then the end",
       {WsStep::text("fine"), WsStep::text("far too long"), WsStep::stall()},
       {},
       End::Nothing,
       {"fine", "E:ws recv: Space limit exceeded*"},
       {},
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWs srv;
    srv.script({WsScript{c.script}});
    WsOptions o = opts();
    o.max_message_bytes = c.max_message_bytes;
    auto ws = open(srv, o);
    ASSERT_TRUE(ws.has_value()) << ws.error().text;
    auto [items, pushed_after] = run([](asio::any_io_executor ex, WsStream ws, const Ordering& c)
                                         -> asio::awaitable<std::pair<std::vector<Item>, bool>> {
      // Held by pointer so that the Drop case can destroy the session while the coroutine goes on.
      auto s = std::make_unique<Session>(Session::start(ex, std::move(ws), codec()));
      // Taken before the session may be dropped: the receiver stays usable without it and still
      // delivers the remaining items and the end.
      auto rx = s->events();
      for (const auto& p : c.pushes) {
        const bool ok = co_await s->push(bin(p));
        EXPECT_TRUE(ok);
      }
      if (c.end == End::Finish || c.end == End::FinishTwice) co_await s->finish();
      if (c.end == End::FinishTwice) co_await s->finish();
      if (c.end == End::Close) s->close();
      if (c.end == End::Drop) s.reset();
      auto got = co_await drain(rx);
      // Both tasks have ended with the stream: nothing is accepted any more.
      bool after = false;
      // In the Drop case there is no session left to push to, and after keeps its false.
      if (s) after = co_await s->push(bin("late"));
      co_return std::pair{std::move(got), after};
    }(asio::any_io_executor(rt().executor()), *ws, c));
    expect_items(items, c.items);
    EXPECT_FALSE(pushed_after);
    if (c.frames.empty()) continue;
    // The server records our close frame just after the stream ended here.
    const bool recorded = run(test_support::eventually([&] {
      const auto conns = srv.connections();
      // At least as many, not exactly: an unexpected extra frame must not hold up the wait, and
      // the comparison below then shows it.
      return !conns.empty() && conns[0].frames.size() >= c.frames.size();
    }));
    EXPECT_TRUE(recorded);
    EXPECT_EQ(frames(srv.connections().at(0)), c.frames);
  }
}

// The first call to events gets the live receiver; a later one gets a receiver that is already at
// its end.
TEST_F(WsSessionTest, EventsAreHandedOutOnce) {
  LoopbackWs srv;
  srv.script({WsScript{{WsStep::text("a,b"), WsStep::await_frames(1)}}});
  auto ws = open(srv);
  ASSERT_TRUE(ws.has_value()) << ws.error().text;
  auto [first, second] = run([](asio::any_io_executor ex, WsStream ws)
                                 -> asio::awaitable<std::pair<std::vector<Item>, std::vector<Item>>> {
    auto s = Session::start(ex, std::move(ws), codec());
    auto rx = s.events();
    auto again = s.events();
    // Drained before finish, while the session is still open and the service waits for a frame.
    // Were this receiver connected to the stream, the drain would not return.
    auto later = co_await drain(again);
    // Sends the closing message, the one frame the script is waiting for, so that the stream can
    // end.
    co_await s.finish();
    auto got = co_await drain(rx);
    co_return std::pair{std::move(got), std::move(later)};
  }(asio::any_io_executor(rt().executor()), *ws));
  EXPECT_EQ(first, (std::vector<Item>{"a", "b"}));
  EXPECT_TRUE(second.empty());
}

// Nobody receives at first, so the reader has to stop at a full queue and take up again as slots
// come free, without losing or reordering any of the 300 items.
TEST_F(WsSessionTest, FullItemQueueHoldsSixtyFourAndReadingResumes) {
  constexpr int kSent = 300;
  std::vector<WsStep> steps;
  for (int i = 0; i < kSent; ++i) steps.push_back(WsStep::text(std::to_string(i)));
  // Keeps the service from ending the connection until finish has sent its message, so the queue
  // is measured on a live session.
  steps.push_back(WsStep::await_frames(1));
  LoopbackWs srv;
  srv.script({WsScript{steps}});
  auto ws = open(srv);
  ASSERT_TRUE(ws.has_value()) << ws.error().text;
  auto [held, got] = run([](asio::any_io_executor ex, WsStream ws) -> asio::awaitable<std::pair<std::size_t, std::vector<Item>>> {
    constexpr int kSent = 300;
    auto s = Session::start(ex, std::move(ws), codec());
    auto rx = s.events();
    auto full = test_support::eventually([&] { return rx.size() >= Session::kQueue; });
    co_await std::move(full);
    co_await rt::sleep(50ms);  // a reader that went on would overfill it now
    // Read before the first recv, which would free a slot.
    const std::size_t held = rx.size();
    std::vector<Item> got;
    for (int i = 0; i < kSent; ++i) {
      auto next = rx.recv();
      auto item = co_await std::move(next);
      if (!item) break;
      got.push_back(std::move(*item));
    }
    co_await s.finish();
    // Nothing should be left by now. Whatever does turn up is added to got, so that a surplus item
    // fails the size check too.
    auto rest = co_await drain(rx);
    got.insert(got.end(), rest.begin(), rest.end());
    co_return std::pair{held, std::move(got)};
  }(asio::any_io_executor(rt().executor()), *ws));
  EXPECT_EQ(held, Session::kQueue);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSent));
  for (int i = 0; i < kSent; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

TEST_F(WsSessionTest, DroppedReceiverDropsItemsWhileReadingGoesOn) {
  std::vector<WsStep> steps;
  // 200 is well over the queue's 64 places: if items were still queued for a receiver that is
  // gone, the reader would stall there and never see the close frame.
  for (int i = 0; i < 200; ++i) steps.push_back(WsStep::text(std::to_string(i)));
  steps.push_back(WsStep::close(1000));
  LoopbackWs srv;
  srv.script({WsScript{steps}});
  auto ws = open(srv);
  ASSERT_TRUE(ws.has_value()) << ws.error().text;
  const bool ended = run([](asio::any_io_executor ex, WsStream ws) -> asio::awaitable<bool> {
    // The receiver is taken and destroyed at once in a block of its own, so no one is left to take
    // the items while the session itself lives on.
    auto s = Session::start(ex, std::move(ws), codec());
    { auto rx = s.events(); }
    // The reader only reaches the service's close frame past all 200 items; it then stops the
    // writer and pushes fail.
    for (int i = 0; i < 5000; ++i) {
      const bool ok = co_await s.push(bin("x"));
      if (!ok) co_return true;
      co_await rt::sleep(1ms);
    }
    co_return false;
  }(asio::any_io_executor(rt().executor()), *ws));
  EXPECT_TRUE(ended);
}

TEST_F(WsSessionTest, PushCancelledWhileTheQueueIsFullQueuesNothing) {
  // The service reads nothing for a while: the socket's buffers fill, then the writer's queue. The
  // pause outlasts the filling by far, which takes over a second under the sanitizers on a busy
  // machine: a service that reads again before the late push would let it through.
  LoopbackWs srv;
  srv.script({WsScript{{WsStep::sleep(5000ms), WsStep::echo()}}});
  auto ws = open(srv);
  ASSERT_TRUE(ws.has_value()) << ws.error().text;
  auto [queued, cancelled] = run([](asio::any_io_executor ex, WsStream ws) -> asio::awaitable<std::pair<int, bool>> {
    auto s = Session::start(ex, std::move(ws), codec());
    // 256 KiB a message, so that few are needed: the loop could offer 2000 of them, about 500 MiB,
    // far more than the socket's buffers are expected to hold.
    const std::string big(256 * 1024, 'a');
    int queued = 0;
    for (int i = 0; i < 2000; ++i) {
      // try_push does not wait: Full ends the filling, and only Queued counts towards what the
      // service must receive.
      const auto r = s.try_push(bin(big));
      if (r == Session::TryPush::Full) break;
      if (r == Session::TryPush::Queued) ++queued;
      if (i % 16 == 15) co_await rt::sleep(5ms);  // lets the writer fill the socket
    }
    // The queue is full, so this push has to wait for a place; the timeout abandons it after 50
    // ms. The message must then be gone, not slip in once a place comes free.
    auto limited = rt::timeout(50ms, s.push(bin("late")));
    auto late = co_await std::move(limited);
    const bool cancelled = !late.has_value();
    co_await s.finish();
    // Only the end of the stream matters here: draining waits until the session is over before the
    // server's record is read.
    auto rx = s.events();
    (void)co_await drain(rx);
    co_return std::pair{queued, cancelled};
  }(asio::any_io_executor(rt().executor()), *ws));
  EXPECT_TRUE(cancelled);
  const auto conns = srv.connections();
  ASSERT_EQ(conns.size(), 1U);
  int binary = 0;
  for (const auto& f : conns[0].frames) {
    if (f.kind != "binary") continue;
    EXPECT_NE(f.data, "late");
    ++binary;
  }
  // Together with the check above this shows both halves: no message that was accepted got lost,
  // and the abandoned one was not sent.
  EXPECT_EQ(binary, queued);
}

TEST_F(WsSessionTest, QueuedAudioGoesOutWholeAndInOrderBetweenPongs) {
  // Binary messages queued together leave in one write; the service pings between its reads,
  // so the reader's pongs are due while those writes are on their way (large enough to fill the
  // socket). Every message must arrive whole, in order, and every ping be answered: sizes
  // around the frame header's length forms, with text between some of them.
  const std::vector<std::size_t> sizes = {1, 125, 126, 127, 3200, 65535, 65536, 65537, 300000, 0, 2};
  for (const auto tls : {test_support::LoopbackHttp::Tls::None, test_support::LoopbackHttp::Tls::Good}) {
    SCOPED_TRACE(tls == test_support::LoopbackHttp::Tls::None ? "ws" : "wss");
    std::vector<std::string> pushes;
    for (int round = 0; round < 6; ++round) {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string s(sizes[i], ' ');
        // The letters start at a place that depends on round and size, so bytes from another
        // message stand out: the first message starts with 'a' in round 0 and with 'f' in round 1
        // (31 % 26 = 5).
        for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>('a' + (round * 31 + i * 7 + k) % 26);
        if (!s.empty()) pushes.push_back(std::move(s));
      }
    }
    std::vector<WsStep> steps;
    for (std::size_t i = 0; i < pushes.size(); ++i) {
      // One ping for each message, 60 in all, which the count of pongs at the end relies on.
      steps.push_back(WsStep::ping());
      steps.push_back(WsStep::await_frames(1));
    }
    LoopbackWs srv(tls);
    srv.script({WsScript{steps}});
    WsOptions o = opts();
    // Needed for the wss round, as opts sets no roots.
    o.roots_pem = test_support::test_certs().ca_pem;
    auto ws = open(srv, o);
    ASSERT_TRUE(ws.has_value()) << ws.error().text;
    run([](asio::any_io_executor ex, WsStream ws, const std::vector<std::string>& pushes) -> asio::awaitable<void> {
      auto s = Session::start(ex, std::move(ws), codec());
      auto rx = s.events();
      for (std::size_t i = 0; i < pushes.size(); ++i) {
        // Replaces every ninth message, from index 8 on, with a short text such as "t8"; the same
        // test on i picks the expected value at the end. pushes itself stays unchanged for that
        // comparison.
        WsOut m = i % 9 == 8 ? WsOut{WsOut::Kind::Text, "t" + std::to_string(i)} : bin(pushes[i]);
        auto op = s.push(std::move(m));
        const bool ok = co_await std::move(op);
        EXPECT_TRUE(ok);
      }
      co_await s.finish();
      (void)co_await drain(rx);
    }(asio::any_io_executor(rt().executor()), *ws, pushes));
    // The close frame is the last one the client sends, so once it is recorded the pongs and
    // messages before it are complete.
    const bool recorded = run(test_support::eventually([&] {
      const auto conns = srv.connections();
      return !conns.empty() && !conns[0].frames.empty() && conns[0].frames.back().kind == "close";
    }));
    ASSERT_TRUE(recorded);
    std::vector<std::string> data;
    std::size_t pongs = 0;
    const auto conns = srv.connections();
    for (const auto& f : conns.at(0).frames) {
      // Pongs may fall anywhere between the messages, so they are only counted, while the messages
      // keep their order.
      if (f.kind == "pong") ++pongs;
      else if (f.kind == "binary" || f.kind == "text") data.push_back(f.data);
    }
    EXPECT_EQ(pongs, pushes.size());
    // One more than was pushed, for the closing message that finish adds at the end.
    ASSERT_EQ(data.size(), pushes.size() + 1);
    for (std::size_t i = 0; i < pushes.size(); ++i) {
      EXPECT_EQ(data[i], i % 9 == 8 ? "t" + std::to_string(i) : pushes[i]) << "message " << i;
    }
    EXPECT_EQ(data.back(), kCloseStream);
  }
}
