#include "engine/prompt/parser_streaming.hpp"

#include <algorithm>

#include "engine/base/text.hpp"

namespace nuvro::prompt {

void detail::PartialJsonScan::scan(std::string_view text) {
  for (std::size_t i = scanned; i < text.size(); ++i) {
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
            if (stack.empty() || stack.back() != (c == ']' ? '[' : '{')) broken = true;
            else stack.pop_back();
            break;
          default: break;
        }
      }
    }
    // The loose count: a quote after a backslash never closes a string.
    if (loose_in_string) {
      if (c == '"' && prev != '\\') loose_in_string = false;
    } else {
      switch (c) {
        case '"': loose_in_string = true; break;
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
    prev = c;
  }
  scanned = text.size();
}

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

namespace {

// Where the text without surrounding white space begins and ends in `text`.
std::pair<std::size_t, std::size_t> trimmed_range(std::string_view text, std::size_t from) {
  const std::size_t start = text.size() - trim_white_space_start(text.substr(from)).size();
  const std::size_t end = start + trim_white_space_end(text.substr(start)).size();
  return {start, end};
}

// The reads in order: the whole text, the prefix up to the last complete top-level container,
// the text with the open braces and then the open brackets closed. `scan` has read `text`, so
// a read that must fail is not tried. `prefix` reads the prefix (the stream keeps its result);
// `closed` reads the text with closers appended.
template <class Prefix, class Closed>
std::optional<Json> read_partial(const detail::PartialJsonScan& scan, std::string_view text, std::size_t start,
                                 std::size_t end, Prefix&& prefix, Closed&& closed) {
  if (start == end) return std::nullopt;
  if (scan.complete()) {
    if (auto whole = json_parse(text.substr(start, end - start))) return std::move(*whole);
  }
  // A read of the very same text as above would fail the same way, so it is skipped.
  if (scan.last_end != 0 && scan.last_end != end) {
    if (auto value = prefix(scan.last_end)) return value;
  }
  if (scan.braces <= 0 && scan.brackets <= 0) return std::nullopt;
  const auto add_braces = static_cast<std::size_t>(std::max<std::int64_t>(scan.braces, 0));
  const auto add_brackets = static_cast<std::size_t>(std::max<std::int64_t>(scan.brackets, 0));
  if (!scan.closed_by(add_braces, add_brackets)) return std::nullopt;
  return closed(add_braces, add_brackets);
}

}  // namespace

std::optional<Json> parse_partial_json(std::string_view text) {
  detail::PartialJsonScan scan;
  scan.scan(text);
  const auto [start, end] = trimmed_range(text, 0);
  const auto prefix = [&](std::size_t last_end) -> std::optional<Json> {
    if (auto value = json_parse(text.substr(start, last_end - start))) return std::move(*value);
    return std::nullopt;
  };
  const auto closed = [&](std::size_t braces, std::size_t brackets) -> std::optional<Json> {
    std::string copy;
    copy.reserve(end - start + braces + brackets);
    copy.append(text.substr(start, end - start));
    copy.append(braces, '}');
    copy.append(brackets, ']');
    if (auto value = json_parse(copy)) return std::move(*value);
    return std::nullopt;
  };
  return read_partial(scan, text, start, end, prefix, closed);
}

std::optional<Json> StreamingPartialJsonParser::read() {
  std::string& text = *buffer_;
  scan_.scan(text);
  // Leading white space can only grow while the buffer could still end inside a character.
  if (!start_fixed_) {
    start_ = trimmed_range(text, 0).first;
    start_fixed_ = text.size() - start_ >= 4;
  }
  const std::size_t end = trimmed_range(text, start_).second;
  const auto prefix = [&](std::size_t last_end) -> std::optional<Json> {
    // The prefix only changes when a later container completes, so it is read once.
    if (prefix_end_ != last_end) {
      prefix_end_ = last_end;
      prefix_value_.reset();
      if (auto value = json_parse(std::string_view(text).substr(start_, last_end - start_)))
        prefix_value_ = std::move(*value);
    }
    return prefix_value_;
  };
  const auto closed = [&](std::size_t braces, std::size_t brackets) -> std::optional<Json> {
    // The closers go on the buffer itself for the read (behind the trimmed end), then come off.
    const std::string tail = text.substr(end);
    text.resize(end);
    text.append(braces, '}');
    text.append(brackets, ']');
    auto value = json_parse(std::string_view(text).substr(start_));
    text.resize(end);
    text.append(tail);
    if (value) return std::move(*value);
    return std::nullopt;
  };
  return read_partial(scan_, text, start_, end, prefix, closed);
}

std::optional<Json> StreamingPartialJsonParser::feed(std::string_view chunk) {
  if (!buffer_) return std::nullopt;
  buffer_->append(chunk);
  return read();
}

Result<Json> StreamingPartialJsonParser::finish() {
  if (!buffer_) return fail(CoreError::tool("streaming json: no parseable content"));
  auto value = read();
  buffer_.reset();
  if (value) return std::move(*value);
  return fail(CoreError::tool("streaming json: no parseable content"));
}

}  // namespace nuvro::prompt
