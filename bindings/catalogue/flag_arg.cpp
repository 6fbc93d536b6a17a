/*
 * Accepts Python's two bool singletons by identity, then NumPy's boolean scalars by type name.
 */
#include "bindings/catalogue/flag_arg.hpp"

#include <cstring>

namespace nuvro::py {

namespace {

bool is_numpy_bool(PyObject* o) {
  // Matching the name avoids any dependency on NumPy's headers.
  const char* name = Py_TYPE(o)->tp_name;  // "numpy.bool_" or "numpy.bool"
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

}  // namespace

bool convert(PyObject* o, Flag& out) {
  if (o == Py_True || o == Py_False) {
    out.value = o == Py_True;
    return true;
  }
  if (is_numpy_bool(o)) {
    const int t = PyObject_IsTrue(o);
    // Truth testing raised; out stays unchanged.
    if (t < 0) return false;
    out.value = t != 0;
    return true;
  }
  raise_type_mismatch(o, "PyBool");
  return false;
}

}  // namespace nuvro::py
