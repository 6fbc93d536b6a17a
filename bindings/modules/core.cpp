// The `core` submodule: the identifier classes, the four budgets, then the core records.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/modules/core_classes.hpp"
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

// In bindings/modules/core_records.cpp: MemoryNamespace ... FinishReason, in table order.
int add_core_record_classes(PyObject* core_module);

namespace {

// Spending methods raise BudgetExhausted with the budget's own text, not the engine error.
PyObject* exhausted(const char* text) { return raise(Exc::BudgetExhausted, text); }

// ---- TokenBudget -------------------------------------------------------------------------------

PyObject* token_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"TokenBudget", "__new__", {"total"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  std::uint32_t total = 0;
  if (!extract(a[0], "total", total)) return nullptr;
  return TokenBudgetClass::create(type, core::TokenBudget(total));
}

constexpr Params kConsume{"TokenBudget", "consume", {"n"}};
constexpr Params kReserve{"TokenBudget", "reserve", {"n"}};

// consume and reserve: exclusive receiver, one count `n`.
template <const Params& P, Result<void> (core::TokenBudget::*Spend)(std::uint32_t)>
PyObject* token_spend(PyObject* self, CallArgs call) {
  BoundArgs a;
  if (!bind(P, call, a)) return nullptr;
  ExclusiveRef<TokenBudgetClass> me;
  if (!me.borrow(self)) return nullptr;
  std::uint32_t n = 0;
  if (!extract(a[0], "n", n)) return nullptr;
  if (!((*me).*Spend)(n)) return exhausted("token budget exceeded");
  Py_RETURN_NONE;
}

PyObject* token_release(PyObject* self, CallArgs call) {
  static constexpr Params kRelease{"TokenBudget", "release", {"n"}};
  BoundArgs a;
  if (!bind(kRelease, call, a)) return nullptr;
  ExclusiveRef<TokenBudgetClass> me;
  if (!me.borrow(self)) return nullptr;
  std::uint32_t n = 0;
  if (!extract(a[0], "n", n)) return nullptr;
  me->release(n);
  Py_RETURN_NONE;
}

PyObject* token_split(PyObject* self, CallArgs call) {
  static constexpr Params kSplit{"TokenBudget", "split", {"n"}};
  BoundArgs a;
  if (!bind(kSplit, call, a)) return nullptr;
  SharedRef<TokenBudgetClass> me;
  if (!me.borrow(self)) return nullptr;
  std::uint32_t n = 0;
  if (!extract(a[0], "n", n)) return nullptr;
  const std::uint32_t each = me->share(n);
  PyTypeObject* tp = TokenBudgetClass::type_object();
  Ref list = Ref::steal(PyList_New(Py_ssize_t(n)));
  if (!list) return nullptr;
  for (std::uint32_t i = 0; i < n; ++i) {
    PyObject* part = TokenBudgetClass::create(tp, core::TokenBudget(each));
    if (!part) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), part);
  }
  return list.release();
}

PyObject* token_repr(PyObject* self) {
  return repr_with<TokenBudgetClass>(self, [](const core::TokenBudget& b) {
    return fmt::format("TokenBudget(remaining={}, reserved={})", b.remaining, b.reserved);
  });
}

// ---- TimeBudget --------------------------------------------------------------------------------

PyObject* time_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"TimeBudget", "__new__", {"milliseconds"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  std::uint64_t ms = 0;
  if (!extract(a[0], "milliseconds", ms)) return nullptr;
  return TimeBudgetClass::create(type, core::TimeBudget(ms));
}

PyObject* time_consume_ms(PyObject* self, CallArgs call) {
  static constexpr Params kConsumeMs{"TimeBudget", "consume_ms", {"ms"}};
  BoundArgs a;
  if (!bind(kConsumeMs, call, a)) return nullptr;
  ExclusiveRef<TimeBudgetClass> me;
  if (!me.borrow(self)) return nullptr;
  std::uint64_t ms = 0;
  if (!extract(a[0], "ms", ms)) return nullptr;
  if (!me->consume_ms(ms)) return exhausted("time budget exceeded");
  Py_RETURN_NONE;
}

PyObject* time_repr(PyObject* self) {
  return repr_with<TimeBudgetClass>(
      self, [](const core::TimeBudget& b) { return fmt::format("TimeBudget(remaining_ms={})", b.remaining_ms); });
}

// ---- MoneyBudget -------------------------------------------------------------------------------

PyObject* money_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"MoneyBudget", "__new__", {"usd"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  double usd = 0;
  if (!extract(a[0], "usd", usd)) return nullptr;
  return MoneyBudgetClass::create(type, core::MoneyBudget::from_usd(usd));
}

