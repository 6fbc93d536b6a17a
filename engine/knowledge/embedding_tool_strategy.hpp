#pragma once
// The tool strategy `embed.embedding_tool_strategy` builds: it offers no tools, whatever the turn.
// The embedder it is built with takes no part in the selection.
#include <vector>

#include "engine/prompt/strategies.hpp"

namespace nuvro::knowledge {

class EmbeddingToolStrategy final : public prompt::ToolStrategy {
 public:
  prompt::Awaitable<std::vector<prompt::ToolRef>> select(const prompt::StrategyContext&,
                                                         core::TokenBudget&) const override {
    co_return std::vector<prompt::ToolRef>{};
  }
};

}  // namespace nuvro::knowledge
