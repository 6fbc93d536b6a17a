// The `tts` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_tts_module(PyObject* parent) { return register_table_module(parent, "tts"); }

}  // namespace nuvro::py
