// The `retriever` submodule.
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

int register_retriever_module(PyObject* parent) { return register_table_module(parent, "retriever"); }

}  // namespace nuvro::py
