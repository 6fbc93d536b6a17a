/*
 * Runs realtime sessions against a scripted WebSocket server on the loopback and checks both ends:
 * the items the event stream yields and the frames the server recorded. Each table case connects,
 * hands the socket to a session, pushes its texts from a separate task, ends the session in the
 * way the case names and drains the events until the stream runs out. Draining is what waits for
 * the end, so a case needs a script, a close or a time limit that brings one about. Items are
 * flattened to short strings so that whole sequences can be compared.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/tts/realtime_session.hpp"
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

// A text message becomes one OutboundText; "!" starts one that does not decode.
RealtimeProtocol protocol(std::chrono::milliseconds write_limit = 30s) {
  RealtimeProtocol p;
  // The name turns up in the session's error texts: for "!x", the decode error "cannot read !x"
  // reaches the stream as "transport error: rt parse: cannot read !x".
  p.name = "rt";
  p.decode = [](const std::string& text) -> std::expected<std::vector<RealtimeEvent>, std::string> {
    if (text.starts_with("!")) return std::unexpected("cannot read " + text);
    return std::vector<RealtimeEvent>{RealtimeEvent{RealtimeEvent::OutboundText{text, true}}};
  };
  p.write_limit = write_limit;
  return p;
}

// "E:" marks an error item; a trailing '*' in an expectation matches by prefix.
std::string show(const RealtimeItem& item) {
  if (!item) return "E:" + item.error().display();
  // Decoded text is shown bare and other events by their kind, so a scripted message "done" could
  // not be told apart from the Done event.
  if (const auto* t = std::get_if<RealtimeEvent::OutboundText>(&item->value)) return t->text;
  return std::string(item->kind());
}

// Returns only when next() yields an empty optional; error items are collected like the rest and
// do not stop the loop. There is no time limit here, and the stream is held by reference, so it
// must outlive the coroutine.
asio::awaitable<std::vector<std::string>> drain(RealtimeEventStream& s) {
  std::vector<std::string> out;
  for (;;) {
    auto next = s.next();
    auto item = co_await std::move(next);
    if (!item) co_return out;
    out.push_back(show(*item));
  }
}

void expect_items(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // The size check has to come first because the loop indexes got by want's positions. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with('*'))
      EXPECT_TRUE(got[i].starts_with(want[i].substr(0, want[i].size() - 1))) << got[i];
    else
      EXPECT_EQ(got[i], want[i]);
  }
}

std::vector<std::string> frames(const test_support::WsRecorded& r) { return test_support::frame_texts(r); }

// How the test itself ends the session. With Nothing it does not, so the server's script or a time
// limit must.
enum class End { Close, CloseTwice, Drop, Nothing };

struct Case {
  const char* name;
  std::vector<WsStep> script;
  std::vector<std::string> pushes;
  End end;
  std::vector<std::string> items;
  // Empty means the recorded frames are not compared, not that none are expected.
  std::vector<std::string> frames;
  net::WsOptions options = {.connect_timeout = 5s};
  std::chrono::milliseconds write_limit = 30s;
};

class RealtimeWsTest : public test_support::RuntimeTest {
 protected:
  RealtimeWsTest() : RuntimeTest("rtws-test", "rtws-blocking") {}

  net::NetResult<net::WsStream> open(const LoopbackWs& srv, net::WsOptions o) {
    // The lambda captures nothing and takes its data as parameters: these are copied into the
    // coroutine frame, while captures would live only as long as the lambda object.
    return run([](std::string url, net::WsOptions o) -> asio::awaitable<net::NetResult<net::WsStream>> {
      auto op = net::connect_ws(std::move(url), {}, std::move(o));
      co_return co_await std::move(op);
    }(srv.url("/rt"), std::move(o)));
  }
};

}  // namespace

TEST_F(RealtimeWsTest, EventsEndWithOneDone) {
  // Eight of these make 32 MiB, pushed at a service that reads nothing, so that a send is still
  // unfinished when the 200ms write limit runs out.
  const std::string big(4 << 20, 'a');
  // In the size case the limit is 8 bytes: "fine" has 4 and passes, "far too long" has 12 and
  // fails the read. In the expected frames, 1005 is the WebSocket code for a close frame that
  // carries no status.
  const std::vector<Case> cases = {
      {"the service closes: its events, then Done",
       {WsStep::text("a"), WsStep::binary("ignored"), WsStep::text("!x"), WsStep::text("b"), WsStep::close(1000)},
       {},
       End::Nothing,
       {"a", "E:transport error: rt parse: cannot read !x", "b", "done"},
       {}},
      {"close: queued messages, then the close frame; the answer ends the stream",
       {WsStep::text("hello"), WsStep::await_frames(2)},
       {"x", "y"},
       End::Close,
       {"hello", "done"},
       {"text:x", "text:y", "close:1005"}},
      {"a second close sends nothing more",
       {WsStep::await_frames(1)},
       {"x"},
       End::CloseTwice,
       {"done"},
       {"text:x", "close:1005"}},
      {"dropping the session closes like close",
       {WsStep::await_frames(1)},
       {"x"},
       End::Drop,
       {"done"},
       {"text:x", "close:1005"}},
      {"a failed read is one recv item, then Done",
       {WsStep::text("fine"), WsStep::text("far too long"), WsStep::stall()},
       {},
       End::Nothing,
       {"fine", "E:transport error: rt recv: Space limit exceeded*", "done"},
       {},
       {.connect_timeout = 5s, .max_message_bytes = 8}},
      {"a connection that ends without a close frame is a read error",
       {WsStep::text("a"), WsStep::hangup()},
       {},
       End::Nothing,
       {"a", "E:transport error: rt recv: *", "done"},
       {}},
      {"a service that stops reading: the send times out and the connection drops",
       {WsStep::stall()},
       {big, big, big, big, big, big, big, big},
       End::Nothing,
       {"E:transport error: rt recv: IO error: a send did not finish in time", "done"},
       {},
       {.connect_timeout = 5s},
       200ms},
      {"a close frame the service never answers: the connection drops with an error item, then Done",
       {WsStep::stall()},
       {},
       End::Close,
       {"E:transport error: rt recv: IO error: the service did not answer the close in time", "done"},
       {},
       {.connect_timeout = 5s, .close_timeout = 200ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWs srv;
    srv.script({WsScript{c.script}});
    auto ws = open(srv, c.options);
    ASSERT_TRUE(ws.has_value()) << ws.error().text;
    auto [items, after] = run([](asio::any_io_executor ex, net::WsStream ws, const Case& c)
                                  -> asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
      auto s = std::make_unique<RealtimeWs>(RealtimeWs::start(ex, std::move(ws), protocol(c.write_limit)));
      // Taken before the session is ended, so that the events can still be drained after the Drop
      // case has destroyed the session.
      auto events = s->events();
      // A stalled service keeps the pushes waiting: they go on in a task of their own.
      auto pushes = rt::spawn(ex, [](RealtimeWs& s, std::vector<std::string> p) -> asio::awaitable<void> {
        for (auto& m : p) {
          auto op = s.send_text(std::move(m));
          if (!co_await std::move(op)) co_return;
        }
      }(*s, c.pushes));
      // The pushes must be finished before the session is closed or destroyed: the task holds a
      // reference to it, and a late push would be refused instead of sent. With Nothing the join
      // waits until after the drain, since a stalled send ends only with the connection.
      if (c.end != End::Nothing) {
        auto joined = pushes.join();
        (void)co_await std::move(joined);
      }
      for (int i = 0; i < (c.end == End::Close ? 1 : c.end == End::CloseTwice ? 2 : 0); ++i) {
        auto closing = s->close();
        co_await std::move(closing);
      }
      if (c.end == End::Drop) s.reset();
      auto draining = drain(*events);
      auto got = co_await std::move(draining);
      auto joined = pushes.join();
      (void)co_await std::move(joined);
      // Both tasks have ended with the stream: nothing is accepted any more.
      std::string late = "dropped";
      // After Drop there is no session left to ask, so late keeps its initial text and the check
      // on it is skipped below.
      if (s) {
        auto op = s->send_text("late");
        auto r = co_await std::move(op);
        late = r ? "accepted" : r.error().display();
      }
      co_return std::pair{std::move(got), std::move(late)};
    }(asio::any_io_executor(rt().executor()), *ws, c));
    expect_items(items, c.items);
    if (c.end != End::Drop) {
      EXPECT_EQ(after, "transport error: rt: stream closed");
    }
    if (c.frames.empty()) continue;
    // The server records frames on its own schedule, so the test polls until enough have arrived;
    // the exact comparison follows.
    const bool recorded = run(test_support::eventually([&] {
      const auto conns = srv.connections();
      return !conns.empty() && conns[0].frames.size() >= c.frames.size();
    }));
    EXPECT_TRUE(recorded);
    EXPECT_EQ(frames(srv.connections().at(0)), c.frames);
  }
}

TEST_F(RealtimeWsTest, PushesAfterCloseFailAtOnceAndEventsAreHandedOutOnce) {
  LoopbackWs srv;
  srv.script({WsScript{{WsStep::text("a"), WsStep::await_frames(1)}}});
  auto ws = open(srv, {.connect_timeout = 5s});
  ASSERT_TRUE(ws.has_value()) << ws.error().text;
  auto [first, second, late] = run([](asio::any_io_executor ex, net::WsStream ws)
      -> asio::awaitable<std::tuple<std::vector<std::string>, std::vector<std::string>, std::string>> {
    auto s = RealtimeWs::start(ex, std::move(ws), protocol());
    auto events = s.events();
    auto again = s.events();
    auto draining_again = drain(*again);
    // The second stream must end without any item, not even Done, while the session is still open.
    auto later = co_await std::move(draining_again);
    auto sending = s.send_text("x");
    auto sent = co_await std::move(sending);
    // EXPECT, not ASSERT: ASSERT contains a plain return statement, which a coroutine does not
    // allow.
    EXPECT_TRUE(sent);
    auto closing = s.close();
    co_await std::move(closing);
    EXPECT_TRUE(s.closed());
    // Refused even before the writer has taken the close request: it would never be sent.
    auto refused = s.send_text("after close");
    auto r = co_await std::move(refused);
    auto draining = drain(*events);
    auto got = co_await std::move(draining);
    co_return std::tuple{std::move(got), std::move(later), r ? std::string("accepted") : r.error().display()};
  }(asio::any_io_executor(rt().executor()), *ws));
  EXPECT_EQ(first, (std::vector<std::string>{"a", "done"}));
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(late, "transport error: rt: stream closed");
  // The server records our close frame just after the stream ended here.
  EXPECT_TRUE(run(test_support::eventually([&] { return srv.connections().at(0).frames.size() >= 2; })));
  // The exact list also proves that "after close" never reached the wire.
  EXPECT_EQ(frames(srv.connections().at(0)), (std::vector<std::string>{"text:x", "close:1005"}));
}
