#pragma once
// Test seams: `_test_*` functions for the test suite and the benchmarks, compiled only when the
// tests are built (NUVRO_BUILD_TESTS, on in the dev build; the wheel has none). They are set as
// attributes of their submodules once start-up has built them, and are not listed in `__all__`.
//
// `guest` (guest_seams.cpp) drives the awaitable bridge and the guest calls directly:
//   _test_sleep(ms, value=None)        awaitable: the engine sleeps, then gives `value`
//   _test_panic(text)                  awaitable whose engine task throws
//   _test_hold(obj, ms)                awaitable: the engine holds `obj` and drops it off the lock
//   _test_call_guest(fn)               awaitable: engine calls fn() and awaits it like call_guest
//   _test_await_if_coroutine(fn)       awaitable: the same through await_if_coroutine
//   _test_call_guest_blocking(fn)      the same as a synchronous wait on the module runtime
//   _test_here(fn, ms)                 awaitable whose first steps run on the loop's thread
//                                      (FirstSteps::here): calls fn(), waits ms, gives fn's result
//   _test_here_steps(n, spin_us)       the same, n steps computing spin_us each: their threads' names
//   _test_lookup(kind, key)            require_guest_factory: the registered object or KeyError
//   _test_invoke_tool_n(key, args, n, parallel=False)
//                                      awaitable: one adapter over a described tool, invoked n
//                                      times (in a row, or all at once); the list of results
// `strategy` (strategy_seams.cpp, strategy_guest_seams.cpp): drivers of the strategy handles and
// of the guest adapters. `context` (context_seams.cpp): the frame's conversions. `core`
// (typed_seams.cpp): routines bound through the typed layer, one per shape it deduces. `persona`
// (persona_seams.cpp): drivers of the persona, emphasis and reconciler handles. `parser`
// (parser_seams.cpp): `_test_register_fallback_repair_model(key, target)` files a repair model
// under the fallback kind "parser:repair_model".
// `instruction` (instruction_seams.cpp): drivers of the task, behaviour and instruction handles.
// `observability` (observability_seams.cpp): C++-side emits for the bus benchmark.
// `host` (host_seams.cpp): `_test_block_on_host(fn)` drives a task on the calling thread.
// `channel` (channel_seams.cpp): `_test_forward(provider, count)` runs an in-memory provider
// into a sink of its own and gives what it forwarded.
// `stt` (stt_seams.cpp): a probe engine whose sessions hand their stream out once, and emptying a
// session's slot as a voice session does; (net_seams.cpp) one request through the remote
// engines' HTTP client, and the loopback servers' test certificates.
// `tts` (tts_seams.cpp): `_test_write_wav` and `_test_speak` (the speak tool into a chosen folder).
#include <span>

#include "bindings/frame/python.hpp"

namespace nuvro::py {

// Adds every seam to its submodule of `native` (the _native module, fully built).
int add_test_seams(PyObject* native);

// Sets each function of `defs` on `module` (bound to it) without touching `__all__`.
int add_seam_functions(PyObject* module, std::span<PyMethodDef> defs);

int add_guest_seams(PyObject* guest);
int add_strategy_seams(PyObject* strategy);
int add_strategy_guest_seams(PyObject* strategy);
int add_context_seams(PyObject* context);
int add_host_seams(PyObject* host);
int add_typed_seams(PyObject* core);
int add_persona_seams(PyObject* persona);
int add_parser_seams(PyObject* parser);
int add_instruction_seams(PyObject* instruction);
int add_observability_seams(PyObject* observability);
int add_channel_seams(PyObject* channel);
int add_stt_seams(PyObject* stt);
int add_net_seams(PyObject* stt);
int add_tts_seams(PyObject* tts);

}  // namespace nuvro::py
