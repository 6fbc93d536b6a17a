// The `host` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_host_module(PyObject* parent) { return register_table_module(parent, "host"); }

}  // namespace nuvro::py
