// The `org` submodule: team, department and org builders, their routing strategies, org-scoped
// memory, the swarm loop and the active-agent slot.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/callable.hpp"
#include "bindings/classes/core_records.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/classes/strategy.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/org/memory.hpp"
#include "engine/org/routing.hpp"
#include "engine/org/swarm.hpp"
#include "engine/org/unit.hpp"

namespace nuvro::py {

// The three builders hold the same record; the kind inside it names the class.
template <ClassId Id>
struct UnitClass : PyClass<UnitClass<Id>, Id, org::UnitBuilder> {
  // Specialised below for each of the three classes, because they name their child-adding methods
  // differently. What they have in common is bound by define_unit.
  static void define(TypeDef& t);
  // Reports the children to the cycle collector: a child backed by Python code may refer back to
  // this builder, and without the visit such a loop could not be found. A non-zero result from a
  // visit has to end the walk and be returned unchanged, as the collector's protocol demands.
  // Routing and policies are not visited.
  static int traverse(const org::UnitBuilder& b, visitproc visit, void* arg) {
    for (const org::ChildEntry& c : b.children)
      if (int r = visit_owned(c.child, visit, arg)) return r;
    return 0;
  }
};
using TeamClass = UnitClass<ClassId::org_Team>;
using DepartmentClass = UnitClass<ClassId::org_Department>;
using OrgClass = UnitClass<ClassId::org_Org>;

// Holds a shared pointer, so a strategy given to several units remains one object with one set of
// counters.
struct OrgRoutingStrategyHandleClass
    : PyClass<OrgRoutingStrategyHandleClass, ClassId::org_OrgRoutingStrategyHandle, org::OrgRoutingStrategyHandle> {
  static void define(TypeDef& t);
};

struct ActiveAgentClass : PyClass<ActiveAgentClass, ClassId::org_ActiveAgent, org::ActiveAgentHandle> {
  static void define(TypeDef& t);
};

namespace {

// ---- builders ----------------------------------------------------------------------------------

template <org::UnitKind K>
org::UnitBuilder unit_new(std::string id, std::optional<std::string> label) {
  // The kind is fixed at compile time by the class that binds this function; Python supplies only
  // the id and the optional label.
  return org::UnitBuilder::make(K, std::move(id), std::move(label));
}

// One instantiation per method name: a function is bound under one parameter list per class.
template <int N>
void unit_add(org::UnitBuilder& b, std::string label, Val<CallableClass> child) {
  // Appends without looking for an equal label, so duplicates stay as separate entries. The order
  // of calls matters to the routers: with children A, B and C, a round-robin counter at 4 gives 4
  // % 3 = 1 and picks B, and the load-aware router settles a tie in favour of the earliest child.
  b.children.push_back({std::move(label), std::move(child.value)});
}

void unit_routing(org::UnitBuilder& b, Val<OrgRoutingStrategyHandleClass> handle) {
  // The previous strategy is parked in a local and released when the function returns. By then
  // b.routing already holds the new one, so anything that runs during the release finds the
  // builder complete.
  org::OrgRoutingStrategyHandle old = std::exchange(b.routing, std::move(handle.value));
}
void unit_policy(org::UnitBuilder& b, Val<PolicyClass> policy) { b.policy = std::move(policy.value); }
// Bound on Org alone. It leaves b.policy as it is; the two are combined when unit_resolved_policy
// is called.
void unit_parent_policy(org::UnitBuilder& b, Val<PolicyClass> policy) { b.parent_policy = std::move(policy.value); }
void unit_grant_toolset(org::UnitBuilder& b, std::string id) { b.toolsets.push_back(std::move(id)); }
// Takes the builder as const and so does not use it up: build may be called repeatedly, with
// children added in between, and each call returns a callable of its own.
Obj<CallableClass> unit_build(const org::UnitBuilder& b) { return {b.build()}; }
Obj<PolicyClass> unit_resolved_policy(const org::UnitBuilder& b) { return {b.resolved_policy()}; }
const std::string& unit_id(const org::UnitBuilder& b) { return b.id; }
std::string unit_repr(const org::UnitBuilder& b) { return b.repr(); }

// There are two texts because the default strategy depends on the kind of unit. define_unit picks
// one of them by its team flag.
constexpr const char kRoutingDocTeam[] =
    "routing($self, handle)\n--\n\n"
    "Set the routing strategy (an `OrgRoutingStrategyHandle`, shared with every other holder).\n"
    "Defaults to round-robin, with a counter of its own for each build.";
constexpr const char kRoutingDocUnit[] =
    "routing($self, handle)\n--\n\n"
    "Set the routing strategy (an `OrgRoutingStrategyHandle`, shared with every other holder).\n"
    "Defaults to capability-match on the request's \"route\" field.";
constexpr const char kPolicyDoc[] =
    "policy($self, policy)\n--\n\n"
    "Set the unit's policy (a copy is kept). Defaults to the default `Policy`.\n"
    "The policy is recorded on the builder, not enforced: a built unit only routes to its\n"
    "children and makes no tool or model call of its own.";
constexpr const char kGrantDoc[] =
    "grant_toolset($self, id)\n--\n\n"
    "Record a toolset grant (duplicates kept). Grants are recorded, not enforced: the built unit\n"
    "never reads them.";
constexpr const char kBuildDoc[] =
    "build($self)\n--\n\n"
    "Freeze the current children and routing into a `Callable` labelled with the unit's id.\n"
    "The builder stays usable; later changes do not reach callables built before.";

// What the three builders share.
template <class C>
void define_unit(ClassDef<C>& t, bool team) {
  // The team flag selects the docstring and nothing else; the default strategy itself is not set
  // here. The `template` keyword is needed throughout this function because the type of t depends
  // on C.
  t.template def<&unit_routing>("routing", {"handle"}, team ? kRoutingDocTeam : kRoutingDocUnit);
  t.template def<&unit_policy>("policy", {"policy"}, kPolicyDoc);
  t.template def<&unit_grant_toolset>("grant_toolset", {"id"}, kGrantDoc);
  t.template def<&unit_build>("build", {}, kBuildDoc);
  t.template getter<&unit_id>("id");
  t.template repr<&unit_repr>();
}

// ---- routing strategies ------------------------------------------------------------------------

std::string handle_repr(const org::OrgRoutingStrategyHandle&) { return "OrgRoutingStrategyHandle"; }

// Each call makes a new router with its own counter. Sharing comes from passing one handle to
// several units, not from calling this twice.
Obj<OrgRoutingStrategyHandleClass> round_robin_router() { return {std::make_shared<org::RoundRobinRouter>()}; }

// `metric` is checked and otherwise unused.
Obj<OrgRoutingStrategyHandleClass> load_aware_router(std::uint64_t size, std::optional<std::string> metric) {
  (void)metric;
  // size is just a starting length for the counter list. With size=0 and three children, the list
  // is brought to three on first use, so a wrong guess does not change which child is picked.
  return {org::LoadAwareRouter::for_size(std::size_t(size))};
}

// `capability_map` is read whole (str keys, sequences of str) and then dropped. Python's own
// errors for a dict changed while it is read pass through unchanged.
PyResult<Obj<OrgRoutingStrategyHandleClass>> capability_match_router(PyObject* capability_map) {
  constexpr const char* kName = "capability_map";
  // Covers both ways of giving no map: a null pointer when the argument is left out, and None when
  // it is passed explicitly. Either one skips the checks.
  if (capability_map && capability_map != Py_None) {
    DictArg dict;
    // In the comma expression argument_error runs first, with the parameter's name, and raised()
    // then becomes the return value. The later conversions in this function fail in the same way.
    if (!convert(capability_map, dict)) return (argument_error(kName), raised());
    Ref keys = Ref::steal(PyObject_GetIter(dict.dict));
    if (!keys) return raised();
    // PyIter_Next returns null both at the end and on an error, so the loop cannot tell the two
    // apart. The PyErr_Occurred check after the loop does; without it, a dict resized during the
    // walk would pass as fully read.
    while (Ref key = Ref::steal(PyIter_Next(keys.get()))) {
      std::string name;
      if (!convert(key.get(), name)) return (argument_error(kName), raised());
      PyObject* borrowed = PyDict_GetItemWithError(dict.dict, key.get());
      if (!borrowed) {
        // Null has two meanings here as well. With an exception set, hashing or comparing the key
        // failed and that error passes through; with none set, the key is not in the dict, and
        // KeyError is raised as a plain lookup would do.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
        return raised();
      }
      // The lookup gives a borrowed reference. Converting the value can run Python code that
      // changes the dict, so a reference of its own keeps the value alive until the conversion
      // ends.
      Ref value = Ref::borrow(borrowed);
      // Filled only to check the types, then discarded on each pass. {"a": ["x"]} gets through,
      // while {"a": [1]} fails because 1 is not a str.
      std::vector<std::string> capabilities;
      if (!convert(value.get(), capabilities)) return (argument_error(kName), raised());
    }
    if (PyErr_Occurred()) return raised();
  }
  // The router is built without the map, so it behaves the same whether one was given or not.
  return Obj<OrgRoutingStrategyHandleClass>{std::make_shared<org::CapabilityMatchRouter>()};
}

// ---- memory ------------------------------------------------------------------------------------

// `parent` is type-checked only: the store keeps its items in a fresh in-memory store.
PyResult<Obj<MemoryStoreClass>> namespaced_memory(const SharedRef<MemoryStoreClass>& parent, Val<MemoryNamespaceClass> ns,
                                                 std::optional<std::string> org_id,
                                                 std::optional<std::string> team_id, bool allow_team_write) {
  (void)parent;
  // Checked before a store is made and before the id is moved out of ns, since the message needs
  // the whole namespace.
  if (ns.value.scope != core::MemoryScope::Agent) {
    const std::string text = "namespaced_memory requires an Agent namespace, got " + org::namespace_debug(ns.value);
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return raised();
  }
  // Only a missing org_id turns into "default"; an empty string is kept as given. The namespace's
  // id becomes the agent id.
  auto store = std::make_shared<org::NamespacedMemory>(org_id.value_or("default"), std::move(ns.value.id));
  // With no team_id the store is never told of a team, which differs from giving it a team with an
  // empty name.
  if (team_id) store->team(std::move(*team_id));
  store->allow_team_write(allow_team_write);
  return Obj<MemoryStoreClass>{std::move(store)};
}

// ---- swarm -------------------------------------------------------------------------------------

PyResult<Obj<CallableClass>> swarm_loop(std::string initial_agent, std::vector<Val<CallableClass>> agents,
                                        Or<std::uint32_t, org::kSwarmDefaultMaxSteps> max_steps) {
  // Unwraps the converted arguments into the plain handles that the engine takes, in the same
  // order. They are moved out, so agents must not be read after the loop.
  std::vector<agent::CallableRef> pool;
  pool.reserve(agents.size());
  for (auto& a : agents) pool.push_back(std::move(a.value));
  auto loop = org::make_swarm_loop(std::move(initial_agent), pool, max_steps.value);
  // The engine reports a pool or starting agent it refuses as text rather than by throwing. The
  // text becomes a ValueError when the loop is built, before a step has run.
  if (!loop) {
    PyErr_SetString(PyExc_ValueError, loop.error().c_str());
    return raised();
  }
  return Obj<CallableClass>{std::move(*loop)};
}

org::ActiveAgentHandle active_new(std::string initial) { return std::make_shared<org::ActiveAgent>(std::move(initial)); }
// Returns a copy of the name, so a later set does not alter a string that Python already holds.
std::string active_get(const org::ActiveAgentHandle& a) { return a->get(); }
// The handle is const but the slot it points to is not: the new name is seen through each handle
// that shares this slot.
void active_set(const org::ActiveAgentHandle& a, std::string value) { a->set(std::move(value)); }
std::string active_repr(const org::ActiveAgentHandle& a) { return "ActiveAgent(current=" + nuvro::quoted(a->get()) + ")"; }

}  // namespace

// An explicit specialisation has to come before the first use that would instantiate it, such as
// add_class in register_org_module. It also has to sit in a namespace enclosing UnitClass, which
// is why the unnamed namespace is closed above. The same holds for the Department and Org
// versions.
template <>
void TeamClass::define(TypeDef& raw) {
  ClassDef<TeamClass> t(raw);
  t.doc("(id, label=None)",
        "Builder for a `Team` (mid-level org unit). Configure via\n"
        "`.add_agent(label, callable)`, `.routing(handle)`,\n"
        "`.policy(policy)`, `.grant_toolset(id)`, then `.build()` to obtain\n"
        "a dispatch-ready `Callable`.");
  // The 1 makes id the only required argument; label may be left out.
  t.init<&unit_new<org::UnitKind::Team>>({"id", "label"}, 1);
  t.def<&unit_add<0>>("add_agent", {"label", "agent"},
                      "add_agent($self, label, agent)\n--\n\n"
                      "Add a child under `label`; any `Callable` may be added (an agent, a pipeline,\n"
                      "another unit). Labels need not be unique.");
  define_unit(t, true);
}

template <>
void DepartmentClass::define(TypeDef& raw) {
  ClassDef<DepartmentClass> t(raw);
  t.doc("(id, label=None)",
        "Builder for a `Department`. Same shape as `Team` but holds teams\n"
        "(or any `Callable`s) as children.");
  t.init<&unit_new<org::UnitKind::Department>>({"id", "label"}, 1);
  t.def<&unit_add<0>>("add_team", {"label", "team"},
                      "add_team($self, label, team)\n--\n\n"
                      "Add a child under `label`; any `Callable` may be added (a built team or any\n"
                      "other callable).");
  // Does the same as add_team, under a second instantiation because the last parameter has another
  // name. add_team("x", team=c) and add_child("x", child=c) append the same entry.
  t.def<&unit_add<1>>("add_child", {"label", "child"},
                      "add_child($self, label, child)\n--\n\nAlias of `add_team`.");
  define_unit(t, false);
}

template <>
void OrgClass::define(TypeDef& raw) {
  ClassDef<OrgClass> t(raw);
  t.doc("(id, label=None)",
        "Builder for an `Org` (top-level unit). Adds an optional\n"
        "`parent_policy` for policy narrowing.");
  t.init<&unit_new<org::UnitKind::Org>>({"id", "label"}, 1);
  t.def<&unit_add<0>>("add_department", {"label", "dept"},
                      "add_department($self, label, dept)\n--\n\n"
                      "Add a child under `label`; any `Callable` may be added (a built department or\n"
                      "any other callable).");
  t.def<&unit_add<1>>("add_child", {"label", "child"},
                      "add_child($self, label, child)\n--\n\nAlias of `add_department`.");
  // This method and resolved_policy are bound on Org only, although the shared record has room for
  // a parent policy in every unit.
  t.def<&unit_parent_policy>("parent_policy", {"policy"},
                             "parent_policy($self, policy)\n--\n\n"
                             "Set the parent policy (a copy is kept) that narrows the org's own policy.");
  // Worked out from the builder on each call and not stored, so policy and parent_policy may be
  // set in either order beforehand. A policy object returned earlier does not follow later
  // changes.
  t.def<&unit_resolved_policy>("resolved_policy", {},
                               "resolved_policy($self)\n--\n\n"
                               "The policy resolved against the parent policy, if any: a copy of the\n"
                               "org's policy, or `parent.narrow(policy)` when a parent policy is set.");
  define_unit(t, false);
}

// Has no init: handles come from the three router functions, and a unit's routing method takes
// them.
void OrgRoutingStrategyHandleClass::define(TypeDef& raw) {
  ClassDef<OrgRoutingStrategyHandleClass> t(raw);
  t.doc(nullptr,
        "A handle on an organisation routing strategy, which picks among a unit's children. It is\n"
        "distinct from the agent-level `RoutingStrategy` behind the `RoutingStrategyHandle` of\n"
        "`strategy`, which chooses over an `AgentContext` rather than among children. Handing one\n"
        "handle to several units shares the strategy and its counters.");
  t.repr<&handle_repr>();
}

void ActiveAgentClass::define(TypeDef& raw) {
  ClassDef<ActiveAgentClass> t(raw);
  t.doc("(initial)",
        "Shared mutable slot used by swarm/network patterns to indicate\n"
        "which agent should run next.");
  // Takes no default, so a slot holds a name from the moment it exists and get needs no empty
  // case.
  t.init<&active_new>({"initial"});
  t.def<&active_get>("get", {}, "get($self)\n--\n\n");
  t.def<&active_set>("set", {"value"}, "set($self, value)\n--\n\n");
  t.repr<&active_repr>();
}

namespace {

// The number after each name list counts the required arguments, so swarm_loop needs two and the
// routers with arguments need none. The defaults shown in the signatures are typed by hand:
// `max_steps=16` has to be kept in step with org::kSwarmDefaultMaxSteps, which supplies the real
// value.
PyMethodDef g_org_functions[] = {
    function<&round_robin_router>("round_robin_router", {},
                                  "round_robin_router()\n--\n\n"
                                  "A new round-robin router: child `n % len(children)` for the n-th call,\n"
                                  "one counter shared by every unit given this handle."),
    function<&load_aware_router>("load_aware_router", {"size", "metric"}, 0, {},
                                 "load_aware_router(size=0, metric=None)\n--\n\n"
                                 "A router that sends each call to the child with the fewest calls so far\n"
                                 "(the earliest on a tie). `size` is the expected number of children; the\n"
                                 "router resizes its counter list on first use when the number of children\n"
                                 "differs. `metric` is reserved for later variants: accepted, and ignored."),
    function<&capability_match_router>("capability_match_router", {"capability_map"}, 0, {},
                                       "capability_match_router(capability_map=None)\n--\n\n"
                                       "A router that picks the first child whose label contains the request's\n"
                                       "\"route\" field (case-insensitive substring), else the first child.\n"
                                       "`capability_map` (agent id to capability strings) is accepted and\n"
                                       "checked but not consulted."),
    function<&namespaced_memory>(
        "namespaced_memory", {"parent", "namespace", "org_id", "team_id", "allow_team_write"}, 2, {},
        "namespaced_memory(parent, namespace, org_id=None, team_id=None, allow_team_write=False)\n--\n\n"
        "A `MemoryStore` that namespaces reads and writes by the (org, team, agent) triple and\n"
        "rejects writes to other namespaces: only the agent's own namespace, its team's when\n"
        "`allow_team_write` is set, never the org's. Reading the agent's namespace merges in the\n"
        "team's and the org's items, newest first.\n\n"
        "`namespace` must be an Agent namespace; its id is taken as the agent id. Without `org_id`\n"
        "the org id is \"default\"; without `team_id` there is no team.\n\n"
        "Limitation: writes go to a fresh in-memory store and `parent` is ignored, so state is not\n"
        "shared with the parent store."),
    function<&swarm_loop>("swarm_loop", {"initial_agent", "agents", "max_steps"}, 2, {},
                          "swarm_loop(initial_agent, agents, max_steps=16)\n--\n\n"
                          "A `Callable` that takes the initial input and runs until the active agent\n"
                          "emits {\"done\": true} or `max_steps` iterations elapse. `initial_agent` is\n"
                          "looked up by the agents' `Callable` labels; `agents` is the pool of candidate\n"
                          "agents, each identified by its label. Each step gets a fresh context."),
};

}  // namespace

int register_org_module(PyObject* parent) {
  Ref m = new_submodule("org");
  if (!m) return -1;
  // Each of the three builder classes is registered by itself; they share a record type but are
  // separate Python types. The first failure ends the chain, and m then releases the unfinished
  // submodule.
  if (add_class<TeamClass>(m.get()) < 0 || add_class<DepartmentClass>(m.get()) < 0 ||
      add_class<OrgClass>(m.get()) < 0 || add_class<OrgRoutingStrategyHandleClass>(m.get()) < 0 ||
      add_class<ActiveAgentClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_org_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
