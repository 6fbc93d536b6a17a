// The `tool` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_tool_module(PyObject* parent) { return register_table_module(parent, "tool"); }

}  // namespace nuvro::py
