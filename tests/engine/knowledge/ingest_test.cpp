/*
 * Tests the path from documents to stored chunks: splitting text into sentences, joining
 * neighbours whose vectors are close, then embedding each chunk and writing it to a store. The
 * fakes give fixed vectors, short batches or failures at a chosen text or key, so a test can see
 * how far the work got before an error. Tests on the IngestTest fixture run their coroutines on a
 * runtime thread, while the plain tests call blocking code directly. That difference matters
 * because the semantic splitter's blocking split is refused on a runtime thread.
 */
#include "engine/knowledge/ingest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/knowledge/semantic_splitter.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::knowledge {
namespace {

using Texts = std::vector<std::string>;

// Vectors by text (unknown texts get {0}); fails on `bad_text`; counts embeds.
class TableEmbedder : public Embedder {
 public:
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, Vector, std::less<>> table;
  // No test embeds this default text, so nothing fails until a test sets another.
  std::string bad_text = "\x01";
  mutable std::vector<std::string> seen;
  std::size_t dim() const override { return 3; }
  Awaitable<Vector> embed(std::string_view text) const override {
    seen.emplace_back(text);
    if (text == bad_text) co_return fail(CoreError::inference("embed down"));
    auto it = table.find(text);
    co_return it == table.end() ? Vector{0.0f} : it->second;
  }
};

// Gives only the first `n` vectors of a batch.
class ShortBatchEmbedder : public Embedder {
 public:
  std::size_t n = 1;
  std::size_t dim() const override { return 1; }
  Awaitable<Vector> embed(std::string_view) const override { co_return Vector{1.0f}; }
  // Ignores how many texts came in, so the caller may get fewer vectors than it asked for.
  Awaitable<std::vector<Vector>> embed_batch(std::span<const std::string>) const override {
    co_return std::vector<Vector>(n, Vector{1.0f});
  }
};

class StaticLoader : public FileLoader {
 public:
  std::vector<Document> docs;
  Result<std::vector<Document>> load_blocking() const override { return docs; }
};

// An in-memory store whose put fails for one key.
class FailingStore : public LongStore {
 public:
  std::string bad_key;
  InMemoryLongStore inner;
  Awaitable<void> put(const Namespace& ns, std::string_view key, Json value,
                      std::optional<Vector> embedding) const override {
    // This function is not a coroutine: it hands on the awaitable of the inner store. A failure
    // therefore has to come from a separate coroutine, which is what refuse() is for.
    if (key == bad_key) return refuse();
    return inner.put(ns, key, std::move(value), std::move(embedding));
  }
  Awaitable<std::optional<StoreItem>> get(const Namespace& ns, std::string_view key) const override {
    return inner.get(ns, key);
  }
  Awaitable<void> remove(const Namespace& ns, std::string_view key) const override { return inner.remove(ns, key); }
  Awaitable<std::vector<StoreItem>> search(const Namespace& ns, std::size_t top_k,
                                           std::optional<std::span<const float>> q) const override {
    return inner.search(ns, top_k, q);
  }
  Awaitable<std::vector<Namespace>> list_namespaces(const Namespace& p) const override {
    return inner.list_namespaces(p);
  }
  static Awaitable<void> refuse() { co_return fail(CoreError::memory("store down")); }
};

std::shared_ptr<TableEmbedder> topic_embedder() {
  auto e = std::make_shared<TableEmbedder>();
  e->table = {{"a one", {1, 0, 0}}, {"a two", {0.9f, 0.43589f, 0}}, {"b three", {0, 0.4588f, 0.8885f}}};
  return e;
}

class IngestTest : public test_support::RuntimeTest {
 protected:
  IngestTest() : RuntimeTest("ingest-test", "ingest-test-blk") {}
  Result<std::vector<Document>> split_async(const Splitter& s, Document d) {
    return run(s.split_async(std::move(d)));
  }
};

Texts texts_of(const std::vector<Document>& docs) {
  Texts out;
  for (const auto& d : docs) out.push_back(d.text);
  return out;
}

// Text is cut at every full stop, each piece is trimmed and empty pieces are dropped. There is no
// look at what follows the stop, so "b.c" becomes two sentences.
TEST(SemanticSentences, Table) {
  struct Case {
    std::string text;
    Texts want;
  } cases[] = {
      {"", {}},
      {"no period", {"no period"}},
      {" a . b.c. ", {"a", "b", "c"}},
      {"..x..", {"x"}},
      {"\u00a0caf\u00e9 .\u2003b", {"caf\u00e9", "b"}},  // Unicode white space trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(semantic_sentences(c.text), c.want) << c.text;
}

TEST(JoinSimilar, MissingAndNanVectorsSplitWithoutLosingText) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Vector> one{{1}};
  // With one vector for three sentences, no neighbouring pair has both vectors, so nothing can be
  // joined.
  EXPECT_EQ(join_similar({"a", "b", "c"}, one, 0.5f, 100), (Texts{"a", "b", "c"}));
  const std::vector<Vector> nans{{nan}, {nan}};
  // A cosine is never below -1, so any real similarity would meet this threshold. NaN compares
  // false with everything and still splits.
  EXPECT_EQ(join_similar({"a", "b"}, nans, -1.0f, 100), (Texts{"a", "b"}));
  const std::vector<Vector> same{{1}, {1}, {1}};
  // The length test comes before the append: a chunk may pass the limit by one sentence.
  EXPECT_EQ(join_similar({"aa", "bb", "cc"}, same, 0.5f, 3), (Texts{"aa. bb", "cc"}));
}

TEST_F(IngestTest, SemanticSplitJoinsCloseNeighbours) {
  SemanticSplitter s(topic_embedder(), 0.75f, 2000);
  auto r = split_async(s, Document{"d", "a one. a two. b three.", Json{{"k", 1}}, 0.5f});
  ASSERT_TRUE(r.has_value());
  // Joined sentences get ". " put back between them, but the final full stop of the text is lost.
  EXPECT_EQ(texts_of(*r), (Texts{"a one. a two", "b three"}));
  // Chunk ids are the document id, "#sem" and an index from 0. Metadata is copied to the chunks,
  // while the score of 0.5 is reset to 0.
  EXPECT_EQ((*r)[1].id, "d#sem1");
  EXPECT_EQ((*r)[1].metadata, (Json{{"k", 1}}));
  EXPECT_EQ((*r)[1].score, 0.0f);
}

TEST_F(IngestTest, SemanticSplitUnderTwoSentencesIsTheInput) {
  auto e = topic_embedder();
  SemanticSplitter s(e, 0.75f, 2000);
  // A single sentence leaves nothing to compare, so the document comes back untouched, with its
  // own id, outer spaces and score, and the embedder is not called.
  auto r = split_async(s, Document{"d", " one sentence. ", nullptr, 0.25f});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "d");
  EXPECT_EQ((*r)[0].text, " one sentence. ");
  EXPECT_EQ((*r)[0].score, 0.25f);
  EXPECT_TRUE(e->seen.empty());
}

