/*
 * Drives the memory strategies through the chunks they return and the token budget they leave
 * behind. The budget goes into retrieve by reference, so each test checks what was spent as well
 * as what came back. Recency tests run over a real in-memory store. The summarizing and chained
 * wrappers also get a scripted member, whose chunks and failures the test picks itself. Results
 * arrive through run, which turns each awaitable into a plain result.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/knowledge/memory_strategies.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::knowledge {
namespace {

using test_support::run;

prompt::StrategyContext agent(std::string id) {
  prompt::StrategyContext ctx;
  ctx.agent_id = std::move(id);
  return ctx;
}

// The default namespace is the one agent("a1") recalls from, so a test that passes no namespace
// gets items its own retrieve can see.
core::MemoryItem item(std::string id, std::int64_t ts, Json payload = nullptr,
                      core::MemoryNamespace ns = core::MemoryNamespace::agent("a1")) {
  core::MemoryItem m;
  m.id = std::move(id);
  m.ns = std::move(ns);
  m.timestamp_ms = ts;
  m.payload = std::move(payload);
  return m;
}

// Item i has timestamp i and payload i, so the highest number is the newest: store_with(3) is
// recalled as m2, m1, m0.
std::shared_ptr<InMemoryStore> store_with(int n) {
  auto store = std::make_shared<InMemoryStore>();
  for (int i = 0; i < n; ++i) run(store->put(item("m" + std::to_string(i), i, i)));
  return store;
}

std::vector<std::string> sources(const std::vector<core::MemoryChunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.source_id);
  return out;
}

// Gives fixed chunks, taking their tokens from the budget; or fails when `fails` is set.
class FixedStrategy : public MemoryStrategy {
 public:
  FixedStrategy(std::vector<core::MemoryChunk> chunks, bool fails = false) : chunks_(std::move(chunks)), fails_(fails) {}
  // Mutable because store is const in the interface, yet the tests need to see which ids reached
  // this member.
  mutable std::vector<std::string> stored;
  prompt::Awaitable<std::vector<core::MemoryChunk>> retrieve(const prompt::StrategyContext&,
                                                             core::TokenBudget& budget) const override {
    // Fails before the budget is touched, so a failing member costs nothing.
    if (fails_) co_return fail(CoreError::memory("member down"));
    // Subtracts without looking at what is left, so the unsigned counter wraps if the chunks cost
    // more than the budget holds.
    for (const auto& c : chunks_) budget.remaining -= c.estimated_tokens;
    co_return chunks_;
  }
  prompt::Awaitable<void> store(core::MemoryItem item) const override {
    if (fails_) co_return fail(CoreError::memory("member down"));
    stored.push_back(item.id);
    co_return Result<void>{};
  }

 private:
  std::vector<core::MemoryChunk> chunks_;
  bool fails_;
};

// The score of 0.5 differs from the 1.0 of a summary, so an untouched chunk cannot be mistaken for
// a collapsed one.
core::MemoryChunk chunk(std::string text, std::uint32_t tokens) { return {"c-" + text, text, 0.5f, tokens}; }

// A store whose list fails.
class DownStore : public MemoryStore {
 public:
  // Fails with the same error as list, so the write path can be checked with this store too.
  boost::asio::awaitable<Result<void>> put(core::MemoryItem) const override { co_return fail(CoreError::memory("down")); }
  boost::asio::awaitable<Result<std::vector<core::MemoryItem>>> list(const core::MemoryNamespace&,
                                                                     std::size_t) const override {
    co_return fail(CoreError::memory("down"));
  }
};

struct RecencyCase {
  int items;
  std::size_t limit;
  std::uint32_t per_item;
  std::uint32_t remaining;
  std::size_t want_chunks;
  std::uint32_t want_remaining;
};

class Recency : public ::testing::TestWithParam<RecencyCase> {};

TEST_P(Recency, PaysPerChunkAndStopsBeforeTheFirstItCannotPayFor) {
  const RecencyCase& c = GetParam();
  RecencyMemoryStrategy s(store_with(c.items), c.limit, c.per_item);
  // The reserved count of 7 is only a marker: it has to come back unchanged, because retrieve pays
  // from remaining alone.
  auto budget = core::TokenBudget::with_counters(c.remaining, 7);
  auto chunks = run(s.retrieve(agent("a1"), budget));
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->size(), c.want_chunks);
  EXPECT_EQ(budget.remaining, c.want_remaining);
  EXPECT_EQ(budget.reserved, 7u);
  for (const auto& ch : *chunks) {
    EXPECT_EQ(ch.score, 1.0f);
    EXPECT_EQ(ch.estimated_tokens, c.per_item);
  }
}

// With 10 items, limit 8, 32 tokens each and 100 left, three chunks cost 96 and leave 4, too
// little for a fourth. Exactly 32 buys one chunk, while 31 buys none and stays whole. At a cost of
// 0 the limit is the only bound, so 8 chunks come back and the 5 tokens remain.
INSTANTIATE_TEST_SUITE_P(Budgets, Recency,
                         ::testing::Values(RecencyCase{10, 8, 32, 100, 3, 4}, RecencyCase{3, 8, 32, 70, 2, 6},
                                           RecencyCase{3, 8, 32, 32, 1, 0}, RecencyCase{3, 8, 32, 31, 0, 31},
                                           RecencyCase{10, 8, 0, 5, 8, 5}, RecencyCase{3, 0, 32, 100, 0, 100},
                                           RecencyCase{0, 8, 32, 100, 0, 100}));

TEST(RecencyMemory, RecallsOnlyTheAgentsOwnNamespaceNewestFirst) {
  auto store = std::make_shared<InMemoryStore>();
  // The team and org items reuse the name "a1", so only the kind of namespace keeps them out. All
  // three foreign items are newer than the agent's own and would come first if they leaked in.
  for (const auto& m : {item("old", 1), item("new", 2), item("team", 3, nullptr, core::MemoryNamespace::team("a1")),
                        item("org", 3, nullptr, core::MemoryNamespace::org("a1")),
                        item("peer", 3, nullptr, core::MemoryNamespace::agent("a2"))})
    ASSERT_TRUE(run(store->put(m)));
  RecencyMemoryStrategy s(store, 8, 1);
  core::TokenBudget budget(100);
  EXPECT_EQ(sources(*run(s.retrieve(agent("a1"), budget))), (std::vector<std::string>{"new", "old"}));
}

TEST(RecencyMemory, WritesThePayloadAsCompactSortedJson) {
  struct Case {
    Json payload;
    std::string want;
  } cases[] = {
      {Json::object({{"b", 1}, {"a", Json::array({true, nullptr})}}), R"({"a":[true,null],"b":1})"},
      {"hi", "\"hi\""},
      {"tab\tq\"\x01", "\"tab\\tq\\\"\\u0001\""},
      {"é", "\"é\""},
      {1.5, "1.5"},
  };
  // Keys given as b, a come out as a, b without spaces. Quotes, tabs and control bytes are
  // escaped, while é stays as its UTF-8 bytes.
  for (const Case& c : cases) {
    auto store = std::make_shared<InMemoryStore>();
    ASSERT_TRUE(run(store->put(item("m", 1, c.payload))));
    core::TokenBudget budget(100);
    auto chunks = run(RecencyMemoryStrategy(store, 8, 1).retrieve(agent("a1"), budget));
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_EQ((*chunks)[0].text, c.want);
  }
}

TEST(RecencyMemory, StoreErrorsPassThroughAndLeaveTheBudget) {
  RecencyMemoryStrategy s(std::make_shared<DownStore>(), 8, 32);
  core::TokenBudget budget(100);
  auto r = run(s.retrieve(agent("a1"), budget));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::memory("down"));
  EXPECT_EQ(budget.remaining, 100u);
  // Store reaches the failing put, whose error comes back unchanged as well.
  EXPECT_EQ(run(s.store(item("x", 1))).error(), CoreError::memory("down"));
}

TEST(RecencyMemory, StorePutsTheItemUnderItsOwnNamespace) {
  auto store = std::make_shared<InMemoryStore>();
  RecencyMemoryStrategy s(store, 8, 32);
  // Store takes no context, so the namespace can come only from the item itself.
  ASSERT_TRUE(run(s.store(item("t", 1, nullptr, core::MemoryNamespace::team("x")))));
  EXPECT_EQ(run(store->list(core::MemoryNamespace::team("x"), 8))->size(), 1u);
}

struct SummaryCase {
  std::uint32_t ceiling;
  std::vector<core::MemoryChunk> chunks;
  std::vector<core::MemoryChunk> want;
};

class Summarizing : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summarizing, CollapsesOnlyPastTheCeiling) {
  const SummaryCase& c = GetParam();
  SummarizingMemory s(std::make_shared<FixedStrategy>(c.chunks), c.ceiling);
  core::TokenBudget budget(1000);
  auto r = run(s.retrieve(agent("a1"), budget));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, c.want);
  // Adds in 32 bits on purpose, to wrap just as the member's subtraction does: 0xFFFFFFFF + 2
  // gives 1, and the budget is expected at 999.
  std::uint32_t taken = 0;
  for (const auto& ch : c.chunks) taken += ch.estimated_tokens;
  EXPECT_EQ(budget.remaining, 1000 - taken);  // nothing given back
}

// 60 + 50 = 110 passes a ceiling of 100 and collapses, but equals a ceiling of 110 and stays as it
// is. A ceiling of 1 keeps four characters of the joined text, é counting as one although it is
// two bytes. A ceiling of 0 leaves an empty summary, unless the chunks cost nothing.
INSTANTIATE_TEST_SUITE_P(
    Ceilings, Summarizing,
    ::testing::Values(
        SummaryCase{100, {chunk("ab", 60), chunk("cd", 50)}, {{"summary", "ab\ncd", 1.0f, 100}}},
        SummaryCase{110, {chunk("ab", 60), chunk("cd", 50)}, {chunk("ab", 60), chunk("cd", 50)}},
        SummaryCase{1, {chunk("é", 1), chunk("abcd", 1)}, {{"summary", "é\nab", 1.0f, 1}}},
        SummaryCase{0, {chunk("ab", 1)}, {{"summary", "", 1.0f, 0}}},
        SummaryCase{0, {chunk("ab", 0)}, {chunk("ab", 0)}},
        SummaryCase{5, {}, {}},
        // the sum is taken exactly, not in 32 bits
        SummaryCase{100, {chunk("x", 0xFFFFFFFFu), chunk("y", 2)}, {{"summary", "x\ny", 1.0f, 100}}}));

TEST(ChainedMemory, SharesOneBudgetInOrder) {
  auto store = store_with(3);
  auto recency = std::make_shared<RecencyMemoryStrategy>(store, 8, 32);
  // The same member twice: the first pass spends 96 of 130, and the 34 left buy one more chunk,
  // m2, leaving 2.
  ChainedMemory chain({recency, recency});
  core::TokenBudget budget(130);
  auto r = run(chain.retrieve(agent("a1"), budget));
  EXPECT_EQ(sources(*r), (std::vector<std::string>{"m2", "m1", "m0", "m2"}));
  EXPECT_EQ(budget.remaining, 2u);
  ASSERT_TRUE(run(chain.store(item("new", 9))));
  // Three items plus one put from each member make 5, so the store keeps both copies under the
  // same id.
  EXPECT_EQ(run(store->list(core::MemoryNamespace::agent("a1"), 10))->size(), 5u);  // stored twice
}

TEST(ChainedMemory, EmptyChainDoesNothing) {
  ChainedMemory chain({});
  core::TokenBudget budget(10);
  EXPECT_TRUE(run(chain.retrieve(agent("a1"), budget))->empty());
  EXPECT_TRUE(run(chain.store(item("x", 1))));
}

TEST(ChainedMemory, AFailureDropsWhatWasGatheredAndStopsTheChain) {
  auto first = std::make_shared<FixedStrategy>(std::vector{chunk("a", 1)});
  auto down = std::make_shared<FixedStrategy>(std::vector<core::MemoryChunk>{}, true);
  auto last = std::make_shared<FixedStrategy>(std::vector{chunk("z", 1)});
  ChainedMemory chain({first, down, last});
  core::TokenBudget budget(10);
  auto r = run(chain.retrieve(agent("a1"), budget));
  // The chunk from the first member is lost: the caller gets the error alone, not a partial list.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::memory("member down"));
  auto st = run(chain.store(item("x", 1)));
  ASSERT_FALSE(st);
  // Members are written in order and nothing is undone: the first keeps its item, and the one
  // after the failure is never asked.
  EXPECT_EQ(first->stored, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(last->stored.empty());
}

}  // namespace
}  // namespace nuvro::knowledge
