#pragma once
// Free-form data crossing between Python and the engine as JSON values.
//
// Python -> engine goes through Python's own `json.dumps(obj)` (its defaults: non-ASCII escaped,
// tuples as arrays, int/float/bool/None keys as strings, no fallback for other objects) and then
// the engine's strict reader. Engine -> Python goes through the engine's compact writer and
// `json.loads`, so every dict handed to Python has its keys in byte order.
//
//   std::optional<Json> payload = py_to_json(obj);   // nullopt: a Python error is set
//   PyObject* o = json_to_py(item.payload);            // new reference, or nullptr with an error
//
// Both need the interpreter lock. Errors of `json.dumps` / `json.loads` (TypeError for an object
// dumps cannot write, ValueError for a cycle, ...) pass unchanged; a dumps result that is not a
// str is a TypeError; text the reader refuses (NaN, Infinity, nesting deeper than 127) is a
// RuntimeError carrying the reader's message and position. Callers pass these errors on as they
// are: they are not put in argument form.
#include <optional>

#include "bindings/frame/python.hpp"
#include "engine/base/json.hpp"

namespace nuvro::py {

std::optional<Json> py_to_json(PyObject* obj);
PyObject* json_to_py(const Json& value);

}  // namespace nuvro::py
