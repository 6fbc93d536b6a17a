// The `skill` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_skill_module(PyObject* parent) { return register_table_module(parent, "skill"); }

}  // namespace nuvro::py
