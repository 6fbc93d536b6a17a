#include "engine/prompt/parser_streaming.hpp"

#include <algorithm>
#include <cstdint>

#include "engine/base/text.hpp"

namespace nuvro::prompt {

std::optional<Json> parse_partial_json(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  if (auto whole = json_parse(text)) return std::move(*whole);

  bool in_string = false;
  char prev = '\0';
  std::int64_t brackets = 0, braces = 0;
  std::size_t last_end = 0;  // 0: no complete container seen
  for (std::size_t i = 0; i < text.size(); prev = text[i], ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '"' && prev != '\\') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': ++brackets; break;
      case '{': ++braces; break;
      case ']':
      case '}':
        if (c == ']') --brackets; else --braces;
        if (brackets == 0 && braces == 0) last_end = i + 1;
        break;
      default: break;
    }
  }

  // A read of the very same text as above would fail the same way, so it is skipped.
  if (last_end != 0 && last_end != text.size()) {
    if (auto prefix = json_parse(text.substr(0, last_end))) return std::move(*prefix);
  }
  if (braces <= 0 && brackets <= 0) return std::nullopt;
  std::string closed;
  closed.reserve(text.size() + static_cast<std::size_t>(std::max<std::int64_t>(braces, 0)) +
                 static_cast<std::size_t>(std::max<std::int64_t>(brackets, 0)));
  closed.append(text);
  if (braces > 0) closed.append(static_cast<std::size_t>(braces), '}');
  if (brackets > 0) closed.append(static_cast<std::size_t>(brackets), ']');
  if (auto value = json_parse(closed)) return std::move(*value);
  return std::nullopt;
}

std::optional<Json> StreamingPartialJsonParser::feed(std::string_view chunk) {
  if (!buffer_) return std::nullopt;
  buffer_->append(chunk);
  return parse_partial_json(*buffer_);
}

Result<Json> StreamingPartialJsonParser::finish() {
  if (!buffer_) return fail(CoreError::tool("streaming json: no parseable content"));
  std::string text = std::move(*buffer_);
  buffer_.reset();
  if (auto value = parse_partial_json(text)) return std::move(*value);
  return fail(CoreError::tool("streaming json: no parseable content"));
}

}  // namespace nuvro::prompt
