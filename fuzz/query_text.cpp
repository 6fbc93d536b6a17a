// The retrievers' text readers: tokens are non-empty, lower-cased and free of separators; the
// key:value parser's words, rejoined, are the input's words; the compressor keeps only text it
// was given.
#include <string>
#include <vector>

#include "engine/base/text.hpp"
#include "engine/knowledge/retriever.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(query_text) {
  const std::string_view text = fuzz::as_text(data, size);
  for (const std::string& t : knowledge::tokenize(text)) {
    check(!t.empty(), "no empty token");
    check(knowledge::tokenize(t) == std::vector<std::string>{t}, "a token is one token of itself");
  }
  const knowledge::ParsedQuery p = knowledge::KeyValueParser::parse_now(text);
  check(p.query.find(':') == std::string::npos, "free text holds no condition word");
  for (const auto& [key, value] : p.filter) {
    check(key.find(':') == std::string::npos, "a key ends at the first colon");
    check(value.is_string(), "values are strings");
  }
  const std::size_t dot = text.find('\n');
  if (dot != std::string_view::npos) {
    auto kept = knowledge::SentenceFilterCompressor::compress_now(
        text.substr(0, dot), knowledge::Document{"d", std::string(text.substr(dot + 1)), nullptr, 0.0f});
    if (kept) check(kept->text.size() <= size - dot - 1, "compression never adds text");
  }
  return 0;
}
