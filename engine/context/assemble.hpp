#pragma once
// Fitting prompt fragments into what is left of a token budget: when everything fits, everything
// stays; otherwise the most important fragments are taken first, what does not fit is dropped,
// and the kept fragments keep their input order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/core/budget.hpp"

namespace nuvro::context {

struct ContextFragment {
  std::string text;
  std::string source;                 // where the text came from, e.g. "system" or "memory"
  std::uint32_t estimated_tokens = 0;  // the caller's estimate of the text's size
  std::uint8_t priority = 0;           // higher is more important

  bool operator==(const ContextFragment&) const = default;
};

struct RenderedContext {
  std::vector<ContextFragment> fragments;  // the kept ones, in input order
  std::uint32_t total_tokens = 0;          // sum of their estimates

  // The kept texts in order with `sep` between each two; empty when nothing was kept.
  std::string join(std::string_view sep) const;
  bool operator==(const RenderedContext&) const = default;
};

// Keeps every fragment when their estimates add up to at most `budget.remaining`; otherwise walks
// the fragments by priority, highest first (ties in input order), keeping each one that still
// fits and dropping the others. Lowers `budget.remaining` by the kept total (`reserved` is not
// touched). Fails with CoreError::budget("tokens"), the budget unchanged, if the kept total does
// not fit, which the selection never produces.
Result<RenderedContext> assemble_fragments(std::vector<ContextFragment> fragments, core::TokenBudget& budget);

// ContextFragment(source="memory", priority=5, est_tokens=12)
std::string repr(const ContextFragment& f);
// RenderedContext(fragments=2, total_tokens=40)
std::string repr(const RenderedContext& r);

}  // namespace nuvro::context
