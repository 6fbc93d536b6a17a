// Recursive character splitting: the first input byte picks the chunk size; without overlap no
// chunk is longer than the size allows, valid UTF-8 stays valid in every chunk, and only a text
// of separators goes without a chunk.
#include <algorithm>
#include <string>

#include "engine/base/text.hpp"
#include "engine/knowledge/splitters.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(recursive_splitter) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 32;
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  const bool valid = is_valid_utf8(text);
  const auto chunks = knowledge::RecursiveCharacterSplitter(chunk, 0).split_text(text);
  // Empty pieces never make a chunk alone, so a text of separators only may give none; any
  // other character ends up in some chunk.
  check(!chunks.empty() || (!text.empty() && text.find_first_not_of("\n. ") == std::string_view::npos),
        "only separators can give no chunk");
  if (text.empty()) check(chunks.size() == 1 && chunks[0].empty(), "an empty text is one empty chunk");
  for (const auto& c : chunks) {
    if (valid) {
      check(is_valid_utf8(c), "whole characters only");
      check(utf8_char_count(c) <= std::max<std::size_t>(chunk, 1), "chunks fit the size");
    }
  }
  const auto overlapped = knowledge::RecursiveCharacterSplitter(chunk, 3).split_text(text);
  if (valid)
    for (const auto& c : overlapped) check(is_valid_utf8(c), "overlap keeps whole characters");
  return 0;
}