PyObject* money_consume_micro(PyObject* self, CallArgs call) {
  static constexpr Params kConsumeMicro{"MoneyBudget", "consume_micro", {"micro"}};
  BoundArgs a;
  if (!bind(kConsumeMicro, call, a)) return nullptr;
  ExclusiveRef<MoneyBudgetClass> me;
  if (!me.borrow(self)) return nullptr;
  std::uint64_t micro = 0;
  if (!extract(a[0], "micro", micro)) return nullptr;
  if (!me->consume_micro(micro)) return exhausted("money budget exceeded");
  Py_RETURN_NONE;
}

PyObject* money_repr(PyObject* self) {
  return repr_with<MoneyBudgetClass>(self, [](const core::MoneyBudget& b) {
    return fmt::format("MoneyBudget(remaining_usd={:.6f})", b.remaining_usd());
  });
}

// ---- IterationBudget ---------------------------------------------------------------------------

PyObject* iteration_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"IterationBudget", "__new__", {"n"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  std::uint32_t n = 0;
  if (!extract(a[0], "n", n)) return nullptr;
  return IterationBudgetClass::create(type, core::IterationBudget(n));
}

PyObject* iteration_consume_one(PyObject* self) {
  ExclusiveRef<IterationBudgetClass> me;
  if (!me.borrow(self)) return nullptr;
  if (!me->consume_one()) return exhausted("iteration budget exceeded");
  Py_RETURN_NONE;
}

PyObject* iteration_repr(PyObject* self) {
  return repr_with<IterationBudgetClass>(
      self, [](const core::IterationBudget& b) { return fmt::format("IterationBudget(remaining={})", b.remaining); });
}

}  // namespace

void TokenBudgetClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&token_new>);
  t.getter("remaining", &field<TokenBudgetClass, &core::TokenBudget::remaining>);
  t.getter("reserved", &field<TokenBudgetClass, &core::TokenBudget::reserved>);
  t.method("consume", &entry::fastcall<&token_spend<kConsume, &core::TokenBudget::consume>>,
           "consume($self, n)\n--\n\n");
  t.method("reserve", &entry::fastcall<&token_spend<kReserve, &core::TokenBudget::reserve>>,
           "reserve($self, n)\n--\n\n");
  t.method("release", &entry::fastcall<&token_release>, "release($self, n)\n--\n\n");
  t.method("split", &entry::fastcall<&token_split>, "split($self, n)\n--\n\n");
  t.slot(Py_tp_repr, &entry::unary<&token_repr>);
}

void TimeBudgetClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&time_new>);
  t.getter("remaining_ms", &field<TimeBudgetClass, &core::TimeBudget::remaining_ms>);
  t.method("consume_ms", &entry::fastcall<&time_consume_ms>, "consume_ms($self, ms)\n--\n\n");
  t.slot(Py_tp_repr, &entry::unary<&time_repr>);
}

void MoneyBudgetClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&money_new>);
  t.getter("remaining_micro_usd", &field<MoneyBudgetClass, &core::MoneyBudget::remaining_micro_usd>);
  t.getter("remaining_usd", &field<MoneyBudgetClass, &core::MoneyBudget::remaining_usd>);
  t.method("consume_micro", &entry::fastcall<&money_consume_micro>, "consume_micro($self, micro)\n--\n\n");
  t.slot(Py_tp_repr, &entry::unary<&money_repr>);
}

void IterationBudgetClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&iteration_new>);
  t.getter("remaining", &field<IterationBudgetClass, &core::IterationBudget::remaining>);
  t.method("consume_one", &entry::noargs<&iteration_consume_one>, METH_NOARGS, "consume_one($self)\n--\n\n");
  t.slot(Py_tp_repr, &entry::unary<&iteration_repr>);
}

int register_core_module(PyObject* parent) {
  Ref m = new_submodule("core");
  if (!m) return -1;
  using Add = int (*)(PyObject*);
  static constexpr Add kSteps[] = {
      add_class<AgentIdClass>,     add_class<TeamIdClass>,      add_class<DepartmentIdClass>,
      add_class<OrgIdClass>,       add_class<WorkflowIdClass>,  add_class<HarnessIdClass>,
      add_class<ToolIdClass>,      add_class<ToolSetIdClass>,   add_class<SkillIdClass>,
      add_class<PersonaIdClass>,   add_class<RunIdClass>,       add_class<TokenBudgetClass>,
      add_class<TimeBudgetClass>,  add_class<MoneyBudgetClass>, add_class<IterationBudgetClass>,
      add_core_record_classes,
  };
  for (Add add : kSteps)
    if (add(m.get()) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