TEST_F(IngestTest, SemanticSplitPassesTheEmbedderFailureOn) {
  auto e = topic_embedder();
  e->bad_text = "a two";
  SemanticSplitter s(e, 0.75f, 2000);
  auto r = split_async(s, Document{"d", "a one. a two", nullptr, 0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "inference call failed: embed down");
}

TEST_F(IngestTest, SemanticSplitWithFewerVectorsKeepsEveryText) {
  auto e = std::make_shared<ShortBatchEmbedder>();
  // The embedder returns one vector for three sentences; the splitter must not take the vector
  // count as the number of sentences.
  SemanticSplitter s(e, 0.5f, 2000);
  auto r = split_async(s, Document{"d", "x. y. z", nullptr, 0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(texts_of(*r), (Texts{"x", "y", "z"}));
}

TEST_F(IngestTest, SemanticBlockingSplitIsRefusedOnARuntimeThread) {
  SemanticSplitter s(topic_embedder(), 0.75f, 2000);
  // The lambda's closure lives until the end of this full expression. run() finishes the coroutine
  // within it, so the captured reference to the splitter stays valid.
  auto r = run([&]() -> Awaitable<std::vector<Document>> { co_return s.split(Document{"d", "a one. a two", nullptr, 0}); }());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("runtime thread"), std::string::npos);
}

// No fixture here: the test thread belongs to no runtime, so split() may block it until the
// embeddings arrive.
TEST(SemanticSplitter, BlockingSplitWaitsOnAPlainThread) {
  SemanticSplitter s(topic_embedder(), 0.75f, 2000);
  EXPECT_TRUE(s.waits());
  auto r = s.split(Document{"d", "a one. a two. b three", nullptr, 0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(texts_of(*r), (Texts{"a one. a two", "b three"}));
}

// Each chunk is embedded and written before the next one is embedded, and a failure undoes
// nothing: c1 stays stored, c2 is embedded but refused, and c3 is not reached.
TEST_F(IngestTest, IngestWritesInOrderAndKeepsWhatWasWrittenBeforeAFailure) {
  auto store = std::make_shared<FailingStore>();
  store->bad_key = "c2";
  auto e = std::make_shared<TableEmbedder>();
  std::vector<Document> chunks{{"c1", "one", Json{{"m", 1}}, 0.7f}, {"c2", "two", nullptr, 0}, {"c3", "three", nullptr, 0}};
  auto r = run(ingest_chunks(store, {"ns"}, e, chunks));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "memory operation failed: store down");
  EXPECT_EQ(e->seen, (Texts{"one", "two"}));  // the third is never embedded
  auto got = run(store->get({"ns"}, "c1"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The stored value holds metadata and text only; the chunk's score of 0.7 is not part of it.
  EXPECT_EQ((*got)->value, (Json{{"metadata", {{"m", 1}}}, {"text", "one"}}));
  // "one" is not in the table, so it gets the fallback vector.
  EXPECT_EQ((*got)->embedding, (Vector{0.0f}));
  auto none = run(store->get({"ns"}, "c3"));
  EXPECT_FALSE(none->has_value());
}

TEST_F(IngestTest, IngestStopsAtTheEmbedderFailure) {
  auto store = std::make_shared<InMemoryLongStore>();
  auto e = std::make_shared<TableEmbedder>();
  e->bad_text = "two";
  // Chunk "a" is stored before "two" fails, and "b" never gets as far as a put.
  auto r = run(ingest_chunks(store, {}, e, {{"a", "one", nullptr, 0}, {"b", "two", nullptr, 0}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(run(store->get({}, "a"))->has_value());
  EXPECT_FALSE(run(store->get({}, "b"))->has_value());
}

TEST_F(IngestTest, PipelineLoadsSplitsAndCountsEveryChunk) {
  auto loader = std::make_shared<StaticLoader>();
  loader->docs = {{"d1", "a one. a two. b three", nullptr, 0}, {"d2", "alone", nullptr, 0}};
  auto plan = std::make_shared<IngestPlan>();
  plan->loader = loader;
  // Splitters run in the listed order, each on the chunks of the one before, so ids grow a suffix
  // per stage: d1#sem1#tk1 is the second token of d1's second semantic chunk. "alone" is one
  // sentence, so d2 passes the first stage without a "#sem" suffix and becomes d2#tk0.
  plan->splitters = {std::make_shared<SemanticSplitter>(topic_embedder(), 0.75f, 2000),
                     std::make_shared<TokenSplitter>(1, 0)};
  // This embedder is separate from the splitter's. Its table is empty, so every chunk gets the
  // same vector, which is enough because the test checks only the count and the keys.
  plan->embedder = std::make_shared<TableEmbedder>();
  auto store = std::make_shared<InMemoryLongStore>();
  plan->store = store;
  plan->ns = {"kb"};
  auto r = run(run_ingest(plan));
  ASSERT_TRUE(r.has_value());
  // d1#sem0 has 4 tokens, d1#sem1 2, d2 1.
  EXPECT_EQ(*r, 7u);
  EXPECT_TRUE(run(store->get({"kb"}, "d1#sem1#tk1"))->has_value());
  EXPECT_TRUE(run(store->get({"kb"}, "d2#tk0"))->has_value());
}

}  // namespace
}  // namespace nuvro::knowledge
