// The `guest` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_guest_module(PyObject* parent) { return register_table_module(parent, "guest"); }

}  // namespace nuvro::py
