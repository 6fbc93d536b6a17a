// The `memory` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_memory_module(PyObject* parent) { return register_table_module(parent, "memory"); }

}  // namespace nuvro::py
