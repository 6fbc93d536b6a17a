// Sentence cutting for the semantic splitter: every sentence is a trimmed, period-free, non-empty
// piece of the input in order, and joining them (whatever the vectors, some missing) loses no
// sentence.
#include <string>
#include <vector>

#include "engine/base/text.hpp"
#include "engine/knowledge/semantic_splitter.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(semantic_sentences) {
  if (size == 0) return 0;
  const std::size_t max_bytes = data[0] % 16;
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  if (!is_valid_utf8(text)) return 0;
  const auto sentences = knowledge::semantic_sentences(text);
  std::size_t from = 0;
  std::string all;
  for (const auto& s : sentences) {
    check(!s.empty(), "no empty sentence");
    check(s.find('.') == std::string::npos, "periods are cut out");
    check(trim_white_space(s) == s, "sentences are trimmed");
    const auto at = text.find(s, from);
    check(at != std::string_view::npos, "sentences come from the text in order");
    from = at + s.size();
    if (!all.empty()) all += ". ";
    all += s;
  }
  // Alternating directions, and fewer vectors than sentences.
  std::vector<knowledge::Vector> vectors;
  for (std::size_t i = 0; i + 1 < sentences.size(); ++i) vectors.push_back({float(i % 2), float((i + 1) % 2)});
  const auto chunks = knowledge::join_similar(sentences, vectors, 0.5f, max_bytes);
  std::string joined;
  for (const auto& c : chunks) {
    if (!joined.empty()) joined += ". ";
    joined += c;
  }
  check(joined == all, "joining keeps every sentence");
  return 0;
}
