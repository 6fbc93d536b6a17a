/*
 * Checks the broadcast of channel events: their JSON text, where a new stream starts, when
 * listening holds, and what a reader gets after falling behind, after closing or after a cancelled
 * wait. The runtime tests emit TurnStarted events numbered through message_id, read them back with
 * take, and compare the joined labels with one string, so order, gaps and the end of the stream
 * show up together. A stream has to be subscribed before the events it should see are emitted.
 * Copies of a stream share one read position, so a later take continues where the last one
 * stopped.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/channel/events.hpp"
#include "engine/rt/rt.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::channel {
namespace {

namespace asio = boost::asio;
using test_support::RuntimeTest;

ChannelEvent numbered(int i) { return TurnStarted{"t", std::to_string(i)}; }

// The message id of a TurnStarted, "closed" at the end, or the kind of anything else.
std::string label(const std::optional<ChannelEvent>& e) {
  // recv gives an empty optional once the channel is closed and drained; the lines below
  // dereference it, so this test comes first.
  if (!e) return "closed";
  if (const auto* t = std::get_if<TurnStarted>(&*e)) return t->message_id;
  return std::string(event_kind(*e));
}

// The labels of the next n events, joined with ",".
asio::awaitable<std::string> take(ChannelEventStream s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto op = s.recv();
    if (i) out += ',';
    // The loop goes on after a closed stream, so two events left and n = 4 give two labels
    // followed by "closed,closed".
    out += label(co_await std::move(op));
  }
  co_return out;
}

class EventsTest : public RuntimeTest {
 protected:
  EventsTest() : RuntimeTest("chan-ev", "chan-ev-block") {}
};

// Texts are compared byte for byte, so key order counts, and an absent id must drop its key rather
// than print null.
TEST(EventJson, KeysAreSortedAndAbsentErrorIdsLeftOut) {
  const std::pair<ChannelEvent, const char*> cases[] = {
      {ProviderConnected{ChannelKind::memory(), "mem"}, R"({"channel_id":"mem","kind":"provider_connected","provider":"memory"})"},
      {ProviderDisconnected{ChannelKind::custom("x"), "c", "detached"},
       R"({"channel_id":"c","kind":"provider_disconnected","provider":{"custom":"x"},"reason":"detached"})"},
      {ThreadOpened{"mem#a", "mem", "a"}, R"({"channel_id":"mem","kind":"thread_opened","peer":"a","thread_id":"mem#a"})"},
      {ThreadClosed{"mem#a", "closed"}, R"({"kind":"thread_closed","reason":"closed","thread_id":"mem#a"})"},
      {MessageReceived{"mem#a", "m1", "a", "hi"},
       R"({"kind":"message_received","message_id":"m1","peer":"a","summary":"hi","thread_id":"mem#a"})"},
      {MessageDuplicate{"mem#a", "p1"}, R"({"kind":"message_duplicate","provider_msg_id":"p1","thread_id":"mem#a"})"},
      {TurnStarted{"mem#a", "m1"}, R"({"kind":"turn_started","message_id":"m1","thread_id":"mem#a"})"},
      {TurnCompleted{"mem#a", "m1", "ok"},
       R"({"kind":"turn_completed","message_id":"m1","output_summary":"ok","thread_id":"mem#a"})"},
      {MessageSent{"mem#a", "m2", "mem-0"}, R"({"kind":"message_sent","message_id":"m2","provider_msg_id":"mem-0","thread_id":"mem#a"})"},
      {ErrorEvent{std::nullopt, std::nullopt, "boom"}, R"({"kind":"error","reason":"boom"})"},
      {ErrorEvent{"mem#a", "m1", "boom"}, R"({"kind":"error","message_id":"m1","reason":"boom","thread_id":"mem#a"})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(json_dump(event_json(event)), text);
}

TEST_F(EventsTest, WithNoStreamEventsAreDroppedAndAStreamStartsAtTheCurrentEnd) {
  ChannelEvents events;
  events.emit(numbered(0));
  auto first = events.subscribe();
  events.emit(numbered(1));
  auto second = events.subscribe();
  events.emit(numbered(2));
  // Event 0 had no stream and is gone. Reading 2 here does not take it from the second stream,
  // which has its own position.
  EXPECT_EQ(run(take(first, 2)), "1,2");
  EXPECT_EQ(run(take(second, 1)), "2");
}

// Listening while any stream, or a copy of one, is alive, seen through every copy of the events.
TEST_F(EventsTest, ListeningLastsWhileAnyStreamLives) {
  ChannelEvents events;
  const ChannelEvents copy = events;
  EXPECT_FALSE(events.listening());
  std::optional<ChannelEventStream> first(events.subscribe());
  std::optional<ChannelEventStream> second(copy.subscribe());
  // The alias is a copy of the first stream and alone keeps listening true once both originals are
  // reset.
  std::optional<ChannelEventStream> alias(*first);
  EXPECT_TRUE(copy.listening());
  first.reset();
  second.reset();
  EXPECT_TRUE(events.listening());
  alias.reset();
  EXPECT_FALSE(events.listening());
  EXPECT_FALSE(copy.listening());
  auto again = events.subscribe();
  EXPECT_TRUE(copy.listening());
  events.emit(numbered(1));
  EXPECT_EQ(run(take(again, 1)), "1");
}

TEST_F(EventsTest, AStreamBehindByMoreThanTheCapacitySkipsSilentlyToTheOldestKept) {
  ChannelEvents events;
  auto stream = events.subscribe();
  for (int i = 1; i <= 600; ++i) events.emit(numbered(i));
  // Nothing was read while 600 events came in. Starting at 89 means 88 were dropped and 600 - 88 =
  // 512 kept.
  EXPECT_EQ(run(take(stream, 3)), "89,90,91");
}

TEST_F(EventsTest, AClosedChannelIsDrainedThenGivesNothingOnEveryCall) {
  // The optional lets the test destroy the events object while the stream lives on.
  std::optional<ChannelEvents> events(std::in_place);
  auto stream = events->subscribe();
  events->emit(numbered(1));
  events->emit(ThreadClosed{"t", "closed"});
  events.reset();
  EXPECT_EQ(run(take(stream, 4)), "1,thread_closed,closed,closed");
}

TEST_F(EventsTest, ACancelledRecvLosesNoEventAndFreesTheStream) {
  ChannelEvents events;
  auto stream = events.subscribe();
  auto waiting = rt::spawn(rt(), take(stream, 1));
  auto behind = rt::spawn(rt(), take(stream, 1));
  waiting.abort();
  // Joined before event 7 is emitted, so the cancelled take can't receive it and leave the other
  // one waiting for good.
  auto aborted = waiting.blocking_join();
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is_cancelled());
  events.emit(numbered(7));
  auto got = behind.blocking_join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "7");
  events.emit(numbered(8));
  EXPECT_EQ(run(take(stream, 1)), "8");
}

}  // namespace
}  // namespace nuvro::channel
