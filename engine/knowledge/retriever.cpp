/*
 * Finds documents for a query by BM25 scoring over postings in memory, by vector search in a
 * store, and through wrappers that reshape what another retriever returns. The BM25 index takes
 * documents under an exclusive lock; searches share that lock, and the first one after a change
 * derives the per-posting shares and bounds that let short queries skip documents. The wrappers
 * await their inner retrievers one after another, pass the first error up, and then fuse, filter,
 * re-score or replace documents. Fusion merges by document id, so an id must mean the same
 * document in each list.
 */
#include "engine/knowledge/retriever.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

// Has no upper-case range because tokenize calls it on lower-cased text.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Checks the alphabetic property first and then three number categories, so non-Latin digits and
// signs such as ½ count, while punctuation and the underscore split words.
bool is_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(UChar32(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Full lower-casing; ASCII text (the common case) without the round trip through UTF-16.
std::string lower(std::string_view text) { return is_ascii(text) ? ascii_lower(text) : lower_full(text); }

}  // namespace

// Cuts the lower-cased text at each character that is not alphanumeric: "Foo-bar 2" gives "foo",
// "bar" and "2". Documents and queries both pass through here, so after a change in the splitting,
// documents already indexed may no longer match.
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  const std::string low = lower(text);
  const std::string_view s(low);
  // Asked again of the lowered text, since lower-casing can turn non-ASCII into ASCII: the Kelvin
  // sign becomes a plain k.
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
    // `at` is where this character begins and `pos` where the next one does, so a word that ends
    // here is cut just before the separator.
    const std::size_t at = pos;
    const bool alnum = is_alphanumeric(decode_utf8(s, pos));
    if (alnum && !in_run) start = at;
    if (!alnum && in_run) out.emplace_back(s.substr(start, at - start));
    in_run = alnum;
  }
  // A word that runs to the end of the text meets no separator, so it is added here.
  if (in_run) out.emplace_back(s.substr(start));
  return out;
}

// ---- BM25 ------------------------------------------------------------------------------------

namespace {

constexpr std::size_t kBlock = 64;  // postings per block bound
constexpr std::size_t kShortQuery = 16;  // tokens; a bound sums one share per token

// One query term's postings as a search walks them.
struct Cursor {
  const std::uint32_t* docs;
  const float* shares;
  const float* block_max;
  const std::uint32_t* block_last;
  std::size_t size, blocks;
  float max;
  std::size_t at = 0;     // first posting not yet passed
  std::size_t block = 0;  // first block not wholly before the candidate

  // Moves to the first posting at or after `doc`, galloping: the skipped stretch may be long.
  void seek(std::uint32_t doc) {
    if (at >= size || docs[at] >= doc) return;
    std::size_t lo = at, step = 1;
    // docs[lo] < doc holds throughout while the step doubles, which leaves the answer in the last
    // stretch for a binary search. In docs 1, 3, 5, 7, 9, 11, seeking 9 from index 0 moves lo to 1
    // and then 3, searches indexes 4 and 5, and stops at 4. If nothing qualifies, `at` becomes
    // `size`.
    while (lo + step < size && docs[lo + step] < doc) {
      lo += step;
      step *= 2;
    }
    at = std::size_t(std::lower_bound(docs + lo + 1, docs + std::min(lo + step, size - 1) + 1, doc) - docs);
  }
  // The share at `doc`, 0 when the term is not in it.
  float share_at(std::uint32_t doc) {
    seek(doc);
    return at < size && docs[at] == doc ? shares[at] : 0.0f;
  }
  // The bound of the block that would hold `doc`, 0 past the last.
  float block_bound(std::uint32_t doc) {
    while (block < blocks && block_last[block] < doc) ++block;
    // The block only moves forward, so callers must ask for documents in ascending order.
    return block < blocks ? block_max[block] : 0.0f;
  }
};

// A score: the shares added in query order, one per token (a token's term repeats its share).
float score_of(const std::vector<std::uint32_t>& slots, const std::vector<float>& shares) {
  // Float addition depends on order, so bounds and scores are summed by the same loop to stay
  // comparable.
  float s = 0.0f;
  for (std::uint32_t j : slots) s += shares[j];
  return s;
}

}  // namespace

