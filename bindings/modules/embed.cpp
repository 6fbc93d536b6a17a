// The `embed` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_embed_module(PyObject* parent) { return register_table_module(parent, "embed"); }

}  // namespace nuvro::py
