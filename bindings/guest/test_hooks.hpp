#pragma once
// With NUVRO_AGENTS_TEST_HOOKS=1 in the environment at import, `guest` also carries functions
// that drive the awaitable bridge directly, for the test suite:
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
// Without the variable they do not exist.
#include "bindings/frame/python.hpp"

namespace nuvro::py {

int add_guest_test_hooks(PyObject* guest_module);

}  // namespace nuvro::py
