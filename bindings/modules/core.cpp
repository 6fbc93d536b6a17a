// The `core` submodule: the identifier classes, the four budgets, then the core records.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include <vector>

#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/classes/core_classes.hpp"
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

// In bindings/modules/core_records.cpp: MemoryNamespace ... FinishReason, in table order.
int add_core_record_classes(PyObject* core_module);

namespace {

// Spending methods raise BudgetExhausted with the budget's own text, not the engine error.
PyObject* spent(const Result<void>& r, const char* text) {
  // Only success or failure of the Result is looked at; whatever detail its error carries is
  // dropped in favour of `text`.
  if (!r) return raise(Exc::BudgetExhausted, text);
  Py_RETURN_NONE;
}

// ---- TokenBudget -------------------------------------------------------------------------------

core::TokenBudget token_new(std::uint32_t total) { return core::TokenBudget(total); }
// Takes the budget by mutable reference, so the spending lands in the Python object itself. On
// success Python gets None, not the new balance; that is read from `remaining`.
PyObject* token_consume(core::TokenBudget& b, std::uint32_t n) { return spent(b.consume(n), "token budget exceeded"); }
// Shares its error text with consume, so a caller cannot tell from the message which of the two
// was refused.
PyObject* token_reserve(core::TokenBudget& b, std::uint32_t n) { return spent(b.reserve(n), "token budget exceeded"); }

// Returns n new budgets and leaves the original as it was: `b` is const, so nothing is deducted
// from it. A caller that hands out the parts and goes on spending from the parent counts the same
// tokens twice.
std::vector<Obj<TokenBudgetClass>> token_split(const core::TokenBudget& b, std::uint32_t n) {
  // share(n) is worked out once and copied n times, so the parts are equal; split(3) gives three
  // budgets of share(3) tokens each. The braces build the Obj wrapper around the budget.
  return std::vector<Obj<TokenBudgetClass>>(n, {core::TokenBudget(b.share(n))});
}

std::string token_repr(const core::TokenBudget& b) {
  // With 900 left and 100 reserved this reads TokenBudget(remaining=900, reserved=100).
  return fmt::format("TokenBudget(remaining={}, reserved={})", b.remaining, b.reserved);
}

// ---- TimeBudget --------------------------------------------------------------------------------

core::TimeBudget time_new(std::uint64_t milliseconds) { return core::TimeBudget(milliseconds); }
PyObject* time_consume_ms(core::TimeBudget& b, std::uint64_t ms) {
  return spent(b.consume_ms(ms), "time budget exceeded");
}
std::string time_repr(const core::TimeBudget& b) { return fmt::format("TimeBudget(remaining_ms={})", b.remaining_ms); }

// ---- MoneyBudget -------------------------------------------------------------------------------

core::MoneyBudget money_new(double usd) { return core::MoneyBudget::from_usd(usd); }
// Spending is counted in whole millionths of a dollar, while the constructor takes dollars as a
// double. Repeated small charges therefore add up as integers, without floating-point drift.
PyObject* money_consume_micro(core::MoneyBudget& b, std::uint64_t micro) {
  return spent(b.consume_micro(micro), "money budget exceeded");
}
std::string money_repr(const core::MoneyBudget& b) {
  // Six decimals are just enough to show a single micro-dollar: 1500000 micro prints as 1.500000
  // and 1 micro as 0.000001.
  return fmt::format("MoneyBudget(remaining_usd={:.6f})", b.remaining_usd());
}

// ---- IterationBudget ---------------------------------------------------------------------------

core::IterationBudget iteration_new(std::uint32_t n) { return core::IterationBudget(n); }
// Takes no amount: a loop calls it once per round and gets BudgetExhausted when the engine refuses
// the step.
PyObject* iteration_consume_one(core::IterationBudget& b) {
  return spent(b.consume_one(), "iteration budget exceeded");
}
std::string iteration_repr(const core::IterationBudget& b) {
  return fmt::format("IterationBudget(remaining={})", b.remaining);
}

}  // namespace

// ---- identifiers -------------------------------------------------------------------------------

template <ClassId Cid, core::IdKind K>
void IdClass<Cid, K>::define(TypeDef& raw) {
  // The `template` keyword on the calls below is required because the type of t depends on Cid and
  // K; without it the compiler would read `<` as less-than.
  ClassDef<IdClass> t(raw);
  t.doc("(value)", "");
  t.template init<&make>({"value"});
  t.template def_static<&generate>("generate", {}, "generate()\n--\n\n");
  t.template getter<&text>("value");
  // str() and the `value` attribute share one function and so give the same text; repr() goes
  // through show instead.
  t.template str<&text>();
  t.template repr<&show>();
}

