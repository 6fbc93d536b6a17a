/*
 * Checks the in-memory channel store: replacement and order of records, duplicate detection by
 * provider id, message listing, lookup of sent messages by key, and removal. Store operations are
 * awaitables, and ok runs each one to its end, so the tests read as plain sequential calls.
 * Channels, threads, messages and seen ids affect one another, so the order of calls matters: a
 * thread must be stored before an inbound message on it can count as seen. The last test reaches
 * the same state through the direct interface, from several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/channel/store.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::channel {
namespace {

using test_support::run;

// Runs the operation and unwraps its result. A failure is recorded without ending the test, and a
// default T is returned so that the caller can go on; for void there is nothing to return, and the
// branch is compiled out.
template <class T>
T ok(boost::asio::awaitable<ChannelResult<T>> op) {
  auto r = run(std::move(op));
  if (!r) ADD_FAILURE() << r.error().display();
  if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
}

ChannelRecord channel_rec(std::string id, std::optional<std::string> description = std::nullopt) {
  return ChannelRecord{std::move(id), std::move(description), ChannelKind::memory(), nullptr, {}};
}

// A missing provider id or key is a case of its own in these tests, so both are optional; the text
// matters just where order is checked.
ChannelMessage msg(std::string thread_id, Direction d, std::optional<std::string> provider_id,
                   std::optional<std::string> key = std::nullopt, std::string text = "x") {
  return ChannelMessage::make(std::move(thread_id), d, MessageContent::text(std::move(text)), std::move(provider_id),
                              std::move(key));
}

std::vector<std::string> texts(const std::vector<ChannelMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.content.as_text());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  ChannelStoreRef store = make_in_memory_store();
  // The stored id is channel, "#" and peer, so ("a", "u") is the thread that messages address as
  // "a#u".
  void put_thread(std::string channel, std::string peer) {
    ok(store->put_thread(ThreadRecord::make(std::move(channel), std::move(peer), {})));
  }
};

TEST_F(StoreTest, ChannelsAreReplacedByIdAndListedInIdOrder) {
  // Stored as b, then a, so a listing in insertion order would fail. The second put of "a" must
  // replace the first, leaving two records.
  ok(store->put_channel(channel_rec("b")));
  ok(store->put_channel(channel_rec("a", "first")));
  ok(store->put_channel(channel_rec("a", "second")));
  auto all = ok(store->list_channels());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[0].description, "second");
  EXPECT_EQ(all[1].id, "b");
  EXPECT_EQ(ok(store->get_channel("zz")), std::nullopt);
  EXPECT_EQ(ok(store->get_channel("b"))->id, "b");
}

TEST_F(StoreTest, ASeenPairEntersOnlyWithAnInboundMessageOnAStoredThread) {
  put_thread("a", "u");
  ok(store->append_message(msg("a#u", Direction::Inbound, "p1")));
  // No thread "a#ghost" is stored, so p2 is not marked as seen for channel "a", even though the id
  // begins with that name.
  ok(store->append_message(msg("a#ghost", Direction::Inbound, "p2")));
  ok(store->append_message(msg("a#u", Direction::Outbound, "p3", "k")));
  // Without a provider id there is nothing to mark as seen, but the append still succeeds.
  ok(store->append_message(msg("a#u", Direction::Inbound, std::nullopt)));
  EXPECT_TRUE(ok(store->is_duplicate("a", "p1")));
  EXPECT_FALSE(ok(store->is_duplicate("a", "p2")));
  EXPECT_FALSE(ok(store->is_duplicate("a", "p3")));
  // Seen ids belong to a channel: p1 on "a" says nothing about "b".
  EXPECT_FALSE(ok(store->is_duplicate("b", "p1")));
  // Kept though no thread of that id is stored.
  EXPECT_EQ(ok(store->list_messages("a#ghost", 0)).size(), 1u);
}

TEST_F(StoreTest, RemovingAThreadKeepsItsSeenIdsAndRemovingAChannelCascades) {
  ok(store->put_channel(channel_rec("a")));
  ok(store->put_channel(channel_rec("b")));
  put_thread("a", "u");
  put_thread("a", "v");
  put_thread("b", "u");
  ok(store->append_message(msg("a#u", Direction::Inbound, "p1")));
  ok(store->append_message(msg("a#v", Direction::Inbound, "p2")));
  // Same peer and same provider id as on channel "a", to show later that the cascade stops at the
  // channel's border.
  ok(store->append_message(msg("b#u", Direction::Inbound, "p1")));

  // The thread and its messages go, but p2 stays seen, so a repeated delivery is still recognised
  // after the removal.
  ok(store->remove_thread("a#v"));
  EXPECT_TRUE(ok(store->list_messages("a#v", 0)).empty());
  EXPECT_TRUE(ok(store->is_duplicate("a", "p2")));
  EXPECT_EQ(ok(store->get_thread("a#v")), std::nullopt);

  // Removing the channel also forgets its seen ids, including p2, whose thread was already gone.
  ok(store->remove_channel("a"));
  EXPECT_EQ(ok(store->get_channel("a")), std::nullopt);
  EXPECT_EQ(ok(store->get_thread("a#u")), std::nullopt);
  EXPECT_TRUE(ok(store->list_messages("a#u", 0)).empty());
  EXPECT_FALSE(ok(store->is_duplicate("a", "p1")));
  EXPECT_FALSE(ok(store->is_duplicate("a", "p2")));
  EXPECT_TRUE(ok(store->is_duplicate("b", "p1")));
  EXPECT_EQ(ok(store->list_threads("b")).size(), 1u);
  EXPECT_EQ(ok(store->list_messages("b#u", 0)).size(), 1u);
  // Removing an unknown channel is a success, since ok would report an error.
  ok(store->remove_channel("nothing"));
}

TEST_F(StoreTest, ListMessagesGivesTheNewestLimitOldestFirst) {
  for (const char* t : {"1", "2", "3", "4", "5"}) ok(store->append_message(msg("t", Direction::Inbound, {}, {}, t)));
  // A limit counts from the newest end, yet the result stays oldest first: 2 of 5 gives "4", "5".
  // Zero means no limit, and a limit beyond the length gives everything.
  const std::pair<std::uint64_t, std::vector<std::string>> cases[] = {
      {2, {"4", "5"}},
      {5, {"1", "2", "3", "4", "5"}},
      {0, {"1", "2", "3", "4", "5"}},
      {9, {"1", "2", "3", "4", "5"}},
      {1, {"5"}},
  };
  for (const auto& [limit, expected] : cases) EXPECT_EQ(texts(ok(store->list_messages("t", limit))), expected) << limit;
  EXPECT_TRUE(ok(store->list_messages("unknown", 2)).empty());
}

// Across the lengths where the kept messages fill one storage block and spill into the next.
TEST_F(StoreTest, ListMessagesKeepsEveryMessageInOrderAtAnyLength) {
  for (int n : {1, 4, 5, 12, 13, 60, 61, 124, 125, 300}) {
    SCOPED_TRACE(n);
    // Each length gets its own thread, so the messages of one round do not add to the next.
    const std::string t = "t" + std::to_string(n);
    std::vector<std::string> all;
    for (int i = 0; i < n; ++i) {
      all.push_back(std::to_string(i));
      ok(store->append_message(msg(t, Direction::Inbound, {}, {}, all.back())));
    }
    EXPECT_EQ(texts(ok(store->list_messages(t, 0))), all);
    // Capped at the length, because all.end() - 7 would point before the beginning for the
    // shortest lists. For n = 12 the tail is "5" to "11"; for n = 4 it is the whole list.
    const std::size_t tail = std::min<std::size_t>(7, all.size());
    EXPECT_EQ(texts(ok(store->list_messages(t, 7))), std::vector<std::string>(all.end() - tail, all.end()));
  }
  ok(store->remove_thread("t300"));
  EXPECT_TRUE(ok(store->list_messages("t300", 0)).empty());
}

TEST_F(StoreTest, FindSentAnswersForTheOldestMatchOnly) {
  ok(store->append_message(msg("t", Direction::Outbound, "mem-0", "k")));
  ok(store->append_message(msg("t", Direction::Outbound, "mem-1", "k")));
  // The oldest "j" message has no provider id, and the lookup stops at it: the answer is empty
  // although the later one carries mem-2.
  ok(store->append_message(msg("t", Direction::Outbound, std::nullopt, "j")));
  ok(store->append_message(msg("t", Direction::Outbound, "mem-2", "j")));
  EXPECT_EQ(ok(store->find_sent("t", "k")), "mem-0");
  EXPECT_EQ(ok(store->find_sent("t", "j")), std::nullopt);
  EXPECT_EQ(ok(store->find_sent("t", "none")), std::nullopt);
  EXPECT_EQ(ok(store->find_sent("other", "k")), std::nullopt);
}

// The key index lives with the thread's messages: it holds across many later appends (long
// keys and short ones) and goes when the thread is removed.
TEST_F(StoreTest, FindSentHoldsAcrossManyAppendsAndGoesWithItsThread) {
  // 45 characters, more than common std::string implementations keep inside the object, so the
  // lookup is tried with heap-held key text as well as with the short "s".
  const std::string long_key = "turn-" + std::string(40, 'x');
  ok(store->append_message(msg("t", Direction::Outbound, "mem-first", long_key)));
  ok(store->append_message(msg("t", Direction::Outbound, "mem-short", "s")));
  for (int i = 0; i < 3000; ++i)
    ok(store->append_message(msg("t", Direction::Outbound, "mem-" + std::to_string(i), "k" + std::to_string(i))));
  EXPECT_EQ(ok(store->find_sent("t", long_key)), "mem-first");
  EXPECT_EQ(ok(store->find_sent("t", "s")), "mem-short");
  EXPECT_EQ(ok(store->find_sent("t", "k2999")), "mem-2999");
  // The loop ends at k2999, so this is the first key never written.
  EXPECT_EQ(ok(store->find_sent("t", "k3000")), std::nullopt);
  EXPECT_EQ(ok(store->find_sent("t", "")), std::nullopt);
  ok(store->remove_thread("t"));
  EXPECT_EQ(ok(store->find_sent("t", long_key)), std::nullopt);
  // Reuses a key from before the removal. If its old entry had survived, the older match would win
  // and give mem-short.
  ok(store->append_message(msg("t", Direction::Outbound, "mem-again", "s")));
  EXPECT_EQ(ok(store->find_sent("t", "s")), "mem-again");
}

TEST_F(StoreTest, ThreadsAreListedPerChannelInIdOrderAndReturnedAsCopies) {
  put_thread("c", "zed");
  put_thread("c", "amy");
  // "cc" begins with "c", so a listing that matched on the bare channel name would wrongly take in
  // this thread.
  put_thread("cc", "amy");
  auto listed = ok(store->list_threads("c"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "c#amy");
  EXPECT_EQ(listed[1].id, "c#zed");
  EXPECT_TRUE(ok(store->list_threads("nope")).empty());

  auto copy = ok(store->get_thread("c#amy"));
  ASSERT_TRUE(copy);
  // Changes the copy alone: the stored thread stays empty until put_thread writes the copy back,
  // after which the listing reports one entry.
  copy->push_history(MessageContent::text("x"), HistoryEntry::kInbound);
  EXPECT_TRUE(ok(store->get_thread("c#amy"))->history.empty());
  ok(store->put_thread(*copy));
  EXPECT_EQ(ok(store->list_threads("c"))[0].history_len, 1u);
}

// The in-place answers are the operations' own: what one gives, the other sees, and writers on
// several threads at once lose nothing.
TEST_F(StoreTest, InPlaceAnswersMatchTheOperationsAndConcurrentWritersLoseNothing) {
  ChannelStoreNow* now = store->now();
  ASSERT_NE(now, nullptr);
  ok(store->put_channel(ChannelRecord{"a", std::nullopt, ChannelKind::memory(), nullptr,
                                      ChannelCapabilities::text_only()}));
  EXPECT_EQ(now->capabilities_now("a"), ChannelCapabilities::text_only());
  EXPECT_EQ(now->capabilities_now("zz"), std::nullopt);
  // Has to be stored before the writers start; without the thread, inbound ids would not be marked
  // and the check inside each writer would fail.
  now->put_thread_now(ThreadRecord::make("a", "u", {}));
  ASSERT_TRUE(ok(store->get_thread("a#u")));

  constexpr int kWriters = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Captures w by value, so each writer keeps its own number while the loop variable moves on.
    writers.emplace_back([now, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "p" + std::to_string(w) + "-" + std::to_string(i);
        now->append_message_now(msg("a#u", Direction::Inbound, id));
        now->append_message_now(msg("a#u", Direction::Outbound, "mem-" + id, "k" + id));
        // The writer's own append must be visible to it at once, even while the others are
        // writing.
        if (!now->is_duplicate_now("a", id)) ADD_FAILURE() << id;
      }
    });
  }
  // All writers must be finished before the totals are read.
  for (auto& t : writers) t.join();
  // Four writers with 500 rounds of two messages each: 4000 in total.
  EXPECT_EQ(ok(store->list_messages("a#u", 0)).size(), 2u * kWriters * kEach);
  EXPECT_TRUE(ok(store->is_duplicate("a", "p3-499")));
  // Among the 2000 seen, ids never seen and the same ids on another channel are not.
  for (const char* id : {"p4-0", "p0-500", "p", "mem-p0-0", ""}) EXPECT_FALSE(now->is_duplicate_now("a", id)) << id;
  EXPECT_FALSE(now->is_duplicate_now("b", "p0-0"));
  // The key is "k" in front of the id, so writer 2 in round 7 stored "kp2-7" with provider id
  // "mem-p2-7".
  EXPECT_EQ(now->find_sent_now("a#u", "kp2-7"), "mem-p2-7");
  EXPECT_EQ(ok(store->find_sent("a#u", "kp2-7")), "mem-p2-7");
  EXPECT_EQ(now->find_sent_now("a#u", "nope"), std::nullopt);
}

}  // namespace
}  // namespace nuvro::channel
