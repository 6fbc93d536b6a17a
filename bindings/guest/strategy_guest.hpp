#pragma once
// Python objects as the engine's instruction, skill, memory and persona strategies (the guest
// strategy adapters), and the call sequence they share with the knowledge adapters.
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

// What a guest operation calls: the registered object, shared by the adapter and every operation
// in flight.
using SharedGuestTarget = std::shared_ptr<GuestTarget>;

// The locked half of a guest call: call_guest_method under the lock it takes itself. The
// returned object, or the display of the Python error ("Type: text").
template <class BuildArgs>
std::expected<PyHandle, std::string> guest_call_locked(GuestTarget& target, const char* method,
                                                       BuildArgs&& build_args) {
  GilGuard gil(std::nothrow);
  if (!gil.ok()) return std::unexpected(std::string("the Python interpreter is shutting down"));
  Ref r = call_guest_method(target, method, build_args);
  if (!r) return std::unexpected(fetch_py_error().text);
  return PyHandle::from(std::move(r));
}

// One guest call: guest_call_locked and, for a result that is no coroutine, its JSON, under one
// hold of the lock; a coroutine is awaited without it (call_guest). The JSON value, or the
// display of the Python error ("Type: text").
template <class BuildArgs>
boost::asio::awaitable<std::expected<Json, std::string>> guest_operation(SharedGuestTarget target,
                                                                        const char* method, BuildArgs build_args) {
  PyHandle returned;
  std::optional<std::expected<Json, PyError>> now;
  {
    GilGuard gil(std::nothrow);  // re-entered by guest_call_locked
    auto r = guest_call_locked(*target, method, build_args);
    if (!r) co_return std::unexpected(std::move(r.error()));
    returned = std::move(*r);
    now = guest_json_now(returned);
  }
  if (!now) now = co_await call_guest_coroutine(std::move(returned));
  std::expected<Json, PyError>& value = *now;
  if (!value) co_return std::unexpected(std::move(value.error().text));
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
  static PyObject* key(PyObject* self) {
    SharedRef<GuestAdapterClass> me;
    if (!me.borrow(self)) return nullptr;
    return to_py(me->key);
  }
  static PyObject* repr(PyObject* self) {
    SharedRef<GuestAdapterClass> me;
    if (!me.borrow(self)) return nullptr;
    std::string text = Base::name();
    text += "(key=";
    text += me->key;
    text += ")";
    return to_py(text);
  }
  static int traverse(const GuestAdapter<H>& v, visitproc visit, void* arg) {
    return visit_owned(v.adapter, visit, arg);
  }
  static void define(TypeDef& t) {
    t.doc(nullptr, guest_adapter_doc(Id));
    t.getter("key", &entry::getter<&key>);
    t.slot(Py_tp_repr, &entry::unary<&repr>);
  }
};

using GuestInstructionClass = GuestAdapterClass<ClassId::guest_GuestInstruction, prompt::InstructionStrategyHandle>;
using GuestMemoryStrategyClass = GuestAdapterClass<ClassId::guest_GuestMemoryStrategy, prompt::MemoryStrategyHandle>;
using GuestSkillStrategyClass = GuestAdapterClass<ClassId::guest_GuestSkillStrategy, prompt::SkillStrategyHandle>;
using GuestPersonaClass = GuestAdapterClass<ClassId::guest_GuestPersona, prompt::PersonaStrategyHandle>;

// The body of a build_guest_<x>(key) function: binds `key` by `params`, builds the adapter with
// `Lookup(key)` (one of the lookups above) and wraps it as a new C holding the key.
template <class C, auto Lookup>
PyObject* build_guest_adapter(const Params& params, CallArgs call) {
  BoundArgs a;
  if (!bind(params, call, a)) return nullptr;
  std::string key;
  if (!extract(a[0], "key", key)) return nullptr;
  auto adapter = Lookup(key);
  if (!adapter) return nullptr;
  return C::wrap({std::move(key), std::move(adapter)});
}

// Adds build_guest_instruction_strategy, build_guest_memory_strategy, build_guest_skill_strategy
// and build_guest_persona to `guest`, in that order, bound to the submodule.
int add_guest_strategy_builders(PyObject* guest_module);

}  // namespace nuvro::py
