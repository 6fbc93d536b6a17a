// The `parser` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_parser_module(PyObject* parent) { return register_table_module(parent, "parser"); }

}  // namespace nuvro::py
