#pragma once
// The sandbox client other binding files take: the handle of its harness.
#include "bindings/catalogue/pyclass.hpp"
#include "engine/sandbox/harness.hpp"

namespace nuvro::py {

struct SandboxClientClass : PyClass<SandboxClientClass, ClassId::sandbox_SandboxClient, sandbox::SandboxHarnessRef> {
  static void define(TypeDef& t);
};

}  // namespace nuvro::py
