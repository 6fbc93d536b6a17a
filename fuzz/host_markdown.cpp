// Markdown documents, bullets and routing rules: the body is the text or its tail, bullet items
// are trimmed and non-empty, every rule has a non-empty agent.
#include <string>

#include "engine/base/text.hpp"
#include "engine/host/markdown.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(host_markdown) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto doc = host::MarkdownDoc::parse_str(text)) {
    check(text.ends_with(doc->body), "the body is the text's tail");
    check(doc->frontmatter.is_object(), "frontmatter is a mapping");
    if (doc->body.size() == text.size()) check(doc->frontmatter.empty(), "no frontmatter when the body is all");
    else check(text.starts_with("---\n"), "frontmatter only after the opening line");
  }
  for (const std::string& item : host::split_bullets(text)) {
    check(!item.empty() && trim_white_space(item) == item, "bullet items are trimmed and non-empty");
  }
  const host::AgentsRoutingRules rules = host::parse_agents_md(text);
  if (rules.default_agent) check(!rules.default_agent->empty(), "the default agent is not empty");
  for (const auto& [channel, agent] : rules.channel_pins) check(!agent.empty(), "a channel pin names an agent");
  for (const auto& [pair, agent] : rules.peer_pins) check(!agent.empty(), "a peer pin names an agent");
  return 0;
}
