#pragma once
// The exception family rooted at AgentError, and the conversions of engine errors into it.
#include <string_view>

#include "bindings/frame/python.hpp"
#include "engine/base/error.hpp"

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

// An engine CoreError reaches Python as AgentError carrying its display text.
PyObject* raise_core_error(const CoreError& e);
// Same display text, raised as another class of the family (HarnessError, WorkflowError, ...).
PyObject* raise_core_error_as(Exc which, const CoreError& e);
// A JSON reader/writer error reaches Python as AgentError carrying the JSON error text.
PyObject* raise_json_error(const JsonError& e);

}  // namespace nuvro::py
