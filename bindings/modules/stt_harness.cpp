// The `stt_harness` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_stt_harness_module(PyObject* parent) { return register_table_module(parent, "stt_harness"); }

}  // namespace nuvro::py
