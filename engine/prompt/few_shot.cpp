/*
 * Chooses worked examples within a token limit and puts their rendered messages ahead of the
 * request's own. A failed selection ends the render with the selector's error, before any template
 * runs.
 */
#include "engine/prompt/few_shot.hpp"

namespace nuvro::prompt {

std::vector<Example> select_by_length(const std::vector<Example>& examples, std::uint32_t max_tokens) {
  std::vector<Example> out;
  std::uint64_t total = 0;  // wide enough for any sum of 32-bit sizes
  for (const auto& e : examples) {
    total += e.estimated_tokens;
    // With sizes 40, 70 and 10 and a limit of 100, the second example brings the total to 110, so
    // only the first is kept.
    if (total > max_tokens) break;
    out.push_back(e);
  }
  return out;
}

boost::asio::awaitable<Result<std::vector<Example>>> LengthBasedSelector::select(const VarMap&) const {
  co_return select_by_length(examples_, max_tokens_);
}

boost::asio::awaitable<Result<std::vector<RenderedMessage>>> FewShotChatTemplate::render(VarMap vars) const {
  auto op = selector_->select(vars);
  auto examples = co_await std::move(op);
  if (!examples) co_return std::unexpected(std::move(examples.error()));
  std::vector<RenderedMessage> out;
  for (const auto& e : *examples)
    for (auto& m : example_template_.render(e.vars)) out.push_back(std::move(m));
  for (auto& m : formatter_.render(vars)) out.push_back(std::move(m));
  co_return out;
}

}  // namespace nuvro::prompt
