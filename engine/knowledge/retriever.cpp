#include "engine/knowledge/retriever.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include "engine/base/clock.hpp"
#include "engine/base/sort.hpp"
#include "engine/base/text.hpp"
#include "engine/knowledge/vector_math.hpp"

namespace nuvro::knowledge {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(UChar32(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Full lower-casing; ASCII text (the common case) without the round trip through UTF-16.
std::string lower(std::string_view text) { return is_ascii(text) ? ascii_lower(text) : lower_full(text); }

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  const std::string low = lower(text);
  const std::string_view s(low);
  if (is_ascii(s)) {
    std::size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && !is_ascii_alnum(s[i])) ++i;
      const std::size_t start = i;
      while (i < s.size() && is_ascii_alnum(s[i])) ++i;
      if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
  }
  std::size_t pos = 0, start = 0;
  bool in_run = false;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const bool alnum = is_alphanumeric(decode_utf8(s, pos));
    if (alnum && !in_run) start = at;
    if (!alnum && in_run) out.emplace_back(s.substr(start, at - start));
    in_run = alnum;
  }
  if (in_run) out.emplace_back(s.substr(start));
  return out;
}

// ---- BM25 ------------------------------------------------------------------------------------

void Bm25Retriever::add(Document document) {
  const std::vector<std::string> tokens = tokenize(document.text);
  std::unique_lock lock(lock_);
  const auto doc = std::uint32_t(docs_.size());
  std::unordered_map<std::uint32_t, std::uint32_t> counts;
  std::vector<std::uint32_t> order;  // first occurrences, so postings stay in corpus order
  for (const std::string& t : tokens) {
    auto [it, fresh] = term_ids_.try_emplace(t, std::uint32_t(postings_.size()));
    if (fresh) postings_.emplace_back();
    if (counts[it->second]++ == 0) order.push_back(it->second);
  }
  for (std::uint32_t term : order) postings_[term].push_back({doc, counts[term]});
  lengths_.push_back(std::uint32_t(tokens.size()));
  total_tokens_ += tokens.size();
  docs_.push_back(std::move(document));
}

std::size_t Bm25Retriever::size() const {
  std::shared_lock lock(lock_);
  return docs_.size();
}

std::vector<Document> Bm25Retriever::search(std::string_view query) const {
  const std::vector<std::string> tokens = tokenize(query);
  std::shared_lock lock(lock_);
  if (docs_.empty() || top_k_ == 0) return {};
  const float n = float(docs_.size());
  const float avg = float(total_tokens_) / n;
  const float norm = std::max(avg, 1.0f);

  // Scratch kept per thread: zeroed again, entry by entry, before returning.
  thread_local std::vector<float> scores;
  thread_local std::vector<std::uint8_t> seen;
  thread_local std::vector<std::uint32_t> touched;
  if (scores.size() < docs_.size()) {
    scores.resize(docs_.size(), 0.0f);
    seen.resize(docs_.size(), 0);
  }
  touched.clear();
  // Token by token in query order, so every document adds its terms in that order.
  for (const std::string& t : tokens) {
    auto id = term_ids_.find(t);
    if (id == term_ids_.end()) continue;  // no document holds it
    const std::vector<Posting>& list = postings_[id->second];
    const float df = float(list.size());
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (const Posting& p : list) {
      const float tf = float(p.tf);
      const float dl = float(lengths_[p.doc]);
      const float denom = std::max(((dl * 0.75f) / norm + 0.25f) * 1.5f + tf, 0.000001f);
      float& s = scores[p.doc];
      if (!seen[p.doc]) {
        seen[p.doc] = 1;
        touched.push_back(p.doc);
      }
      s += (tf * 2.5f) * idf / denom;
    }
  }

  std::vector<std::pair<std::uint32_t, float>> hits;
  for (std::uint32_t d : touched) {
    if (scores[d] > 0.0f) hits.emplace_back(d, scores[d]);
    scores[d] = 0.0f;
    seen[d] = 0;
  }
  // Highest first, equal scores in corpus order: what a stable sort of the corpus would give.
  const std::size_t k = std::min(top_k_, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + std::ptrdiff_t(k), hits.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::vector<Document> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    out.push_back(docs_[hits[i].first]);
    out.back().score = hits[i].second;
  }
  return out;
}

Awaitable<std::vector<Document>> Bm25Retriever::retrieve(std::string query, core::CallContext) const {
  co_return search(query);
}

// ---- vector -------------------------------------------------------------------------------------

