#pragma once
// The stock memory strategies: the newest items of the agent's own namespace, a summary of
// another strategy's chunks, and a chain of strategies on one shared budget. Each is immutable
// once built; all memory lives in the stores underneath.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/parts.hpp"
#include "engine/knowledge/memory_store.hpp"
#include "engine/prompt/strategies.hpp"

namespace nuvro::knowledge {

using prompt::MemoryStrategy;
using prompt::MemoryStrategyHandle;

// Recalls up to `limit` items of the agent-scope namespace of `ctx.agent_id`, in the store's
// order, one chunk each (the payload as compact JSON, score 1.0, `tokens_per_item` tokens),
// paying `tokens_per_item` from `remaining` per chunk and stopping before the first it cannot
// pay for. `reserved` is not touched. `store` puts the item as it is.
class RecencyMemoryStrategy final : public MemoryStrategy, public base::Composite {
 public:
  RecencyMemoryStrategy(MemoryStoreHandle store, std::size_t limit, std::uint32_t tokens_per_item)
      : store_(std::move(store)), limit_(limit), tokens_per_item_(tokens_per_item) {}

  prompt::Awaitable<std::vector<core::MemoryChunk>> retrieve(const prompt::StrategyContext& ctx,
                                                             core::TokenBudget& budget) const override;
  prompt::Awaitable<void> store(core::MemoryItem item) const override;

  int visit_parts(base::PartVisitor& v) const override { return v(store_); }

 private:
  MemoryStoreHandle store_;
  std::size_t limit_;
  std::uint32_t tokens_per_item_;
};

// Passes the inner strategy's chunks through while their token estimates add up to at most
// `max_summary_tokens`; past that, one chunk "summary" of `max_summary_tokens` tokens whose text
// is the chunk texts joined by "\n", cut to `max_summary_tokens` * 4 characters. What the inner
// strategy took from the budget stays taken.
class SummarizingMemory final : public MemoryStrategy, public base::Composite {
 public:
  SummarizingMemory(MemoryStrategyHandle inner, std::uint32_t max_summary_tokens)
      : inner_(std::move(inner)), max_summary_tokens_(max_summary_tokens) {}

  prompt::Awaitable<std::vector<core::MemoryChunk>> retrieve(const prompt::StrategyContext& ctx,
                                                             core::TokenBudget& budget) const override;
  prompt::Awaitable<void> store(core::MemoryItem item) const override;

  int visit_parts(base::PartVisitor& v) const override { return v(inner_); }

 private:
  MemoryStrategyHandle inner_;
  std::uint32_t max_summary_tokens_;
};

// Asks each member in turn with the same context and budget and concatenates their chunks; the
// first failure ends the call and drops what was gathered. `store` hands each member its own
// copy, stopping at the first failure (earlier members keep the item).
class ChainedMemory final : public MemoryStrategy, public base::Composite {
 public:
  explicit ChainedMemory(std::vector<MemoryStrategyHandle> members) : members_(std::move(members)) {}

  prompt::Awaitable<std::vector<core::MemoryChunk>> retrieve(const prompt::StrategyContext& ctx,
                                                             core::TokenBudget& budget) const override;
  prompt::Awaitable<void> store(core::MemoryItem item) const override;

  int visit_parts(base::PartVisitor& v) const override { return v.each(members_); }

 private:
  std::vector<MemoryStrategyHandle> members_;
};

}  // namespace nuvro::knowledge
