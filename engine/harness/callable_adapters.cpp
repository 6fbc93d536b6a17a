/*
 * Bridges harnesses and callables in both directions: a harness can be run as a callable, and a
 * callable can serve as the step of a harness loop.
 */
#include "engine/harness/callable_adapters.hpp"

namespace nuvro::harness {
namespace {

class HarnessCallable final : public agent::Callable, public base::Composite {
 public:
  explicit HarnessCallable(HarnessDispatchHandle harness) : harness_(std::move(harness)) {}
  // Input and context are ignored, so the caller's budgets do not reach the harness run through
  // this call.
  agent::CallOp call(Json, agent::CallContext) const override { co_return co_await run_shared(harness_); }
  std::string_view label() const override { return "harness"; }
  int visit_parts(base::PartVisitor& v) const override { return v(harness_); }

 private:
  HarnessDispatchHandle harness_;
};

}  // namespace

StepOp CallableLoopStrategy::step(const HarnessState& state) const {
  agent::CallContext ctx;
  ctx.tokens = core::TokenBudget(state.remaining_tokens);
  // Grows with the loop: iteration 0 gives a budget of 1, iteration 4 one of 5.
  ctx.iterations = core::IterationBudget(static_cast<std::uint32_t>(state.iteration + 1));
  agent::CallResult r = co_await agent::call_shared(callable_, state.working_memory, std::move(ctx));
  if (!r) co_return fail(std::move(r.error()));
  if (r->is_object()) {
    // The presence of "done" ends the loop, whatever its value: {"done": false} finishes with
    // false as the result.
    if (auto d = r->find("done"); d != r->end()) co_return StepOutcome::done(std::move(*d), "callable_done");
  }
  co_return StepOutcome::continue_with(std::move(*r), "callable_step");
}

agent::CallableRef make_harness_callable(HarnessDispatchHandle harness) {
  return std::make_shared<HarnessCallable>(std::move(harness));
}

}  // namespace nuvro::harness
