// The `strategy` submodule: the strategy records, `Policy`, the five strategy handles and the
// functions that wrap Python strategies registered in the guest registry.
#include "bindings/classes/strategy.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/guest/strategy_python.hpp"
#include "bindings/classes/callable.hpp"
#include "bindings/classes/core_records.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {
namespace {

// ---- Termination and PolicyDecision ----------------------------------------------------------

// The form is chosen by whether a reason is present, not by the kind.
std::string show_termination(const prompt::Termination& t) {
  if (!t.reason) return "Termination(continue)";
  return fmt::format("Termination(done={})", quoted(*t.reason));
}

std::string show_decision(const prompt::PolicyDecision& d) {
  if (!d.reason) return "PolicyDecision(allow)";
  return fmt::format("PolicyDecision(deny={})", quoted(*d.reason));
}

PyObject* termination_done(PyObject*, CallArgs call) {
  static constexpr Params kDone{"Termination", "done", {"reason"}};
  BoundArgs a;
  if (!bind(kDone, call, a)) return nullptr;
  std::string reason;
  if (!extract(a[0], "reason", reason)) return nullptr;
  return TerminationClass::wrap(prompt::Termination::done(std::move(reason)));
}

PyObject* termination_continue(PyObject*) { return TerminationClass::wrap(prompt::Termination::continue_()); }

PyObject* termination_is_done(PyObject* self) {
  SharedRef<TerminationClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py(me->is_done());
}

PyObject* termination_repr(PyObject* self) { return repr_with<TerminationClass>(self, &show_termination); }

PyObject* decision_deny(PyObject*, CallArgs call) {
  static constexpr Params kDeny{"PolicyDecision", "deny", {"reason"}};
  BoundArgs a;
  if (!bind(kDeny, call, a)) return nullptr;
  std::string reason;
  if (!extract(a[0], "reason", reason)) return nullptr;
  return PolicyDecisionClass::wrap(prompt::PolicyDecision::deny(std::move(reason)));
}

PyObject* decision_allow(PyObject*) { return PolicyDecisionClass::wrap(prompt::PolicyDecision::allow()); }

PyObject* decision_repr(PyObject* self) { return repr_with<PolicyDecisionClass>(self, &show_decision); }

// ---- SkillRef --------------------------------------------------------------------------------

PyObject* skill_ref_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"SkillRef", "__new__", {"id", "name", "priority"}, 2};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  prompt::SkillRef r;
  if (!extract(a[0], "id", r.id) || !extract(a[1], "name", r.name) || !extract(a[2], "priority", r.priority))
    return nullptr;
  return SkillRefClass::create(type, std::move(r));
}

std::string show_skill_ref(const prompt::SkillRef& r) {
  return fmt::format("SkillRef(id={}, name={}, priority={})", quoted(r.id), quoted(r.name), r.priority);
}

PyObject* skill_ref_repr(PyObject* self) { return repr_with<SkillRefClass>(self, &show_skill_ref); }

// ---- ToolRef and RoutingTarget ------------------------------------------------------------------

PyObject* tool_ref_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"ToolRef", "__new__", {"id", "name", "handle"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  prompt::ToolRef r;
  if (!extract(a[0], "id", r.id) || !extract(a[1], "name", r.name) ||
      !extract_arg<CallableClass>(a[2], "handle", r.handle))
    return nullptr;
  return ToolRefClass::create(type, std::move(r));
}

std::string show_tool_ref(const prompt::ToolRef& r) {
  return fmt::format("ToolRef(id={}, name={})", quoted(r.id), quoted(r.name));
}

PyObject* tool_ref_repr(PyObject* self) { return repr_with<ToolRefClass>(self, &show_tool_ref); }

PyObject* routing_target_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"RoutingTarget", "__new__", {"label", "handle"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  prompt::RoutingTarget r;
  if (!extract(a[0], "label", r.label) || !extract_arg<CallableClass>(a[1], "handle", r.handle)) return nullptr;
  return RoutingTargetClass::create(type, std::move(r));
}

std::string show_routing_target(const prompt::RoutingTarget& r) {
  return fmt::format("RoutingTarget(label={})", quoted(r.label));
}

PyObject* routing_target_repr(PyObject* self) { return repr_with<RoutingTargetClass>(self, &show_routing_target); }

// Each read gives a new Python Callable over the same engine callable.
template <class C>
PyObject* handle_of(PyObject* self) {
  SharedRef<C> me;
  if (!me.borrow(self)) return nullptr;
  return CallableClass::wrap(me->handle);
}

// ---- Policy ----------------------------------------------------------------------------------

