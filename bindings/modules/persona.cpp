// The `persona` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_persona_module(PyObject* parent) { return register_table_module(parent, "persona"); }

}  // namespace nuvro::py
