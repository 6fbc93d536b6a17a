/*
 * Splits a document at its periods, embeds all sentences in one batch and merges neighbours by
 * comparing their vectors. The synchronous entry only drives the asynchronous one, and the text
 * work sits in two free functions that never wait.
 */
#include "engine/knowledge/semantic_splitter.hpp"

#include "engine/base/text.hpp"
#include "engine/knowledge/vector_math.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::knowledge {

// The periods themselves are not kept: "A. B.." gives "A" and "B", the two empty pieces at the end
// being dropped.
std::vector<std::string> semantic_sentences(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    auto piece = trim_white_space(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::vector<std::string> join_similar(std::vector<std::string> sentences, std::span<const Vector> vectors,
                                      float threshold, std::size_t max_chunk_bytes) {
  std::vector<std::string> out;
  if (sentences.empty()) return out;
  auto vec = [&](std::size_t i) { return i < vectors.size() ? std::span<const float>(vectors[i]) : std::span<const float>(); };
  std::string current = std::move(sentences[0]);
  for (std::size_t i = 1; i < sentences.size(); ++i) {
    // Compares neighbouring sentences, not the sentence with the whole chunk, so a long chunk may
    // drift from its start.
    const float s = cosine(vec(i - 1), vec(i));
    // The size is tested before joining: at a limit of 10, a chunk of 9 bytes still takes the next
    // sentence whole. The negated comparison also cuts on NaN, where s < threshold would join.
    if (current.size() >= max_chunk_bytes || !(s >= threshold)) {
      out.push_back(std::exchange(current, std::move(sentences[i])));
    } else {
      current += ". ";
      current += sentences[i];
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

Result<std::vector<Document>> SemanticSplitter::split(const Document& doc) const {
  if (rt::Runtime::current())
    return fail(CoreError::internal(
        "semantic splitter: split would block a runtime thread waiting for the embedder; await split_async"));
  return rt::block_on(rt::module_runtime(), split_async(doc));
}

Awaitable<std::vector<Document>> SemanticSplitter::split_async(Document doc) const {
  std::vector<std::string> sentences = semantic_sentences(doc.text);
  if (sentences.size() < 2) co_return std::vector<Document>{std::move(doc)};
  const EmbedderHandle embedder = embedder_;  // the awaited call borrows it
  auto op = embedder->embed_batch(sentences);
  auto vectors = co_await std::move(op);
  if (!vectors) co_return fail(std::move(vectors.error()));
  // Sentence i pairs with vector i, so the sentences are moved away only after the batch is done.
  co_return make_chunks(doc, "#sem", join_similar(std::move(sentences), *vectors, threshold_, max_chunk_chars_));
}

}  // namespace nuvro::knowledge
