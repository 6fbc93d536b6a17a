// The `state` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_state_module(PyObject* parent) { return register_table_module(parent, "state"); }

}  // namespace nuvro::py
