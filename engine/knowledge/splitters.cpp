#include "engine/knowledge/splitters.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/base/text.hpp"

namespace nuvro::knowledge {

Result<std::vector<Document>> Splitter::split_all(std::span<const Document> docs) const {
  std::vector<Document> out;
  for (const auto& d : docs) {
    auto chunks = split(d);
    if (!chunks) return chunks;
    for (auto& c : *chunks) out.push_back(std::move(c));
  }
  return out;
}

Awaitable<std::vector<Document>> Splitter::split_async(Document doc) const { co_return split(doc); }

Awaitable<std::vector<Document>> apply_splitters_async(std::vector<SplitterHandle> splitters,
                                                      std::vector<Document> docs) {
  for (const auto& s : splitters) {
    std::vector<Document> next;
    for (auto& d : docs) {
      auto op = s->split_async(std::move(d));
      auto chunks = co_await std::move(op);
      if (!chunks) co_return fail(std::move(chunks.error()));
      for (auto& c : *chunks) next.push_back(std::move(c));
    }
    docs = std::move(next);
  }
  co_return docs;
}

Result<std::vector<Document>> apply_splitters(std::span<const SplitterHandle> splitters,
                                              std::vector<Document> docs) {
  for (const auto& s : splitters) {
    auto next = s->split_all(docs);
    if (!next) return next;
    docs = std::move(*next);
  }
  return docs;
}

namespace {

std::string chunk_id(std::string_view parent, std::string_view tag, std::size_t i) {
  char num[24];
  const auto digits = std::size_t(std::to_chars(num, num + sizeof num, i).ptr - num);
  std::string id;
  id.reserve(parent.size() + tag.size() + digits);
  id += parent;
  id += tag;
  id.append(num, digits);
  return id;
}

// The ids parent + tag + 0, 1, 2, ... in turn, counted in place: a long text gives tens of
// thousands, and formatting each number afresh costs more than the rest of the id.
class ChunkIds {
 public:
  ChunkIds(std::string_view parent, std::string_view tag) {
    buf_.reserve(parent.size() + tag.size() + 20);
    buf_ += parent;
    buf_ += tag;
    digits_at_ = buf_.size();
    buf_ += '0';
  }
  std::string next() {
    std::string id = buf_;
    // Add one to the decimal number at the end.
    std::size_t i = buf_.size();
    while (i > digits_at_ && buf_[i - 1] == '9') buf_[--i] = '0';
    if (i == digits_at_) buf_.insert(buf_.begin() + std::ptrdiff_t(digits_at_), '1');
    else ++buf_[i - 1];
    return id;
  }

