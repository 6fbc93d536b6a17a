/*
 * Tests the cache key and the embedder wrapper that looks in a key-value cache before calling the
 * inner embedder. The wrapper builds a key from model and text, returns a stored vector on a hit,
 * and on a miss embeds the text and stores the result. The fakes count inner calls and fail on
 * demand, which shows which of these steps ran.
 */
#include "engine/knowledge/embedding_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/support/run.hpp"

namespace nuvro::knowledge {
namespace {

using test_support::run;

// A key is the model name, a colon and 16 hex digits that depend on the text; the empty text gets
// a key too. Changing these values would make entries stored under the old keys unreachable.
TEST(CacheKey, Table) {
  struct Case {
    std::string model, text, want;
  };
  const std::vector<Case> cases{
      {"default", "hello", "default:32cc6c33b373ee51"},
      {"default", "", "default:4a7585ab2c11332e"},
      {"m", "hello world", "m:65789af9ec9787a4"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_key(c.model, c.text), c.want);
}

// Embeds a text as {its length}; "bad" fails once, then succeeds.
class CountingEmbedder : public Embedder {
 public:
  mutable int calls = 0;
  mutable bool fail_bad = true;
  std::size_t dim() const override { return 1; }
  Awaitable<Vector> embed(std::string_view text) const override {
    ++calls;
    // The text is compared first, so other texts do not use up the single failure; exchange
    // returns the old flag and clears it in one step.
    if (text == "bad" && std::exchange(fail_bad, false)) co_return fail(CoreError::inference("no"));
    co_return Vector{float(text.size())};
  }
};

// A cache whose get or put fails on demand.
class BrokenCache : public InMemoryKvCache {
 public:
  bool bad_get = false, bad_put = false;
  Awaitable<std::optional<Vector>> get(std::string key) const override {
    if (bad_get) co_return fail(CoreError::memory("get down"));
    co_return co_await InMemoryKvCache::get(std::move(key));
  }
  Awaitable<std::monostate> put(std::string key, Vector v) const override {
    if (bad_put) co_return fail(CoreError::memory("put down"));
    co_return co_await InMemoryKvCache::put(std::move(key), std::move(v));
  }
};

TEST(InMemoryKvCache, PutReplaces) {
  InMemoryKvCache kv;
  ASSERT_TRUE(run(kv.put("a", {1.0f})));
  ASSERT_TRUE(run(kv.put("a", {2.0f, 3.0f})));
  // The second vector replaces the first even though its length differs.
  EXPECT_EQ(*run(kv.get("a")), (std::optional<Vector>{{2.0f, 3.0f}}));
  EXPECT_EQ(*run(kv.get("b")), std::nullopt);
}

TEST(CachedEmbedder, EmbedsOncePerModelAndText) {
  auto inner = std::make_shared<CountingEmbedder>();
  auto kv = std::make_shared<InMemoryKvCache>();
  // Both wrappers share one inner embedder and one cache, so only the model name keeps their
  // entries apart.
  CachedEmbedder a("a", inner, kv), b("b", inner, kv);
  std::vector<std::string> same{"xy", "xy", "xy"};
  auto batch = run(a.embed_batch(same));
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (std::vector<Vector>(3, Vector{2.0f})));
  // The first "xy" is stored before the second is looked up, so one batch already profits from the
  // cache.
  EXPECT_EQ(inner->calls, 1);
  ASSERT_TRUE(run(b.embed("xy")));
  EXPECT_EQ(inner->calls, 2);  // another model never shares a vector
  EXPECT_EQ(a.dim(), 1u);
}

TEST(CachedEmbedder, FailuresPassOnAndStoreNothing) {
  auto inner = std::make_shared<CountingEmbedder>();
  auto kv = std::make_shared<BrokenCache>();
  CachedEmbedder e("m", inner, kv);
  auto first = run(e.embed("bad"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), CoreError::inference("no"));
  EXPECT_EQ(*run(kv->get(cache_key("m", "bad"))), std::nullopt);
  // The retry succeeds only because the earlier error was not cached.
  ASSERT_TRUE(run(e.embed("bad")));
  EXPECT_TRUE(*run(kv->get(cache_key("m", "bad"))));

  kv->bad_get = true;
  int before = inner->calls;
  auto g = run(e.embed("new"));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), CoreError::memory("get down"));  // never read as a miss
  EXPECT_EQ(inner->calls, before);

  kv->bad_get = false;
  // "new" is still not cached, so this call misses, embeds and reaches the failing put. The caller
  // gets the put error, not the computed vector.
  kv->bad_put = true;
  auto p = run(e.embed("new"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), CoreError::memory("put down"));
}

}  // namespace
}  // namespace nuvro::knowledge
