// The `voice` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_voice_module(PyObject* parent) { return register_table_module(parent, "voice"); }

}  // namespace nuvro::py
