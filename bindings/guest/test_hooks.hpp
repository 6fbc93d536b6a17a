#pragma once
// The env-gated test seams: with NUVRO_AGENTS_TEST_HOOKS=1 in the environment at import, some
// submodules also carry `_test_*` functions for the test suite and the benchmarks (`context`,
// `strategy` and `guest`); without the variable they do not exist.
//
// `guest` carries functions that drive the awaitable bridge directly:
//   _test_sleep(ms, value=None)        awaitable: the engine sleeps, then gives `value`
//   _test_panic(text)                  awaitable whose engine task throws
//   _test_hold(obj, ms)                awaitable: the engine holds `obj` and drops it off the lock
//   _test_call_guest(fn)               awaitable: engine calls fn() and awaits it like call_guest
//   _test_await_if_coroutine(fn)       awaitable: the same through await_if_coroutine
//   _test_call_guest_blocking(fn)      the same as a synchronous wait on the module runtime
//   _test_lookup(kind, key)            require_guest_factory: the registered object or KeyError
//   _test_invoke_tool_n(key, args, n, parallel=False)
//                                      awaitable: one adapter over a described tool, invoked n
//                                      times (in a row, or all at once); the list of results
#include <span>

#include "bindings/frame/python.hpp"

namespace nuvro::py {

// Whether NUVRO_AGENTS_TEST_HOOKS=1 is in the environment.
bool test_hooks_enabled();
// Adds `hooks` to `module` (add_functions) when the hooks are on; otherwise adds nothing.
int add_test_hooks(PyObject* module, std::span<PyMethodDef> hooks);

// The hooks of `guest` listed above, when the hooks are on.
int add_guest_test_hooks(PyObject* guest_module);
// `strategy._test_guest`, when the hooks are on (bindings/guest/strategy_guest_hooks.cpp).
int add_guest_adapter_test_hooks(PyObject* strategy_module);

}  // namespace nuvro::py
