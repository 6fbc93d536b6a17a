/*
 * Fetches memory chunks for a prompt against a token budget and passes new items down to be
 * stored. The recency strategy reads the store and charges the budget; the other two wrap further
 * strategies and hand the same budget object down, so what one member spends is gone for the next.
 */
#include "engine/knowledge/memory_strategies.hpp"

#include <utility>

#include "engine/base/json.hpp"
#include "engine/base/text.hpp"

namespace nuvro::knowledge {
namespace {

// The first `limit` characters (code points) of `text`.
std::string_view char_prefix(std::string_view text, std::uint64_t limit) {
  std::size_t pos = 0;
  // decode_utf8 moves `pos` past one whole character, so the cut cannot fall inside one; a short
  // text ends the loop early.
  for (std::uint64_t n = 0; n < limit && pos < text.size(); ++n) decode_utf8(text, pos);
  return text.substr(0, pos);
}

}  // namespace

prompt::Awaitable<std::vector<core::MemoryChunk>> RecencyMemoryStrategy::retrieve(const prompt::StrategyContext& ctx,
                                                                                  core::TokenBudget& budget) const {
  const core::MemoryNamespace ns = core::MemoryNamespace::agent(ctx.agent_id);
  auto items = co_await store_->list(ns, limit_);
  if (!items) co_return fail(std::move(items.error()));
  std::vector<core::MemoryChunk> chunks;
  for (const core::MemoryItem& item : *items) {
    // With 250 tokens remaining and 100 per item, two chunks are made, 50 tokens stay and the
    // third item ends the loop.
    if (budget.remaining < tokens_per_item_) break;
    budget.remaining -= tokens_per_item_;
    chunks.push_back(core::MemoryChunk{item.id, json_dump(item.payload), 1.0f, tokens_per_item_});
  }
  co_return chunks;
}

prompt::Awaitable<void> RecencyMemoryStrategy::store(core::MemoryItem item) const {
  co_return co_await store_->put(std::move(item));
}

prompt::Awaitable<std::vector<core::MemoryChunk>> SummarizingMemory::retrieve(const prompt::StrategyContext& ctx,
                                                                              core::TokenBudget& budget) const {
  auto chunks = co_await inner_->retrieve(ctx, budget);
  if (!chunks || chunks->empty()) co_return chunks;
  // Summed in 64 bits, so large 32-bit estimates do not wrap and slip under the limit.
  std::uint64_t total = 0;
  for (const core::MemoryChunk& c : *chunks) total += c.estimated_tokens;
  if (total <= max_summary_tokens_) co_return chunks;
  std::string joined;
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    if (i > 0) joined += '\n';
    joined += (*chunks)[i].text;
  }
  // The limit is widened before the multiplication so that it cannot wrap in 32 bits; a limit of
  // 100 keeps 400 characters.
  joined.resize(char_prefix(joined, std::uint64_t(max_summary_tokens_) * 4).size());
  std::vector<core::MemoryChunk> summary;
  summary.push_back(core::MemoryChunk{"summary", std::move(joined), 1.0f, max_summary_tokens_});
  co_return summary;
}

prompt::Awaitable<void> SummarizingMemory::store(core::MemoryItem item) const {
  co_return co_await inner_->store(std::move(item));
}

prompt::Awaitable<std::vector<core::MemoryChunk>> ChainedMemory::retrieve(const prompt::StrategyContext& ctx,
                                                                          core::TokenBudget& budget) const {
  std::vector<core::MemoryChunk> out;
  for (const MemoryStrategyHandle& member : members_) {
    auto chunks = co_await member->retrieve(ctx, budget);
    if (!chunks) co_return fail(std::move(chunks.error()));
    for (core::MemoryChunk& c : *chunks) out.push_back(std::move(c));
  }
  co_return out;
}

prompt::Awaitable<void> ChainedMemory::store(core::MemoryItem item) const {
  for (const MemoryStrategyHandle& member : members_) {
    // Passed as a copy, since moving it would leave later members a moved-from item.
    auto r = co_await member->store(item);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace nuvro::knowledge