Awaitable<std::vector<Document>> VectorRetriever::retrieve(std::string query, core::CallContext) const {
  auto q = co_await embedder_->embed(query);
  if (!q) co_return fail(std::move(q.error()));
  auto items = co_await store_->search(ns_, top_k_, std::span<const float>(*q));
  if (!items) co_return fail(std::move(items.error()));
  std::vector<Document> out;
  out.reserve(items->size());
  for (StoreItem& item : *items) {
    Document d;
    d.id = std::move(item.key);
    if (item.value.is_object()) {
      auto text = item.value.find("text");
      if (text != item.value.end() && text->is_string()) d.text = text->get<std::string>();
    }
    d.metadata = std::move(item.value);
    d.score = item.score;
    out.push_back(std::move(d));
  }
  co_return out;
}

// ---- ensemble and multi-query ----------------------------------------------------------------

namespace {

// Documents keyed by id in first-seen order, so equal scores sort the same way every time.
struct IdTable {
  std::vector<Document> docs;
  std::unordered_map<std::string, std::size_t> index;

  // The stored document for the id, or nullptr after storing `d` as new.
  Document* find_or_add(const Document& d) {
    auto [it, fresh] = index.try_emplace(d.id, docs.size());
    if (fresh) {
      docs.push_back(d);
      return nullptr;
    }
    return &docs[it->second];
  }
  std::vector<Document> sorted() && {
    stable_sort_desc_nan_last(docs, &Document::score);
    return std::move(docs);
  }
};

}  // namespace

Awaitable<std::vector<Document>> EnsembleRetriever::retrieve(std::string query, core::CallContext ctx) const {
  IdTable table;
  for (const RetrieverHandle& member : members_) {
    auto list = co_await member->retrieve(query, ctx);
    if (!list) co_return fail(std::move(list.error()));
    for (std::size_t r = 0; r < list->size(); ++r) {
      const float contribution = 1.0f / ((k_ + float(r)) + 1.0f);
      const Document& d = (*list)[r];
      if (Document* stored = table.find_or_add(d)) stored->score += contribution;
      else table.docs.back().score = contribution;
    }
  }
  std::vector<Document> out = std::move(table).sorted();
  if (out.size() > top_k_) out.resize(top_k_);
  co_return out;
}

std::vector<std::string> StaticSuffixExpander::expand_now(std::string_view query) const {
  std::vector<std::string> out;
  out.reserve(suffixes_.size());
  for (const std::string& s : suffixes_) {
    std::string q(query);
    q += ' ';
    q += s;
    out.push_back(std::move(q));
  }
  return out;
}

Awaitable<std::vector<std::string>> StaticSuffixExpander::expand(std::string query, std::size_t) const {
  co_return expand_now(query);
}

Awaitable<std::vector<Document>> MultiQueryRetriever::retrieve(std::string query, core::CallContext ctx) const {
  auto variants = co_await expander_->expand(query, n_queries_);
  if (!variants) co_return fail(std::move(variants.error()));
  std::vector<std::string> queries;
  queries.reserve(variants->size() + 1);
  queries.push_back(std::move(query));
  for (std::string& v : *variants) queries.push_back(std::move(v));
  IdTable table;
  for (const std::string& q : queries) {
    auto list = co_await base_->retrieve(q, ctx);
    if (!list) co_return fail(std::move(list.error()));
    for (const Document& d : *list)
      if (Document* stored = table.find_or_add(d); stored && d.score > stored->score) stored->score = d.score;
  }
  co_return std::move(table).sorted();
}

// ---- self-query ------------------------------------------------------------------------------

ParsedQuery KeyValueParser::parse_now(std::string_view query) {
  ParsedQuery out;
  std::size_t pos = 0;
  while (pos < query.size()) {
    std::size_t start = pos, at = pos;
    while (pos < query.size()) {
      at = pos;
      if (is_white_space(decode_utf8(query, pos))) break;
      at = pos;
    }
    const std::string_view word = query.substr(start, at - start);
    if (word.empty()) continue;
    if (auto colon = word.find(':'); colon != std::string_view::npos) {
      out.filter.emplace_back(std::string(word.substr(0, colon)), Json(std::string(word.substr(colon + 1))));
    } else {
      if (!out.query.empty()) out.query += ' ';
      out.query += word;
    }
  }
  return out;
}

Awaitable<ParsedQuery> KeyValueParser::parse(std::string query) const { co_return parse_now(query); }

Awaitable<std::vector<Document>> SelfQueryRetriever::retrieve(std::string query, core::CallContext ctx) const {
  auto parsed = co_await parser_->parse(std::move(query));
  if (!parsed) co_return fail(std::move(parsed.error()));
  auto list = co_await base_->retrieve(parsed->query, ctx);
  if (!list || parsed->filter.empty()) co_return list;
  std::vector<Document> out;
  for (Document& d : *list) {
    if (!d.metadata.is_object() || d.metadata.empty()) continue;
    const bool keep = std::all_of(parsed->filter.begin(), parsed->filter.end(), [&](const auto& cond) {
      auto it = d.metadata.find(cond.first);
      return it != d.metadata.end() && json_strict_equal(*it, cond.second);
    });
    if (keep) out.push_back(std::move(d));
  }
  co_return out;
}

