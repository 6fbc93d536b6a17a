// The `context` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_context_module(PyObject* parent) { return register_table_module(parent, "context"); }

}  // namespace nuvro::py
