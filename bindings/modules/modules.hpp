#pragma once
// The registration routines of the submodules, one per registration step of the class table
// (bindings/catalogue/classes.def): register_<step>_module creates its submodule (or adds to one
// made earlier), adds its classes then its functions, and attaches it. Start-up
// (bindings/module.cpp) calls them in table order.
#include "bindings/catalogue/submodule.hpp"
#include "bindings/frame/python.hpp"

namespace nuvro::py {

#define NUVRO_CLASS(ident, sub, name, flags) int register_##sub##_module(PyObject* parent);
#define NUVRO_CLASS_OF(ident, step, sub, name, flags) int register_##step##_module(PyObject* parent);
#include "bindings/catalogue/classes.def"
#undef NUVRO_CLASS_OF
#undef NUVRO_CLASS

}  // namespace nuvro::py
