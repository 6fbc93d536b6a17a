#pragma once
// The harness and callables in both directions: a callable as the loop strategy of a harness,
// and a harness as a callable.
#include "engine/agent/callable.hpp"
#include "engine/base/parts.hpp"
#include "engine/harness/harness.hpp"

namespace nuvro::harness {

// Each step calls the callable with a copy of the working memory and a default context whose
// token budget is the state's remaining tokens and whose iteration budget is the current
// iteration plus one (in 32 bits). A JSON object holding "done" ends the run with the value
// under it (null included), labelled "callable_done"; any other result continues with it as
// the working memory, labelled "callable_step". A failing call fails the step unchanged.
class CallableLoopStrategy final : public LoopStrategy, public base::Composite {
 public:
  explicit CallableLoopStrategy(agent::CallableRef callable) : callable_(std::move(callable)) {}
  StepOp step(const HarnessState& state) const override;
  int visit_parts(base::PartVisitor& v) const override { return v(callable_); }

 private:
  agent::CallableRef callable_;
};

// Runs its harness whatever input and context it is given, yielding the run's result or error
// unchanged. Label "harness".
agent::CallableRef make_harness_callable(HarnessDispatchHandle harness);

}  // namespace nuvro::harness
