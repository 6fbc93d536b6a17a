// Partial JSON reading: the same result as reading whole, then the last complete container, then
// the copy with the closers appended, every read tried (the reader skips the ones that must fail).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/text.hpp"
#include "engine/prompt/parser_streaming.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

namespace {

std::optional<Json> every_read(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  if (auto whole = json_parse(text)) return std::move(*whole);
  bool in_string = false;
  char prev = '\0';
  std::int64_t brackets = 0, braces = 0;
  std::size_t last_end = 0;
  for (std::size_t i = 0; i < text.size(); prev = text[i], ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"' && prev != '\\') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[') ++brackets;
    else if (c == '{') ++braces;
    else if (c == ']' || c == '}') {
      (c == ']' ? brackets : braces) -= 1;
      if (brackets == 0 && braces == 0) last_end = i + 1;
    }
  }
  if (last_end != 0) {
    if (auto prefix = json_parse(text.substr(0, last_end))) return std::move(*prefix);
  }
  std::string closed(text);
  closed.append(static_cast<std::size_t>(std::max<std::int64_t>(braces, 0)), '}');
  closed.append(static_cast<std::size_t>(std::max<std::int64_t>(brackets, 0)), ']');
  if (auto value = json_parse(closed)) return std::move(*value);
  return std::nullopt;
}

}  // namespace

NUVRO_FUZZ_TARGET(partial_json) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto got = prompt::parse_partial_json(text);
  const auto expected = every_read(text);
  check(got.has_value() == expected.has_value(), "a value exactly when some read gives one");
  if (got) check(json_strict_equal(*got, *expected), "the same value");

  // Fed in two pieces, the stream sees the same text.
  prompt::StreamingPartialJsonParser stream;
  const std::size_t cut = size / 2;
  (void)stream.feed(text.substr(0, cut));
  const auto fed = stream.feed(text.substr(cut));
  check(fed.has_value() == got.has_value() && (!fed || json_strict_equal(*fed, *got)), "feeding is reading the buffer");
  const auto finished = stream.finish();
  check(finished.has_value() == got.has_value(), "finish reads the same buffer");
  check(stream.finished() && !stream.feed("1"), "nothing after finish");

  // Fed in small pieces of varying size, every feed reads what the text so far reads (the stream
  // keeps its scan between feeds, so a piece boundary anywhere must not change a result).
  prompt::StreamingPartialJsonParser pieces;
  std::size_t at = 0;
  for (std::size_t step = 1; at < size; step = step % 7 + 1) {
    const std::size_t n = std::min(step, size - at);
    const auto fed_piece = pieces.feed(text.substr(at, n));
    at += n;
    const auto read = prompt::parse_partial_json(text.substr(0, at));
    check(fed_piece.has_value() == read.has_value() && (!fed_piece || json_strict_equal(*fed_piece, *read)),
          "each feed reads the text so far");
  }
  const auto last = pieces.finish();
  check(last.has_value() == got.has_value() && (!last || json_strict_equal(*last, *got)), "finish after pieces");
  return 0;
}
