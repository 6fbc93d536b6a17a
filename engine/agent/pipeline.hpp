#pragma once
// Pipelines chain callables: each plain stage's value flows into the next, an assign stage
// stores a stage's result under a key of the current value, and a fan-out stage runs named
// callables concurrently on the same value and gathers their results into one object.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/agent/callable.hpp"
#include "engine/base/parts.hpp"

namespace nuvro::agent {

struct PipelineStep {
  std::optional<std::string> key;  // set on assign stages only
  CallableRef callable;
  bool assign = false;
};

using NamedCallables = std::vector<std::pair<std::string, CallableRef>>;

// Built step by step from `from_`; every builder consumes the pipeline and returns the longer
// one. Once built it is immutable and may be called concurrently. Each stage gets its own copy
// of the context, so what one stage adds to its trace no later stage sees.
class CallablePipeline final : public Callable, public base::Composite {
 public:
  // One plain stage; the label is c's.
  static CallablePipeline from_(CallableRef c);

  // label + " | " + c's label.
  CallablePipeline then(CallableRef c) &&;
  // label + ".assign(" + key + ")". The stage's result R goes under `key` of the current
  // value; a value that is not an object becomes {"input": value} first.
  CallablePipeline assign(std::string key, CallableRef c) &&;
  // label + " | fan_out(" + names in the given order joined by "," + ")".
  CallablePipeline fan_out(NamedCallables branches) &&;
  // label + " | passthrough"; on a pipeline without stages the label is "passthrough".
  CallablePipeline passthrough() &&;

  // Any steps, for engine code that builds pipelines directly.
  CallablePipeline(std::vector<PipelineStep> steps, std::string label)
      : steps_(std::move(steps)), label_(std::move(label)) {}

  const std::vector<PipelineStep>& steps() const { return steps_; }

  CallOp call(Json input, CallContext ctx) const override;
  CallNow call_now(Json input, CallContext ctx, NowOptions options) const override;
  std::string_view label() const override { return label_; }
  int visit_parts(base::PartVisitor& v) const override;

 private:
  // Awaits `op`, the call of stage i, then runs the stages after it. `current` is the value
  // before stage i (what is left of it when the stage took it).
  CallOp rest(std::size_t i, CallOp op, Json current, CallContext ctx) const;
  CallablePipeline append(PipelineStep step, std::string label_suffix) &&;

  std::vector<PipelineStep> steps_;
  std::string label_;
};

// Runs every branch as its own task on the polling runtime and yields {name: result, ...}.
// Branches are kept by name (byte order; the last callable given for a repeated name wins),
// run, awaited and gathered in that order; the first failing branch by name fails the call and
// the rest run on detached. The label keeps the given order: "fan_out(" + names + ")".
CallableRef make_fan_out(NamedCallables branches);

// "n1,n2,..." in the given order.
std::string join_branch_names(const NamedCallables& branches);

}  // namespace nuvro::agent
