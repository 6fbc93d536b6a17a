#pragma once
// A flag parameter that also takes NumPy's booleans (numpy.bool_, numpy.bool in NumPy 2), which
// array code hands over where Python code writes True/False. None and every other type are refused
// like a plain bool ('PyBool').
#include "bindings/catalogue/args.hpp"

namespace nuvro::py {

struct Flag {
  bool value = false;
};

bool convert(PyObject* o, Flag& out);

}  // namespace nuvro::py
