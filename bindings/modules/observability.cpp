// The `observability` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_observability_module(PyObject* parent) { return register_table_module(parent, "observability"); }

}  // namespace nuvro::py
