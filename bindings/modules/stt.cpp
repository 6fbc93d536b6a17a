// The `stt` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_stt_module(PyObject* parent) { return register_table_module(parent, "stt"); }

}  // namespace nuvro::py
