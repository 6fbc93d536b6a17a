#pragma once
// Python objects as workflow steps and branch predicates.
#include <string>

#include "bindings/guest/registry.hpp"
#include "engine/agent/callable.hpp"
#include "engine/workflow/workflow.hpp"

namespace nuvro::py {

// PyWorkflowCallable: calls call(input, {}) on the object answering `call` (the target, or the
// instance its factory makes once for this adapter); a coroutine result is awaited without the
// lock. Failures are workflow errors led by "guest callable: ", "guest callable coroutine: ",
// "guest callable await: " or "guest callable result: ". Labelled with the registration key.
agent::CallableRef make_workflow_callable(std::string key, GuestObject target);

// target.evaluate(value), else target(value), else false. A Python error, or a coroutine (closed
// unawaited), fails the branch with "guest predicate: ..." instead of reading as an answer.
workflow::PredicateRef make_workflow_predicate(GuestObject target);

}  // namespace nuvro::py