void Bm25Retriever::add(Document document) {
  // Tokenizing needs no shared state, so it is done before the lock and keeps searches waiting
  // less.
  const std::vector<std::string> tokens = tokenize(document.text);
  std::unique_lock lock(lock_);
  // A document's number is its position. Numbers grow under the exclusive lock, so each term's
  // `docs` stays ascending, as seek and the block bounds require.
  const auto doc = std::uint32_t(docs_.size());
  std::unordered_map<std::uint32_t, std::uint32_t> counts;
  std::vector<std::uint32_t> order;  // first occurrences, so postings stay in corpus order
  for (const std::string& t : tokens) {
    auto [it, fresh] = term_ids_.try_emplace(t, std::uint32_t(terms_.size()));
    if (fresh) terms_.emplace_back();
    // For "a b a" this leaves the order a, b with counts 2 and 1, so a term gets one posting per
    // document.
    if (counts[it->second]++ == 0) order.push_back(it->second);
  }
  for (std::uint32_t term : order) {
    terms_[term].docs.push_back(doc);
    terms_[term].tfs.push_back(counts[term]);
  }
  lengths_.push_back(std::uint32_t(tokens.size()));
  total_tokens_ += tokens.size();
  // The larger count is also what tells derive that its shares are stale.
  docs_.push_back(std::move(document));
}

std::size_t Bm25Retriever::size() const {
  std::shared_lock lock(lock_);
  return docs_.size();
}

// Under the shared lock. The shares are computed with the operations, in the order, of scoring
// a document from its text, so that adding them gives the same bits.
void Bm25Retriever::derive() const {
  const std::size_t count = docs_.size();
  // The acquire load pairs with the release store at the end: a search that sees the current count
  // also sees the finished shares. Otherwise one search takes the mutex, and those waiting for it
  // check again so as not to repeat its work.
  if (derived_for_.load(std::memory_order_acquire) == count) return;
  std::lock_guard guard(derive_mu_);
  if (derived_for_.load(std::memory_order_relaxed) == count) return;
  const float n = float(count);
  // The average length, held to at least 1 so that a corpus of empty documents does not divide by
  // zero. Lengths 4 and 12 average 8 and give length parts 0.9375 and 2.0625, so the longer
  // document is damped more.
  const float norm = std::max(float(total_tokens_) / n, 1.0f);
  std::vector<float> length_part(count);
  for (std::size_t d = 0; d < count; ++d) length_part[d] = ((float(lengths_[d]) * 0.75f) / norm + 0.25f) * 1.5f;
  for (Term& t : terms_) {
    const float df = float(t.docs.size());
    // The 1 added inside the logarithm keeps this from going negative for common terms, and the
    // bounds rely on shares not being negative. With two documents, df 1 gives log 2, about 0.69,
    // and df 2 gives log 1.2, about 0.18.
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    t.shares.resize(t.docs.size());
    // Rounded up: 130 postings make three blocks, the last holding two.
    t.block_max.assign((t.docs.size() + kBlock - 1) / kBlock, 0.0f);
    t.block_last.resize(t.block_max.size());
    for (std::size_t i = 0; i < t.docs.size(); ++i) {
      const float tf = float(t.tfs[i]);
      const float share = (tf * 2.5f) * idf / std::max(length_part[t.docs[i]] + tf, 0.000001f);
      t.shares[i] = share;
      t.block_max[i / kBlock] = std::max(t.block_max[i / kBlock], share);
      // Overwritten by each posting, so it ends as the last document of the block.
      t.block_last[i / kBlock] = t.docs[i];
    }
    t.max_share = t.block_max.empty() ? 0.0f : *std::max_element(t.block_max.begin(), t.block_max.end());
  }
  derived_for_.store(count, std::memory_order_release);
}

