/*
 * Checks two in-memory stores: one that lists memory items of a single namespace by time, and one
 * that keeps JSON values under a namespace and key, with optional embeddings. Tests of the second
 * mostly share a fixture whose clock advances by one per reading, so stamps give the order of the
 * puts. Its search has two orders: newest update first without a query, and cosine score with ties
 * in storage order when a query is given. The largest test compares that ranking with a plain
 * recomputation, bit for bit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/base/sort.hpp"
#include "engine/knowledge/long_store.hpp"
#include "engine/knowledge/memory_store.hpp"
#include "engine/knowledge/vector_math.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::knowledge {
namespace {

using test_support::run;

core::MemoryItem item(std::string id, core::MemoryNamespace ns, std::int64_t ts) {
  core::MemoryItem m;
  m.id = std::move(id);
  m.ns = std::move(ns);
  m.timestamp_ms = ts;
  return m;
}

std::vector<std::string> item_ids(const std::vector<core::MemoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

TEST(InMemoryStore, ListsOneNamespaceNewestFirstTiesInPutOrder) {
  InMemoryStore store;
  const auto a1 = core::MemoryNamespace::agent("a1");
  // The id "t1" is put twice and both stay listed, since a put here adds an item and doesn't
  // replace one. The team namespace shares the name "a1" with the agent namespace but is kept
  // apart from it.
  for (const auto& m : {item("old", a1, 1), item("t1", a1, 5), item("team", core::MemoryNamespace::team("a1"), 9),
                        item("t2", a1, 5), item("other", core::MemoryNamespace::agent("a2"), 9), item("t1", a1, 5)})
    ASSERT_TRUE(run(store.put(m)));
  EXPECT_EQ(item_ids(*run(store.list(a1, 10))), (std::vector<std::string>{"t1", "t2", "t1", "old"}));
  EXPECT_EQ(item_ids(*run(store.list(a1, 2))), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(run(store.list(a1, 0))->empty());
  EXPECT_TRUE(run(store.list(core::MemoryNamespace::org("a1"), 10))->empty());
  // The largest possible limit means "all of them", so it must be capped to the four items before
  // it is used as a size.
  EXPECT_EQ(run(store.list(a1, std::numeric_limits<std::size_t>::max()))->size(), 4u);
}

// ---- the long store ---------------------------------------------------------------------------

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// A clock that ticks one millisecond per reading, starting at 1000.
std::int64_t g_ticks = 1000;
std::int64_t ticking_clock() { return g_ticks++; }
std::int64_t before_epoch_clock() { return 0; }

class LongStoreTest : public ::testing::Test {
 protected:
  // The tick counter is a global that outlives each test, so it goes back to 1000 here. Without
  // this, exact stamps such as 1000 and 1002 would depend on which tests ran before.
  void SetUp() override { g_ticks = 1000; }
  void put(const Namespace& ns, std::string key, Json value, std::optional<Vector> e = std::nullopt) {
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(run(store.put(ns, key, std::move(value), std::move(e))));
  }
  std::vector<StoreItem> search(const Namespace& ns, std::size_t top_k, std::optional<Vector> q = std::nullopt) {
    // An empty Vector still gives a present, zero-length view, which is a different request from
    // no query at all. The view points into q, which stays alive until run returns.
    std::optional<std::span<const float>> view;
    if (q) view = std::span<const float>(*q);
    return *run(store.search(ns, top_k, view));
  }
  static std::vector<std::string> keys(const std::vector<StoreItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.key);
    return out;
  }
  InMemoryLongStore store{&ticking_clock};
};

TEST_F(LongStoreTest, RePutKeepsPlaceCreationAndEmbeddingUnlessGiven) {
  put({"a"}, "k", 1, Vector{1, 0});
  put({"a"}, "other", 2);
  // This third put reads the clock as 1002, which becomes the update stamp, while the creation
  // stamp stays at 1000.
  put({"a"}, "k", 3);  // no embedding: keeps {1, 0}
  auto got = *run(store.get({"a"}, "k"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, 3);
  EXPECT_EQ(got->embedding, (Vector{1, 0}));
  EXPECT_EQ(got->created_at_ms, 1000);
  EXPECT_EQ(got->updated_at_ms, 1002);
  EXPECT_EQ(got->score, 0.0f);
  put({"a"}, "k", 4, Vector{0, 1});
  EXPECT_EQ((*run(store.get({"a"}, "k")))->embedding, (Vector{0, 1}));
  // Against {1, 1} the new embedding {0, 1} scores about 0.707, and "other", having none, scores
  // 0.
  EXPECT_EQ(keys(search({}, 10, Vector{1, 1})), (std::vector<std::string>{"k", "other"}));
}

TEST_F(LongStoreTest, GetAndRemoveMatchTheNamespaceExactly) {
  put({"a", "b"}, "k", "v");
  EXPECT_FALSE(*run(store.get({"a"}, "k")));
  EXPECT_FALSE(*run(store.get({"a", "b", "c"}, "k")));
  // Removing something that isn't there succeeds, so the result can't tell whether an item was
  // deleted.
  ASSERT_TRUE(run(store.remove({"a"}, "k")));  // another namespace: nothing happens
  EXPECT_TRUE(*run(store.get({"a", "b"}, "k")));
  ASSERT_TRUE(run(store.remove({"a", "b"}, "k")));
  EXPECT_FALSE(*run(store.get({"a", "b"}, "k")));
  ASSERT_TRUE(run(store.remove({"a", "b"}, "missing")));
}

TEST_F(LongStoreTest, SearchTakesThePrefixByWholeParts) {
  put({"a"}, "1", 1);
  put({"a", "b"}, "2", 2);
  // "ab" begins with the letters of "a" but is a different part, so a search under {"a"} must
  // leave it out.
  put({"ab"}, "3", 3);
  put({}, "4", 4);
  struct Case {
    Namespace ns;
    std::vector<std::string> want;  // newest first without a query
  } cases[] = {
      {{}, {"4", "3", "2", "1"}},
      {{"a"}, {"2", "1"}},
      {{"a", "b"}, {"2"}},
      {{"a", "b", "c"}, {}},
      {{"ab"}, {"3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys(search(c.ns, 10)), c.want) << c.ns.size();
}

TEST_F(LongStoreTest, SearchWithAQueryRanksByCosine) {
  put({"n"}, "none", 0);                      // no embedding
  put({"n"}, "neg", 0, Vector{-1, 0});
  put({"n"}, "short", 0, Vector{1});          // another length
  // The length of this vector is sqrt(1 + 3) = 2, so its cosine with {1, 0} is 1/2.
  put({"n"}, "half", 0, Vector{1, 1.7320508f});
  put({"n"}, "same", 0, Vector{2, 0});
  auto hits = search({"n"}, 10, Vector{1, 0});
  // "none" and "short" both score 0 and keep their put order. They still rank above "neg", whose
  // score is -1, so a missing or unusable embedding doesn't drop an item from the results.
  EXPECT_EQ(keys(hits), (std::vector<std::string>{"same", "half", "none", "short", "neg"}));
  EXPECT_FLOAT_EQ(hits[1].score, cosine(Vector{1, 0}, Vector{1, 1.7320508f}));
  EXPECT_EQ(keys(search({"n"}, 2, Vector{1, 0})), (std::vector<std::string>{"same", "half"}));
  EXPECT_TRUE(search({"n"}, 0, Vector{1, 0}).empty());
  // The stored items keep score 0.
  EXPECT_EQ((*run(store.get({"n"}, "same")))->score, 0.0f);
}

// Scoring in batches and keeping only the top k against the rule read plainly: every item under
// the prefix scored with `cosine` in storage order (0 without an embedding of the query's
// length), stable sort, cut. Removals shift storage places.
TEST_F(LongStoreTest, QuerySearchIsThePlainRuleBitForBit) {
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  const auto vec = [&](std::size_t dim) {
    Vector v(dim);
    for (float& x : v) x = normal(gen);
    return v;
  };
  // The later assignments override the earlier ones. Item 17, for instance, meets both the zero
  // rule and the NaN rule and ends up with NaN.
  for (int i = 0; i < 40; ++i) {
    std::optional<Vector> e;
    if (i % 5 != 1) e = vec(i % 9 == 4 ? 2 : 3);  // some without, some of another length
    if (i % 7 == 3) e = Vector{0, 0, 0};
    if (i % 11 == 6) e = Vector{kNaNf, 1, 1};
    // Here i - 1 is odd, so it is never a multiple of 4 and the previous item is always in {"p"},
    // which makes the dereference valid. Items 6, 18 and 30 land in {"p"} beside the item they
    // copy.
    if (i % 6 == 0 && i > 0) e = (*run(store.get({"p"}, std::to_string(i - 1))))->embedding;  // ties
    put(i % 4 == 0 ? Namespace{"other"} : Namespace{"p"}, std::to_string(i), i, e);
  }
  for (const char* key : {"2", "13", "14"}) ASSERT_TRUE(run(store.remove({"p"}, key)));
  const Vector q = vec(3);
  // Without a query the search returns items newest first and unscored, so the reference gets its
  // data without using the scoring under test.
  std::vector<StoreItem> want = search({}, std::numeric_limits<std::size_t>::max());  // every item
  std::erase_if(want, [](const StoreItem& i) { return i.ns != Namespace{"p"}; });
  // Each key is put once and each put reads a later tick, so creation time gives storage order
  // back. The stable sort below needs this order to settle ties the way the store does.
  std::ranges::sort(want, {}, [](const StoreItem& i) { return i.created_at_ms; });  // storage order
  // Embeddings of two numbers go to cosine as well, so the reference leaves the case of unequal
  // lengths to that function.
  for (StoreItem& i : want) i.score = i.embedding ? cosine(q, *i.embedding) : 0.0f;
  stable_sort_desc_nan_last(want, &StoreItem::score);
  // The sizes cover a small cut, an exact fit and a k beyond the number of items. Of the 30 items
  // put in {"p"}, 27 remain after the removals.
  for (std::size_t k : {std::size_t(1), std::size_t(5), want.size(), want.size() + 3}) {
    const auto got = search({"p"}, k, q);
    ASSERT_EQ(got.size(), std::min(k, want.size()));
    for (std::size_t r = 0; r < got.size(); ++r) {
      EXPECT_EQ(got[r].key, want[r].key) << "k " << k << " rank " << r;
      // Comparing bits lets a NaN match itself, which == would refuse, and tells -0.0 from 0.0,
      // which == would treat as equal.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[r].score), std::bit_cast<std::uint32_t>(want[r].score));
    }
  }
}

TEST_F(LongStoreTest, AnEmptyQueryScoresZeroInStorageOrder) {
  put({"n"}, "x", 0, Vector{1, 0});
  put({"n"}, "y", 0, Vector{0, 1});
  auto hits = search({"n"}, 10, Vector{});
  // Had the empty query counted as no query, the newest item would come first and the order would
  // be y, x.
  EXPECT_EQ(keys(hits), (std::vector<std::string>{"x", "y"}));
  for (const auto& h : hits) EXPECT_EQ(h.score, 0.0f);
}

TEST_F(LongStoreTest, NaNScoresRankAfterEveryNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  put({"n"}, "nan", 0, Vector{nan, 1});
  put({"n"}, "neg", 0, Vector{-1, 0});
  put({"n"}, "pos", 0, Vector{1, 0});
  // A NaN compares false with every number, so the sort has to place it explicitly, here even
  // below the score of -1.
  EXPECT_EQ(keys(search({"n"}, 10, Vector{1, 0})), (std::vector<std::string>{"pos", "neg", "nan"}));
}

TEST_F(LongStoreTest, WithoutAQueryAnUpdateMovesAnItemToTheFront) {
  put({"n"}, "x", 1);
  put({"n"}, "y", 2);
  put({"n"}, "x", 3);
  // The second put of "x" gives it update stamp 1002 against 1001 for "y". Its creation stamp is
  // still the older one, so this order follows updates.
  EXPECT_EQ(keys(search({"n"}, 10)), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(keys(search({"n"}, std::numeric_limits<std::size_t>::max())).size(), 2u);
}

TEST_F(LongStoreTest, ListNamespacesInFirstAppearanceOrder) {
  put({"a", "x"}, "1", 1);
  put({"a"}, "2", 2);
  put({"a", "x"}, "3", 3);
  put({"b"}, "4", 4);
  put({"ab"}, "5", 5);
  // The prefix namespace itself is listed along with those below it. {"a", "x"} holds two items
  // but appears once, at the place of its first, and {"ab"} isn't under {"a"}.
  EXPECT_EQ(*run(store.list_namespaces({"a"})), (std::vector<Namespace>{{"a", "x"}, {"a"}}));
  EXPECT_EQ(*run(store.list_namespaces({})), (std::vector<Namespace>{{"a", "x"}, {"a"}, {"b"}, {"ab"}}));
}

TEST(InMemoryLongStore, AClockBeforeTheEpochGivesZeroStamps) {
  InMemoryLongStore store(&before_epoch_clock);
  ASSERT_TRUE(run(store.put({"a"}, "k", nullptr, std::nullopt)));
  auto got = *run(store.get({"a"}, "k"));
  EXPECT_EQ(got->created_at_ms, 0);
  EXPECT_EQ(got->updated_at_ms, 0);
}

TEST(InMemoryLongStore, ResultsAreCopies) {
  InMemoryLongStore store;
  ASSERT_TRUE(run(store.put({"a"}, "k", Json{{"x", 1}}, std::nullopt)));
  auto got = *run(store.get({"a"}, "k"));
  // The edit changes only the caller's object. If get handed out shared JSON, the second read
  // would show 2.
  got->value["x"] = 2;
  EXPECT_EQ((*run(store.get({"a"}, "k")))->value, (Json{{"x", 1}}));
}

}  // namespace
}  // namespace nuvro::knowledge
