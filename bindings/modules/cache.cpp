// The `cache` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_cache_module(PyObject* parent) { return register_table_module(parent, "cache"); }

}  // namespace nuvro::py
