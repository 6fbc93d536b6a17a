// The `coding_cli` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_coding_cli_module(PyObject* parent) { return register_table_module(parent, "coding_cli"); }

}  // namespace nuvro::py
