#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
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

// Searches that skip documents must rank as scoring them all: the same documents, the same
// bits, ties in corpus order. Long postings (many blocks), common terms beside rare ones,
// repeated and unknown query tokens, short and long queries, duplicate documents and many exact
// ties; more documents added after a search.
TEST(Bm25Retriever, TopKOfASkippingSearchIsTheTopKOfScoringEveryDocument) {
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 40; ++i) words.push_back("w" + std::to_string(i));
    // Zipf-like: a few terms in most documents, most in a few.
    auto word = [&] { return words[std::min<std::size_t>(words.size() - 1, rng() % (1 + rng() % words.size()))]; };
    auto text = [&] {
      std::string t;
      for (int j = 1 + int(rng() % (seed % 2 ? 12 : 4)); j > 0; --j) t += word() + " ";
      return t;
    };
    std::vector<std::string> corpus;
    const std::vector<std::size_t> ks = {1, 3, 10, 70};
    std::vector<std::unique_ptr<Bm25Retriever>> by_k;
    for (std::size_t k : ks) by_k.push_back(std::make_unique<Bm25Retriever>(k));
    auto add = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        // A fifth are copies of an earlier document, or one of a few short texts: exact ties.
        const unsigned pick = rng() % 10;
        std::string t = pick == 0 && !corpus.empty() ? corpus[rng() % corpus.size()]
                        : pick == 1                  ? words[rng() % 3] + " " + words[3 + rng() % 2]
                                                     : text();
        corpus.push_back(t);
        for (auto& bm : by_k) bm->add(Document{std::to_string(corpus.size() - 1), t, nullptr, 0.0f});
      }
    };
    std::vector<std::string> queries = {"w0", "w0 w1", "w1 w0 w1", "w0 w1 w2 w3", "w3 w4", "w39", "w0 w39 zz",
                                        "zz", ""};
    for (int i = 0; i < 34; ++i) {
      std::string q;  // the last few long
      for (int j = i < 30 ? 1 + int(rng() % 6) : 17 + int(rng() % 20); j > 0; --j) q += (rng() % 8 == 0 ? std::string("zz") : word()) + " ";
      queries.push_back(q);
    }
    for (const std::size_t size : {std::size_t(2500), std::size_t(600)}) {
      add(size);
      for (const std::string& q : queries) {
        const auto all = naive_bm25(corpus, q);
        for (std::size_t i = 0; i < ks.size(); ++i) {
          const auto got = by_k[i]->search(q);
          const std::size_t want = std::min(ks[i], all.size());
          ASSERT_EQ(got.size(), want) << "seed " << seed << " k " << ks[i] << " q '" << q << "'";
          for (std::size_t r = 0; r < want; ++r) {
            EXPECT_EQ(got[r].id, std::to_string(all[r].first)) << "seed " << seed << " k " << ks[i] << " q '" << q << "' #" << r;
            EXPECT_EQ(got[r].score, all[r].second) << "seed " << seed << " k " << ks[i] << " q '" << q << "' #" << r;
          }
        }
      }
    }
  }
}

// A term in every document has its high counts late; the documents of a sparser term, whose
// postings span many of the first term's, tie until then. The winner sits past runs of low
// bounds that may be passed over, and is found only if none is passed over too far.
TEST(Bm25Retriever, ADocumentPastLowBoundsStillWins) {
  std::vector<std::string> corpus;
  for (int i = 0; i < 1000; ++i) corpus.push_back(i % 10 ? "x f g h i j k l" : "e e e e x f g h");  // all of one length
  corpus[750] = "e e e e x x x x";
  Bm25Retriever bm(1);
  for (std::size_t i = 0; i < corpus.size(); ++i) bm.add(Document{std::to_string(i), corpus[i], nullptr, 0.0f});
  for (const std::string q : {"e x", "x e", "x e x"}) {
    const auto all = naive_bm25(corpus, q);
    const auto got = bm.search(q);
    ASSERT_EQ(got.size(), 1u) << q;
    EXPECT_EQ(got[0].id, "750") << q;
    EXPECT_EQ(got[0].id, std::to_string(all[0].first)) << q;
    EXPECT_EQ(got[0].score, all[0].second) << q;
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
