/*
 * Checks that a UsageMeter sums money and tokens overall, per full key and per first and second
 * key part, and that it publishes a record to its sink. record() adds an entry, and snapshot()
 * gives the tallies for comparison. Copies share those tallies, so a record made through one shows
 * in the other, also when several threads record at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "engine/agent/usage_meter.hpp"

namespace nuvro::agent {
namespace {

UsageEntry keyed(std::string a, std::string b, std::string c, std::uint64_t money, std::uint32_t tokens) {
  return {UsageKey{std::move(a), std::move(b), std::move(c)}, money, tokens};
}

TEST(UsageMeter, AnEntryWithoutKeyChangesOnlyTheTotals) {
  UsageMeter m;
  m.record({std::nullopt, 250, 40});
  UsageSnapshot s = m.snapshot();
  EXPECT_EQ(s.money_total_micro_usd, 250u);
  EXPECT_EQ(s.tokens_total, 40u);
  EXPECT_TRUE(s.by_key.empty() && s.by_first.empty() && s.by_second.empty());
}

// For p/m2/x the money is 20 + 5 = 25 and the tokens 2 + 3 = 5; p alone adds the m1 record too,
// giving 35 and 6.
TEST(UsageMeter, KeyedEntriesAddUpPerFullKeyAndPerFirstAndSecondPart) {
  UsageMeter m;
  m.record(keyed("p", "m1", "x", 10, 1));
  m.record(keyed("p", "m2", "x", 20, 2));
  m.record(keyed("p", "m2", "x", 5, 3));
  UsageSnapshot s = m.snapshot();
  EXPECT_EQ(s.by_key.size(), 2u);
  EXPECT_EQ(s.by_key.at("p/m1/x"), (UsageTally{10, 1}));
  EXPECT_EQ(s.by_key.at("p/m2/x"), (UsageTally{25, 5}));
  EXPECT_EQ(s.by_first.size(), 1u);
  EXPECT_EQ(s.by_first.at("p"), (UsageTally{35, 6}));
  EXPECT_EQ(s.by_second.size(), 2u);
  EXPECT_EQ(s.by_second.at("m2"), (UsageTally{25, 5}));
  EXPECT_FALSE(s.by_first.contains("x") || s.by_second.contains("x"));  // the third part only keys the full text
  EXPECT_EQ(m.money_total_micro_usd(), 35u);
  EXPECT_EQ(m.tokens_total(), 6u);
}

// The full key is the parts joined by a slash, so a/b, c, z and a, b/c, z both become a/b/c/z and
// are summed together. The part sums use the raw parts and keep them apart.
TEST(UsageMeter, KeysWhosePartsHoldTheSeparatorCanShareAFullKeyButNotPartSums) {
  UsageMeter m;
  m.record(keyed("a/b", "c", "z", 1, 1));
  m.record(keyed("a", "b/c", "z", 2, 2));
  UsageSnapshot s = m.snapshot();
  EXPECT_EQ(s.by_key.size(), 1u);
  EXPECT_EQ(s.by_key.at("a/b/c/z"), (UsageTally{3, 3}));
  EXPECT_EQ(s.by_first.size(), 2u);
  EXPECT_EQ(s.by_second.size(), 2u);
}

TEST(UsageMeter, TokenSumsStopAtTheLargestCountInsteadOfWrapping) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  UsageMeter m;
  m.record(keyed("p", "m", "x", 1, kMax - 1));
  // kMax - 1 + 5 would wrap to 3; each token tally stops at kMax instead, while the money goes on
  // counting.
  m.record(keyed("p", "m", "x", 1, 5));
  UsageSnapshot s = m.snapshot();
  EXPECT_EQ(s.tokens_total, kMax);
  EXPECT_EQ(s.by_key.at("p/m/x").tokens, kMax);
  EXPECT_EQ(s.by_first.at("p").tokens, kMax);
  EXPECT_EQ(s.by_second.at("m").tokens, kMax);
  EXPECT_EQ(s.money_total_micro_usd, 2u);
}

TEST(UsageMeter, CopiesShareTheTalliesAndConcurrentRecordsAreEachCountedOnce) {
  UsageMeter m;
  UsageMeter copy = m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Half of the threads record through the copy and half through the original; the shared
      // tallies give 8 * 1000 = 8000 tokens and three times that in money.
      const UsageMeter& use = t % 2 ? m : copy;
      for (int i = 0; i < 1000; ++i) use.record(keyed("p", t % 2 ? "odd" : "even", "x", 3, 1));
    });
  for (auto& t : threads) t.join();
  UsageSnapshot s = m.snapshot();
  EXPECT_EQ(s.tokens_total, 8000u);
  EXPECT_EQ(s.money_total_micro_usd, 24000u);
  EXPECT_EQ(s.by_first.at("p"), (UsageTally{24000, 8000}));
  EXPECT_EQ(s.by_second.at("odd").tokens + s.by_second.at("even").tokens, 8000u);
}

TEST(UsageMeter, EachRecordIsPublishedToTheSinkWithItsKeyAndLabelAfterTheLockIsFreed) {
  auto sink = std::make_shared<UsageSink>();
  UsageMeter m;
  m.with_label("harness-1").with_sink(sink);
  std::vector<UsageEvent> events;
  std::vector<bool> lock_free;
  // Kept past the listener, so that a read stuck behind a held lock fails the test, not hangs it.
  std::vector<std::future<std::uint32_t>> reads;
  sink->listen([&](const UsageEvent& e) {
    events.push_back(e);
    // The read takes place on another thread. Were record() still holding the meter's lock while
    // it publishes, the wait would time out after two seconds and put false into lock_free.
    reads.push_back(std::async(std::launch::async, [&] { return m.tokens_total(); }));
    lock_free.push_back(reads.back().wait_for(std::chrono::seconds(2)) == std::future_status::ready);
  });
  m.record(keyed("p", "m", "x", 7, 3));
  m.record({std::nullopt, 9, 1});
  // Read with no waiting, so the listener must have run before record() returns.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].key, "p/m/x");
  EXPECT_EQ(events[0].money_micro_usd, 7u);
  EXPECT_EQ(events[0].label, "harness-1");
  EXPECT_GT(events[0].timestamp_ms, 0u);
  EXPECT_EQ(events[1].key, std::nullopt);
  EXPECT_EQ(lock_free, (std::vector<bool>{true, true}));
  // A copy without a sink publishes nothing.
  UsageMeter quiet = m;
  quiet.with_sink(nullptr).record({std::nullopt, 1, 1});
  EXPECT_EQ(events.size(), 2u);
  // 3 + 1 through m and 1 through quiet, which still adds to the shared tallies.
  EXPECT_EQ(m.tokens_total(), 5u);
}

}  // namespace
}  // namespace nuvro::agent
