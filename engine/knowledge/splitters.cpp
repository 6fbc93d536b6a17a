#include "engine/knowledge/splitters.hpp"

#include <array>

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

std::vector<Document> make_chunks(const Document& parent, std::string_view tag,
                                  std::vector<std::string> texts) {
  std::vector<Document> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string id = parent.id;
    id += tag;
    id += std::to_string(i);
    out.push_back(Document{std::move(id), std::move(texts[i]), parent.metadata, 0.0f});
  }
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

// The last `n` characters of `text` (all of it when shorter).
std::string_view last_chars(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  std::size_t pos = text.size();
  while (pos > 0 && n > 0) {
    --pos;
    // Step back over continuation bytes to the start of the character.
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    --n;
  }
  return text.substr(pos);
}

// Runs of whole characters that fit in `limit` bytes; a character longer than that stands
// alone. Cutting inside a character would corrupt the stored text.
std::vector<std::string> cut_runs(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  std::size_t pos = 0, start = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    decode_utf8(text, pos);
    if (pos - start > limit && at > start) {
      out.emplace_back(text.substr(start, at - start));
      start = at;
    }
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

}  // namespace

std::vector<std::string> RecursiveCharacterSplitter::split_text(std::string_view text) const {
  struct Rec {
    const RecursiveCharacterSplitter& s;
    std::vector<std::string> operator()(std::string_view t, std::size_t level) const {
      if (utf8_char_count(t) <= s.chunk_size_) return {std::string(t)};
      if (level >= kSeparators.size()) return cut_runs(t, std::max<std::size_t>(s.chunk_size_, 1));
      const std::string_view sep = kSeparators[level];
      std::vector<std::string_view> pieces;
      std::size_t start = 0;
      for (;;) {
        auto at = t.find(sep, start);
        if (at == std::string_view::npos) break;
        pieces.push_back(t.substr(start, at - start));
        start = at + sep.size();
      }
      pieces.push_back(t.substr(start));
      if (pieces.size() == 1) return (*this)(t, level + 1);

      const std::size_t sep_len = utf8_char_count(sep);
      std::vector<std::string> candidates;
      std::string current;
      std::size_t current_len = 0;
      for (auto piece : pieces) {
        std::size_t piece_len = utf8_char_count(piece);
        if (current.empty()) {
          current = piece;
          current_len = piece_len;
        } else if (current_len + sep_len + piece_len > s.chunk_size_) {
          candidates.push_back(std::exchange(current, std::string(piece)));
          current_len = piece_len;
        } else {
          current += sep;
          current += piece;
          current_len += sep_len + piece_len;
        }
      }
      if (!current.empty()) candidates.push_back(std::move(current));

      std::vector<std::string> elements;
      for (auto& c : candidates) {
        if (utf8_char_count(c) > s.chunk_size_) {
          for (auto& e : (*this)(c, level + 1)) elements.push_back(std::move(e));
        } else {
          elements.push_back(std::move(c));
        }
      }
      if (s.overlap_ == 0 || elements.size() < 2) return elements;
      std::vector<std::string> out;
      out.reserve(elements.size());
      out.push_back(elements[0]);
      for (std::size_t i = 1; i < elements.size(); ++i) {
        std::string e(last_chars(elements[i - 1], s.overlap_));
        e += elements[i];
        out.push_back(std::move(e));
      }
      return out;
    }
  };
  return Rec{*this}(text, 0);
}

Result<std::vector<Document>> RecursiveCharacterSplitter::split(const Document& doc) const {
  return make_chunks(doc, "#chunk", split_text(doc.text));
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
