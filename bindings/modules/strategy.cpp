// The `strategy` submodule: the strategy records, `Policy`, the five strategy handles and the
// functions that wrap Python strategies registered in the guest registry.
#include "bindings/classes/strategy.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/guest/strategies.hpp"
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

// Follows the same rule as show_termination: the presence of a reason picks the form. A deny whose
// reason is an empty string still prints as a deny, since the string is present.
std::string show_decision(const prompt::PolicyDecision& d) {
  if (!d.reason) return "PolicyDecision(allow)";
  return fmt::format("PolicyDecision(deny={})", quoted(*d.reason));
}

Obj<TerminationClass> termination_done(std::string reason) { return {prompt::Termination::done(std::move(reason))}; }
// The trailing underscore is there because `continue` is a keyword in both C++ and Python; the
// Python method keeps the same spelling.
Obj<TerminationClass> termination_continue() { return {prompt::Termination::continue_()}; }
bool termination_is_done(const prompt::Termination& t) { return t.is_done(); }

Obj<PolicyDecisionClass> decision_deny(std::string reason) { return {prompt::PolicyDecision::deny(std::move(reason))}; }
Obj<PolicyDecisionClass> decision_allow() { return {prompt::PolicyDecision::allow()}; }

// ---- SkillRef --------------------------------------------------------------------------------

prompt::SkillRef skill_ref_new(std::string id, std::string name, std::uint8_t priority) {
  prompt::SkillRef r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.priority = priority;
  return r;
}

std::string show_skill_ref(const prompt::SkillRef& r) {
  return fmt::format("SkillRef(id={}, name={}, priority={})", quoted(r.id), quoted(r.name), r.priority);
}

// ---- ToolRef and RoutingTarget ------------------------------------------------------------------

prompt::ToolRef tool_ref_new(std::string id, std::string name, Val<CallableClass> handle) {
  prompt::ToolRef r;
  r.id = std::move(id);
  r.name = std::move(name);
  // The engine callable is moved out of its argument wrapper, so the ToolRef now owns it. That
  // ownership is why ToolRefClass::traverse has to visit the handle.
  r.handle = std::move(handle.value);
  return r;
}

// The handle is left out, so two refs with the same id and name print alike even when they call
// different targets.
std::string show_tool_ref(const prompt::ToolRef& r) {
  return fmt::format("ToolRef(id={}, name={})", quoted(r.id), quoted(r.name));
}

prompt::RoutingTarget routing_target_new(std::string label, Val<CallableClass> handle) {
  prompt::RoutingTarget r;
  r.label = std::move(label);
  r.handle = std::move(handle.value);
  return r;
}

std::string show_routing_target(const prompt::RoutingTarget& r) {
  return fmt::format("RoutingTarget(label={})", quoted(r.label));
}

// Each read gives a new Python Callable over the same engine callable.
template <class V>
Obj<CallableClass> handle_of(const V& v) {
  return {v.handle};
}

// ---- Policy ----------------------------------------------------------------------------------

// An explicit None for a list is refused like any other non-sequence: it does not mean "empty".
prompt::Policy policy_new(std::vector<std::string> allowed_toolsets, std::optional<std::uint32_t> max_tokens_per_call,
                          std::optional<std::uint64_t> max_money_micro_usd_per_call,
                          std::vector<std::string> allowed_models) {
  // The two limits stay optional all the way: None is stored as no value, while 0 is stored as a
  // present limit. show_policy prints the first as None and the second as Some(0).
  prompt::Policy p;
  p.allowed_toolsets = std::move(allowed_toolsets);
  p.max_tokens_per_call = max_tokens_per_call;
  p.max_money_micro_usd_per_call = max_money_micro_usd_per_call;
  p.allowed_models = std::move(allowed_models);
  return p;
}

// The parent is const and the result is a new Policy, so a caller has to use the returned object.
// The child is borrowed for the call.
Obj<PolicyClass> policy_narrow(const prompt::Policy& p, const SharedRef<PolicyClass>& child) {
  return {p.narrow(*child)};
}

