// The `strategy` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_strategy_module(PyObject* parent) { return register_table_module(parent, "strategy"); }

}  // namespace nuvro::py
