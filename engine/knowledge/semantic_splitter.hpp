#pragma once
// Cuts a text into sentences and joins neighbours whose embeddings are close, so a chunk keeps
// to one topic.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/parts.hpp"
#include "engine/knowledge/splitters.hpp"

namespace nuvro::knowledge {

// The pieces between the periods of `text`, trimmed of white space, empty ones dropped.
std::vector<std::string> semantic_sentences(std::string_view text);

// Consecutive sentences joined with ". " while their similarity reaches `threshold` and the
// chunk is shorter than `max_chunk_bytes`. A missing vector counts as empty (similarity 0), so
// no text is lost; a NaN similarity never counts as close.
std::vector<std::string> join_similar(std::vector<std::string> sentences, std::span<const Vector> vectors,
                                      float threshold, std::size_t max_chunk_bytes);

class SemanticSplitter : public Splitter, public base::Composite {
 public:
  SemanticSplitter(EmbedderHandle embedder, float threshold, std::size_t max_chunk_chars)
      : embedder_(std::move(embedder)), threshold_(threshold), max_chunk_chars_(max_chunk_chars) {}
  // Blocks on the module runtime; refused on a runtime thread, which would wait for itself.
  Result<std::vector<Document>> split(const Document& doc) const override;
  // Under two sentences the document itself; else chunks "#sem" + number. The embedder's
  // failure is the split's.
  Awaitable<std::vector<Document>> split_async(Document doc) const override;
  bool waits() const override { return true; }

  int visit_parts(base::PartVisitor& v) const override { return v(embedder_); }

 private:
  EmbedderHandle embedder_;
  float threshold_;
  std::size_t max_chunk_chars_;
};

}  // namespace nuvro::knowledge