std::string limit_text(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Prints how many toolsets and models are listed, not their names. The token limit is first
// widened to 64 bits so that limit_text serves both limits. Two toolsets, no models, 4096 tokens
// and no money limit give Policy(toolsets=2, models=0, tokens=Some(4096), micro_usd=None).
std::string show_policy(const prompt::Policy& p) {
  std::optional<std::uint64_t> tokens;
  if (p.max_tokens_per_call) tokens = *p.max_tokens_per_call;
  return fmt::format("Policy(toolsets={}, models={}, tokens={}, micro_usd={})", p.allowed_toolsets.size(),
                     p.allowed_models.size(), limit_text(tokens), limit_text(p.max_money_micro_usd_per_call));
}

// ---- Python strategies from the guest registry -----------------------------------------------

// The registered object under the first kind that has `key`; the KeyError names the last kind tried.
GuestObject lookup(std::initializer_list<const char*> kinds, const std::string& key) {
  // Kinds are tried in the order given and the first hit wins. For a tool strategy that is
  // `strategy:tool`, then `tool`; if both miss, the result is empty and the error of the `tool`
  // lookup is still pending for the caller.
  GuestObject found;
  for (const char* kind : kinds) {
    PyErr_Clear();  // the miss of an earlier kind
    found = require_guest_factory(kind, key);
    if (found) break;
  }
  return found;
}

// Nothing is called on the target here: the adapter resolves it on first need.
template <class HandleClass, auto Make, const char*... Kinds>
PyObject* from_factory(std::string key) {
  GuestObject target = lookup({Kinds...}, key);
  // An empty target means that lookup left a Python error set, which a nullptr return has to come
  // with.
  if (!target) return nullptr;
  return HandleClass::wrap(Make(std::move(target)));
}

// Named arrays, because a string literal cannot be a template argument while an array with static
// storage can. Memory, skill and tool also have a plain kind to fall back on; policy and routing
// have just the `strategy:` one.
constexpr char kStrategyTool[] = "strategy:tool", kTool[] = "tool", kStrategySkill[] = "strategy:skill",
               kSkill[] = "skill", kStrategyMemory[] = "strategy:memory", kMemory[] = "memory",
               kStrategyPolicy[] = "strategy:policy", kStrategyRouting[] = "strategy:routing";

// In start-up order: memory, skill, tool, routing, policy.
PyMethodDef g_strategy_functions[] = {
    function<&from_factory<MemoryStrategyHandleClass, &make_lenient_memory_strategy, kStrategyMemory, kMemory>>(
        "memory_strategy_from_factory", {"key"}, "memory_strategy_from_factory(key)\n--\n\n"),
    function<&from_factory<SkillStrategyHandleClass, &make_lenient_skill_strategy, kStrategySkill, kSkill>>(
        "skill_strategy_from_factory", {"key"}, "skill_strategy_from_factory(key)\n--\n\n"),
    function<&from_factory<ToolStrategyHandleClass, &make_lenient_tool_strategy, kStrategyTool, kTool>>(
        "tool_strategy_from_factory", {"key"}, "tool_strategy_from_factory(key)\n--\n\n"),
    function<&from_factory<RoutingStrategyHandleClass, &make_lenient_routing_strategy, kStrategyRouting>>(
        "routing_strategy_from_factory", {"key"}, "routing_strategy_from_factory(key)\n--\n\n"),
    function<&from_factory<PolicyStrategyHandleClass, &make_lenient_policy_strategy, kStrategyPolicy>>(
        "policy_strategy_from_factory", {"key"}, "policy_strategy_from_factory(key)\n--\n\n"),
};

}  // namespace

void TerminationClass::define(TypeDef& raw) {
  ClassDef<TerminationClass> t(raw);
  // No constructor is defined here: values come from `done` and `continue_`, so kind and reason
  // are set together by the engine's own factories.
  t.doc(nullptr, "`Termination` — `Continue` or `Done(reason)`.");
  t.def_static<&termination_done>("done", {"reason"}, "done(reason)\n--\n\n");
  t.def_static<&termination_continue>("continue_", {}, "continue_()\n--\n\n");
  t.field<&prompt::Termination::kind>("kind");
  t.field<&prompt::Termination::reason>("reason");
  t.def<&termination_is_done>("is_done", {}, "is_done($self)\n--\n\n");
  t.repr<&show_termination>();
}

