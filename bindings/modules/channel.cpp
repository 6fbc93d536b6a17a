// The `channel` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_channel_module(PyObject* parent) { return register_table_module(parent, "channel"); }

}  // namespace nuvro::py
