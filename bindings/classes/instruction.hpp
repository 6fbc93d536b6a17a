#pragma once
// The classes of the `instruction` submodule that other binding files take or give: the rendered
// instructions record (read back from Python instruction strategies) and the three strategy
// handles (driven by the test seams).
#include <string>

#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/py_refs.hpp"
#include "engine/prompt/instruction.hpp"

namespace nuvro::py {

struct RenderedInstructionsClass
    : PyClass<RenderedInstructionsClass, ClassId::instruction_RenderedInstructions, prompt::RenderedInstructions> {
  static void define(TypeDef& t);
};

// An opaque handle: no constructor, no members, shown as "<Class>(handle)".
template <ClassId Id, class H>
struct OpaqueHandleClass : PyClass<OpaqueHandleClass<Id, H>, Id, H> {
  static PyObject* repr(PyObject*) { return PyUnicode_FromFormat("%s(handle)", class_spec(Id).name); }
  static void define(TypeDef& t);  // bindings/modules/instruction.cpp
  static int traverse(const H& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

using InstructionStrategyClass =
    OpaqueHandleClass<ClassId::instruction_InstructionStrategy, prompt::InstructionStrategyHandle>;
using TaskStrategyClass = OpaqueHandleClass<ClassId::instruction_TaskStrategy, prompt::TaskStrategyHandle>;
using BehaviorStrategyClass = OpaqueHandleClass<ClassId::instruction_BehaviorStrategy, prompt::BehaviorStrategyHandle>;

}  // namespace nuvro::py
