/*
 * Holds the vector code against slower, plainer versions of the same rule. Cosine is checked on
 * hand-worked pairs, then its batch form is compared bit by bit with the single form. The mock
 * embedder is checked against fixed vectors. The in-memory index is tested first on small rankings
 * and last on random data, where a list of pairs, scored one by one and stably sorted, gives the
 * expected answer.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/base/sort.hpp"
#include "engine/knowledge/ann_index.hpp"
#include "engine/knowledge/mock_embedder.hpp"
#include "engine/knowledge/vector_math.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::knowledge {
namespace {

using test_support::run;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Empty, zero and unequal-length inputs score 0 instead of dividing by zero or reading past the
// shorter vector. In the last row the product is 3*4 + 4*3 = 24 and both lengths are 5, hence
// 24/25.
TEST(Cosine, Table) {
  struct Case {
    Vector a, b;
    float want;
  } cases[] = {
      {{}, {}, 0.0f},                      // no dimensions
      {{1, 0}, {1, 0}, 1.0f},              // same direction
      {{1, 0}, {-1, 0}, -1.0f},            // opposite
      {{1, 0}, {0, 1}, 0.0f},              // orthogonal
      {{0, 0}, {1, 2}, 0.0f},              // zero vector
      {{1, 2}, {0, 0}, 0.0f},
      {{1, 2, 3}, {1, 2}, 0.0f},           // another length
      {{3, 4}, {4, 3}, 24.0f / 25.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(cosine(c.a, c.b), c.want) << c.a.size() << " " << c.b.size();
  // Kept out of the table because NaN never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(cosine(Vector{kNaN, 1}, Vector{1, 1})));
}

TEST(Cosine, IsTheProductOfTheTwoRootsInSinglePrecision) {
  const Vector a{0.1f, 0.7f, 0.3f}, b{0.9f, 0.2f, 0.4f};
  float d = 0, sa = 0, sb = 0;
  for (int j = 0; j < 3; ++j) {
    d += a[j] * b[j];
    sa += a[j] * a[j];
    sb += b[j] * b[j];
  }
  // Exact equality pins the order of the arithmetic. A single root of sa * sb is the same in
  // theory but can round to other bits.
  EXPECT_EQ(cosine(a, b), d / (std::sqrt(sa) * std::sqrt(sb)));
}

// Sums side by side give the bits of one row at a time, for every batch size, with zero, NaN and
// negative-zero rows mixed in.
TEST(Cosine, BatchesGiveTheBitsOfOneAtATime) {
  // A fixed seed repeats the same rows on every run, so a failing batch can be reproduced.
  std::mt19937 gen(7);
  std::normal_distribution<float> normal;
  for (std::size_t dim : {1u, 3u, 50u}) {
    Vector q(dim);
    for (float& x : q) x = normal(gen);
    std::vector<Vector> rows(kCosineBatch, Vector(dim));
    for (auto& r : rows)
      for (float& x : r) x = normal(gen);
    // Rows 1 to 3 are special, so kCosineBatch has to be at least 4.
    rows[1].assign(dim, 0.0f);
    rows[2][0] = kNaN;
    rows[3].assign(dim, -0.0f);
    for (std::size_t n = 1; n <= kCosineBatch; ++n) {
      std::vector<const float*> ptrs;
      for (std::size_t i = 0; i < n; ++i) ptrs.push_back(rows[i].data());
      float got[kCosineBatch];
      // The caller works out the root of the query's squares once and hands it in, so it need not
      // be computed again for each row.
      cosine_batch(q, std::sqrt(sum_of_squares(q)), ptrs, got);
      // Bits are compared because == would reject equal NaN scores and let 0.0 pass for -0.0.
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(cosine(q, rows[i])))
            << "dim " << dim << " batch " << n << " row " << i;
    }
  }
}

struct MockCase {
  std::string text;
  std::size_t dim;
  Vector want;
};

class MockEmbedding : public ::testing::TestWithParam<MockCase> {};

TEST_P(MockEmbedding, MatchesTheFoldedHash) {
  const MockCase& c = GetParam();
  auto v = run(MockEmbedder(c.dim).embed(c.text));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), c.want.size());
  for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR((*v)[i], c.want[i], 1e-6) << i;
}

// Non-empty texts are scaled to length 1: for "abc" in two dimensions, 0.9934 + 0.0066 = 1. In one
// dimension only a sign can remain, so "a" gives -1.
INSTANTIATE_TEST_SUITE_P(Texts, MockEmbedding,
                         ::testing::Values(MockCase{"abc", 4, {-0.950596f, 0.101539f, -0.293356f, 0.0f}},
                                           MockCase{"abc", 2, {-0.996685f, 0.081355f}},
                                           MockCase{"a", 1, {-1.0f}},
                                           MockCase{"", 3, {0, 0, 0}},      // zero vector, not normalised
                                           MockCase{"abc", 0, {}},          // no component to fold onto
                                           MockCase{"", 0, {}}));

TEST(MockEmbedder, EqualTextsGiveBitIdenticalUnitVectors) {
  MockEmbedder e(16);
  auto a = run(e.embed("the same text, longer than sixteen bytes"));
  auto b = run(e.embed("the same text, longer than sixteen bytes"));
  ASSERT_TRUE(a && b);
  // Compares with ==, without tolerance, since equal texts must give the same floats and not just
  // close ones.
  EXPECT_EQ(*a, *b);
  EXPECT_NEAR(cosine(*a, *a), 1.0f, 1e-6);
}

TEST(MockEmbedder, AnImpossibleDimensionIsAnErrorNotAnAllocation) {
  // 2^40 floats would take 4 TiB. The constructor accepts the size and dim reports it, so the
  // refusal has to come from embed.
  MockEmbedder e(std::size_t(1) << 40);
  EXPECT_EQ(e.dim(), std::size_t(1) << 40);
  auto v = run(e.embed("a"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), CoreError::Kind::Internal);
}

TEST(MockEmbedder, BatchIsOneEmbedPerText) {
  MockEmbedder e(4);
  std::vector<std::string> texts{"abc", "a"};
  auto batch = run(e.embed_batch(texts));
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  // Results keep the order of the texts and match single calls exactly.
  EXPECT_EQ((*batch)[0], *run(e.embed("abc")));
  EXPECT_EQ((*batch)[1], *run(e.embed("a")));
}

// ---- the exact index -------------------------------------------------------------------------

std::vector<AnnHit> search(const InMemoryAnnIndex& index, Vector q, std::size_t top_k) {
  auto r = run(index.search(q, top_k));
  // A failed search is recorded here with its message, and the caller then gets an empty list, so
  // the test goes on without reading a missing value.
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? *r : std::vector<AnnHit>{};
}

std::vector<std::uint64_t> ids(const std::vector<AnnHit>& hits) {
  std::vector<std::uint64_t> out;
  for (const AnnHit& h : hits) out.push_back(h.id);
  return out;
}

TEST(InMemoryAnnIndex, RanksByCosineTiesInInsertionOrder) {
  InMemoryAnnIndex index(2);
  ASSERT_TRUE(run(index.upsert(1, {0, 1})));
  ASSERT_TRUE(run(index.upsert(2, {-1, 0})));  // opposite: last
  ASSERT_TRUE(run(index.upsert(3, {1, 0})));
  ASSERT_TRUE(run(index.upsert(4, {0, 0})));   // zero vector scores 0
  ASSERT_TRUE(run(index.upsert(5, {1, 0})));   // ties with 3, listed after it
  auto hits = search(index, {1, 0}, 10);
  // Entries 3 and 5 both score 1. Entry 1 is orthogonal and entry 4 is zero, so both score 0.
  // Within each pair the earlier insertion comes first.
  EXPECT_EQ(ids(hits), (std::vector<std::uint64_t>{3, 5, 1, 4, 2}));
  EXPECT_FLOAT_EQ(hits.back().score, -1.0f);
  EXPECT_EQ(hits[2].score, 0.0f);
}

TEST(InMemoryAnnIndex, TopKCutsAndNeverAllocatesItsSize) {
  InMemoryAnnIndex index(1);
  // In one dimension all positive numbers point the same way, so the three entries tie and only
  // top_k decides how many return.
  for (std::uint64_t id : {1, 2, 3}) ASSERT_TRUE(run(index.upsert(id, {float(id)})));
  EXPECT_TRUE(search(index, {1}, 0).empty());
  EXPECT_EQ(search(index, {1}, 2).size(), 2u);
  // Reserving room for top_k hits up front would fail at this size, so the result has to be
  // bounded by the entries held.
  EXPECT_EQ(search(index, {1}, std::numeric_limits<std::size_t>::max()).size(), 3u);
  InMemoryAnnIndex empty(1);
  EXPECT_TRUE(search(empty, {1}, 5).empty());
}

TEST(InMemoryAnnIndex, UpsertReplacesInPlace) {
  InMemoryAnnIndex index(2);
  ASSERT_TRUE(run(index.upsert(7, {1, 0})));
  ASSERT_TRUE(run(index.upsert(8, {1, 0})));
  // Entry 7 turns away from 8 and later back again. If replacing meant removing and appending, 7
  // would then rank behind 8 in the final tie.
  ASSERT_TRUE(run(index.upsert(7, {0, 1})));
  EXPECT_EQ(*run(index.len()), 2u);
  EXPECT_EQ(ids(search(index, {0, 1}, 5)), (std::vector<std::uint64_t>{7, 8}));
  ASSERT_TRUE(run(index.upsert(7, {1, 0})));
  EXPECT_EQ(ids(search(index, {1, 0}, 5)), (std::vector<std::uint64_t>{7, 8}));  // tie keeps 7's place
}

TEST(InMemoryAnnIndex, WrongLengthsAreRefusedAndChangeNothing) {
  InMemoryAnnIndex index(3);
  ASSERT_TRUE(run(index.upsert(1, {1, 2, 3})));
  // Uses an id that is already present, so a partial write would damage the old vector. The score
  // at the end shows it is intact.
  auto up = run(index.upsert(1, {1}));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().display(), "internal: vector dim 1 != index dim 3");
  auto q = run(index.search(Vector{1, 2}, 1));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().display(), "internal: query dim 2 != index dim 3");
  EXPECT_EQ(*run(index.len()), 1u);
  EXPECT_EQ(search(index, {1, 2, 3}, 1).front().score, cosine(Vector{1, 2, 3}, Vector{1, 2, 3}));
}

TEST(InMemoryAnnIndex, DimensionZeroScoresEverythingZeroInInsertionOrder) {
  InMemoryAnnIndex index(0);
  // Ids go in as 2, 1, so a ranking by id would show.
  ASSERT_TRUE(run(index.upsert(2, {})));
  ASSERT_TRUE(run(index.upsert(1, {})));
  auto hits = search(index, {}, 5);
  EXPECT_EQ(ids(hits), (std::vector<std::uint64_t>{2, 1}));
  for (const AnnHit& h : hits) EXPECT_EQ(h.score, 0.0f);
}

TEST(InMemoryAnnIndex, NaNScoresRankAfterEveryNumber) {
  InMemoryAnnIndex index(2);
  // The NaN entry goes in first, so insertion order cannot be what puts it last, behind even the
  // worst real score of -1.
  ASSERT_TRUE(run(index.upsert(1, {kNaN, 1})));
  ASSERT_TRUE(run(index.upsert(2, {-1, 0})));
  ASSERT_TRUE(run(index.upsert(3, {1, 0})));
  auto hits = search(index, {1, 0}, 3);
  EXPECT_EQ(ids(hits), (std::vector<std::uint64_t>{3, 2, 1}));
}

// The blocked layout against the rule read plainly: score every entry with `cosine` in
// insertion order, stable sort, cut. Sizes straddle the lane blocks and, at the widest dimension,
// the storage chunks; ties, zero vectors, NaN components and in-place replacements are mixed in.
struct LayoutCase {
  std::size_t dim;
  std::size_t n;
};

class AnnLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(AnnLayout, SearchIsThePlainRuleBitForBit) {
  const auto [dim, n] = GetParam();
  // The seed depends on the case, so each size has its own data and repeats it on every run.
  std::mt19937 gen(unsigned(dim * 1000 + n));
  std::normal_distribution<float> normal;
  const auto random_vector = [&] {
    Vector v(dim);
    for (float& x : v) x = normal(gen);
    return v;
  };
  InMemoryAnnIndex index(dim);
  std::vector<std::pair<std::uint64_t, Vector>> plain;  // insertion order
  // Mirrors upsert on the plain list: a known id is overwritten where it stands and a new one is
  // appended. Index and list therefore agree on insertion order, which decides ties.
  const auto put = [&](std::uint64_t id, Vector v) {
    ASSERT_TRUE(run(index.upsert(id, v)));
    for (auto& [pid, pv] : plain)
      if (pid == id) {
        pv = std::move(v);
        return;
      }
    plain.emplace_back(id, std::move(v));
  };
  for (std::size_t i = 0; i < n; ++i) {
    Vector v = random_vector();
    // plain[i - 1] is the entry just before, because each pass appends one new id. The later rules
    // may overwrite the copy: 38 is 3 mod 7 and 5 mod 11, so it ends up as a zero vector.
    if (i % 7 == 3 && i > 0) v = plain[i - 1].second;      // ties with its predecessor
    if (i % 11 == 5) v.assign(dim, 0.0f);                   // scores 0
    if (i % 13 == 6 && dim > 0) v[dim / 2] = kNaN;          // scores NaN
    put(1000 - i, std::move(v));                            // ids unrelated to places
  }
  // Replaces entries 0, 5, 10 and so on after the index is filled, so their new values must land
  // in slots already laid out. The length check that follows shows none was added.
  for (std::size_t i = 0; i < n; i += 5) put(1000 - i, random_vector());  // replaced in place
  ASSERT_EQ(*run(index.len()), n);

  const Vector q = random_vector();
  std::vector<AnnHit> want;
  for (const auto& [id, v] : plain) want.push_back(AnnHit{id, dim == 0 ? 0.0f : cosine(v, q)});
  // Has to be stable, or tied entries would lose the insertion order the index promises.
  stable_sort_desc_nan_last(want, &AnnHit::score);
  // Covers no hits, one hit, a cut inside the larger sets, exactly all entries, and more than
  // there are.
  for (std::size_t k : {std::size_t(0), std::size_t(1), std::size_t(10), n, n + 5}) {
    const auto got = search(index, q, k);
    ASSERT_EQ(got.size(), std::min(k, n)) << k;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id) << "k " << k << " rank " << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].score), std::bit_cast<std::uint32_t>(want[i].score))
          << "k " << k << " rank " << i;
    }
  }
}

// 31, 32 and 33 entries lie on either side of a multiple of 32, and 70 is 32 + 32 + 6, which
// leaves the last block partly filled.
INSTANTIATE_TEST_SUITE_P(Sizes, AnnLayout,
                         ::testing::Values(LayoutCase{0, 5}, LayoutCase{1, 1}, LayoutCase{3, 31}, LayoutCase{3, 32},
                                           LayoutCase{3, 33}, LayoutCase{37, 100},
                                           LayoutCase{9000, 70}));  // chunks of one block: three chunks

}  // namespace
}  // namespace nuvro::knowledge
