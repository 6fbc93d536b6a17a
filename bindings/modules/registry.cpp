// The `registry` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_registry_module(PyObject* parent) { return register_table_module(parent, "registry"); }

}  // namespace nuvro::py
