#pragma once
// Awaitables whose outcome is known when the call returns, and the running-loop check behind
// them.
//
//   Ref loop = running_loop();                 // "no running event loop", as asyncio says
//   if (!loop) return nullptr;
//   return ready_awaitable(make_value());      // `await` gives the value at once
//
// A ready awaitable costs no future and no loop iteration: `await` takes its value (or raises
// its exception) straight away, like awaiting a future that is done already, and it can be
// awaited any number of times. asyncio.ensure_future, gather and wait_for take it as any
// awaitable; done(), cancelled(), cancel(), result() and exception() answer as a finished
// future's do.
#include "bindings/frame/python.hpp"

namespace nuvro::py {

// New reference: awaiting it gives `value` (stolen); when `value` is null, the current Python
// error is taken now and raised at each await. nullptr with an error set when it could not be
// made. Lock held.
PyObject* ready_awaitable(PyObject* value);

// What awaitables made here share. Lock held for each.
// The current Python error as one exception object (new reference, its traceback kept); nullptr
// when none is set.
PyObject* take_exception();
// Raises `exc` (borrowed) again; returns nullptr.
PyObject* raise_exception(PyObject* exc);
// Fills in and readies `t`, an awaitable type that is its own iterator; false with an error set.
bool init_awaitable_type(PyTypeObject& t, const char* name, Py_ssize_t size, destructor dealloc,
                         PyAsyncMethods* async, iternextfunc next, PyMethodDef* methods);
// Raises what an awaitable's throw() was given (an exception, or a class and its value); returns
// nullptr.
PyObject* raise_thrown(PyObject* const* args, Py_ssize_t nargs);
// Raises StopIteration carrying `value` (borrowed), made as an instance so that a tuple stays one
// value; returns nullptr.
PyObject* raise_stop_iteration(PyObject* value);
// An awaitable's step `r` (with `value`, a new reference) as its iterator's __next__ answers it:
// the value yielded, nullptr with the error set, or StopIteration carrying the outcome.
PyObject* next_of_send(PySendResult r, PyObject* value);

// The loop running in this thread as asyncio's own record of it says, read without the system
// call asyncio.get_running_loop makes (borrowed); nullptr, with no error set, when that record
// cannot be read here or says no loop: asyncio then answers. Lock held.
PyObject* loop_from_thread_state();
// Makes that record say `loop` runs (borrowed; None: no loop), as asyncio's _set_running_loop would,
// without its system call: true when done, false with no error set when the record cannot be
// written here (asyncio must then set it). Lock held.
bool set_loop_in_thread_state(PyObject* loop);

}  // namespace nuvro::py
