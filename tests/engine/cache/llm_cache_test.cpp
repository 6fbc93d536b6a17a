/*
 * Checks how cached turns are stored, found and printed, with both cache kinds used through the
 * same handle type. The lookup and store helpers run one shared call to its end and report a
 * failed call as a test failure, so a plain miss stays distinguishable: it is a successful result
 * with no turn inside. The in-memory cache takes turns through store, while the semantic one
 * refuses that path and has its entries filled in directly.
 */
#include "engine/cache/llm_cache.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/engine/support/run.hpp"

namespace nuvro::cache {
namespace {

using test_support::run;

// The result has two layers: the outer one says whether the call worked, the inner one whether the
// key was found. A failed call is recorded and then returned like a miss.
std::optional<CachedTurn> lookup(const LlmCacheHandle& c, CacheKey k) {
  auto r = run(get_shared(c, std::move(k)));
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::nullopt;
}

void store(const LlmCacheHandle& c, CacheKey k, CachedTurn t) {
  auto r = run(put_shared(c, std::move(k), std::move(t)));
  EXPECT_TRUE(r.has_value());
}

CachedTurn turn(std::string text, std::uint32_t input = 0) {
  CachedTurn t{std::move(text)};
  t.usage.input_tokens = input;
  return t;
}

TEST(InMemoryLlmCache, AKeyAddressesOnlyTheEntryWhoseThreeFieldsAreAllEqual) {
  LlmCacheHandle c = std::make_shared<InMemoryLlmCache>();
  store(c, {"m", 1, 2}, turn("hi", 3));
  struct Case {
    CacheKey key;
    bool hit;
  };
  // The row with 2 and 1 exchanged catches a key comparison or hash that mixes the two numbers
  // without regard to their order.
  const Case cases[] = {
      {{"m", 1, 2}, true}, {{"n", 1, 2}, false}, {{"m", 9, 2}, false},
      {{"m", 1, 9}, false}, {{"m", 2, 1}, false}, {{"", 1, 2}, false},
  };
  for (const auto& [key, hit] : cases) {
    auto got = lookup(c, key);
    EXPECT_EQ(got.has_value(), hit) << repr(key);
    if (got) {
      EXPECT_EQ(*got, turn("hi", 3));
    }
  }
}

TEST(InMemoryLlmCache, ASecondPutUnderAnEqualKeyReplacesTheTurn) {
  LlmCacheHandle c = std::make_shared<InMemoryLlmCache>();
  store(c, {"m", 1, 2}, turn("first"));
  // Text, usage and finish reason all differ from the first turn, so a replacement that kept any
  // old field would show.
  CachedTurn second = turn("second", 7);
  second.finish_reason = core::FinishReason::Length;
  store(c, {"m", 1, 2}, second);
  EXPECT_EQ(lookup(c, {"m", 1, 2}), second);
}

TEST(InMemoryLlmCache, ConcurrentPutsAndGetsLoseNoEntry) {
  LlmCacheHandle c = std::make_shared<InMemoryLlmCache>();
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The handle may be
    // captured by reference, since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 200; ++i) {
        store(c, {"m", t, i}, turn(std::to_string(i)));
        (void)lookup(c, {"m", t, i / 2});
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::uint64_t t = 0; t < 4; ++t)
    for (std::uint64_t i = 0; i < 200; ++i) ASSERT_EQ(lookup(c, {"m", t, i}), turn(std::to_string(i)));
}

TEST(SemanticLlmCache, RefusesAPlainPutAndStoresNothing) {
  LlmCacheHandle c = make_semantic_llm_cache(nullptr, 0.9f);
  auto r = run(put_shared(c, {"m", 1, 2}, turn("hi")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "internal: SemanticLlmCache: use put_with_text() so the prompt text can be embedded");
  EXPECT_EQ(lookup(c, {"m", 1, 2}), std::nullopt);
}

TEST(SemanticLlmCache, GetFindsTheFirstEntryWithAnEqualKey) {
  auto entries = std::make_shared<SemanticEntries>();
  // Two entries share a key, a state built here by hand, and the one pushed earlier must be
  // returned.
  entries->entries.push_back({{"m", 1, 1}, turn("other"), "", {}});
  entries->entries.push_back({{"m", 1, 2}, turn("first"), "", {}});
  entries->entries.push_back({{"m", 1, 2}, turn("second"), "", {}});
  LlmCacheHandle c = std::make_shared<SemanticLlmCache>(nullptr, entries, -3.0f);
  EXPECT_EQ(lookup(c, {"m", 1, 2}), turn("first"));
  EXPECT_EQ(lookup(c, {"m", 2, 2}), std::nullopt);
}

TEST(CacheRepr, QuotesTheTextsAndShowsNoFinishReason) {
  EXPECT_EQ(repr(CacheKey{"m", 1, 2}), "CacheKey(model=\"m\", messages_hash=1, sampling_hash=2)");
  EXPECT_EQ(repr(CacheKey{"a\"b\n", UINT64_MAX, 0}),
            "CacheKey(model=\"a\\\"b\\n\", messages_hash=18446744073709551615, sampling_hash=0)");
  CachedTurn t = turn("x");
  t.finish_reason = core::FinishReason::Stop;
  // Four different numbers reveal any two counters printed in each other's place.
  t.usage = {1, 2, 3, 4};
  EXPECT_EQ(repr(t),
            "CachedTurn(text=\"x\", usage=TokenUsage { input_tokens: 1, output_tokens: 2, reasoning_tokens: 3, "
            "cached_tokens: 4 })");
}

}  // namespace
}  // namespace nuvro::cache
