#pragma once
// The identifier and budget classes of `core`, for bindings of other submodules that take or
// return them (e.g. a TokenBudget argument borrowed exclusively, an AgentId wrapped as a result).
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bindings/catalogue/typed.hpp"
#include "engine/base/text.hpp"
#include "engine/core/budget.hpp"
#include "engine/core/ids.hpp"

namespace nuvro::py {

// ---- identifiers (frozen: no borrow counter) ---------------------------------------------------

template <ClassId Cid, core::IdKind K>
struct IdClass : PyClass<IdClass<Cid, K>, Cid, core::Id<K>> {
  using Base = PyClass<IdClass<Cid, K>, Cid, core::Id<K>>;
  using Value = core::Id<K>;

  static Py_hash_t hash(const Value& v) { return Py_hash_t(v.hash()); }
  static void define(TypeDef& t);  // bindings/modules/core.cpp

  // The routines define() binds.
  static Value make(std::string value) { return Value(std::move(value)); }
  // Static: reached through the class or an instance alike, always makes this exact class.
  static Obj<IdClass> generate() { return {Value::generate()}; }
  static const std::string& text(const Value& v) { return v.value(); }
  static std::string show(const Value& v) { return fmt::format("{}({})", Base::name(), quoted(v.value())); }
};

using AgentIdClass = IdClass<ClassId::core_AgentId, core::IdKind::Agent>;
using TeamIdClass = IdClass<ClassId::core_TeamId, core::IdKind::Team>;
using DepartmentIdClass = IdClass<ClassId::core_DepartmentId, core::IdKind::Department>;
using OrgIdClass = IdClass<ClassId::core_OrgId, core::IdKind::Org>;
using WorkflowIdClass = IdClass<ClassId::core_WorkflowId, core::IdKind::Workflow>;
using HarnessIdClass = IdClass<ClassId::core_HarnessId, core::IdKind::Harness>;
using ToolIdClass = IdClass<ClassId::core_ToolId, core::IdKind::Tool>;
using ToolSetIdClass = IdClass<ClassId::core_ToolSetId, core::IdKind::ToolSet>;
using SkillIdClass = IdClass<ClassId::core_SkillId, core::IdKind::Skill>;
using PersonaIdClass = IdClass<ClassId::core_PersonaId, core::IdKind::Persona>;
using RunIdClass = IdClass<ClassId::core_RunId, core::IdKind::Run>;

// ---- budgets (borrow-counted; spending takes exclusive access) -----------------------------------

struct TokenBudgetClass : PyClass<TokenBudgetClass, ClassId::core_TokenBudget, core::TokenBudget> {
  static void define(TypeDef& t);
};
struct TimeBudgetClass : PyClass<TimeBudgetClass, ClassId::core_TimeBudget, core::TimeBudget> {
  static void define(TypeDef& t);
};
struct MoneyBudgetClass : PyClass<MoneyBudgetClass, ClassId::core_MoneyBudget, core::MoneyBudget> {
  static void define(TypeDef& t);
};
struct IterationBudgetClass
    : PyClass<IterationBudgetClass, ClassId::core_IterationBudget, core::IterationBudget> {
  static void define(TypeDef& t);
};

}  // namespace nuvro::py
