/*
 * Recovers a JSON value from text that may be cut off or followed by other text. A single pass
 * over the bytes keeps two views of the nesting: a strict one with a stack of open brackets, and a
 * loose one with plain counters. From these come the candidates to parse: the trimmed text, a
 * prefix ending at a balanced point, and the text with closers added.
 */
#include "engine/prompt/parser_streaming.hpp"

#include <algorithm>

#include "engine/base/text.hpp"

namespace nuvro::prompt {

// Resumes at the first unread byte, so growing text is scanned once, provided the part already
// scanned does not change between calls.
void detail::PartialJsonScan::scan(std::string_view text) {
  for (std::size_t i = scanned; i < text.size(); ++i) {
    // Inside a string for both counts only a quote or a backslash can change anything.
    if (loose_in_string && (broken || (in_string && !escaped))) {
      std::size_t j = i;
      while (j < text.size() && text[j] != '"' && text[j] != '\\') ++j;
      if (j != i) {
        // The loose count needs the byte just before a quote, so a skipped run must update it;
        // otherwise an old backslash could make a later quote look escaped.
        prev = text[j - 1];
        i = j;
        if (i == text.size()) break;
      }
    }
    const char c = text[i];
    // The strict count: escapes skip the next byte.
    if (!broken) {
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else {
        switch (c) {
          case '"': in_string = true; break;
          case '[':
          case '{': stack.push_back(c); break;
          case ']':
          case '}':
            // A closer that does not match the innermost opener ends strict tracking for good,
            // while the loose count goes on.
            if (stack.empty() || stack.back() != (c == ']' ? '[' : '{')) broken = true;
            else stack.pop_back();
            break;
          default: break;
        }
      }
    }
    // The loose count: a quote after a backslash never closes a string.
    if (loose_in_string) {
      // The two counts can part here: after two backslashes a quote closes the strict string but
      // not the loose one.
      if (c == '"' && prev != '\\') loose_in_string = false;
    } else {
      switch (c) {
        case '"': loose_in_string = true; break;
        case '[': ++brackets; break;
        case '{': ++braces; break;
        case ']':
        case '}':
          if (c == ']') --brackets; else --braces;
          // Keeps the end of the latest balanced point: {"a":1} followed by prose gives 7. The
          // counters ignore order, so [{]} also counts as balanced.
          if (brackets == 0 && braces == 0) last_end = i + 1;
          break;
        default: break;
      }
    }
    prev = c;
  }
  scanned = text.size();
}

// True when adding the braces first and then the brackets closes every open level. With one of
// each, "[{" qualifies and "{[" does not.
bool detail::PartialJsonScan::closed_by(std::size_t add_braces, std::size_t add_brackets) const {
  if (broken || in_string || stack.size() != add_braces + add_brackets) return false;
  for (std::size_t i = 0; i < add_braces; ++i) {
    if (stack[stack.size() - 1 - i] != '{') return false;
  }
  for (std::size_t i = add_braces; i < stack.size(); ++i) {
    if (stack[stack.size() - 1 - i] != '[') return false;
  }
  return true;
}

// Gives offsets into the whole text, not into the part after from, which must not exceed the
// text's size. For two spaces, "{}" and one space, from 0 gives 2 and 4.
std::pair<std::size_t, std::size_t> detail::trimmed_range(std::string_view text, std::size_t from) {
  const std::size_t start = text.size() - trim_white_space_start(text.substr(from)).size();
  const std::size_t end = start + trim_white_space_end(text.substr(start)).size();
  return {start, end};
}

std::optional<Json> parse_partial_json(std::string_view text) {
  detail::PartialJsonScan scan;
  scan.scan(text);
  const auto [start, end] = detail::trimmed_range(text, 0);
  const auto read = [&](std::string_view t) -> std::optional<Json> {
    if (auto value = json_parse(t)) return std::move(*value);
    return std::nullopt;
  };
  const auto whole = [&]() { return read(text.substr(start, end - start)); };
  const auto prefix = [&](std::size_t last_end) { return read(text.substr(start, last_end - start)); };
  const auto closed = [&]() {
    std::string copy;
    copy.reserve(end - start + static_cast<std::size_t>(scan.braces + scan.brackets));
    copy.append(text.substr(start, end - start));
    // Braces go before brackets, the order closed_by tests: [{"a":1 becomes [{"a":1}].
    copy.append(static_cast<std::size_t>(std::max<std::int64_t>(scan.braces, 0)), '}');
    copy.append(static_cast<std::size_t>(std::max<std::int64_t>(scan.brackets, 0)), ']');
    return read(copy);
  };
  return detail::read_partial(scan, start, end, whole, prefix, closed);
}

}  // namespace nuvro::prompt