 private:
  std::string buf_;
  std::size_t digits_at_;
};

// Most documents have no metadata, and copying a null needs no call.
Json copy_metadata(const Json& m) { return m.is_null() ? Json() : m; }

}  // namespace

std::vector<Document> make_chunks(const Document& parent, std::string_view tag,
                                  std::vector<std::string> texts) {
  std::vector<Document> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    out.push_back(Document{chunk_id(parent.id, tag, i), std::move(texts[i]), copy_metadata(parent.metadata), 0.0f});
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// ---- code -------------------------------------------------------------------------------

namespace {

std::span<const std::string_view> prefixes(CodeLang lang) {
  static constexpr std::array<std::string_view, 6> rust{"fn ",   "pub fn ", "struct ",
                                                        "pub struct ", "impl ", "trait "};
  static constexpr std::array<std::string_view, 2> python{"def ", "class "};
  static constexpr std::array<std::string_view, 2> js{"function ", "class "};
  switch (lang) {
    case CodeLang::Rust: return rust;
    case CodeLang::Python: return python;
    case CodeLang::Js: return js;
  }
  return {};
}

}  // namespace

Result<std::vector<Document>> CodeSplitter::split(const Document& doc) const {
  std::vector<std::string> texts;
  std::string buf;
  auto opens = prefixes(lang_);
  for (auto line : split_lines(doc.text)) {
    auto probe = trim_white_space_start(line);
    bool opening = false;
    for (auto p : opens)
      if (probe.starts_with(p)) opening = true;
    if (opening && !buf.empty()) texts.push_back(std::exchange(buf, {}));
    buf += line;
    buf += '\n';
  }
  if (!buf.empty()) texts.push_back(std::move(buf));
  return make_chunks(doc, "#code", std::move(texts));
}

// ---- tokens -----------------------------------------------------------------------------

Result<std::vector<Document>> TokenSplitter::split(const Document& doc) const {
  std::vector<std::string_view> tokens;
  std::string_view text = doc.text;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = decode_utf8(text, pos);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  std::vector<std::string> texts;
  const std::size_t n = tokens.size();
  if (n > 0) {
    std::size_t step = overlap_ > chunk_size_ ? 0 : chunk_size_ - overlap_;
    if (step < 1) step = 1;
    // Every window starts on a token, so chunk_size 0 gives n empty windows.
    for (std::size_t s = 0; s < n; s += step) {
      // Saturate: a huge chunk_size must not wrap around.
      std::size_t end = chunk_size_ > SIZE_MAX - s ? SIZE_MAX : s + chunk_size_;
      std::string chunk;
      for (std::size_t i = s; i < std::min(end, n); ++i) {
        if (i > s) chunk += ' ';
        chunk += tokens[i];
      }
      texts.push_back(std::move(chunk));
      if (end >= n) break;
    }
  }
  return make_chunks(doc, "#tk", std::move(texts));
}

// ---- recursive characters ---------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 4> kSeparators{"\n\n", "\n", ". ", " "};

constexpr std::uint64_t kLow = 0x0101010101010101ull;

// One bit per byte of a block of up to 64 bytes: set where the byte continues a character
// (10xxxxxx). Bytes past `n` count as zero, which continues nothing.
std::uint64_t continuation_mask(const char* p, std::size_t n) {
#if defined(__SSE2__)
  alignas(16) char tail[64];
  if (n < 64) {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, p, n);
    p = tail;
  }
  __m128i v[4];
  for (int i = 0; i < 4; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
  const __m128i any = _mm_or_si128(_mm_or_si128(v[0], v[1]), _mm_or_si128(v[2], v[3]));
  if (_mm_movemask_epi8(any) == 0) return 0;  // ASCII, the common case
  // 0x80..0xBF are exactly the signed bytes below -64.
  const __m128i below = _mm_set1_epi8(-64);
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i)
    mask |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmplt_epi8(v[i], below)))) << (16 * i);
  return mask;
#else
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < n; ++i)
    if ((static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) mask |= std::uint64_t(1) << i;
  return mask;
#endif
}

// Bits set in `x`, inline: without a popcnt target std::popcount is a library call.
std::size_t bits_set(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return std::size_t((x * kLow) >> 56);
}

struct CountBlock {
  std::uint64_t mask;  // continuation bytes
  std::size_t conts;   // continuation bytes in the blocks before
};

// Where the separators "\n\n", "\n" and ". " start, one mask per block each, so they are found
// without reading the text again (a pair may end in the next block). Kept apart from the counts:
// a search reads through many blocks of one separator.
struct SepMasks {
  std::uint64_t* of[3];
};

// The separators' bits of the 64 bytes at `p`, which must have a 65th byte.
void separator_masks(const char* p, const SepMasks& seps, std::size_t b) {
  std::uint64_t nl = 0, nl_next = 0, dot = 0, sp_next = 0;
#if defined(__SSE2__)
  const __m128i n = _mm_set1_epi8('\n'), d = _mm_set1_epi8('.'), s = _mm_set1_epi8(' ');
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i + 1));
    nl |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, n)))) << (16 * i);
    dot |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, d)))) << (16 * i);
    nl_next |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(w, n)))) << (16 * i);
    sp_next |= std::uint64_t(std::uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(w, s)))) << (16 * i);
  }
#else
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t(1) << i;
    if (p[i] == '\n') nl |= bit;
    if (p[i] == '.') dot |= bit;
    if (p[i + 1] == '\n') nl_next |= bit;
    if (p[i + 1] == ' ') sp_next |= bit;
  }
#endif
  seps.of[0][b] = nl & nl_next;
  seps.of[1][b] = nl;
  seps.of[2][b] = dot & sp_next;
}

// Block `b`, the 64 bytes at `p` (which must have a 65th byte) after `total` continuation bytes.
CountBlock count_block(const char* p, std::size_t total, const SepMasks& seps, std::size_t b) {
  separator_masks(p, seps, b);
  return {continuation_mask(p, 64), total};
}

