/*
 * Splits a Markdown text into YAML frontmatter and body, and picks bullet items and agent routing
 * rules out of Markdown lines. The functions that take a path check it, give an empty result for
 * anything but a regular file, and hand the text to the matching parser. Bullets and rules share
 * one line walker that trims each line first, so indentation has no effect. Malformed frontmatter
 * is an error, while the line readers pass over what they do not recognise.
 */
#include "engine/host/markdown.hpp"

#include <yaml-cpp/yaml.h>

#include "engine/base/files.hpp"
#include "engine/base/siphash.hpp"
#include "engine/base/text.hpp"
#include "engine/base/yaml.hpp"
#include "engine/host/paths.hpp"

namespace nuvro::host {

namespace {

constexpr std::string_view kOpen = "---\n";
constexpr std::string_view kClose = "\n---\n";
constexpr std::string_view kInline = "<inline>";

// Lines split at line feeds (a carriage return before one dropped), each White_Space-trimmed.
template <class Visit>
void each_trimmed_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  // The `<=` gives a text ending in a line feed one last empty line: "a\n" is visited as "a", then
  // "". An empty text is visited once, and `last` ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    visit(trim_white_space(line));
    if (last) break;
    start = end + 1;
  }
}

std::string_view trimmed(std::string_view s) { return trim_white_space(s); }

}  // namespace

HostResult<MarkdownDoc> MarkdownDoc::parse_str(std::string_view text, std::optional<std::filesystem::path> source) {
  MarkdownDoc doc;
  doc.source_path = std::move(source);
  std::size_t close = std::string_view::npos;
  // The search begins after the opening marker, so the closing one needs a line feed of its own.
  // "---\n---\n" therefore has no frontmatter and stays whole in the body, while "---\n\n---\n"
  // has an empty one.
  if (text.starts_with(kOpen)) close = text.find(kClose, kOpen.size());
  if (close == std::string_view::npos) {
    doc.body = std::string(text);
    return doc;
  }
  const std::filesystem::path where = doc.source_path.value_or(std::filesystem::path(kInline));
  const std::string_view yaml_text = text.substr(kOpen.size(), close - kOpen.size());
  auto loaded = yaml::load_document(yaml_text);
  if (!loaded) return fail(HostError::yaml(where, std::move(loaded.error())));
  const YAML::Node& root = *loaded->root;
  // A plain null, as from nothing between the markers, leaves the frontmatter an empty object. A
  // null with a foreign tag goes in and is refused.
  if (!yaml::is_null(root) || yaml::has_foreign_tag(root)) {
    if (!root.IsMap() || yaml::has_foreign_tag(root))
      return fail(HostError::markdown(where, "frontmatter must be a YAML mapping"));
    auto fm = yaml::to_json_lenient(root, loaded->node_budget);
    if (!fm) return fail(HostError::yaml(where, std::move(fm.error())));
    doc.frontmatter = std::move(*fm);
  }
  // For "---\na: 1\n---\nhi" `close` is 8, so the YAML is the four bytes from 4 and the body
  // starts at 8 + 5 = 13 with "hi".
  doc.body = std::string(text.substr(close + kClose.size()));
  return doc;
}

HostResult<MarkdownDoc> MarkdownDoc::read(const std::filesystem::path& path) {
  if (auto ok = check_path(path); !ok) return fail(ok.error());
  if (!names_regular_file(path)) return MarkdownDoc{};
  auto text = read_document(path);
  if (!text) return fail(std::move(text.error()));
  return parse_str(*text, path);
}

bool MarkdownDoc::is_empty() const { return frontmatter.empty() && trimmed(body).empty(); }

std::vector<std::string> split_bullets(std::string_view body) {
  std::vector<std::string> items;
  each_trimmed_line(body, [&](std::string_view line) {
    // Lines arrive trimmed, so a bullet without text is a lone "-" here and is too short.
    if (line.size() < 2 || line.starts_with('#')) return;
    if (!(line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ "))) return;
    const std::string_view item = trimmed(line.substr(2));
    if (!item.empty()) items.emplace_back(item);
  });
  return items;
}

std::size_t PairHash::operator()(const std::pair<std::string, std::string>& p) const {
  SipHasher13 h;
  h.write(p.first);
  h.write_u8(0xff);  // never inside UTF-8, so ("ab", "c") and ("a", "bc") differ
  h.write(p.second);
  return static_cast<std::size_t>(h.finish());
}

AgentsRoutingRules parse_agents_md(std::string_view text) {
  AgentsRoutingRules rules;
  // Kept from line to line. Rules before the first "## " heading are dropped, and a "### " heading
  // does not match that prefix, so it leaves the section unchanged.
  std::optional<std::string> section;
  each_trimmed_line(text, [&](std::string_view line) {
    if (line.empty()) return;
    if (line.starts_with("## ")) {
      section = lower_full(trimmed(line.substr(3)));
      return;
    }
    // The real arrow is looked for first in the whole line: "a -> b → c" splits at "→" and leaves
    // "a -> b" on the left. Its length is taken in bytes, three in UTF-8 against two for "->".
    std::size_t at = line.find("\u2192");
    std::size_t arrow_len = std::string_view("\u2192").size();
    if (at == std::string_view::npos) {
      at = line.find("->");
      arrow_len = 2;
    }
    if (at == std::string_view::npos) return;
    const std::string_view left = trimmed(line.substr(0, at));
    const std::string_view right = trimmed(line.substr(at + arrow_len));
    if (right.empty() || !section) return;
    // The left side is not looked at under this heading. Here and for the pins, a later rule for
    // the same target replaces an earlier one.
    if (*section == "defaults") {
      rules.default_agent = std::string(right);
    } else if (*section == "channel pins") {
      rules.channel_pins[std::string(left)] = std::string(right);
    } else if (*section == "peer pins") {
      // The first colon splits the key, so "x:y:z" becomes ("x", "y:z"). A left side without a
      // colon is skipped.
      const std::size_t colon = left.find(':');
      if (colon == std::string_view::npos) return;
      std::pair<std::string, std::string> key(trimmed(left.substr(0, colon)), trimmed(left.substr(colon + 1)));
      rules.peer_pins[std::move(key)] = std::string(right);
    }
  });
  return rules;
}

HostResult<AgentsRoutingRules> load_agents_md(const std::filesystem::path& path) {
  if (auto ok = check_path(path); !ok) return fail(ok.error());
  if (!names_regular_file(path)) return AgentsRoutingRules{};
  auto text = read_document(path);
  if (!text) return fail(std::move(text.error()));
  return parse_agents_md(*text);
}

}  // namespace nuvro::host
