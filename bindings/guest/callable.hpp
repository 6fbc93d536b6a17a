#pragma once
// Python objects as engine callables and predicates.
//
//   agent::CallableRef p = make_py_callable("py_callable", share(PyHandle::borrow(obj)));
#include <string>

#include "bindings/frame/gil.hpp"
#include "engine/agent/callable.hpp"

namespace nuvro::py {

// A callable over a Python target: calls target.invoke(input, ctx) when the target has an
// `invoke` attribute, else target(input, ctx), awaiting a coroutine result on the loop of the
// task (or of the polling thread). Failures are internal errors led by "py callable: ",
// "py callable inspect: ", "py callable await: " or "py callable result: ".
agent::CallableRef make_py_callable(std::string label, SharedPy target);

// The predicate of `branch_`: the truth of target(input). A failure fails the branch call with
// "py predicate: " + the Python error, rather than quietly choosing `if_false`.
agent::PredicateRef py_predicate(SharedPy target);

}  // namespace nuvro::py
