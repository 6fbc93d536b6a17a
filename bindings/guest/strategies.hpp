#pragma once
// Python objects as the engine's prompt strategies: the strict adapters of the `guest` handles
// (instruction, skill, memory and persona), the call sequence they share with the knowledge
// adapters, and the lenient adapters of the `strategy` submodule (tool, skill, memory, policy,
// routing).
//
// An adapter keeps the registry key (for its messages) and the registered object. Each operation
// resolves the object answering the method (guest_method), calls the method with positional
// arguments under the lock, awaits a coroutine and converts the value to JSON (call_guest), then
// reads the JSON into the engine record. Failures are CoreError::strategy with the message
// "guest <noun> <key>: " and the Python error's display or the reader's text.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/frame/python.hpp"
#include "bindings/guest/call.hpp"
#include "bindings/guest/registry.hpp"
#include "engine/base/json.hpp"
#include "engine/prompt/instruction.hpp"
#include "engine/prompt/persona.hpp"
#include "engine/prompt/strategies.hpp"

namespace nuvro::py {


// The locked half of a guest call: call_guest_method under the lock it takes itself. The
// returned object, or the Python error (its display "Type: text").
template <class BuildArgs>
std::expected<PyHandle, PyError> guest_call_locked(GuestTarget& target, const char* method, Lacking lacking,
                                                   BuildArgs&& build_args) {
  GilGuard gil(std::nothrow);
  if (!gil.ok()) return std::unexpected(PyError{{}, "the Python interpreter is shutting down", {}});
  Ref r = call_guest_method(target, method, lacking, build_args);
  if (!r) return std::unexpected(fetch_py_error());
  return PyHandle::from(std::move(r));
}

// One guest call of the strict adapters: guest_call_locked and, for a result that is no
// coroutine, its JSON, under one hold of the lock; a coroutine is awaited without it
// (call_guest). A target that neither has the method nor can be called fails with the
// resolution's TypeError. The JSON value, or the Python error (its display "Type: text").
template <class BuildArgs>
boost::asio::awaitable<std::expected<Json, PyError>> guest_operation(SharedGuestTarget target,
                                                                        const char* method, BuildArgs build_args) {
  co_await leave_loop_thread();
  PyHandle returned;
  std::optional<std::expected<Json, PyError>> now;
  {
    GilGuard gil(std::nothrow);  // re-entered by guest_call_locked
    auto r = guest_call_locked(*target, method, Lacking::factory_else_type_error, build_args);
    if (!r) co_return std::unexpected(std::move(r.error()));
    returned = std::move(*r);
    now = guest_json_now(returned);
  }
  if (!now) now = co_await call_guest_coroutine(std::move(returned));
  std::expected<Json, PyError>& value = *now;
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return std::move(*value);
}

// A new Adapter(key, target) over the object registered under (kind, key), or nullptr with the
// KeyError "no <what> registered with key \"k\"" set. Nothing is called on the object. Lock held.
template <class Adapter>
std::shared_ptr<Adapter> guest_adapter(const char* kind, const char* what, std::string_view key) {
  GuestObject found = guest_lookup(kind, key);
  if (!found) {
    raise_not_registered(what, key);
    return nullptr;
  }
  return std::make_shared<Adapter>(std::string(key), std::make_shared<GuestTarget>(std::move(found)));
}

// Lookups used by the agent builder: a new adapter over the object registered under the kind
// ("strategy:instruction", "strategy:skill", "strategy:memory", "persona"), or nullptr with the
// KeyError "no instruction strategy registered with key \"k\"" (skill strategy, memory strategy,
// persona) set. Lock held.
prompt::InstructionStrategyHandle guest_instruction_strategy(std::string_view key);
prompt::SkillStrategyHandle guest_skill_strategy(std::string_view key);
prompt::MemoryStrategyHandle guest_memory_strategy(std::string_view key);
prompt::PersonaStrategyHandle guest_persona_strategy(std::string_view key);

// ---- the Python handle classes of `guest` ---------------------------------------------------

// What a Guest* object holds: the registry key and the adapter, typed as its interface.
template <class H>
struct GuestAdapter {
  std::string key;
  H adapter;
};

// The docstring of a Guest* handle class (bindings/guest/adapter_classes.cpp).
const char* guest_adapter_doc(ClassId id);

// No constructor, one attribute `key`, shown as "<Class>(key=<key>)" with the key unquoted.
template <ClassId Id, class H>
struct GuestAdapterClass : PyClass<GuestAdapterClass<Id, H>, Id, GuestAdapter<H>> {
  using Base = PyClass<GuestAdapterClass<Id, H>, Id, GuestAdapter<H>>;
  static std::string repr(const GuestAdapter<H>& v) { return std::string(Base::name()) + "(key=" + v.key + ")"; }
  static int traverse(const GuestAdapter<H>& v, visitproc visit, void* arg) {
    return visit_owned(v.adapter, visit, arg);
  }
  static void define(TypeDef& raw) {
    ClassDef<GuestAdapterClass> t(raw);
    t.doc(nullptr, guest_adapter_doc(Id));
    t.template field<&GuestAdapter<H>::key>("key");
    t.template repr<&repr>();
  }
};

using GuestInstructionClass = GuestAdapterClass<ClassId::guest_GuestInstruction, prompt::InstructionStrategyHandle>;
using GuestMemoryStrategyClass = GuestAdapterClass<ClassId::guest_GuestMemoryStrategy, prompt::MemoryStrategyHandle>;
using GuestSkillStrategyClass = GuestAdapterClass<ClassId::guest_GuestSkillStrategy, prompt::SkillStrategyHandle>;
using GuestPersonaClass = GuestAdapterClass<ClassId::guest_GuestPersona, prompt::PersonaStrategyHandle>;

// A build_guest_<x>(key) function: builds the adapter with `Lookup(key)` (one of the lookups
// above; null with the error set) and wraps it as a new C holding the key.
template <class C, auto Lookup>
PyObject* build_guest_adapter(std::string key) {
  auto adapter = Lookup(key);
  if (!adapter) return nullptr;
  return C::wrap({std::move(key), std::move(adapter)});
}

// Adds build_guest_instruction_strategy, build_guest_memory_strategy, build_guest_skill_strategy
// and build_guest_persona to `guest`, in that order, bound to the submodule.
int add_guest_strategy_builders(PyObject* guest_module);

// ---- lenient readers: the strategy submodule ----------------------------------------------

// Python objects as the strategies of the `strategy` submodule: each adapter holds the object
// found in the guest registry (the target) in a GuestTarget: the target answers when it has the
// method, else a callable target is a factory, called once per adapter on first need and its
// instance kept; else the target answers itself, so the call fails with Python's AttributeError
// for the method. Failures are CoreError::internal with the prefixes "tool strategy select: ",
// "tool strategy refs: ", "skill strategy applicable: ", "skill strategy result: ",
// "memory strategy retrieve: ", "memory strategy result: ", "memory strategy store: ",
// "policy strategy: ", "routing strategy: " and "routing strategy result: ", followed by the
// Python error's display.
prompt::ToolStrategyHandle make_lenient_tool_strategy(SharedPy target);
prompt::SkillStrategyHandle make_lenient_skill_strategy(SharedPy target);
prompt::MemoryStrategyHandle make_lenient_memory_strategy(SharedPy target);
prompt::PolicyStrategyHandle make_lenient_policy_strategy(SharedPy target);
prompt::RoutingStrategyHandle make_lenient_routing_strategy(SharedPy target);

}  // namespace nuvro::py
