#pragma once
// Free-form data crossing between Python and the engine as JSON values.
//
// The results are those of a round trip through text: Python -> engine as `json.dumps(obj)` (its
// defaults: non-ASCII escaped, tuples as arrays, int/float/bool/None keys as strings, no fallback
// for other objects) read by the engine's strict reader; engine -> Python as the engine's compact
// writer read by `json.loads`, so every dict handed to Python has its keys in byte order.
//
//   std::optional<Json> payload = py_to_json(obj);   // nullopt: a Python error is set
//   PyObject* o = json_to_py(item.payload);            // new reference, or nullptr with an error
//
// Plain values (exact dict, list, tuple, str, int, float, bool, None) are walked directly with
// the C API, without text; anything else (a subclass, an object dumps cannot write, a NaN, a
// string that is not UTF-8, nesting near the limit) sends the whole value through the text path
// above, which gives every error. So does a program that replaced `json.dumps` / `json.loads`:
// the function found there on each call is the one used.
//
// Both need the interpreter lock. Errors of `json.dumps` / `json.loads` (TypeError for an object
// dumps cannot write, ValueError for a cycle, ...) pass unchanged; a dumps result that is not a
// str is a TypeError; text the reader refuses is a RuntimeError: for a NaN or infinite float, an
// int beyond the range of a double or a str with a lone surrogate, one that names that value ("a
// NaN float is not valid JSON"), else (nesting deeper than 127, a replaced dumps) the reader's
// message and position. Callers pass these errors on as they are: they are not put in argument
// form.
#include <optional>
#include <string_view>

#include "bindings/frame/python.hpp"
#include "engine/base/json.hpp"

namespace nuvro::py {

std::optional<Json> py_to_json(PyObject* obj);
PyObject* json_to_py(const Json& value);
// Whether json.loads is json's own function now, so json_to_py walks without text: 1 yes, 0 no,
// -1 with a Python error set.
int json_loads_is_stock();
// json_to_py for a caller that has just seen json_loads_is_stock() give 1 (no lookup of loads).
PyObject* json_to_py_stock(const Json& value);

// The pieces of the direct walk, for writers that build a value without a Json first (py_record):
// nullptr with `fallback` set and no error where the text path must answer instead (a text that
// is not UTF-8, nesting past the limit), else the new reference or nullptr with an error. The
// str of a short key is shared.
PyObject* json_key_to_py(std::string_view key, bool& fallback);
PyObject* json_text_to_py(std::string_view text, bool& fallback);
PyObject* json_to_py_walk(const Json& value, bool& fallback);

// The text path alone, for tests and benchmarks that compare the two.
std::optional<Json> py_to_json_via_text(PyObject* obj);
PyObject* json_to_py_via_text(const Json& value);

}  // namespace nuvro::py
