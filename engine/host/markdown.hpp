#pragma once
// Markdown documents with YAML frontmatter, bullet lists, and the routing rules of AGENTS.md.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/host/error.hpp"

namespace nuvro::host {

struct MarkdownDoc {
  std::string body;                                // after the frontmatter, unchanged
  std::optional<std::filesystem::path> source_path;  // absent for text and missing files
  Json frontmatter = Json::object();               // string keys, sorted

  // Frontmatter only when the text starts with the bytes "---\n" and "\n---\n" follows
  // them; the YAML between must be null or a mapping. Errors name `source` or "<inline>":
  // Yaml for the reader's failure, Markdown "frontmatter must be a YAML mapping".
  static HostResult<MarkdownDoc> parse_str(std::string_view text,
                                           std::optional<std::filesystem::path> source = std::nullopt);
  // A path that is not a regular file (links followed) gives the empty document; otherwise
  // the whole file as UTF-8 (Io on failure) parsed with the path as source.
  static HostResult<MarkdownDoc> read(const std::filesystem::path& path);

  // No frontmatter entry and a body of White_Space only.
  bool is_empty() const;
};

// The items of the "- ", "* " and "+ " lines of a body, trimmed, in order; other lines,
// numbered ones included, are not bullets.
std::vector<std::string> split_bullets(std::string_view body);

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const;
};

struct AgentsRoutingRules {
  std::optional<std::string> default_agent;
  std::unordered_map<std::string, std::string> channel_pins;
  std::unordered_map<std::pair<std::string, std::string>, std::string, PairHash> peer_pins;
};

// Rules under the "## Defaults", "## Channel pins" and "## Peer pins" headings (compared
// lower-cased); a rule is "left → right" or "left -> right". Never fails.
AgentsRoutingRules parse_agents_md(std::string_view text);
// Empty rules when the path is not a regular file; Io when it cannot be read as UTF-8.
HostResult<AgentsRoutingRules> load_agents_md(const std::filesystem::path& path);

}  // namespace nuvro::host