// define() has its body in this source file, so other files can link against an identifier class
// only if it is instantiated here. These lines must stay below that body. A new identifier kind
// needs a line here and an add_class entry in kSteps.
template struct IdClass<ClassId::core_AgentId, core::IdKind::Agent>;
template struct IdClass<ClassId::core_TeamId, core::IdKind::Team>;
template struct IdClass<ClassId::core_DepartmentId, core::IdKind::Department>;
template struct IdClass<ClassId::core_OrgId, core::IdKind::Org>;
template struct IdClass<ClassId::core_WorkflowId, core::IdKind::Workflow>;
template struct IdClass<ClassId::core_HarnessId, core::IdKind::Harness>;
template struct IdClass<ClassId::core_ToolId, core::IdKind::Tool>;
template struct IdClass<ClassId::core_ToolSetId, core::IdKind::ToolSet>;
template struct IdClass<ClassId::core_SkillId, core::IdKind::Skill>;
template struct IdClass<ClassId::core_PersonaId, core::IdKind::Persona>;
template struct IdClass<ClassId::core_RunId, core::IdKind::Run>;

// ---- budgets -----------------------------------------------------------------------------------

void TokenBudgetClass::define(TypeDef& raw) {
  ClassDef<TokenBudgetClass> t(raw);
  t.doc("(total)", "");
  t.init<&token_new>({"total"});
  t.field<&core::TokenBudget::remaining>("remaining");
  t.field<&core::TokenBudget::reserved>("reserved");
  t.def<&token_consume>("consume", {"n"}, "consume($self, n)\n--\n\n");
  t.def<&token_reserve>("reserve", {"n"}, "reserve($self, n)\n--\n\n");
  // Bound straight to the engine's member, with no spent() around it: giving back a reservation
  // has no BudgetExhausted path in this file.
  t.def<&core::TokenBudget::release>("release", {"n"}, "release($self, n)\n--\n\n");
  t.def<&token_split>("split", {"n"}, "split($self, n)\n--\n\n");
  t.repr<&token_repr>();
}

void TimeBudgetClass::define(TypeDef& raw) {
  ClassDef<TimeBudgetClass> t(raw);
  t.doc("(milliseconds)", "");
  t.init<&time_new>({"milliseconds"});
  t.field<&core::TimeBudget::remaining_ms>("remaining_ms");
  t.def<&time_consume_ms>("consume_ms", {"ms"}, "consume_ms($self, ms)\n--\n\n");
  t.repr<&time_repr>();
}

void MoneyBudgetClass::define(TypeDef& raw) {
  ClassDef<MoneyBudgetClass> t(raw);
  t.doc("(usd)", "");
  t.init<&money_new>({"usd"});
  t.field<&core::MoneyBudget::remaining_micro_usd>("remaining_micro_usd");
  // A member function bound like a data member, so Python reads `remaining_usd` without
  // parentheses, next to the exact integer in `remaining_micro_usd`.
  t.field<&core::MoneyBudget::remaining_usd>("remaining_usd");
  t.def<&money_consume_micro>("consume_micro", {"micro"}, "consume_micro($self, micro)\n--\n\n");
  t.repr<&money_repr>();
}

void IterationBudgetClass::define(TypeDef& raw) {
  ClassDef<IterationBudgetClass> t(raw);
  t.doc("(n)", "");
  t.init<&iteration_new>({"n"});
  t.field<&core::IterationBudget::remaining>("remaining");
  t.def<&iteration_consume_one>("consume_one", {}, "consume_one($self)\n--\n\n");
  t.repr<&iteration_repr>();
}

int register_core_module(PyObject* parent) {
  Ref m = new_submodule("core");
  if (!m) return -1;
  using Add = int (*)(PyObject*);
  // The table order is the order in which the classes are added: eleven identifiers, four budgets,
  // then the records. add_core_record_classes has the same signature as add_class<...>, so a whole
  // group can stand as one step.
  static constexpr Add kSteps[] = {
      add_class<AgentIdClass>,     add_class<TeamIdClass>,      add_class<DepartmentIdClass>,
      add_class<OrgIdClass>,       add_class<WorkflowIdClass>,  add_class<HarnessIdClass>,
      add_class<ToolIdClass>,      add_class<ToolSetIdClass>,   add_class<SkillIdClass>,
      add_class<PersonaIdClass>,   add_class<RunIdClass>,       add_class<TokenBudgetClass>,
      add_class<TimeBudgetClass>,  add_class<MoneyBudgetClass>, add_class<IterationBudgetClass>,
      add_core_record_classes,
  };
  // The first failing step ends the registration. The module is not attached at that point, and
  // Ref releases it on return.
  for (Add add : kSteps)
    if (add(m.get()) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
