// Harnesses built from registry keys: a second `Harness` class in `harness`, and their factory
// registrations in `guest`. Runs after both submodules exist.
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/modules/modules.hpp"

namespace nuvro::py {
namespace {

// The submodule attribute `name` of _native: nullptr (no error) when it cannot be read.
PyObject* existing_submodule(PyObject* parent, const char* name, bool& failed) {
  failed = false;
  PyObject* m = PyObject_GetAttrString(parent, name);
  if (!m) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyModule_Check(m)) {
    raise_type_mismatch(m, "PyModule");
    Py_DECREF(m);
    failed = true;
    return nullptr;
  }
  return m;
}

}  // namespace

int register_harness_adapters(PyObject* parent) {
  bool failed = false;
  if (Ref harness = Ref::steal(existing_submodule(parent, "harness", failed))) {
    if (add_placeholder_class(harness.get(), ClassId::harness_adapters_Harness) < 0) return -1;
  } else if (failed) {
    return -1;
  }
  Ref guest = Ref::steal(existing_submodule(parent, "guest", failed));
  if (failed) return -1;
  // The loop and termination factory registrations join `guest` with the harness adapters.
  return 0;
}

}  // namespace nuvro::py
