#pragma once
// The stock tool strategies: a fixed list of tools offered on every turn, and tools offered
// when one of their trigger keywords occurs in the user's text. Both hand out ToolRefs whose
// handles are ToolCallables; neither reads or debits the budget.
#include <string>
#include <vector>

#include "engine/agent/tool.hpp"
#include "engine/prompt/strategies.hpp"

namespace nuvro::agent {

class StaticToolStrategy final : public prompt::ToolStrategy {
 public:
  explicit StaticToolStrategy(std::vector<ToolHandle> tools) : tools_(std::move(tools)) {}
  const std::vector<ToolHandle>& tools() const { return tools_; }

  // Every tool, in list order; the context is not read.
  prompt::Awaitable<std::vector<prompt::ToolRef>> select(const prompt::StrategyContext& ctx,
                                                         core::TokenBudget& budget) const override;

 private:
  std::vector<ToolHandle> tools_;
};

struct KeywordToolEntry {
  ToolDescriptor descriptor;
  std::vector<std::string> keywords;
};

class KeywordToolStrategy final : public prompt::ToolStrategy {
 public:
  explicit KeywordToolStrategy(std::vector<KeywordToolEntry> entries);

  // The entries, in list order, one of whose keywords occurs in the user text (both sides with
  // full Unicode lower-casing, plain substring match; an empty keyword matches every text),
  // each as a ToolCallable over a descriptor-only tool.
  prompt::Awaitable<std::vector<prompt::ToolRef>> select(const prompt::StrategyContext& ctx,
                                                         core::TokenBudget& budget) const override;

 private:
  struct Entry {
    ToolDescriptor descriptor;
    std::vector<std::string> lowered;  // the keywords, lower-cased once at construction
  };
  std::vector<Entry> entries_;
};

}  // namespace nuvro::agent
