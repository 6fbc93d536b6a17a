#pragma once
// The classes of the `strategy` submodule, for the other binding files that take or give them:
// the strategy handles (tool, skill, memory, policy, routing), `Policy` and the records.
//
//   PyObject* h = ToolStrategyHandleClass::wrap(std::make_shared<StaticToolStrategy>(...));
//   prompt::MemoryStrategyHandle inner;
//   if (!extract_arg<MemoryStrategyHandleClass>(a[0], "inner", inner)) return nullptr;
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/py_refs.hpp"
#include "engine/prompt/policy.hpp"
#include "engine/prompt/records.hpp"
#include "engine/prompt/strategies.hpp"

namespace nuvro::py {

struct TerminationClass : PyClass<TerminationClass, ClassId::strategy_Termination, prompt::Termination> {
  static void define(TypeDef& t);
};

struct RoutingTargetClass : PyClass<RoutingTargetClass, ClassId::strategy_RoutingTarget, prompt::RoutingTarget> {
  static void define(TypeDef& t);
  static int traverse(const prompt::RoutingTarget& r, visitproc visit, void* arg);
};

struct SkillRefClass : PyClass<SkillRefClass, ClassId::strategy_SkillRef, prompt::SkillRef> {
  static void define(TypeDef& t);
};

struct ToolRefClass : PyClass<ToolRefClass, ClassId::strategy_ToolRef, prompt::ToolRef> {
  static void define(TypeDef& t);
  static int traverse(const prompt::ToolRef& r, visitproc visit, void* arg);
};

struct PolicyClass : PyClass<PolicyClass, ClassId::strategy_Policy, prompt::Policy> {
  static void define(TypeDef& t);
};

struct PolicyDecisionClass : PyClass<PolicyDecisionClass, ClassId::strategy_PolicyDecision, prompt::PolicyDecision> {
  static void define(TypeDef& t);
};

// An opaque handle: no constructor, no members, the bare class name as its representation.
template <ClassId Id, class H>
struct StrategyHandleClass : PyClass<StrategyHandleClass<Id, H>, Id, H> {
  static PyObject* repr(PyObject*) { return PyUnicode_FromString(class_spec(Id).name); }
  static void define(TypeDef& t) { t.slot(Py_tp_repr, &repr); }
  static int traverse(const H& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

using MemoryStrategyHandleClass =
    StrategyHandleClass<ClassId::strategy_MemoryStrategyHandle, prompt::MemoryStrategyHandle>;
using SkillStrategyHandleClass =
    StrategyHandleClass<ClassId::strategy_SkillStrategyHandle, prompt::SkillStrategyHandle>;
using ToolStrategyHandleClass = StrategyHandleClass<ClassId::strategy_ToolStrategyHandle, prompt::ToolStrategyHandle>;
using RoutingStrategyHandleClass =
    StrategyHandleClass<ClassId::strategy_RoutingStrategyHandle, prompt::RoutingStrategyHandle>;
using PolicyStrategyHandleClass =
    StrategyHandleClass<ClassId::strategy_PolicyStrategyHandle, prompt::PolicyStrategyHandle>;

}  // namespace nuvro::py
