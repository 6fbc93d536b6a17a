// The `core` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_core_module(PyObject* parent) { return register_table_module(parent, "core"); }

}  // namespace nuvro::py
