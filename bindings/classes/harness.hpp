#pragma once
// The classes of the `harness` submodule that the harness adapters (harness_adapters.cpp) take.

#include "bindings/catalogue/pyclass.hpp"
#include "engine/harness/harness.hpp"

namespace nuvro::py {

struct HarnessSpecClass : PyClass<HarnessSpecClass, ClassId::harness_HarnessSpec, harness::HarnessSpec> {
  static void define(TypeDef& t);
};

}  // namespace nuvro::py