// The blocks of the first `whole` 64-byte blocks at `p`, each followed by one more byte, after
// `total` continuation bytes; returns the continuation bytes up to their end.
std::size_t fill_count_blocks_base(const char* p, std::size_t whole, CountBlock* out, const SepMasks& seps,
                                   std::size_t total) {
  for (std::size_t b = 0; b < whole; ++b) {
    out[b] = count_block(p + b * 64, total, seps, b);
    if (out[b].mask != 0) total += bits_set(out[b].mask);  // most blocks are ASCII
  }
  return total;
}

#if defined(__x86_64__)
// The same in 32-byte loads with a popcnt instruction, on processors that have them: this pass
// reads the whole text.
__attribute__((target("avx2,popcnt"))) std::uint64_t eq_bits(__m256i lo, __m256i hi, __m256i c) {
  return std::uint64_t(std::uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, c)))) |
         std::uint64_t(std::uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, c)))) << 32;
}

__attribute__((target("avx2,popcnt"))) std::size_t fill_count_blocks_avx2(const char* p, std::size_t whole,
                                                                           CountBlock* out, const SepMasks& seps,
                                                                           std::size_t total) {
  const __m256i below = _mm256_set1_epi8(-64);
  const __m256i nl = _mm256_set1_epi8('\n'), dot = _mm256_set1_epi8('.'), sp = _mm256_set1_epi8(' ');
  for (std::size_t b = 0; b < whole; ++b) {
    const char* q = p + b * 64;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
    // The pairs' second bytes: the same masks one byte on, with the next block's first byte.
    const std::uint64_t n = eq_bits(lo, hi, nl), spaces = eq_bits(lo, hi, sp);
    seps.of[0][b] = n & ((n >> 1) | std::uint64_t(q[64] == '\n') << 63);
    seps.of[1][b] = n;
    seps.of[2][b] = eq_bits(lo, hi, dot) & ((spaces >> 1) | std::uint64_t(q[64] == ' ') << 63);
    out[b].conts = total;
    if (_mm256_movemask_epi8(_mm256_or_si256(lo, hi)) == 0) {
      out[b].mask = 0;
      continue;
    }
    const std::uint64_t m = std::uint64_t(std::uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi8(below, lo)))) |
                            std::uint64_t(std::uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi8(below, hi)))) << 32;
    out[b].mask = m;
    total += std::size_t(__builtin_popcountll(m));
  }
  return total;
}
#endif

std::size_t fill_count_blocks(const char* p, std::size_t whole, CountBlock* out, const SepMasks& seps,
                              std::size_t total) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (avx2) return fill_count_blocks_avx2(p, whole, out, seps, total);
#endif
  return fill_count_blocks_base(p, whole, out, seps, total);
}

