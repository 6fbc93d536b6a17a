#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/knowledge/retriever.hpp"
#include "engine/knowledge/vector_math.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::knowledge {
namespace {

using test_support::run;

TEST(Tokenize, LowerCasesFullyAndCutsAtEveryNonAlphanumeric) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Don't stop-me_now, 2nd!", {"don", "t", "stop", "me", "now", "2nd"}},
      {"", {}},
      {"?! ..", {}},
      {"ΟΔΟΣ Σ", {"οδος", "σ"}},         // final sigma only at a word's end
      {"İx ß½Ⅻ", {"i", "x", "ß½ⅻ"}},  // İ lower-cases to i + a combining dot, which separates
      {"a\u00a0b\u2014c", {"a", "b", "c"}},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(tokenize(text), tokens) << text;
}

// BM25 scored the long way: every document tokenized anew, its terms counted, the query tokens
// added in query order.
std::vector<std::pair<std::size_t, float>> naive_bm25(const std::vector<std::string>& corpus, const std::string& q) {
  std::vector<std::vector<std::string>> toks;
  std::uint64_t total = 0;
  std::unordered_map<std::string, std::uint32_t> df;
  for (const auto& t : corpus) {
    toks.push_back(tokenize(t));
    total += toks.back().size();
    std::unordered_map<std::string, int> once;
    for (const auto& w : toks.back())
      if (once[w]++ == 0) ++df[w];
  }
  const float n = float(corpus.size()), avg = float(total) / n;
  std::vector<std::pair<std::size_t, float>> out;
  const auto query = tokenize(q);
  for (std::size_t d = 0; d < toks.size(); ++d) {
    float score = 0.0f;
    for (const auto& w : query) {
      float tf = 0;
      for (const auto& x : toks[d]) tf += x == w ? 1.0f : 0.0f;
      if (tf == 0) continue;
      const float f = float(df[w]);
      const float idf = std::log((n - f + 0.5f) / (f + 0.5f) + 1.0f);
      const float denom = std::max(((float(toks[d].size()) * 0.75f) / std::max(avg, 1.0f) + 0.25f) * 1.5f + tf, 1e-6f);
      score += (tf * 2.5f) * idf / denom;
    }
    if (score > 0) out.emplace_back(d, score);
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return out;
}

TEST(Bm25Retriever, PostingsScoreBitForBitAsScoringEveryText) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::vector<std::string> corpus;
  Bm25Retriever bm(1000);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int j = int(rng() % 9); j > 0; --j) text += words[rng() % (1 + rng() % words.size())] + " ";
    corpus.push_back(text);
    bm.add(Document{std::to_string(i), text, nullptr, 0.0f});
  }
  for (const std::string q : {"a", "b a b", "h g", "a a a c", "z"}) {
    const auto expected = naive_bm25(corpus, q);
    const auto got = bm.search(q);
    ASSERT_EQ(got.size(), expected.size()) << q;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, std::to_string(expected[i].first)) << q << " #" << i;
      EXPECT_EQ(got[i].score, expected[i].second) << q << " #" << i;
    }
  }
}

class Fixed final : public Retriever {
 public:
  explicit Fixed(std::vector<Document> docs) : docs_(std::move(docs)) {}
  Awaitable<std::vector<Document>> retrieve(std::string, core::CallContext) const override { co_return docs_; }

 private:
  std::vector<Document> docs_;
};

constexpr std::int64_t kNow = 1'700'000'000'000;
std::int64_t fixed_now() { return kNow; }

TEST(TimeWeightedRetriever, DecaysByIntegerTimeStampsOnly) {
  const std::int64_t day = 24 * 3600 * 1000;
  EXPECT_EQ(TimeWeightedRetriever::decay(Json{{"ts_ms", kNow - day}}, kNow, 0.01f), 0.78662789f);
  const std::vector<Json> undecayed = {nullptr, Json::array(), Json{{"ts_ms", double(kNow - day)}},
                                       Json{{"ts_ms", "1"}}, Json{{"ts_ms", std::uint64_t(1) << 63}},
                                       Json{{"ts_ms", kNow + day}}, Json::object()};
  for (const Json& m : undecayed) EXPECT_EQ(TimeWeightedRetriever::decay(m, kNow, 0.01f), 1.0f) << m.dump();
  // now - ts wraps: a time stamp far in the past of a negative clock reads as the future.
  EXPECT_EQ(TimeWeightedRetriever::decay(Json{{"ts_ms", std::numeric_limits<std::int64_t>::max()}},
                                         std::numeric_limits<std::int64_t>::min(), 0.01f),
            1.0f);
}

TEST(TimeWeightedRetriever, ZeroTimesInfinityIsNanAndSortsLast) {
  const float inf = std::numeric_limits<float>::infinity();
  auto base = std::make_shared<Fixed>(std::vector<Document>{
      {"nan", "", Json{{"ts_ms", 0}}, inf}, {"b", "", nullptr, 0.5f}, {"a", "", nullptr, 0.9f}});
  // A decay to 0 over 1.7e12 ms at rate 1e30 makes inf * 0.
  TimeWeightedRetriever tw(base, 1e30f, &fixed_now);
  auto got = run(tw.retrieve("q", core::CallContext{}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, "a");
  EXPECT_EQ((*got)[1].id, "b");
  EXPECT_TRUE(std::isnan((*got)[2].score));
}

TEST(Cosine, SumsFromNegativeZeroKeepTheSignOfANegativeZeroDot) {
  const std::vector<float> q = {-0.0f, 1.0f}, d = {1.0f, -0.0f};
  EXPECT_TRUE(std::signbit(cosine(q, d, -0.0f)));
  EXPECT_FALSE(std::signbit(cosine(q, d)));
}

}  // namespace
}  // namespace nuvro::knowledge