std::vector<Document> Bm25Retriever::search(std::string_view query) const {
  const std::vector<std::string> tokens = tokenize(query);
  std::shared_lock lock(lock_);
  // Returning here also keeps derive from dividing by a count of zero.
  if (docs_.empty() || top_k_ == 0) return {};
  derive();

  // The query's known terms once each, and per token the term whose share it adds.
  std::vector<Cursor> cur;
  std::vector<std::uint32_t> slots;
  std::unordered_map<std::uint32_t, std::uint32_t> slot_of;
  for (const std::string& t : tokens) {
    auto id = term_ids_.find(t);
    if (id == term_ids_.end()) continue;  // no document holds it
    // The query "a b a" gives two cursors and the slots 0, 1, 0, so a repeated word counts twice
    // but has one cursor.
    auto [it, fresh] = slot_of.try_emplace(id->second, std::uint32_t(cur.size()));
    if (fresh) {
      const Term& term = terms_[id->second];
      cur.push_back({term.docs.data(), term.shares.data(), term.block_max.data(), term.block_last.data(),
                     term.docs.size(), term.block_max.size(), term.max_share});
    }
    slots.push_back(it->second);
  }
  const std::size_t m = cur.size();
  TopByScore top(std::min(top_k_, docs_.size()));
  if (slots.size() > kShortQuery) {
    // A long query: the bounds would cost more than they save, so add every share, token by
    // token in query order, into scratch kept per thread and zeroed again entry by entry.
    thread_local std::vector<float> scores;
    thread_local std::vector<std::uint8_t> seen;
    thread_local std::vector<std::uint32_t> touched;
    // The scratch outlives the call and serves every search on this thread, so it only grows, and
    // each search must leave it zeroed for the next.
    if (scores.size() < docs_.size()) {
      scores.resize(docs_.size(), 0.0f);
      seen.resize(docs_.size(), 0);
    }
    touched.clear();
    for (std::uint32_t j : slots) {
      const Cursor& c = cur[j];
      for (std::size_t i = 0; i < c.size; ++i) {
        const std::uint32_t d = c.docs[i];
        // A flag marks the first visit, not a nonzero score, since a share may itself be 0;
        // `touched` then names each document once.
        if (!seen[d]) {
          seen[d] = 1;
          touched.push_back(d);
        }
        scores[d] += c.shares[i];
      }
    }
    // Clearing just the touched entries ties the cost to the postings walked and not to the size
    // of the corpus.
    for (std::uint32_t d : touched) {
      if (scores[d] > 0.0f) top.offer(scores[d], d);
      scores[d] = 0.0f;
      seen[d] = 0;
    }
    return take_documents(top);
  }
  // Terms by largest share, smallest first. The first `low` of them are the ones whose bounds
  // together cannot beat the k-th score: a document holding only those is never a candidate.
  std::vector<std::uint32_t> order(m);
  for (std::uint32_t j = 0; j < m; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return cur[a].max < cur[b].max; });
  std::vector<std::uint32_t> rank(m);
  // The inverse of `order`: largest shares 3, 1, 2 give order 1, 2, 0 and rank 2, 0, 1.
  for (std::uint32_t i = 0; i < m; ++i) rank[order[i]] = i;
  std::vector<float> shares(m), bounds(m);
  std::size_t low = 0;

  // Bounds are added like scores, in query order: rounding is monotonic, so a sum of bounds is
  // no less than the score it bounds. A document comes after all held ones, so it must beat the
  // k-th score strictly.
  std::vector<float> prefix(m);
  // Takes one more term into the low group while the group's largest shares together stay at or
  // below the bar. With maxima 1, 2 and 3 and a bar of 2.5, the first joins and the second does
  // not, as 1 + 2 is 3, so `low` is 1. Once `low` reaches m, no further document can get in and
  // the main loop ends.
  auto raise_low = [&](float bar) {
    while (low < m) {
      for (std::uint32_t j = 0; j < m; ++j) prefix[j] = rank[j] <= low ? cur[j].max : 0.0f;
      if (score_of(slots, prefix) > bar) break;
      ++low;
    }
  };
  // The stretch whose block bounds were last found able to beat `region_bar`.
  std::uint32_t region_end = 0;
  // NaN equals nothing, so the first check against a real bar has to compute the bounds.
  float region_bar = std::numeric_limits<float>::quiet_NaN();
  while (low < m) {
    // The next candidate is the smallest document still ahead of a cursor outside the low group;
    // the largest 32-bit value means there is none.
    std::uint32_t d = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = low; i < m; ++i) {
      const Cursor& c = cur[order[i]];
      if (c.at < c.size) d = std::min(d, c.docs[c.at]);
    }
    if (d == std::numeric_limits<std::uint32_t>::max()) break;
    const auto* worst = top.worst();
    // Without a worst score there is nothing to beat, and the candidate is simply scored. Inside a
    // stretch already found promising against the same bar, the stored bounds still hold and are
    // reused.
    if (worst && !(d <= region_end && worst->score == region_bar)) {
      // Every document from d to the first block end bounds alike: skip them all at once if
      // that bound cannot beat the k-th.
      std::uint32_t end = std::numeric_limits<std::uint32_t>::max();
      for (std::uint32_t j = 0; j < m; ++j) {
        bounds[j] = cur[j].block_bound(d);
        if (cur[j].block < cur[j].blocks) end = std::min(end, cur[j].block_last[cur[j].block]);
      }
      if (score_of(slots, bounds) <= worst->score) {
        if (end == std::numeric_limits<std::uint32_t>::max()) break;
        // Cursors of the low group stay behind; share_at catches them up when a candidate needs
        // them. The break above keeps end + 1 from wrapping to 0.
        for (std::size_t i = low; i < m; ++i) cur[order[i]].seek(end + 1);
        continue;
      }
      region_end = end;
      region_bar = worst->score;
    }
    for (std::size_t i = low; i < m; ++i) {
      Cursor& c = cur[order[i]];
      // Reading the share also steps the cursor past d, so the loop advances even when the
      // candidate is dropped below.
      shares[order[i]] = c.at < c.size && c.docs[c.at] == d ? c.shares[c.at++] : 0.0f;
    }
    bool beaten = false;
    if (low > 0) {
      // The other terms' shares, largest bound first, while the document may still beat the k-th.
      for (std::size_t i = 0; i < low; ++i) shares[order[i]] = bounds[order[i]];
      // Each pass swaps a bound for the true share, so the sum cannot rise. With a bar of 5, a
      // candidate at 3 and low bounds 1.5 and 1, it starts at 5.5; if the first term is absent it
      // falls to 4 and the second is not looked up. `worst` is set here, because `low` rises only
      // after a worst score exists.
      for (std::size_t i = low; i-- > 0;) {
        if (score_of(slots, shares) <= worst->score) {
          beaten = true;
          break;
        }
        shares[order[i]] = cur[order[i]].share_at(d);
      }
    }
    if (beaten) continue;
    const float s = score_of(slots, shares);
    // Written this way round, the test drops a NaN as well as a zero.
    if (!(s > 0.0f)) continue;
    top.offer(s, d);
    if (const auto* w = top.worst()) raise_low(w->score);
  }
  return take_documents(top);
}

