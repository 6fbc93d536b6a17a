#pragma once
// Retrievers answer a text query with documents, best first. Most wrap other retrievers; the BM25
// retriever is the only one owning documents. Every retriever is shared, usable from any thread
// and may serve concurrent retrievals; none makes an error of its own, so every error in a result
// is a collaborator's (embedder, store, wrapped retriever, Python object), handed on unchanged and
// never with a partial list.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/parts.hpp"
#include "engine/base/sort.hpp"
#include "engine/core/call_context.hpp"
#include "engine/knowledge/document.hpp"
#include "engine/knowledge/embedder.hpp"
#include "engine/knowledge/long_store.hpp"

namespace nuvro::knowledge {

class Retriever {
 public:
  virtual ~Retriever() = default;
  // The caller keeps the retriever alive until the awaitable completes; the documents are the
  // caller's own copies.
  virtual Awaitable<std::vector<Document>> retrieve(std::string query, core::CallContext ctx) const = 0;
};

using RetrieverHandle = std::shared_ptr<Retriever>;

// Full Unicode lower-casing, then the maximal runs of characters that are Alphabetic or numeric
// (Nd, Nl, No); everything else separates. "Don't stop-me_now, 2nd!" -> don t stop me now 2nd.
std::vector<std::string> tokenize(std::string_view text);

// ---- BM25 ------------------------------------------------------------------------------------

// Okapi BM25 with k1 = 1.5, b = 0.75 over an in-memory corpus, in f32. Each document keeps its
// term counts and length from its addition; the first search after an addition derives every
// posting's share of a score and each term's largest share. A search then walks the query terms'
// postings document by document and skips those that cannot reach the k held so far (their
// bound is no more than the k-th score, and a later document loses a tie); a query of many tokens
// adds every share term by term instead, as bounds would cost more. A score still adds
// its query tokens' shares in query order (repeats included), so it is bit for bit that of
// scoring every document from its text. Only scores > 0 are returned, highest first, equal
// scores in corpus order.
class Bm25Retriever final : public Retriever {
 public:
  explicit Bm25Retriever(std::size_t top_k) : top_k_(top_k) {}

  void add(Document document);
  std::size_t size() const;
  Awaitable<std::vector<Document>> retrieve(std::string query, core::CallContext ctx) const override;
  // The same, synchronously.
  std::vector<Document> search(std::string_view query) const;

 private:
  struct Term {
    std::vector<std::uint32_t> docs;  // ascending document position
    std::vector<std::uint32_t> tfs;
    // Derived for `derived_for_` documents: each posting's share, and per block of postings
    // its largest share and last document.
    std::vector<float> shares;
    std::vector<float> block_max;
    std::vector<std::uint32_t> block_last;
    float max_share = 0.0f;
  };
  void derive() const;
  std::vector<Document> take_documents(TopByScore& top) const;

  mutable std::shared_mutex lock_;
  std::size_t top_k_;
  std::vector<Document> docs_;
  std::vector<std::uint32_t> lengths_;
  std::unordered_map<std::string, std::uint32_t> term_ids_;
  mutable std::vector<Term> terms_;
  std::uint64_t total_tokens_ = 0;
  // The shares are derived once per corpus size, by the first search that finds them stale;
  // additions hold the lock exclusively, so no search reads them meanwhile.
  mutable std::mutex derive_mu_;
  mutable std::atomic<std::size_t> derived_for_{0};
};

// ---- vector -------------------------------------------------------------------------------------

// Embeds the query and asks the store for `top_k` items of the namespace, in the store's order:
// id the key, text the value's string member "text" (else empty), metadata the whole value.
class VectorRetriever final : public Retriever, public base::Composite {
 public:
  VectorRetriever(LongStoreHandle store, EmbedderHandle embedder, Namespace ns, std::size_t top_k)
      : store_(std::move(store)), embedder_(std::move(embedder)), ns_(std::move(ns)), top_k_(top_k) {}
  Awaitable<std::vector<Document>> retrieve(std::string query, core::CallContext ctx) const override;