// Character counts of any stretch of one text. Counting is most of the splitter's work, and
// every level would count the same bytes again, so each 64-byte block keeps a mask of its
// continuation bytes and a running count of those before it: any stretch is then counted
// without reading the text. Document text is UTF-8: a character is a byte that does not
// continue one. The blocks are made as the split reaches them, a window at a time, so they
// are still in the cache when it reads them (made all at once, a long text's blocks are gone
// from it by then).
class CharCounter {
 public:
  using Block = CountBlock;
  // `blocks` and `masks` are storage kept from an earlier text; they grow as needed.
  CharCounter(std::string_view text, std::vector<Block>& blocks, std::vector<std::uint64_t>& masks)
      : text_(text), n_((text.size() + kBlock - 1) / kBlock) {
    // The extra block keeps conts_before(size) in range.
    if (blocks.size() < n_ + 1) blocks.resize(n_ + 1);
    blocks_ = blocks.data();
    if (masks.size() < 3 * n_) masks.resize(3 * n_);
    for (std::size_t i = 0; i < 3; ++i) seps_.of[i] = masks.data() + i * n_;
  }
  // Makes the blocks up to block `b` (n_ being the end), if not yet made.
  void need(std::size_t b) const {
    if (b >= made_) const_cast<CharCounter*>(this)->make(b);
  }
  // Characters in [begin, end) of the text.
  std::size_t count(std::size_t begin, std::size_t end) const {
    need(end / kBlock);
    return (end - begin) - (conts_before(end) - conts_before(begin));
  }
  // Whether the byte at `at` continues a character.
  bool continues(std::size_t at) const {
    need(at / kBlock);
    return (blocks_[at / kBlock].mask >> (at % kBlock)) & 1;
  }
  // Where the first separator `sep` (0 "\n\n", 1 "\n", 2 ". ") starts in [from, end), or npos.
  std::size_t next_sep(std::size_t sep, std::size_t from, std::size_t end) const {
    if (from >= end) return std::string_view::npos;
    std::size_t b = from / kBlock;
    const std::size_t last = (end - 1) / kBlock;
    const std::uint64_t* masks = seps_.of[sep];
    need(b);
    std::uint64_t m = masks[b] & (~std::uint64_t(0) << (from % kBlock));
    for (;;) {
      if (m != 0) {
        const std::size_t at = b * kBlock + std::size_t(__builtin_ctzll(m));
        return at < end ? at : std::string_view::npos;
      }
      if (++b > last) return std::string_view::npos;
      need(b);
      m = masks[b];
    }
  }
  // Where the last separator `sep` starts in [from, to] (both included), or npos.
  std::size_t prev_sep(std::size_t sep, std::size_t from, std::size_t to) const {
    std::size_t b = to / kBlock;
    const std::size_t first = from / kBlock;
    const std::uint64_t* masks = seps_.of[sep];
    need(b);
    std::uint64_t m = masks[b] & ((std::uint64_t(2) << (to % kBlock)) - 1);
    for (;;) {
      if (m != 0) {
        const std::size_t at = b * kBlock + 63 - std::size_t(__builtin_clzll(m));
        return at >= from ? at : std::string_view::npos;
      }
      if (b == first) return std::string_view::npos;
      m = masks[--b];
    }
  }
  // Whether separator `sep` starts at `at`.
  bool sep_at(std::size_t sep, std::size_t at) const {
    need(at / kBlock);
    return (seps_.of[sep][at / kBlock] >> (at % kBlock)) & 1;
  }
  // Where the k-th (k > 0) byte at or after `from` that starts a character is, or npos when
  // fewer than k of them come before `end`.
  std::size_t nth_start(std::size_t from, std::size_t k, std::size_t end) const {
    if (end - from >= k && count(from, from + k) == k) return from + k - 1;  // ASCII there
    // Else the running counts say which block holds it, from the first one it can be in (k
    // starts take k bytes at least), and its mask where in the block.
    std::size_t b = (from + k - 1) / kBlock;
    need(b + 1);
    const std::size_t target = from - conts_before(from) + k;  // starts before it, and it
    for (;;) {
      if (b * kBlock >= end) return std::string_view::npos;
      need(b + 1);
      if ((b + 1) * kBlock - blocks_[b + 1].conts >= target) break;
      ++b;
    }
    const std::uint64_t leads = ~blocks_[b].mask;
    const std::size_t r = target - (b * kBlock - blocks_[b].conts);  // its place among the block's
    std::size_t p = 0;  // the lowest p with r starts at or below it
    for (std::size_t step = 32; step > 0; step /= 2)
      if (bits_set(leads & ((std::uint64_t(1) << (p + step)) - 1)) < r) p += step;
    const std::size_t at = b * kBlock + p;
    return at < end ? at : std::string_view::npos;
  }
  // The start of the last `n` (> 0) characters before `e`; there must be more than `n` of them.
  // Whole blocks are skipped by their counts, and the character is picked out of the last one's
  // mask of leading bytes.
  std::size_t start_of_last(std::size_t e, std::size_t n) const {
    need((e - 1) / kBlock);
    for (;;) {
      const std::size_t start = (e - 1) / kBlock * kBlock;
      const std::size_t len = e - start;
      const std::uint64_t in = len == kBlock ? ~std::uint64_t(0) : (std::uint64_t(1) << len) - 1;
      const std::uint64_t leads = ~blocks_[start / kBlock].mask & in;
      const std::size_t c = bits_set(leads);
      if (c >= n) {  // the highest p with at least n leading bytes at or above it
        std::size_t p = 0;
        for (std::size_t step = 32; step > 0; step /= 2)
          if (bits_set(leads >> (p + step)) >= n) p += step;
        return start + p;
      }
      n -= c;
      e = start;
    }
  }

 private:
  static constexpr std::size_t kBlock = 64;
  std::size_t conts_before(std::size_t at) const {
    const Block& blk = blocks_[at / kBlock];
    const std::uint64_t m = blk.mask & ((std::uint64_t(1) << (at % kBlock)) - 1);
    return blk.conts + (m != 0 ? bits_set(m) : 0);  // most blocks are ASCII
  }
  // Blocks made at a time: a stretch of text that stays in the cache with its blocks, and
  // enough to run ahead of most chunks.
  static constexpr std::size_t kWindow = 128;

