#include "engine/harness/harness.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/base/clock.hpp"

namespace nuvro::harness {
namespace {

namespace asio = boost::asio;

// Lets the task be resumed later. Strategies that never suspend would otherwise keep the loop
// inside one step of its task for good, where a cancellation is never delivered: awaiting an
// asynchronous operation is where a cancelled task stops.
asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

Result<std::optional<std::string>> IterationCapTermination::should_terminate(const HarnessState& state) const {
  if (state.iteration >= cap_) return std::optional<std::string>("iteration_cap");
  return std::optional<std::string>();
}

void HarnessLoop::report(const HarnessState& state, std::string outcome) const {
  bus_.emit(observe::HarnessIteration{spec_.id, state.iteration, std::move(outcome), state.remaining_tokens});
}

RunOp HarnessLoop::run() const {
  HarnessState state;
  state.remaining_tokens = spec_.initial_token_budget;
  for (;;) {
    Result<std::optional<std::string>> stop = termination_->should_terminate(state);
    if (!stop) co_return fail(std::move(stop.error()));
    if (*stop) {
      report(state, "terminated:" + **stop);
      co_return std::move(state.working_memory);
    }
    ++state.iteration;
    Result<StepOutcome> step = co_await loop_->step(state);
    if (!step) co_return fail(std::move(step.error()));
    state.history.push_back(StepEvent{step->label, state.iteration, now_ms_signed()});
    if (step->is_done()) {
      report(state, "done:" + step->label);
      co_return std::move(step->value);
    }
    state.working_memory = std::move(step->value);
    report(state, std::move(step->label));
    co_await yield_now();
  }
}

RunOp run_shared(HarnessDispatchHandle h) { co_return co_await h->run(); }

}  // namespace nuvro::harness
