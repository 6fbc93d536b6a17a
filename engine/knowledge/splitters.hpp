#pragma once
// Splitters cut one document into ordered chunk documents small enough to embed one by one.
// The stock splitters are pure text work and never fail; a splitter backed by outside code may.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/knowledge/document.hpp"
#include "engine/knowledge/embedder.hpp"

namespace nuvro::knowledge {

class Splitter {
 public:
  virtual ~Splitter() = default;
  virtual Result<std::vector<Document>> split(const Document& doc) const = 0;
  // `split` of each document in order, concatenated; stops at the first failure.
  virtual Result<std::vector<Document>> split_all(std::span<const Document> docs) const;
  // The split for callers inside an engine task, which must not block their thread: a splitter
  // that waits for asynchronous work awaits it here. The default is `split`. Uses `this` until
  // it completes.
  virtual Awaitable<std::vector<Document>> split_async(Document doc) const;
  // Whether `split` blocks its thread until asynchronous work is done (so a caller holding a
  // lock that work may need lets go of it, or awaits `split_async`).
  virtual bool waits() const { return false; }
};

using SplitterHandle = std::shared_ptr<Splitter>;

// Runs the splitters as a chain over the documents.
Result<std::vector<Document>> apply_splitters(std::span<const SplitterHandle> splitters,
                                              std::vector<Document> docs);
// The same with each split awaited (`split_async`), for engine tasks.
Awaitable<std::vector<Document>> apply_splitters_async(std::vector<SplitterHandle> splitters,
                                                      std::vector<Document> docs);

// Chunk documents of `parent`: ids parent.id + tag + number, metadata copied.
std::vector<Document> make_chunks(const Document& parent, std::string_view tag,
                                  std::vector<std::string> texts);

// Lines cut after every "\n", each without its "\n" and a "\r" before it; no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

enum class CodeLang : std::uint8_t { Rust = 0, Python = 1, Js = 2 };

class CodeSplitter : public Splitter {
 public:
  explicit CodeSplitter(CodeLang lang) : lang_(lang) {}
  Result<std::vector<Document>> split(const Document& doc) const override;
  CodeLang lang() const { return lang_; }

 private:
  CodeLang lang_;
};

class TokenSplitter : public Splitter {
 public:
  TokenSplitter(std::size_t chunk_size, std::size_t overlap)
      : chunk_size_(chunk_size), overlap_(overlap) {}
  Result<std::vector<Document>> split(const Document& doc) const override;

 private:
  std::size_t chunk_size_, overlap_;
};

class RecursiveCharacterSplitter : public Splitter {
 public:
  RecursiveCharacterSplitter(std::size_t chunk_size, std::size_t overlap)
      : chunk_size_(chunk_size), overlap_(overlap) {}
  Result<std::vector<Document>> split(const Document& doc) const override;
  std::vector<std::string> split_text(std::string_view text) const;
  // The chunks of `split` handed over one by one, for a caller that stores them elsewhere:
  // `sized` gets their number first, then `each` each chunk in order until it returns false.
  void split_each(const Document& doc, const std::function<void(std::size_t)>& sized,
                  const std::function<bool(Document&&)>& each) const;

 private:
  std::size_t chunk_size_, overlap_;
};

class MarkdownHeaderSplitter : public Splitter {
 public:
  Result<std::vector<Document>> split(const Document& doc) const override;

 private:
  std::uint8_t max_level_ = 3;
};

}  // namespace nuvro::knowledge