  void make(std::size_t b) {
    const std::size_t to = std::min(n_, std::max(b + 1, made_ + kWindow));
    // Blocks read straight from the text need the byte after them; the last block or two come
    // from a padded copy.
    const std::size_t direct = std::min(to, text_.empty() ? 0 : (text_.size() - 1) / kBlock);
    if (direct > made_) {
      const SepMasks at{{seps_.of[0] + made_, seps_.of[1] + made_, seps_.of[2] + made_}};
      total_ = fill_count_blocks(text_.data() + made_ * kBlock, direct - made_, blocks_ + made_, at, total_);
      made_ = direct;
    }
    for (; made_ < to; ++made_) {
      alignas(16) char pad[kBlock + 16] = {};
      std::memcpy(pad, text_.data() + made_ * kBlock, std::min(text_.size() - made_ * kBlock, kBlock + 1));
      blocks_[made_] = count_block(pad, total_, seps_, made_);
      total_ += bits_set(blocks_[made_].mask);
    }
    if (made_ == n_) {
      blocks_[n_] = {0, total_};
      made_ = n_ + 1;
    }
  }

  std::string_view text_;
  std::size_t n_;
  std::size_t made_ = 0, total_ = 0;
  Block* blocks_;
  SepMasks seps_;
};

// A stretch [b, e) of the text.
struct Seg {
  std::size_t b, e;
};
// A chunk under construction: segs[first, first + count) in order. Every chunk, overlap
// prefixes included, is made of stretches of the text, so nothing is copied until the end.
struct Elem {
  std::size_t first, count;
};

// One level's overlap prefixing, done after each of its candidates: elements from `next` on
// have not had it yet, and `before` is the one before them as it stood before it.
struct Pass {
  std::size_t first, next;
  Elem before{};
  bool active = false;  // this level has separators, so it prefixes
};

struct RecursiveSplit {
  std::string_view text;
  std::size_t chunk_size, overlap;
  const CharCounter& chars;
  std::vector<Seg> segs;
  std::vector<Elem> elems;
  // The texts of the chunks that are done, copied while the split goes on: each is copied
  // while its stretch of the text is fresh in the cache, and the writes to new memory overlap
  // the search instead of coming all at once at the end.
  std::vector<std::string>& texts;
  std::size_t passing = 0;  // levels under way that prefix

  void push(std::size_t b, std::size_t e) {
    elems.push_back({segs.size(), 1});
    segs.push_back({b, e});
    if (passing == 0) flush();  // no level will prefix it
  }

  // Copies out the chunks not yet copied, which are done.
  void flush() {
    for (std::size_t i = texts.size(); i < elems.size(); ++i) copy_out(elems[i]);
  }

  // Appends the text of `el` to `texts`.
  void copy_out(Elem el) {
    if (el.count == 1) {
      texts.emplace_back(text.data() + segs[el.first].b, segs[el.first].e - segs[el.first].b);
      return;
    }
    std::size_t size = 0;
    for (std::size_t j = 0; j < el.count; ++j) size += segs[el.first + j].e - segs[el.first + j].b;
    texts.emplace_back().resize_and_overwrite(size, [&](char* out, std::size_t) {
      for (std::size_t j = 0; j < el.count; ++j) {
        const Seg sg = segs[el.first + j];
        std::memcpy(out, text.data() + sg.b, sg.e - sg.b);
        out += sg.e - sg.b;
      }
      return size;
    });
  }

  // The level of `p` has separators: its elements get its prefixes.
  void start_passing(Pass& p) {
    if (p.active || overlap == 0) return;
    p.active = true;
    ++passing;
  }

  // After a candidate of the level of `p`: each new element after the level's first gets the
  // last `overlap` characters of the one before it as it stood before this prefixing. Once the
  // outermost prefixing level is through with them, the elements are done: that level copies
  // them out at once, and its stretches are dropped again.
  void candidate_done(Pass& p) {
    if (!p.active) return;
    const bool outermost = passing == 1;
    for (std::size_t i = p.next; i < elems.size(); ++i) {
      const Elem cur = elems[i];
      if (i > p.first) {
        const std::size_t start = segs.size();
        append_last_chars(p.before, overlap);
        for (std::size_t j = 0; j < cur.count; ++j) segs.push_back(segs[cur.first + j]);
        const Elem prefixed{start, segs.size() - start};
        if (outermost) {
          copy_out(prefixed);
          segs.resize(start);
        } else {
          elems[i] = prefixed;
        }
      } else if (outermost) {
        copy_out(cur);
      }
      p.before = cur;
    }
    p.next = elems.size();
  }

