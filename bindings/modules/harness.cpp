// The `harness` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_harness_module(PyObject* parent) { return register_table_module(parent, "harness"); }

}  // namespace nuvro::py