  int visit_parts(base::PartVisitor& v) const override {
    if (int r = v(store_)) return r;
    return v(embedder_);
  }

 private:
  LongStoreHandle store_;
  EmbedderHandle embedder_;
  Namespace ns_;
  std::size_t top_k_;
};

// ---- ensemble and multi-query ----------------------------------------------------------------

// Reciprocal rank fusion: every occurrence at 0-based rank r adds 1 / ((k + r) + 1) in f32 to its
// id; text and metadata come from the first member that returned the id. Members are asked one
// after another. Sorted by fused score (NaN last), ties in first-seen order, cut to `top_k`.
class EnsembleRetriever final : public Retriever, public base::Composite {
 public:
  EnsembleRetriever(std::vector<RetrieverHandle> members, std::size_t top_k, float k)
      : members_(std::move(members)), top_k_(top_k), k_(k) {}
  Awaitable<std::vector<Document>> retrieve(std::string query, core::CallContext ctx) const override;

  int visit_parts(base::PartVisitor& v) const override { return v.each(members_); }

 private:
  std::vector<RetrieverHandle> members_;
  std::size_t top_k_;
  float k_;
};

class QueryExpander {
 public:
  virtual ~QueryExpander() = default;
  virtual Awaitable<std::vector<std::string>> expand(std::string query, std::size_t n) const = 0;
};
using QueryExpanderHandle = std::shared_ptr<QueryExpander>;

// The query, a blank and each suffix, in order; `n` is not used.
class StaticSuffixExpander final : public QueryExpander {
 public:
  explicit StaticSuffixExpander(std::vector<std::string> suffixes) : suffixes_(std::move(suffixes)) {}
  std::vector<std::string> expand_now(std::string_view query) const;
  Awaitable<std::vector<std::string>> expand(std::string query, std::size_t n) const override;

 private:
  std::vector<std::string> suffixes_;
};

// Asks the base the query, then each expansion, one after another; keeps each id once (its first
// copy), raising its score only to a strictly greater one. Sorted by score (NaN last), ties in
// first-seen order, never cut.
class MultiQueryRetriever final : public Retriever, public base::Composite {
 public:
  MultiQueryRetriever(RetrieverHandle base, QueryExpanderHandle expander, std::size_t n_queries)
      : base_(std::move(base)), expander_(std::move(expander)), n_queries_(n_queries) {}
  Awaitable<std::vector<Document>> retrieve(std::string query, core::CallContext ctx) const override;

  int visit_parts(base::PartVisitor& v) const override {
    if (int r = v(base_)) return r;
    return v(expander_);
  }

 private:
  RetrieverHandle base_;
  QueryExpanderHandle expander_;
  std::size_t n_queries_;
};

// ---- self-query ------------------------------------------------------------------------------

struct ParsedQuery {
  std::string query;
  std::vector<std::pair<std::string, Json>> filter;  // in query order, repeats kept
};

class QueryParser {
 public:
  virtual ~QueryParser() = default;
  virtual Awaitable<ParsedQuery> parse(std::string query) const = 0;
};
using QueryParserHandle = std::shared_ptr<QueryParser>;

// Words cut at White_Space; a word with a colon is the condition (text before the first colon,
// the JSON string after it), the other words joined by single blanks are the query.
class KeyValueParser final : public QueryParser {
 public:
  static ParsedQuery parse_now(std::string_view query);
  Awaitable<ParsedQuery> parse(std::string query) const override;
};

// Retrieves with the parsed query; with any condition keeps, in base order, only documents whose
// metadata is a non-empty object holding every key with a strictly equal value (1 != 1.0 != "1").
class SelfQueryRetriever final : public Retriever, public base::Composite {
 public:
  SelfQueryRetriever(RetrieverHandle base, QueryParserHandle parser)
      : base_(std::move(base)), parser_(std::move(parser)) {}
  Awaitable<std::vector<Document>> retrieve(std::string query, core::CallContext ctx) const override;

  int visit_parts(base::PartVisitor& v) const override {
    if (int r = v(base_)) return r;
    return v(parser_);
  }