  bool continues(std::size_t at) const { return chars.continues(at); }

  // The start of the last `n` characters of [b, e) (b when it holds fewer).
  std::size_t start_of_last(std::size_t b, std::size_t e, std::size_t n) const {
    if (e - b >= n) {  // all ASCII there: n bytes back
      const std::size_t p = e - n;
      if (chars.count(p, e) == n && !continues(p)) return p;
    }
    if (chars.count(b, e) <= n) return b;
    return chars.start_of_last(e, n);
  }

  // Appends to `segs` the last `n` characters of `elem`.
  void append_last_chars(Elem elem, std::size_t n) {
    const Seg tail = segs[elem.first + elem.count - 1];
    if (tail.e - tail.b >= n && chars.count(tail.e - n, tail.e) == n) {  // n ASCII bytes end it
      segs.push_back({tail.e - n, tail.e});
      return;
    }
    std::size_t i = elem.count;
    while (i > 0 && n > 0) {
      const Seg sg = segs[elem.first + i - 1];
      const std::size_t c = chars.count(sg.b, sg.e);
      if (c >= n) break;
      n -= c;
      --i;
    }
    if (i > 0 && n > 0) {
      const Seg sg = segs[elem.first + i - 1];
      segs.push_back({start_of_last(sg.b, sg.e, n), sg.e});
    }
    for (std::size_t j = i; j < elem.count; ++j) segs.push_back(segs[elem.first + j]);
  }

  // Runs of whole characters that fit in `limit` bytes; a character longer than that stands
  // alone. Cutting inside a character would corrupt the stored text.
  void cut_runs(std::size_t begin, std::size_t end, std::size_t limit) {
    const std::string_view t = text.substr(0, end);
    std::size_t pos = begin, start = begin;
    while (pos < end) {
      const std::size_t at = pos;
      decode_utf8(t, pos);
      if (pos - start > limit && at > start) {
        push(start, at);
        start = at;
      }
    }
    if (start < end) push(start, end);
  }

