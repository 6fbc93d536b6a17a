#include "bindings/guest/strategy_guest.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/guest/registry.hpp"
#include "engine/base/text.hpp"
#include "engine/prompt/persona_json.hpp"
#include "engine/prompt/result_json.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;
using prompt::Awaitable;

// "guest <noun> <key>: <text>" as a strategy error.
CoreError guest_error(std::string_view noun, const std::string& key, std::string_view text) {
  return CoreError::strategy(fmt::format("guest {} {}: {}", noun, key, text));
}

// (context dict, budget dict); nullptr with the error set.
PyObject* turn_args(const prompt::StrategyContext& ctx, const core::TokenBudget& budget) {
  Ref c = Ref::steal(strategy_context_to_py(ctx));
  Ref b = c ? Ref::steal(budget_to_py(budget.remaining, budget.reserved)) : Ref();
  return b ? PyTuple_Pack(2, c.get(), b.get()) : nullptr;
}

// Every operation copies what it needs at its first poll: a share of the target, the key and
// the values handed to it.
class GuestInstructionAdapter final : public prompt::InstructionStrategy {
 public:
  GuestInstructionAdapter(std::string key, SharedGuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}

  Awaitable<prompt::RenderedInstructions> render(const prompt::StrategyContext& ctx,
                                                 const core::TokenBudget& budget) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    prompt::StrategyContext c = ctx;
    core::TokenBudget b = budget;
    auto value = co_await guest_operation(std::move(target), "render", [&] { return turn_args(c, b); });
    if (!value) co_return fail(guest_error("instruction", key, value.error()));
    auto r = prompt::read_instructions_checked(*value);
    if (!r) co_return fail(guest_error("instruction", key, r.error()));
    co_return std::move(*r);
  }

 private:
  std::string key_;
  SharedGuestTarget target_;
};

class GuestSkillAdapter final : public prompt::SkillStrategy {
 public:
  GuestSkillAdapter(std::string key, SharedGuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}

  Awaitable<std::vector<prompt::SkillRef>> applicable(const prompt::StrategyContext& ctx,
                                                      core::TokenBudget& budget) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    prompt::StrategyContext c = ctx;
    core::TokenBudget b = budget;
    auto value = co_await guest_operation(std::move(target), "applicable", [&] { return turn_args(c, b); });
    if (!value) co_return fail(guest_error("skill", key, value.error()));
    auto r = prompt::read_skill_refs_checked(*value);
    if (!r) co_return fail(guest_error("skill", key, r.error()));
    co_return std::move(*r);
  }

 private:
  std::string key_;
  SharedGuestTarget target_;
};

class GuestMemoryAdapter final : public prompt::MemoryStrategy {
 public:
  GuestMemoryAdapter(std::string key, SharedGuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}

  Awaitable<std::vector<core::MemoryChunk>> retrieve(const prompt::StrategyContext& ctx,
                                                     core::TokenBudget& budget) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    prompt::StrategyContext c = ctx;
    core::TokenBudget b = budget;
    auto value = co_await guest_operation(std::move(target), "retrieve", [&] { return turn_args(c, b); });
    if (!value) co_return fail(guest_error("memory", key, value.error()));
    auto r = prompt::read_memory_chunks_checked(*value);
    if (!r) co_return fail(guest_error("memory", key, r.error()));
    co_return std::move(*r);
  }

  Awaitable<void> store(core::MemoryItem item) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    core::MemoryItem mine = std::move(item);
    auto value = co_await guest_operation(std::move(target), "store", [&]() -> PyObject* {
      Ref d = Ref::steal(memory_item_to_py(mine));
      return d ? PyTuple_Pack(1, d.get()) : nullptr;
    });
    // The answer is converted (a failure counts) and then ignored.
    if (!value) co_return fail(guest_error("memory", key, value.error()));
    co_return Result<void>{};
  }

 private:
  std::string key_;
  SharedGuestTarget target_;
};

class GuestPersonaAdapter final : public prompt::PersonaStrategy {
 public:
  GuestPersonaAdapter(std::string key, SharedGuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}

