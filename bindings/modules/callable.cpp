// The `callable` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_callable_module(PyObject* parent) { return register_table_module(parent, "callable"); }

}  // namespace nuvro::py
