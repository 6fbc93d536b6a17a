/*
 * Picks the prompt fragments that fit the remaining tokens, charges their total to the budget, and
 * joins or describes the result. Selection works on indices, so the fragments stay in place until
 * the kept ones are moved out in input order. The budget is charged last, once the choice is
 * settled.
 */
#include "engine/context/assemble.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>

#include <fmt/format.h>

#include "engine/base/text.hpp"

namespace nuvro::context {

std::string RenderedContext::join(std::string_view sep) const {
  std::string out;
  if (fragments.empty()) return out;
  // The empty case has returned by now, so size() - 1 cannot wrap; three fragments need two
  // separators.
  std::size_t size = sep.size() * (fragments.size() - 1);
  for (const auto& f : fragments) size += f.text.size();
  out.reserve(size);
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (i) out.append(sep);
    out.append(fragments[i].text);
  }
  return out;
}

Result<RenderedContext> assemble_fragments(std::vector<ContextFragment> fragments, core::TokenBudget& budget) {
  const std::uint64_t remaining = budget.remaining;
  // 64 bits wide, since 32-bit estimates could wrap when added and make an oversized set seem to
  // fit.
  std::uint64_t sum = 0;
  for (const auto& f : fragments) sum += f.estimated_tokens;

  RenderedContext out;
  if (sum <= remaining) {
    out.fragments = std::move(fragments);
  } else {
    std::vector<std::size_t> order(fragments.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return fragments[a].priority > fragments[b].priority; });
    // A dropped fragment does not end the walk: a smaller one further down may still fit.
    std::vector<bool> kept(fragments.size(), false);
    std::uint64_t running = 0;
    for (std::size_t i : order) {
      // With 100 tokens left and estimates 60, 50 and 30 in priority order, 60 is kept, 50 would
      // reach 110 and is dropped, and 30 brings the total to 90.
      if (running + fragments[i].estimated_tokens <= remaining) {
        running += fragments[i].estimated_tokens;
        kept[i] = true;
      }
    }
    for (std::size_t i = 0; i < fragments.size(); ++i)
      if (kept[i]) out.fragments.push_back(std::move(fragments[i]));
  }

  std::uint64_t total = 0;
  for (const auto& f : out.fragments) total += f.estimated_tokens;
  if (total > remaining) return fail(CoreError::budget("tokens"));
  // Narrowing loses nothing: total is at most remaining, which came from a 32-bit counter.
  out.total_tokens = std::uint32_t(total);
  if (auto spent = budget.consume(out.total_tokens); !spent) return fail(spent.error());
  return out;
}

std::string repr(const ContextFragment& f) {
  return fmt::format("ContextFragment(source={}, priority={}, est_tokens={})", quoted(f.source), f.priority,
                     f.estimated_tokens);
}

std::string repr(const RenderedContext& r) {
  return fmt::format("RenderedContext(fragments={}, total_tokens={})", r.fragments.size(), r.total_tokens);
}

}  // namespace nuvro::context
