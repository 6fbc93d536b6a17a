// Making submodules of _native and attaching them.
#include "bindings/catalogue/submodule.hpp"

#include "bindings/catalogue/pyclass.hpp"

namespace nuvro::py {

// Creates a submodule on its own, fills it with the placeholder classes whose step equals its
// name, and attaches it last, so a failed fill leaves the parent unchanged.
Ref new_submodule(const char* name) { return Ref::steal(PyModule_New(name)); }

int attach_submodule(PyObject* parent, PyObject* sub) {
  const char* name = PyModule_GetName(sub);
  if (!name) return -1;
  return add_to_module(parent, name, sub);
}

int register_table_module(PyObject* parent, const char* name) {
  Ref m = new_submodule(name);
  if (!m || add_placeholder_classes(m.get(), name) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
