#pragma once
// The exception family rooted at AgentError, and the conversions of engine errors into it.
#include <string_view>

#include "bindings/frame/python.hpp"
#include "engine/base/error.hpp"

namespace nuvro {

// The exception a user's Python code raised, carried through the engine inside an error value.
// Dropped on any thread: an engine thread queues the release for the next holder of the lock
// (bindings/frame/gil.hpp), and once the interpreter is finalizing the reference is left alone.
// A BaseException that is no Exception (KeyboardInterrupt, SystemExit) interrupts, except the
// panic exception and asyncio.CancelledError (a cancelled guest task): those are ordinary
// failures of the call.
struct PyErrorCause final : ErrorCause {
  explicit PyErrorCause(PyObject* exc);  // takes a new reference (lock held)
  ~PyErrorCause() override;
  PyErrorCause(const PyErrorCause&) = delete;
  PyErrorCause& operator=(const PyErrorCause&) = delete;

  PyObject* exception;  // strong
};

}  // namespace nuvro

namespace nuvro::py {

// In declaration order; also the order in which `errors` receives them.
enum class Exc : int {
  AgentError, RegistryError, BudgetExhausted, ToolError, StrategyError, WorkflowError,
  HarnessError, EvalError, MemoryError, ParserError, CacheError, Count_
};

// The exception class, created on first request (panics if the interpreter cannot create it).
PyObject* exception_type(Exc which);
// The class's bare name, e.g. "AgentError".
const char* exception_name(Exc which);

// Sets `which` with a single str argument as the current error; returns nullptr for convenience.
PyObject* raise(Exc which, std::string_view text);
PyObject* raise(PyObject* type, std::string_view text);

// ---- the user's exception behind an engine error ---------------------------------------

// A cause holding `exc` (a new reference is taken; lock held); null for null. fetch_py_error
// takes the current Python error with its cause (PyError::cause).
CausePtr caused_by(PyObject* exc);
// Makes the exception behind `cause` the __cause__ of the Python error now set (lock held), so
// its traceback reaches the user's code; nothing for a null cause. A cause that interrupts
// (ErrorCause::interrupts) replaces the error instead: the exception itself is raised again, with
// its traceback. Returns nullptr.
PyObject* set_cause(const CausePtr& cause);

// Raises `type` (or `which`) with an engine error's display text and the error's cause, if it
// has one, as __cause__. Returns nullptr.
template <class E>
PyObject* raise_caused(PyObject* type, const E& e) {
  raise(type, e.display());
  return set_cause(e.cause());
}
template <class E>
PyObject* raise_caused(Exc which, const E& e) {
  raise(which, e.display());
  return set_cause(e.cause());
}

// An engine CoreError reaches Python as AgentError carrying its display text.
PyObject* raise_core_error(const CoreError& e);
// Same display text, raised as another class of the family (HarnessError, WorkflowError, ...).
PyObject* raise_core_error_as(Exc which, const CoreError& e);
// A JSON reader/writer error reaches Python as AgentError carrying the JSON error text.
PyObject* raise_json_error(const JsonError& e);

}  // namespace nuvro::py
