/*
 * Reads a model's raw reply as JSON, as tagged fields, as key/value lines or as a comma list. The
 * parsing is done by synchronous free functions, and the parser classes only wrap them in
 * awaitables. Fence stripping applies to the JSON read alone; the others scan the raw text as it
 * came. The tag and key/value reads pass over what they cannot use and fail only when nothing was
 * collected.
 */
#include "engine/prompt/parser.hpp"

#include "engine/base/text.hpp"

namespace nuvro::prompt {
namespace {

constexpr std::string_view kFence = "```";

}  // namespace

// The lines are views into the text, so they stay valid only as long as its buffer does.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string strip_code_fence(std::string_view raw) {
  std::string_view text = trim_white_space(raw);
  if (!text.starts_with(kFence)) return std::string(text);
  auto lines = split_lines(text);
  // A fence and its content on one line leave nothing after the first line is dropped, so the
  // result is empty.
  if (lines.size() <= 1) return {};
  std::size_t last = lines.size();
  // An opening fence, "{}" and a closing fence make three lines; last becomes 2 and only "{}" is
  // copied. Without a closing fence, as in a reply cut short, every line after the first is kept.
  if (trim_white_space(lines.back()) == kFence) --last;
  std::string out;
  for (std::size_t i = 1; i < last; ++i) {
    if (i > 1) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<Json> read_json_reply(std::string_view raw) {
  auto value = json_parse(strip_code_fence(raw));
  if (!value) return fail(CoreError::tool("json parse: " + value.error().text()));
  return std::move(*value);
}

Result<Json> read_xml_tags(std::string_view raw) {
  Json out = Json::object();
  std::size_t pos = 0;
  while (true) {
    std::size_t open = raw.find('<', pos);
    if (open == std::string_view::npos) break;
    std::size_t close = raw.find('>', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view name = raw.substr(open + 1, close - open - 1);
    // Moving just past the opening tag, not past its content, lets a tag with no matching end be
    // skipped while the tags after it are still found.
    pos = close + 1;
    if (name.starts_with('/')) continue;
    std::string end_tag;
    end_tag.reserve(name.size() + 3);
    end_tag.append("</").append(name).append(">");
    std::size_t end = raw.find(end_tag, close + 1);
    if (end == std::string_view::npos) continue;
    // A repeated tag name overwrites the earlier value.
    out[std::string(name)] = std::string(trim_white_space(raw.substr(close + 1, end - close - 1)));
    // Resuming after the end tag is what keeps nested tags inside the outer value as text.
    pos = end + end_tag.size();
  }
  if (out.empty()) return fail(CoreError::tool("xml parse: no tags found"));
  return out;
}

Result<Json> read_key_value_lines(std::string_view raw) {
  Json out = Json::object();
  for (std::string_view line : split_lines(raw)) {
    line = trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    // Only the first colon splits, so "time: 10:30" gives the key "time" and the value "10:30". An
    // empty value is kept, and a repeated key takes the last one.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim_white_space(line.substr(0, colon));
    if (key.empty()) continue;
    out[std::string(key)] = std::string(trim_white_space(line.substr(colon + 1)));
  }
  if (out.empty()) return fail(CoreError::tool("yaml parse: no key/value pairs"));
  return out;
}

std::vector<std::string> read_comma_list(std::string_view raw) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = raw.find(',', start);
    std::string_view piece = trim_white_space(raw.substr(start, comma == std::string_view::npos
                                                                    ? std::string_view::npos
                                                                    : comma - start));
    // Blank pieces are dropped, so "a,,b," gives "a" and "b" and a blank reply gives an empty
    // list.
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

boost::asio::awaitable<Result<Json>> JsonParser::parse(std::string_view raw) const {
  co_return read_json_reply(raw);
}
std::string JsonParser::format_instructions() const {
  return "Respond with a single valid JSON value.";
}

boost::asio::awaitable<Result<Json>> XmlParser::parse(std::string_view raw) const {
  co_return read_xml_tags(raw);
}
std::string XmlParser::format_instructions() const {
  return "Wrap each field in matching XML tags, e.g. <name>Alice</name>.";
}

boost::asio::awaitable<Result<Json>> YamlParser::parse(std::string_view raw) const {
  co_return read_key_value_lines(raw);
}
std::string YamlParser::format_instructions() const {
  return "Reply with one key: value pair per line.";
}

boost::asio::awaitable<Result<std::vector<std::string>>> CommaListParser::parse(
    std::string_view raw) const {
  co_return read_comma_list(raw);
}
std::string CommaListParser::format_instructions() const {
  return "Reply with a comma-separated list of values.";
}

}  // namespace nuvro::prompt
