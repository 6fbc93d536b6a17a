// Gathering the test seams onto their submodules.
#include "bindings/testing/seams.hpp"

namespace nuvro::py {

int add_seam_functions(PyObject* module, std::span<PyMethodDef> defs) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  for (PyMethodDef& def : defs) {
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, modname.get()));
    if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

int add_test_seams(PyObject*) { return 0; }

}  // namespace nuvro::py
