// The `org` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_org_module(PyObject* parent) { return register_table_module(parent, "org"); }

}  // namespace nuvro::py
