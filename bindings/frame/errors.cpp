/*
 * Turns engine errors into Python exceptions and keeps the user's original exception attached
 * while an error crosses engine code. caused_by wraps the exception in a shared PyErrorCause,
 * which owns a reference to it and decides once whether it must interrupt the program. On the way
 * back, the raise_core_error functions first set a package exception, then set_cause either chains
 * the original to it or puts the original in its place. The exception types are made on first use
 * and kept in g_types.
 */
#include "bindings/frame/errors.hpp"

#include <memory>

#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/frame/panic.hpp"

namespace nuvro {

// Takes its own reference, so the lock must be held here. A null exception or a subclass of
// Exception returns early and leaves `interrupts` at its default.
PyErrorCause::PyErrorCause(PyObject* exc) : exception(exc) {
  Py_XINCREF(exc);
  if (!exc || PyErr_GivenExceptionMatches(exc, PyExc_Exception)) return;
  // Not these two either: a panic and a cancelled task are failures of the work itself.
  PyObject* panic = py::panic_exception_type();
  PyObject* cancelled = panic ? py::cancelled_error_type() : nullptr;
  // A failed lookup must not leave its own error pending; that type is then simply not excluded
  // below.
  if (!cancelled) PyErr_Clear();
  interrupts = !(panic && PyErr_GivenExceptionMatches(exc, panic)) &&
               !(cancelled && PyErr_GivenExceptionMatches(exc, cancelled));
}

PyErrorCause::~PyErrorCause() {
  // Finalization may have torn down the object's type already: the reference is left alone.
  if (py::interpreter_finalizing()) return;
  py::decref_anywhere(exception);
}

}  // namespace nuvro

namespace nuvro::py {
namespace {

struct ExcInfo {
  const char* name;
  const char* qualified;
  const char* doc;
};

// Indexed by the Exc value, so rows must follow the enum's order; the assert below compares only
// the count.
constexpr ExcInfo kExc[] = {
    {"AgentError", "nuvro_agents.AgentError", "Base nuvro-agents error."},
    {"RegistryError", "nuvro_agents.RegistryError", "Artifact registry lookup, publish, or eval-gate failure."},
    {"BudgetExhausted", "nuvro_agents.BudgetExhausted", "Token / time / money / iteration budget exceeded."},
    {"ToolError", "nuvro_agents.ToolError", "Tool invocation, descriptor, or registry failure."},
    {"StrategyError", "nuvro_agents.StrategyError", "Strategy resolution failure."},
    {"WorkflowError", "nuvro_agents.WorkflowError", "Workflow / DAG execution failure."},
    {"HarnessError", "nuvro_agents.HarnessError", "Persistent harness loop failure."},
    {"EvalError", "nuvro_agents.EvalError", "Eval suite, scorer, or regression-gate failure."},
    {"MemoryError", "nuvro_agents.MemoryError", "Memory store / long store / namespace failure."},
    {"ParserError", "nuvro_agents.ParserError", "Output parser / schema validation failure."},
    {"CacheError", "nuvro_agents.CacheError", "LLM cache get / put failure."},
};
static_assert(std::size(kExc) == size_t(Exc::Count_));

PyObject* g_types[size_t(Exc::Count_)] = {};

}  // namespace

const char* exception_name(Exc which) { return kExc[size_t(which)].name; }

PyObject* exception_type(Exc which) {
  const size_t i = size_t(which);
  if (g_types[i]) return g_types[i];
  // AgentError is the root: asking for ToolError first creates AgentError through this call, then
  // ToolError beneath it.
  PyObject* base = which == Exc::AgentError ? PyExc_Exception : exception_type(Exc::AgentError);
  PyObject* t = PyErr_NewExceptionWithDoc(kExc[i].qualified, kExc[i].doc, base, nullptr);
  if (!t) {
    PyErr_Print();
    throw Panic("Failed to initialize new exception type.");
  }
  if (g_types[i]) Py_DECREF(t);  // first stored wins
  else g_types[i] = t;
  return g_types[i];
}

PyObject* raise(PyObject* type, std::string_view text) {
  // With "replace", malformed UTF-8 becomes replacement characters instead of a decoding error
  // hiding the message.
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
  if (!msg) return nullptr;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  return nullptr;
}

PyObject* raise(Exc which, std::string_view text) { return raise(exception_type(which), text); }

CausePtr caused_by(PyObject* exc) {
  if (!exc) return nullptr;
  return std::make_shared<const PyErrorCause>(exc);
}

PyObject* set_cause(const CausePtr& cause) {
  // Only the bindings make causes.
  const auto* py_cause = static_cast<const PyErrorCause*>(cause.get());
  if (!py_cause || !py_cause->exception) return nullptr;
  PyObject* exc = py_cause->exception;
  // An exception such as KeyboardInterrupt replaces the pending error, since an `except Exception`
  // would otherwise swallow it as an AgentError. PyErr_Restore steals all three references, hence
  // the new ones.
  if (py_cause->interrupts) {
    PyErr_Clear();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc), PyException_GetTraceback(exc));
    return nullptr;
  }
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  // A fetched error may still be a bare type and message; a cause can only be set on an instance.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && PyExceptionInstance_Check(value)) {
    Py_INCREF(exc);
    PyException_SetCause(value, exc);  // steals the new reference
  }
  PyErr_Restore(type, value, tb);
  return nullptr;
}

// The order matters, as set_cause works on the pending error: a ValueError ends up as the
// `__cause__` of the AgentError.
PyObject* raise_core_error(const CoreError& e) {
  raise(Exc::AgentError, e.display());
  return set_cause(e.cause());
}

PyObject* raise_core_error_as(Exc which, const CoreError& e) {
  raise(which, e.display());
  return set_cause(e.cause());
}

PyObject* raise_json_error(const JsonError& e) { return raise(Exc::AgentError, e.text()); }

}  // namespace nuvro::py
