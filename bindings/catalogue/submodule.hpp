#pragma once
// Making submodules of _native and attaching them.
#include "bindings/frame/python.hpp"

namespace nuvro::py {

// A new submodule object carrying its bare name.
Ref new_submodule(const char* name);
// Attaches `sub` to `parent` under its own name.
int attach_submodule(PyObject* parent, PyObject* sub);
// Creates `name`, adds its placeholder classes in table order, attaches it.
int register_table_module(PyObject* parent, const char* name);

}  // namespace nuvro::py
