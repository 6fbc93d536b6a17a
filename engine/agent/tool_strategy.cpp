/*
 * Turns tools into the ToolRefs offered for a turn, each with the descriptor's id and name and a
 * callable as its handle. The static strategy wraps its whole list; the keyword strategy
 * lower-cases its keywords at construction and searches the lower-cased user text on each
 * `select`.
 */
#include "engine/agent/tool_strategy.hpp"

#include "engine/base/text.hpp"

namespace nuvro::agent {

namespace {
prompt::ToolRef tool_ref(ToolHandle tool) {
  const ToolDescriptor& d = tool->descriptor();
  prompt::ToolRef ref{d.id, d.name, nullptr};
  // `d` may refer into the tool, so it has to be read before the tool is moved away.
  ref.handle = make_tool_callable(std::move(tool));
  return ref;
}
}  // namespace

prompt::Awaitable<std::vector<prompt::ToolRef>> StaticToolStrategy::select(
    const prompt::StrategyContext&, core::TokenBudget&) const {
  std::vector<prompt::ToolRef> out;
  out.reserve(tools_.size());
  for (const ToolHandle& t : tools_) out.push_back(tool_ref(t));
  co_return out;
}

KeywordToolStrategy::KeywordToolStrategy(std::vector<KeywordToolEntry> entries) {
  entries_.reserve(entries.size());
  for (KeywordToolEntry& e : entries) {
    Entry entry{std::move(e.descriptor), {}};
    entry.lowered.reserve(e.keywords.size());
    // Both sides are lowered, so "Weather" matches "WEATHER today?".
    for (const std::string& k : e.keywords) entry.lowered.push_back(lower_full(k));
    entries_.push_back(std::move(entry));
  }
}

prompt::Awaitable<std::vector<prompt::ToolRef>> KeywordToolStrategy::select(
    const prompt::StrategyContext& ctx, core::TokenBudget&) const {
  const std::string text = lower_full(ctx.turn.user);
  std::vector<prompt::ToolRef> out;
  for (const Entry& e : entries_) {
    for (const std::string& k : e.lowered) {
      if (text.find(k) != std::string::npos) {
        out.push_back(tool_ref(std::make_shared<DescriptorOnlyTool>(e.descriptor)));
        // One hit is enough; going on would offer a tool twice when two of its keywords match.
        break;
      }
    }
  }
  co_return out;
}

}  // namespace nuvro::agent