 private:
  RetrieverHandle base_;
  QueryParserHandle parser_;
};

// ---- parent-document -------------------------------------------------------------------------

// Child results mapped to their parents: each parent once, with the score of its first child in
// the child's order; unmapped children are skipped; no sorting.
class ParentDocumentRetriever final : public Retriever, public base::Composite {
 public:
  explicit ParentDocumentRetriever(RetrieverHandle child) : child_(std::move(child)) {}
  // A later parent of the same id replaces the earlier; a later mapping of a child id wins.
  void add(Document parent, const std::vector<std::string>& child_ids);
  Awaitable<std::vector<Document>> retrieve(std::string query, core::CallContext ctx) const override;

  int visit_parts(base::PartVisitor& v) const override { return v(child_); }

 private:
  RetrieverHandle child_;
  std::unordered_map<std::string, Document> parents_;
  std::unordered_map<std::string, std::string> child_to_parent_;
};

// ---- time-weighted ---------------------------------------------------------------------------

// Score times e^(-rate * age in hours) in f32, the age read from an integer metadata member
// "ts_ms" (a future time is age 0; anything else, no decay); re-sorted (NaN last), never cut.
class TimeWeightedRetriever final : public Retriever, public base::Composite {
 public:
  using Clock = std::int64_t (*)();
  // `now` gives wall-clock milliseconds since the Unix epoch.
  TimeWeightedRetriever(RetrieverHandle base, float decay_rate, Clock now = nullptr)
      : base_(std::move(base)), decay_rate_(decay_rate), now_(now) {}
  Awaitable<std::vector<Document>> retrieve(std::string query, core::CallContext ctx) const override;
  // The decay factor for a document of `metadata` at `now_ms`.
  static float decay(const Json& metadata, std::int64_t now_ms, float rate);

  int visit_parts(base::PartVisitor& v) const override { return v(base_); }

 private:
  RetrieverHandle base_;
  float decay_rate_;
  Clock now_;
};

// ---- compression and embeddings filter -------------------------------------------------------

class DocumentCompressor {
 public:
  virtual ~DocumentCompressor() = default;
  // The document, changed or not, or nothing when it is dropped.
  virtual Awaitable<std::optional<Document>> compress(std::string query, Document document) const = 0;
};
using DocumentCompressorHandle = std::shared_ptr<DocumentCompressor>;

// Keeps the pieces of the text between full stops whose lower-cased form contains a query token as
// a substring, joined with "." and trimmed of White_Space; nothing kept drops the document.
class SentenceFilterCompressor final : public DocumentCompressor {
 public:
  static std::optional<Document> compress_now(std::string_view query, Document document);
  Awaitable<std::optional<Document>> compress(std::string query, Document document) const override;
};

class ContextualCompressionRetriever final : public Retriever, public base::Composite {
 public:
  ContextualCompressionRetriever(RetrieverHandle base, DocumentCompressorHandle compressor)
      : base_(std::move(base)), compressor_(std::move(compressor)) {}
  Awaitable<std::vector<Document>> retrieve(std::string query, core::CallContext ctx) const override;

  int visit_parts(base::PartVisitor& v) const override {
    if (int r = v(base_)) return r;
    return v(compressor_);
  }

 private:
  RetrieverHandle base_;
  DocumentCompressorHandle compressor_;
};

// Embeds the query (before asking the base), then each base text in turn; keeps, in base order,
// the documents whose cosine similarity c >= threshold (never a NaN), scored c.
class EmbeddingsFilter final : public Retriever, public base::Composite {
 public:
  EmbeddingsFilter(RetrieverHandle base, EmbedderHandle embedder, float threshold)
      : base_(std::move(base)), embedder_(std::move(embedder)), threshold_(threshold) {}
  Awaitable<std::vector<Document>> retrieve(std::string query, core::CallContext ctx) const override;

  int visit_parts(base::PartVisitor& v) const override {
    if (int r = v(base_)) return r;
    return v(embedder_);
  }

 private:
  RetrieverHandle base_;
  EmbedderHandle embedder_;
  float threshold_;
};

}  // namespace nuvro::knowledge