  // The budget is only read: the guest reports its own estimate.
  Awaitable<prompt::RenderedPersona> resolve(const prompt::StrategyContext& ctx,
                                             core::TokenBudget& budget) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    prompt::StrategyContext c = ctx;
    core::TokenBudget b = budget;
    auto value = co_await guest_operation(std::move(target), "resolve", [&] { return turn_args(c, b); });
    if (!value) co_return fail(guest_error("persona", key, value.error()));
    auto r = prompt::read_rendered_persona(*value);
    if (!r) co_return fail(guest_error("persona", key, "invalid RenderedPersona shape: " + r.error().message));
    co_return std::move(*r);
  }

 private:
  std::string key_;
  SharedGuestTarget target_;
};

// The registered object under (kind, key), or nullptr with "<what> registered with key \"k\"" as
// a KeyError. Nothing is called on the object.
template <class Adapter>
std::shared_ptr<Adapter> lookup(const char* kind, const char* what, std::string_view key) {
  GuestObject found = guest_lookup(kind, key);
  if (!found) {
    Ref msg = Ref::steal(to_py(fmt::format("no {} registered with key {}", what, quoted(key))));
    if (msg) PyErr_SetObject(PyExc_KeyError, msg.get());
    return nullptr;
  }
  return std::make_shared<Adapter>(std::string(key), std::make_shared<GuestTarget>(std::move(found)));
}

template <class C, auto Lookup>
PyObject* build(const Params& params, CallArgs call) {
  BoundArgs a;
  if (!bind(params, call, a)) return nullptr;
  std::string key;
  if (!extract(a[0], "key", key)) return nullptr;
  auto adapter = Lookup(key);
  if (!adapter) return nullptr;
  return C::wrap({std::move(key), std::move(adapter)});
}

PyObject* build_instruction(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "build_guest_instruction_strategy", {"key"}};
  return build<GuestInstructionClass, &guest_instruction_strategy>(kParams, call);
}
PyObject* build_memory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "build_guest_memory_strategy", {"key"}};
  return build<GuestMemoryStrategyClass, &guest_memory_strategy>(kParams, call);
}
PyObject* build_skill(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "build_guest_skill_strategy", {"key"}};
  return build<GuestSkillStrategyClass, &guest_skill_strategy>(kParams, call);
}
PyObject* build_persona(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "build_guest_persona", {"key"}};
  return build<GuestPersonaClass, &guest_persona_strategy>(kParams, call);
}

template <PyObject* (*F)(PyObject*, CallArgs)>
PyMethodDef def(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry::fastcall<F>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

PyMethodDef g_builders[] = {
    def<&build_instruction>("build_guest_instruction_strategy", "build_guest_instruction_strategy(key)\n--\n\n"),
    def<&build_memory>("build_guest_memory_strategy", "build_guest_memory_strategy(key)\n--\n\n"),
    def<&build_skill>("build_guest_skill_strategy", "build_guest_skill_strategy(key)\n--\n\n"),
    def<&build_persona>("build_guest_persona", "build_guest_persona(key)\n--\n\n"),
};

}  // namespace

prompt::InstructionStrategyHandle guest_instruction_strategy(std::string_view key) {
  return lookup<GuestInstructionAdapter>("strategy:instruction", "instruction strategy", key);
}
prompt::SkillStrategyHandle guest_skill_strategy(std::string_view key) {
  return lookup<GuestSkillAdapter>("strategy:skill", "skill strategy", key);
}
prompt::MemoryStrategyHandle guest_memory_strategy(std::string_view key) {
  return lookup<GuestMemoryAdapter>("strategy:memory", "memory strategy", key);
}
prompt::PersonaStrategyHandle guest_persona_strategy(std::string_view key) {
  return lookup<GuestPersonaAdapter>("persona", "persona", key);
}

int add_bound_function(PyObject* module, PyMethodDef* d) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  Ref fn = Ref::steal(PyCFunction_NewEx(d, module, modname.get()));
  if (!fn) return -1;
  return add_to_module(module, d->ml_name, fn.get());
}

int add_guest_strategy_builders(PyObject* guest_module) {
  for (PyMethodDef& d : g_builders)
    if (add_bound_function(guest_module, &d) < 0) return -1;
  return 0;
}

}  // namespace nuvro::py