// ---- parent-document -------------------------------------------------------------------------

void ParentDocumentRetriever::add(Document parent, const std::vector<std::string>& child_ids) {
  for (const std::string& c : child_ids) child_to_parent_.insert_or_assign(c, parent.id);
  std::string id = parent.id;
  parents_.insert_or_assign(std::move(id), std::move(parent));
}

Awaitable<std::vector<Document>> ParentDocumentRetriever::retrieve(std::string query, core::CallContext ctx) const {
  auto children = co_await child_->retrieve(std::move(query), ctx);
  if (!children) co_return fail(std::move(children.error()));
  std::unordered_set<std::string_view> answered;
  std::vector<Document> out;
  for (const Document& c : *children) {
    auto parent_id = child_to_parent_.find(c.id);
    if (parent_id == child_to_parent_.end()) continue;
    auto parent = parents_.find(parent_id->second);
    if (parent == parents_.end() || !answered.insert(parent_id->second).second) continue;
    out.push_back(parent->second);
    out.back().score = c.score;
  }
  co_return out;
}

// ---- time-weighted ---------------------------------------------------------------------------

float TimeWeightedRetriever::decay(const Json& metadata, std::int64_t now_ms, float rate) {
  if (!metadata.is_object()) return 1.0f;
  auto ts = metadata.find("ts_ms");
  if (ts == metadata.end() || !ts->is_number_integer()) return 1.0f;
  std::int64_t stamp;
  if (ts->is_number_unsigned()) {
    const auto u = ts->get<std::uint64_t>();
    if (u > std::uint64_t(INT64_MAX)) return 1.0f;
    stamp = std::int64_t(u);
  } else {
    stamp = ts->get<std::int64_t>();
  }
  // Wrapping subtraction; a time stamp in the future is age 0.
  const auto age = std::int64_t(std::uint64_t(now_ms) - std::uint64_t(stamp));
  const float hours = age > 0 ? float(age) / 3600000.0f : 0.0f;
  return std::exp(-(rate * hours));
}

Awaitable<std::vector<Document>> TimeWeightedRetriever::retrieve(std::string query, core::CallContext ctx) const {
  auto list = co_await base_->retrieve(std::move(query), ctx);
  if (!list) co_return fail(std::move(list.error()));
  const std::int64_t now = now_ ? now_() : now_ms_signed();
  for (Document& d : *list) d.score = d.score * decay(d.metadata, now, decay_rate_);
  stable_sort_desc_nan_last(*list, &Document::score);
  co_return list;
}

// ---- compression and embeddings filter -------------------------------------------------------

std::optional<Document> SentenceFilterCompressor::compress_now(std::string_view query, Document document) {
  std::vector<std::string> terms = tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.empty()) return std::nullopt;
  std::string kept;
  bool any = false;
  const std::string_view text(document.text);
  std::size_t start = 0;
  while (true) {
    const std::size_t stop = std::min(text.find('.', start), text.size());
    const std::string_view piece = text.substr(start, stop - start);
    const std::string low = lower(piece);
    if (std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return low.find(t) != std::string::npos; })) {
      if (any) kept += '.';
      kept += piece;
      any = true;
    }
    if (stop == text.size()) break;
    start = stop + 1;
  }
  if (!any) return std::nullopt;
  document.text = std::string(trim_white_space(kept));
  return document;
}

Awaitable<std::optional<Document>> SentenceFilterCompressor::compress(std::string query, Document document) const {
  co_return compress_now(query, std::move(document));
}

Awaitable<std::vector<Document>> ContextualCompressionRetriever::retrieve(std::string query,
                                                                         core::CallContext ctx) const {
  auto list = co_await base_->retrieve(query, ctx);
  if (!list) co_return fail(std::move(list.error()));
  std::vector<Document> out;
  for (Document& d : *list) {
    auto kept = co_await compressor_->compress(query, std::move(d));
    if (!kept) co_return fail(std::move(kept.error()));
    if (*kept) out.push_back(std::move(**kept));
  }
  co_return out;
}

Awaitable<std::vector<Document>> EmbeddingsFilter::retrieve(std::string query, core::CallContext ctx) const {
  auto q = co_await embedder_->embed(query);
  if (!q) co_return fail(std::move(q.error()));
  auto list = co_await base_->retrieve(std::move(query), ctx);
  if (!list) co_return fail(std::move(list.error()));
  std::vector<Document> out;
  for (Document& d : *list) {
    auto v = co_await embedder_->embed(d.text);
    if (!v) co_return fail(std::move(v.error()));
    const float c = cosine(*q, *v, -0.0f);
    if (!(c >= threshold_)) continue;  // a NaN is never kept
    d.score = c;
    out.push_back(std::move(d));
  }
  co_return out;
}

}  // namespace nuvro::knowledge