  // The first separator of `level` in [from, end) of the text, or npos. All but the spaces
  // are looked up in the counter's blocks; spaces are dense enough for memchr.
  std::size_t find_sep(std::size_t end, std::size_t level, std::size_t from) const {
    const std::size_t tail = kSeparators[level].size() - 1;
    if (from + tail >= end) return std::string_view::npos;
    if (level < 3) return chars.next_sep(level, from, end - tail);
    const void* hit = std::memchr(text.data() + from, ' ', end - from);
    return hit ? std::size_t(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
  }

  // Whether separator `level` starts at `at` and ends by `end`.
  bool sep_at(std::size_t end, std::size_t level, std::size_t at) const {
    if (at + kSeparators[level].size() > end) return false;
    return level < 3 ? chars.sep_at(level, at) : text[at] == ' ';
  }

  // The last separator of `level` that starts in [from, to] and ends by `end`, or npos.
  std::size_t find_last_sep(std::size_t end, std::size_t level, std::size_t from, std::size_t to) const {
    if (end < from + kSeparators[level].size()) return std::string_view::npos;
    to = std::min(to, end - kSeparators[level].size());
    if (to < from) return std::string_view::npos;
    if (level < 3) return chars.prev_sep(level, from, to);
    const void* hit = memrchr(text.data() + from, ' ', to + 1 - from);
    return hit ? std::size_t(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
  }

  // The merge, read left to right: an empty run gives way to the next piece, the separator
  // between them dropped (so empty pieces are kept, but never alone). Candidates are pieces
  // joined by their separator, so they are stretches of the text. This one counts every piece:
  // it serves "\n\n", whose matches can overlap, where only those a search from the left meets cut.
  // Returns false, having done nothing, when [begin, end) holds no separator.
  bool merge_scanning(std::size_t begin, std::size_t end, std::size_t level, Pass& p) {
    std::size_t at = find_sep(end, level, begin);
    if (at == std::string_view::npos) return false;
    start_passing(p);
    const std::size_t sep_len = kSeparators[level].size();  // the separators are ASCII
    bool open = false;
    std::size_t cur_begin = 0, cur_end = 0, cur_len = 0;
    std::size_t p_begin = begin;
    for (;;) {
      const bool last = at == std::string_view::npos;
      const std::size_t p_end = last ? end : at;
      const std::size_t p_len = chars.count(p_begin, p_end);
      if (!open || cur_end == cur_begin) {
        cur_begin = p_begin;
        cur_end = p_end;
        cur_len = p_len;
        open = true;
      } else if (cur_len + sep_len + p_len > chunk_size) {
        emit(cur_begin, cur_end, cur_len, level);
        candidate_done(p);
        cur_begin = p_begin;
        cur_end = p_end;
        cur_len = p_len;
      } else {
        cur_end = p_end;
        cur_len += sep_len + p_len;
      }
      if (last) break;
      p_begin = at + sep_len;
      at = find_sep(end, level, p_begin);
    }
    if (cur_end > cur_begin) {
      emit(cur_begin, cur_end, cur_len, level);
      candidate_done(p);
    }
    return true;
  }

  // The same merge for separators whose matches cannot overlap, one candidate at a time: a
  // candidate from `q` holds the pieces up to the last separator within chunk_size characters
  // of it, so it is found by one search back from there instead of one per piece (a chunk
  // holds many sentences or words). Leading empty pieces are skipped as the merge drops them.
  // Returns false, with the whole stretch split at the next level, when it holds no separator.
  bool merge_jumping(std::size_t begin, std::size_t end, std::size_t level, Pass& p) {
    const std::size_t sep_len = kSeparators[level].size();
    bool any = false;
    std::size_t q = begin;
    for (;;) {
      while (q < end && sep_at(end, level, q)) {
        q += sep_len;
        any = true;
      }
      if (q >= end) return true;  // nothing but empty pieces left
      if (any) start_passing(p);
      const std::size_t limit = chars.nth_start(q, chunk_size + 1, end);
      if (limit == std::string_view::npos) {  // the rest fits (only past a separator: the whole stretch does not)
        push(q, end);
        candidate_done(p);
        return true;
      }
      const std::size_t s = find_last_sep(end, level, q, limit);
      if (s != std::string_view::npos) {
        start_passing(p);
        push(q, s);
        candidate_done(p);
        q = s + sep_len;
        any = true;
        continue;
      }
      // The piece at q is too long alone.
      const std::size_t next = find_sep(end, level, limit + 1);
      const std::size_t e = next == std::string_view::npos ? end : next;
      if (next == std::string_view::npos && !any) {  // no separator at all
        split(q, e, level + 1);
        return false;
      }
      start_passing(p);
      split(q, e, level + 1);
      candidate_done(p);
      if (next == std::string_view::npos) return true;
      q = next + sep_len;
      any = true;
    }
  }

  void emit(std::size_t b, std::size_t e, std::size_t n, std::size_t level) {
    if (n > chunk_size) split(b, e, level + 1);
    else push(b, e);
  }

  // Adds the chunks of [begin, end) of the text, which has more than chunk_size characters.
  void split(std::size_t begin, std::size_t end, std::size_t level) {
    if (level >= kSeparators.size()) return cut_runs(begin, end, std::max<std::size_t>(chunk_size, 1));
    Pass p{elems.size(), elems.size()};  // this level's elements start here
    const bool seps = level == 0 ? merge_scanning(begin, end, level, p) : merge_jumping(begin, end, level, p);
    // Without a separator of this level the next level's chunks stand as they are.
    if (!seps && level == 0) split(begin, end, level + 1);
    if (p.active) --passing;
  }

};

// The splitter's working storage, kept per thread from one split to the next: fresh arrays the
// size of a long text cost page faults and allocator work on every split.
struct Workspace {
  std::vector<CharCounter::Block> blocks;
  std::vector<std::uint64_t> sep_masks;
  std::vector<Seg> segs;
  std::vector<Elem> elems;
  std::vector<std::string> texts;
};

// Texts up to this size leave their storage for the next split on the thread.
constexpr std::size_t kKeptWorkspaceText = std::size_t{16} << 20;
// Room for this many chunk texts is kept (a text cut into single characters would keep 32
// bytes for each of them).
constexpr std::size_t kKeptTexts = std::size_t{1} << 16;

thread_local std::unique_ptr<Workspace> kept_workspace;

// Splits `text` and hands `sized` the number of chunks, then `each` each chunk's text in order.
template <class Sized, class F>
void recursive_split(std::string_view text, std::size_t chunk_size, std::size_t overlap, Sized&& sized, F&& each) {
  // Out of its slot while in use: `each` may run code that splits again on this thread.
  std::unique_ptr<Workspace> ws = std::move(kept_workspace);
  if (!ws) ws = std::make_unique<Workspace>();
  const CharCounter chars(text, ws->blocks, ws->sep_masks);
  RecursiveSplit rec{text, chunk_size, overlap, chars, std::move(ws->segs), std::move(ws->elems), ws->texts};
  rec.segs.clear();
  rec.elems.clear();
  rec.texts.clear();
  const std::size_t estimate = std::min<std::size_t>(text.size() / std::max<std::size_t>(chunk_size, 1) + 1, 1u << 20);
  rec.elems.reserve(estimate);
  rec.texts.reserve(estimate);
  rec.segs.reserve(overlap > 0 ? estimate * 4 : estimate);
  // Whether the text fits is asked of its first chunk_size + 1 characters alone: counting all
  // of it would make every block before the split starts.
  if (text.size() <= chunk_size || chars.nth_start(0, chunk_size + 1, text.size()) == std::string_view::npos)
    rec.push(0, text.size());
  else
    rec.split(0, text.size(), 0);
  rec.flush();
  sized(rec.texts.size());
  for (auto& t : rec.texts)
    if (!each(std::move(t))) break;
  rec.texts.clear();
  if (rec.texts.capacity() > kKeptTexts) std::vector<std::string>().swap(rec.texts);
  if (text.size() <= kKeptWorkspaceText) {
    ws->segs = std::move(rec.segs);
    ws->elems = std::move(rec.elems);
    kept_workspace = std::move(ws);
  }
}

}  // namespace

std::vector<std::string> RecursiveCharacterSplitter::split_text(std::string_view text) const {
  std::vector<std::string> out;
  recursive_split(
      text, chunk_size_, overlap_, [&](std::size_t n) { out.reserve(n); },
      [&](std::string&& s) {
        out.push_back(std::move(s));
        return true;
      });
  return out;
}

void RecursiveCharacterSplitter::split_each(const Document& doc, const std::function<void(std::size_t)>& sized,
                                            const std::function<bool(Document&&)>& each) const {
  ChunkIds ids(doc.id, "#chunk");
  recursive_split(doc.text, chunk_size_, overlap_, sized, [&](std::string&& s) {
    return each(Document{ids.next(), std::move(s), copy_metadata(doc.metadata), 0.0f});
  });
}

// The chunks are made in place: a long text gives tens of thousands.
Result<std::vector<Document>> RecursiveCharacterSplitter::split(const Document& doc) const {
  std::vector<Document> out;
  split_each(
      doc, [&](std::size_t n) { out.reserve(n); },
      [&](Document&& d) {
        out.push_back(std::move(d));
        return true;
      });
  return out;
}

// ---- Markdown headings ------------------------------------------------------------------

Result<std::vector<Document>> MarkdownHeaderSplitter::split(const Document& doc) const {
  struct Section {
    std::string heading, body;
  };
  std::vector<Section> sections;
  std::string heading, body;
  for (auto line : split_lines(doc.text)) {
    auto probe = trim_white_space_start(line);
    std::size_t hashes = 0;
    while (hashes < probe.size() && probe[hashes] == '#') ++hashes;
    bool is_heading = hashes >= 1 && hashes <= max_level_ && hashes < probe.size() &&
                      probe[hashes] == ' ';
    if (is_heading) {
      if (!body.empty() || !heading.empty())
        sections.push_back({std::exchange(heading, {}), std::exchange(body, {})});
      heading = std::string(trim_white_space(probe.substr(hashes)));
    } else {
      body += line;
      body += '\n';
    }
  }
  if (!body.empty() || !heading.empty()) sections.push_back({std::move(heading), std::move(body)});
  std::vector<std::string> texts;
  for (auto& s : sections)
    texts.push_back(s.heading.empty() ? std::move(s.body) : "# " + s.heading + "\n" + s.body);
  return make_chunks(doc, "#section", std::move(texts));
}

}  // namespace nuvro::knowledge
