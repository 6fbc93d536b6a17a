// The `eval` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_eval_module(PyObject* parent) { return register_table_module(parent, "eval"); }

}  // namespace nuvro::py
