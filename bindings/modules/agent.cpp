// The `agent` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_agent_module(PyObject* parent) { return register_table_module(parent, "agent"); }

}  // namespace nuvro::py