PyObject* policy_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"Policy",
                               "__new__",
                               {"allowed_toolsets", "max_tokens_per_call", "max_money_micro_usd_per_call",
                                "allowed_models"},
                               0};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  prompt::Policy p;
  // An explicit None for a list is refused like any other non-sequence: it does not mean "empty".
  if (!extract(a[0], "allowed_toolsets", p.allowed_toolsets) ||
      !extract(a[1], "max_tokens_per_call", p.max_tokens_per_call) ||
      !extract(a[2], "max_money_micro_usd_per_call", p.max_money_micro_usd_per_call) ||
      !extract(a[3], "allowed_models", p.allowed_models))
    return nullptr;
  return PolicyClass::create(type, std::move(p));
}

PyObject* policy_narrow(PyObject* self, CallArgs call) {
  static constexpr Params kNarrow{"Policy", "narrow", {"child"}};
  BoundArgs a;
  if (!bind(kNarrow, call, a)) return nullptr;
  SharedRef<PolicyClass> me;
  if (!me.borrow(self)) return nullptr;
  SharedRef<PolicyClass> child;
  if (!extract(a[0], "child", child)) return nullptr;
  return PolicyClass::wrap(me->narrow(*child));
}

std::string limit_text(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string show_policy(const prompt::Policy& p) {
  std::optional<std::uint64_t> tokens;
  if (p.max_tokens_per_call) tokens = *p.max_tokens_per_call;
  return fmt::format("Policy(toolsets={}, models={}, tokens={}, micro_usd={})", p.allowed_toolsets.size(),
                     p.allowed_models.size(), limit_text(tokens), limit_text(p.max_money_micro_usd_per_call));
}

PyObject* policy_repr(PyObject* self) { return repr_with<PolicyClass>(self, &show_policy); }

// ---- Python strategies from the guest registry -----------------------------------------------

// The registered object under the first kind that has `key`; the KeyError names the last kind tried.
GuestObject lookup(std::initializer_list<const char*> kinds, const std::string& key) {
  GuestObject found;
  for (const char* kind : kinds) {
    PyErr_Clear();  // the miss of an earlier kind
    found = require_guest_factory(kind, key);
    if (found) break;
  }
  return found;
}

template <class HandleClass, auto Make>
PyObject* from_factory(const Params& params, std::initializer_list<const char*> kinds, CallArgs call) {
  BoundArgs a;
  if (!bind(params, call, a)) return nullptr;
  std::string key;
  if (!extract(a[0], "key", key)) return nullptr;
  GuestObject target = lookup(kinds, key);
  if (!target) return nullptr;
  // Nothing is called on the target here: the adapter resolves it on every call.
  return HandleClass::wrap(Make(std::move(target)));
}

PyObject* tool_strategy_from_factory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "tool_strategy_from_factory", {"key"}};
  return from_factory<ToolStrategyHandleClass, &make_py_tool_strategy>(kParams, {"strategy:tool", "tool"}, call);
}

PyObject* skill_strategy_from_factory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "skill_strategy_from_factory", {"key"}};
  return from_factory<SkillStrategyHandleClass, &make_py_skill_strategy>(kParams, {"strategy:skill", "skill"},
                                                                         call);
}

PyObject* memory_strategy_from_factory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "memory_strategy_from_factory", {"key"}};
  return from_factory<MemoryStrategyHandleClass, &make_py_memory_strategy>(kParams, {"strategy:memory", "memory"},
                                                                           call);
}

PyObject* policy_strategy_from_factory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "policy_strategy_from_factory", {"key"}};
  return from_factory<PolicyStrategyHandleClass, &make_py_policy_strategy>(kParams, {"strategy:policy"}, call);
}

PyObject* routing_strategy_from_factory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "routing_strategy_from_factory", {"key"}};
  return from_factory<RoutingStrategyHandleClass, &make_py_routing_strategy>(kParams, {"strategy:routing"}, call);
}

PyMethodDef g_functions[] = {
    fastcall_def<&tool_strategy_from_factory>("tool_strategy_from_factory", "tool_strategy_from_factory(key)\n--\n\n"),
    fastcall_def<&skill_strategy_from_factory>("skill_strategy_from_factory",
        "skill_strategy_from_factory(key)\n--\n\n"),
    fastcall_def<&memory_strategy_from_factory>("memory_strategy_from_factory",
        "memory_strategy_from_factory(key)\n--\n\n"),
    fastcall_def<&policy_strategy_from_factory>("policy_strategy_from_factory",
        "policy_strategy_from_factory(key)\n--\n\n"),
    fastcall_def<&routing_strategy_from_factory>("routing_strategy_from_factory",
        "routing_strategy_from_factory(key)\n--\n\n"),
};


}  // namespace

