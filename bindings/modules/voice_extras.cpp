// The `voice_extras` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_voice_extras_module(PyObject* parent) { return register_table_module(parent, "voice_extras"); }

}  // namespace nuvro::py
