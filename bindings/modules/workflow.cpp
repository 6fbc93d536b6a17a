// The `workflow` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_workflow_module(PyObject* parent) { return register_table_module(parent, "workflow"); }

}  // namespace nuvro::py