// Reads docs_, so the caller must still hold the lock. The score is set on a copy, which leaves
// the indexed document unchanged.
std::vector<Document> Bm25Retriever::take_documents(TopByScore& top) const {
  std::vector<Document> out;
  for (const auto& hit : top.take()) {
    out.push_back(docs_[hit.pos]);
    out.back().score = hit.score;
  }
  return out;
}

Awaitable<std::vector<Document>> Bm25Retriever::retrieve(std::string query, core::CallContext) const {
  // The search runs through without suspending, so its lock is not held across a suspension point.
  co_return search(query);
}

// ---- vector -------------------------------------------------------------------------------------

Awaitable<std::vector<Document>> VectorRetriever::retrieve(std::string query, core::CallContext) const {
  auto q = co_await embedder_->embed(query);
  if (!q) co_return fail(std::move(q.error()));
  // The span borrows the embedding, so `q` has to live until this await is done.
  auto items = co_await store_->search(ns_, top_k_, std::span<const float>(*q));
  if (!items) co_return fail(std::move(items.error()));
  std::vector<Document> out;
  out.reserve(items->size());
  for (StoreItem& item : *items) {
    Document d;
    d.id = std::move(item.key);
    // The text must be copied out before the whole value moves into the metadata. A value without
    // a string under "text" still yields a document, just with no text set.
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
  // Holds positions and not pointers, because growing `docs` can move the documents.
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
      // Counts the place in the list and ignores the member's own score, so members may score on
      // different scales. With k_ at 60, a document first in one list and third in another gets
      // 1/61 + 1/63, about 0.032, ahead of one that is first in a single list, at about 0.016.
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

// The query "go" with suffixes "guide" and "api" gives "go guide" and "go api"; the bare query is
// not among them.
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

// The requested number is ignored: there are as many variants as suffixes.
Awaitable<std::vector<std::string>> StaticSuffixExpander::expand(std::string query, std::size_t) const {
  co_return expand_now(query);
}

Awaitable<std::vector<Document>> MultiQueryRetriever::retrieve(std::string query, core::CallContext ctx) const {
  auto variants = co_await expander_->expand(query, n_queries_);
  if (!variants) co_return fail(std::move(variants.error()));
  std::vector<std::string> queries;
  queries.reserve(variants->size() + 1);
  // The original query goes first, so its documents are seen first and come out ahead on equal
  // scores.
  queries.push_back(std::move(query));
  for (std::string& v : *variants) queries.push_back(std::move(v));
  IdTable table;
  for (const std::string& q : queries) {
    auto list = co_await base_->retrieve(q, ctx);
    if (!list) co_return fail(std::move(list.error()));
    // A document found by several queries keeps its best score, not a sum, and the other fields of
    // its first find. A stored NaN stays, since no score compares greater.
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
    // Leading or repeated white space gives empty words.
    if (word.empty()) continue;
    // The first colon splits, so "a:b:c" is key "a" with value "b:c". Values stay JSON strings:
    // "year:2020" asks for the string, not the number.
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
  // Filtering comes after the search, so the result may be shorter than the base's list; without
  // conditions the list, or its error, goes back as it is.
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
  // A child id given again moves to the newest parent.
  for (const std::string& c : child_ids) child_to_parent_.insert_or_assign(c, parent.id);
  // Copied first, because the parent itself is moved in the call that needs its id as the key.
  std::string id = parent.id;
  parents_.insert_or_assign(std::move(id), std::move(parent));
}

Awaitable<std::vector<Document>> ParentDocumentRetriever::retrieve(std::string query, core::CallContext ctx) const {
  auto children = co_await child_->retrieve(std::move(query), ctx);
  if (!children) co_return fail(std::move(children.error()));
  // The views point into the strings of child_to_parent_, which must not change while they are in
  // use.
  std::unordered_set<std::string_view> answered;
  std::vector<Document> out;
  for (const Document& c : *children) {
    auto parent_id = child_to_parent_.find(c.id);
    if (parent_id == child_to_parent_.end()) continue;
    auto parent = parents_.find(parent_id->second);
    // A parent takes the place and score of its first child in the list; later children of the
    // same parent add nothing.
    if (parent == parents_.end() || !answered.insert(parent_id->second).second) continue;
    out.push_back(parent->second);
    out.back().score = c.score;
  }
  co_return out;
}

// ---- time-weighted ---------------------------------------------------------------------------

float TimeWeightedRetriever::decay(const Json& metadata, std::int64_t now_ms, float rate) {
  // A document without a usable time stamp keeps its full score.
  if (!metadata.is_object()) return 1.0f;
  auto ts = metadata.find("ts_ms");
  if (ts == metadata.end() || !ts->is_number_integer()) return 1.0f;
  std::int64_t stamp;
  if (ts->is_number_unsigned()) {
    const auto u = ts->get<std::uint64_t>();
    // Such a value does not fit the signed type and would turn negative.
    if (u > std::uint64_t(INT64_MAX)) return 1.0f;
    stamp = std::int64_t(u);
  } else {
    stamp = ts->get<std::int64_t>();
  }
  // Wrapping subtraction; a time stamp in the future is age 0.
  const auto age = std::int64_t(std::uint64_t(now_ms) - std::uint64_t(stamp));
  const float hours = age > 0 ? float(age) / 3600000.0f : 0.0f;
  // A rate of 0.01 and an age of 24 hours give exp(-0.24), about 0.79.
  return std::exp(-(rate * hours));
}

Awaitable<std::vector<Document>> TimeWeightedRetriever::retrieve(std::string query, core::CallContext ctx) const {
  auto list = co_await base_->retrieve(std::move(query), ctx);
  if (!list) co_return fail(std::move(list.error()));
  // Read once, so that all documents are aged against the same instant.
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
  // A query without words matches nothing, so the document is dropped.
  if (terms.empty()) return std::nullopt;
  std::string kept;
  bool any = false;
  const std::string_view text(document.text);
  std::size_t start = 0;
  while (true) {
    // Without a further period the piece runs to the end of the text. For the query "cats", "Cats
    // nap. Dogs run. Cats eat" becomes "Cats nap. Cats eat".
    const std::size_t stop = std::min(text.find('.', start), text.size());
    const std::string_view piece = text.substr(start, stop - start);
    const std::string low = lower(piece);
    // Matches inside words too: "art" keeps a sentence with "start".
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
    // An empty optional is not an error; it means the compressor dropped the document.
    if (*kept) out.push_back(std::move(**kept));
  }
  co_return out;
}

Awaitable<std::vector<Document>> EmbeddingsFilter::retrieve(std::string query, core::CallContext ctx) const {
  // The query is embedded before it is moved into the base call.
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
    // The similarity replaces the base's score, but the documents keep the base's order and are
    // not sorted again.
    d.score = c;
    out.push_back(std::move(d));
  }
  co_return out;
}

}  // namespace nuvro::knowledge
