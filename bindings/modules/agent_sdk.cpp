// The `agent_sdk` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_agent_sdk_module(PyObject* parent) { return register_table_module(parent, "agent_sdk"); }

}  // namespace nuvro::py