void PolicyDecisionClass::define(TypeDef& raw) {
  ClassDef<PolicyDecisionClass> t(raw);
  t.def_static<&decision_allow>("allow", {}, "allow()\n--\n\n");
  t.def_static<&decision_deny>("deny", {"reason"}, "deny(reason)\n--\n\n");
  t.field<&prompt::PolicyDecision::kind>("kind");
  t.field<&prompt::PolicyDecision::reason>("reason");
  t.repr<&show_decision>();
}

void SkillRefClass::define(TypeDef& raw) {
  ClassDef<SkillRefClass> t(raw);
  t.doc("(id, name, priority=0)", "");
  // The 2 is the count of leading arguments that must be given, so id and name are required and
  // priority may be left out.
  t.init<&skill_ref_new>({"id", "name", "priority"}, 2);
  t.field<&prompt::SkillRef::id>("id");
  t.field<&prompt::SkillRef::name>("name");
  t.field<&prompt::SkillRef::priority>("priority");
  t.repr<&show_skill_ref>();
}

// Lets Python's cycle collector see through the handle: a callable that owns a Python object can
// lead back to this ref, and a cycle with an unvisited edge cannot be collected. A nonzero result
// must be passed on, as it stops the walk.
int ToolRefClass::traverse(const prompt::ToolRef& r, visitproc visit, void* arg) {
  return visit_owned(r.handle, visit, arg);
}
// Has the same duty as the ToolRef version. A new member that can own Python objects would need
// its own visit here.
int RoutingTargetClass::traverse(const prompt::RoutingTarget& r, visitproc visit, void* arg) {
  return visit_owned(r.handle, visit, arg);
}

void ToolRefClass::define(TypeDef& raw) {
  ClassDef<ToolRefClass> t(raw);
  t.doc("(id, name, handle)", "");
  t.init<&tool_ref_new>({"id", "name", "handle"});
  t.field<&prompt::ToolRef::id>("id");
  t.field<&prompt::ToolRef::name>("name");
  // A getter rather than a field, because the stored member is an engine callable that handle_of
  // has to wrap.
  t.getter<&handle_of<prompt::ToolRef>>("handle");
  t.repr<&show_tool_ref>();
}

void RoutingTargetClass::define(TypeDef& raw) {
  ClassDef<RoutingTargetClass> t(raw);
  t.doc("(label, handle)", "");
  t.init<&routing_target_new>({"label", "handle"});
  t.field<&prompt::RoutingTarget::label>("label");
  t.getter<&handle_of<prompt::RoutingTarget>>("handle");
  t.repr<&show_routing_target>();
}

void PolicyClass::define(TypeDef& raw) {
  ClassDef<PolicyClass> t(raw);
  t.doc("(allowed_toolsets=..., max_tokens_per_call=None, max_money_micro_usd_per_call=None, allowed_models=...)", "");
  // With 0 required arguments `Policy()` is valid. The names must stay in the order of
  // policy_new's parameters.
  t.init<&policy_new>(
      {"allowed_toolsets", "max_tokens_per_call", "max_money_micro_usd_per_call", "allowed_models"}, 0);
  t.field<&prompt::Policy::allowed_toolsets>("allowed_toolsets");
  t.field<&prompt::Policy::allowed_models>("allowed_models");
  t.field<&prompt::Policy::max_tokens_per_call>("max_tokens_per_call");
  t.field<&prompt::Policy::max_money_micro_usd_per_call>("max_money_micro_usd_per_call");
  t.def<&policy_narrow>("narrow", {"child"},
                        "narrow($self, child)\n--\n\nNarrow `self` against a child policy (intersection of grants).");
  t.repr<&show_policy>();
}

// Fills the submodule first and attaches it to the parent last, so a failure on the way returns -1
// without hooking a half-filled module into the parent.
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
  // Stops at the first class that cannot be added and leaves that call's Python error in place.
  for (Add add : kClasses)
    if (add(m.get()) < 0) return -1;
  if (add_functions(m.get(), g_strategy_functions) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
