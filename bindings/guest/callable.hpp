#pragma once
// Python objects as engine callables and predicates.
//
//   agent::CallableRef p = make_py_callable("py_callable", share(PyHandle::borrow(obj)));
#include <optional>
#include <string>

#include "bindings/frame/gil.hpp"
#include "engine/agent/callable.hpp"

namespace nuvro::py {

// A callable over a Python target: calls target.invoke(input, ctx) when the target has an
// `invoke` attribute, else target(input, ctx), awaiting a coroutine result on the loop of the
// task (or of the polling thread). Failures are internal errors led by "py callable: ",
// "py callable inspect: ", "py callable await: " or "py callable result: ".
agent::CallableRef make_py_callable(std::string label, SharedPy target);

// call_now of a callable made by make_py_callable on an input the caller keeps (lock not held):
// what is left of the call, when the target gives a coroutine, refers to neither argument.
// nullopt when `c` is some other callable.
std::optional<agent::CallNow> py_callable_call_now_borrowed(const agent::Callable& c, const Json& input,
                                                            const core::CallContext& ctx);

// Callable.call of a callable made by make_py_callable whose target only makes a coroutine (an
// async function), from the thread running `loop` (lock held): the coroutine becomes a task of
// `loop` and the result is a future of `loop`. nullopt when `c` is some other callable or its
// target is synchronous (which runs on an engine thread instead).
std::optional<PyObject*> py_callable_call_on_loop(const agent::Callable& c, PyObject* loop,
                                                  const Json& input, const core::CallContext& ctx);

// The predicate of `branch_`: the truth of target(input). A failure fails the branch call with
// "py predicate: " + the Python error, rather than quietly choosing `if_false`.
agent::PredicateRef py_predicate(SharedPy target);

}  // namespace nuvro::py