void TerminationClass::define(TypeDef& t) {
  t.doc(nullptr, "`Termination` — `Continue` or `Done(reason)`.");
  t.static_method("done", &entry::fastcall<&termination_done>, "done(reason)\n--\n\n");
  t.static_method("continue_", &entry::noargs<&termination_continue>, METH_NOARGS, "continue_()\n--\n\n");
  t.getter("kind", &field<TerminationClass, &prompt::Termination::kind>);
  t.getter("reason", &field<TerminationClass, &prompt::Termination::reason>);
  t.method("is_done", &entry::noargs<&termination_is_done>, METH_NOARGS, "is_done($self)\n--\n\n");
  t.slot(Py_tp_repr, &entry::unary<&termination_repr>);
}

void PolicyDecisionClass::define(TypeDef& t) {
  t.static_method("allow", &entry::noargs<&decision_allow>, METH_NOARGS, "allow()\n--\n\n");
  t.static_method("deny", &entry::fastcall<&decision_deny>, "deny(reason)\n--\n\n");
  t.getter("kind", &field<PolicyDecisionClass, &prompt::PolicyDecision::kind>);
  t.getter("reason", &field<PolicyDecisionClass, &prompt::PolicyDecision::reason>);
  t.slot(Py_tp_repr, &entry::unary<&decision_repr>);
}

void SkillRefClass::define(TypeDef& t) {
  t.doc("(id, name, priority=0)", "");
  t.slot(Py_tp_new, &entry::new_<&skill_ref_new>);
  t.getter("id", &field<SkillRefClass, &prompt::SkillRef::id>);
  t.getter("name", &field<SkillRefClass, &prompt::SkillRef::name>);
  t.getter("priority", &field<SkillRefClass, &prompt::SkillRef::priority>);
  t.slot(Py_tp_repr, &entry::unary<&skill_ref_repr>);
}

void ToolRefClass::define(TypeDef& t) {
  t.doc("(id, name, handle)", "");
  t.slot(Py_tp_new, &entry::new_<&tool_ref_new>);
  t.getter("id", &field<ToolRefClass, &prompt::ToolRef::id>);
  t.getter("name", &field<ToolRefClass, &prompt::ToolRef::name>);
  t.getter("handle", &entry::getter<&handle_of<ToolRefClass>>);
  t.slot(Py_tp_repr, &entry::unary<&tool_ref_repr>);
}

void RoutingTargetClass::define(TypeDef& t) {
  t.doc("(label, handle)", "");
  t.slot(Py_tp_new, &entry::new_<&routing_target_new>);
  t.getter("label", &field<RoutingTargetClass, &prompt::RoutingTarget::label>);
  t.getter("handle", &entry::getter<&handle_of<RoutingTargetClass>>);
  t.slot(Py_tp_repr, &entry::unary<&routing_target_repr>);
}

void PolicyClass::define(TypeDef& t) {
  t.doc("(allowed_toolsets=..., max_tokens_per_call=None, max_money_micro_usd_per_call=None, allowed_models=...)", "");
  t.slot(Py_tp_new, &entry::new_<&policy_new>);
  t.getter("allowed_toolsets", &field<PolicyClass, &prompt::Policy::allowed_toolsets>);
  t.getter("allowed_models", &field<PolicyClass, &prompt::Policy::allowed_models>);
  t.getter("max_tokens_per_call", &field<PolicyClass, &prompt::Policy::max_tokens_per_call>);
  t.getter("max_money_micro_usd_per_call", &field<PolicyClass, &prompt::Policy::max_money_micro_usd_per_call>);
  t.method("narrow", &entry::fastcall<&policy_narrow>,
           "narrow($self, child)\n--\n\nNarrow `self` against a child policy (intersection of grants).");
  t.slot(Py_tp_repr, &entry::unary<&policy_repr>);
}

int register_strategy_module(PyObject* parent) {
  Ref m = new_submodule("strategy");
  if (!m) return -1;
  using Add = int (*)(PyObject*);
  static constexpr Add kClasses[] = {
      add_class<TerminationClass>,
      add_class<RoutingTargetClass>,
      add_class<SkillRefClass>,
      add_class<ToolRefClass>,
      add_class<PolicyClass>,
      add_class<PolicyDecisionClass>,
      add_class<MemoryStrategyHandleClass>,
      add_class<SkillStrategyHandleClass>,
      add_class<ToolStrategyHandleClass>,
      add_class<RoutingStrategyHandleClass>,
      add_class<PolicyStrategyHandleClass>,
  };
  for (Add add : kClasses)
    if (add(m.get()) < 0) return -1;
  if (add_functions(m.get(), g_functions) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
