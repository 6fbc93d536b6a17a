#pragma once
// The classes of the `harness` submodule that the harness adapters (harness_adapters.cpp) take,
// and the calling rule both files use for registered Python strategy objects.
#include <initializer_list>
#include <memory>

#include "bindings/catalogue/pyclass.hpp"
#include "engine/harness/harness.hpp"

namespace nuvro::py {

struct HarnessSpecClass : PyClass<HarnessSpecClass, ClassId::harness_HarnessSpec, harness::HarnessSpec> {
  static void define(TypeDef& t);
};

// Calls `method` of a registered strategy object with one argument. The object answers itself
// when it has the attribute; otherwise a callable object is a factory, called with no arguments
// for this call alone, and its product answers; otherwise the object's AttributeError stands.
// New reference, or nullptr with the Python error set. Lock held.
Ref call_strategy_method(PyObject* target, const char* method, PyObject* arg);

// One entry of ordered_dict: the value is a new reference (stolen), or nullptr when making it
// failed with the error set.
struct DictItem {
  const char* key;
  PyObject* value;
};
// A new dict holding `items` in their order; nullptr with the error set when any value is
// missing. Lock held.
PyObject* ordered_dict(std::initializer_list<DictItem> items);

}  // namespace nuvro::py
