#include "engine/prompt/parser_streaming.hpp"

#include <algorithm>
#include <cstdint>

#include "engine/base/text.hpp"

namespace nuvro::prompt {

namespace {

// The containers left open by `text` as JSON reads it (escapes skip the next byte), so a read
// that must fail is not tried: a text that leaves a string or a container open, or closes one
// with the wrong bracket, is no JSON text, and neither is that text with closers appended that
// do not match what is open.
struct OpenContainers {
  std::string stack;  // '{' and '[' in order of opening
  bool in_string = false;
  bool broken = false;

  void scan(std::string_view text) {
    bool escaped = false;
    for (char c : text) {
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        continue;
      }
      switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{': stack.push_back(c); break;
        case ']':
        case '}':
          if (stack.empty() || stack.back() != (c == ']' ? '[' : '{')) {
            broken = true;
            return;
          }
          stack.pop_back();
          break;
        default: break;
      }
    }
  }
  bool complete() const { return !broken && !in_string && stack.empty(); }
  // Whether `braces` "}" and then `brackets` "]" close exactly what is open.
  bool closed_by(std::size_t braces, std::size_t brackets) const {
    if (broken || in_string || stack.size() != braces + brackets) return false;
    for (std::size_t i = 0; i < braces; ++i) {
      if (stack[stack.size() - 1 - i] != '{') return false;
    }
    for (std::size_t i = braces; i < stack.size(); ++i) {
      if (stack[stack.size() - 1 - i] != '[') return false;
    }
    return true;
  }
};

}  // namespace

std::optional<Json> parse_partial_json(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  OpenContainers open;
  open.scan(text);
  if (open.complete()) {
    if (auto whole = json_parse(text)) return std::move(*whole);
  }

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
  const auto add_braces = static_cast<std::size_t>(std::max<std::int64_t>(braces, 0));
  const auto add_brackets = static_cast<std::size_t>(std::max<std::int64_t>(brackets, 0));
  if (!open.closed_by(add_braces, add_brackets)) return std::nullopt;
  std::string closed;
  closed.reserve(text.size() + add_braces + add_brackets);
  closed.append(text);
  closed.append(add_braces, '}');
  closed.append(add_brackets, ']');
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
