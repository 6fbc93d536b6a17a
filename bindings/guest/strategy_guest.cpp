/*
 * Lets Python objects from the guest registry serve as the engine's instruction, skill, memory and
 * persona strategies. A builder called from Python goes through build_guest_adapter to one of the
 * lookups near the end, which wraps the registered object in an adapter without calling it. When
 * the engine later runs an operation, the adapter copies its inputs, hands a method name and an
 * argument builder to guest_operation, and reads the JSON that comes back into an engine record. A
 * failure in either the call or the reading becomes a guest_error that carries the registry key.
 */
#include "bindings/guest/strategy_guest.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/prompt/persona_json.hpp"
#include "engine/prompt/result_json.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;
using prompt::Awaitable;

// "guest <noun> <key>: <text>" as a strategy error.
CoreError guest_error(std::string_view noun, const std::string& key, std::string_view text) {
  // With noun "skill", key "faq" and text "ValueError: bad" the message is "guest skill faq:
  // ValueError: bad".
  return CoreError::strategy(fmt::format("guest {} {}: {}", noun, key, text));
}

// (context dict, budget dict); nullptr with the error set.
PyObject* turn_args(const prompt::StrategyContext& ctx, const core::TokenBudget& budget) {
  Ref c = Ref::steal(strategy_context_to_py(ctx));
  // The budget is converted only if the context was, so no Python call runs while the first error
  // is set.
  Ref b = c ? Ref::steal(budget_to_py(budget.remaining, budget.reserved)) : Ref();
  // PyTuple_Pack takes its own references, so c and b can drop theirs on return; the caller owns
  // the new tuple.
  return b ? PyTuple_Pack(2, c.get(), b.get()) : nullptr;
}

// Every operation copies what it needs at its first poll: a share of the target, the key and
// the values handed to it.
class GuestInstructionAdapter final : public prompt::InstructionStrategy, public PyRefHolder {
 public:
  // The target's references are reported to the garbage collector only while this adapter is the
  // sole owner. An operation in flight holds another share that the collector cannot see;
  // reporting the references then could make an object still in use look like unreachable garbage.
  int traverse_py(visitproc visit, void* arg) const override { return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0; }
  GuestInstructionAdapter(std::string key, SharedGuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}

  Awaitable<prompt::RenderedInstructions> render(const prompt::StrategyContext& ctx,
                                                 const core::TokenBudget& budget) const override {
    // These copies live in the coroutine frame, so after the first suspension neither the adapter
    // nor the caller's ctx and budget is touched again. They must still be alive when the
    // coroutine first runs.
    SharedGuestTarget target = target_;
    std::string key = key_;
    prompt::StrategyContext c = ctx;
    core::TokenBudget b = budget;
    // The lambda may capture c and b by reference because this frame stays suspended until
    // guest_operation finishes. It creates Python objects, so it is left to run under the lock
    // that guest_operation takes.
    auto value = co_await guest_operation(std::move(target), "render", [&] { return turn_args(c, b); });
    if (!value) co_return fail(guest_error("instruction", key, value.error()));
    // The JSON is plain engine data, so it is read here without the lock.
    auto r = prompt::read_instructions_checked(*value);
    if (!r) co_return fail(guest_error("instruction", key, r.error()));
    co_return std::move(*r);
  }

 private:
  std::string key_;
  SharedGuestTarget target_;
};

class GuestSkillAdapter final : public prompt::SkillStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0; }
  GuestSkillAdapter(std::string key, SharedGuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}

  Awaitable<std::vector<prompt::SkillRef>> applicable(const prompt::StrategyContext& ctx,
                                                      core::TokenBudget& budget) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    prompt::StrategyContext c = ctx;
    // The budget arrives as a mutable reference, but the guest sees a dict made from this copy;
    // nothing it does there changes the caller's budget.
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

// Both operations share one target, so a retrieve and a store in flight together each hold a share
// of it, and traverse_py reports nothing until both are released.
class GuestMemoryAdapter final : public prompt::MemoryStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0; }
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
    // Moved into a named local that the argument builder below can refer to for as long as the
    // call is pending.
    core::MemoryItem mine = std::move(item);
    // Unlike the other operations, store passes a single positional argument, the item's dict. A
    // failed conversion returns null with the Python error set, which surfaces below as the
    // failure of the call.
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

class GuestPersonaAdapter final : public prompt::PersonaStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0; }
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
    // This reader returns an error object rather than plain text, so its message is taken out and
    // prefixed, giving "guest persona k: invalid RenderedPersona shape: " and the reader's message
    // for key "k".
    if (!r) co_return fail(guest_error("persona", key, "invalid RenderedPersona shape: " + r.error().message));
    co_return std::move(*r);
  }

 private:
  std::string key_;
  SharedGuestTarget target_;
};

PyObject* build_instruction(PyObject*, CallArgs call) {
  // Declares the one parameter, `key`, which build_guest_adapter binds and then reads as a[0]; the
  // two must stay in step.
  static constexpr Params kParams{nullptr, "build_guest_instruction_strategy", {"key"}};
  return build_guest_adapter<GuestInstructionClass, &guest_instruction_strategy>(kParams, call);
}
PyObject* build_memory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "build_guest_memory_strategy", {"key"}};
  return build_guest_adapter<GuestMemoryStrategyClass, &guest_memory_strategy>(kParams, call);
}
PyObject* build_skill(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "build_guest_skill_strategy", {"key"}};
  return build_guest_adapter<GuestSkillStrategyClass, &guest_skill_strategy>(kParams, call);
}
PyObject* build_persona(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "build_guest_persona", {"key"}};
  return build_guest_adapter<GuestPersonaClass, &guest_persona_strategy>(kParams, call);
}

// Python function objects keep pointers to their PyMethodDef entries, so this table has static
// storage. The part of each docstring before "--" is the signature that CPython exposes as
// __text_signature__, and it must start with the function's own name.
PyMethodDef g_builders[] = {
    fastcall_def<&build_instruction>("build_guest_instruction_strategy",
                                     "build_guest_instruction_strategy(key)\n--\n\n"),
    fastcall_def<&build_memory>("build_guest_memory_strategy", "build_guest_memory_strategy(key)\n--\n\n"),
    fastcall_def<&build_skill>("build_guest_skill_strategy", "build_guest_skill_strategy(key)\n--\n\n"),
    fastcall_def<&build_persona>("build_guest_persona", "build_guest_persona(key)\n--\n\n"),
};

}  // namespace

// The first string is the registry kind and must match the one used at registration; the second
// only words the KeyError. Each call makes a new adapter with its own GuestTarget, even for a key
// looked up before.
prompt::InstructionStrategyHandle guest_instruction_strategy(std::string_view key) {
  return guest_adapter<GuestInstructionAdapter>("strategy:instruction", "instruction strategy", key);
}
prompt::SkillStrategyHandle guest_skill_strategy(std::string_view key) {
  return guest_adapter<GuestSkillAdapter>("strategy:skill", "skill strategy", key);
}
prompt::MemoryStrategyHandle guest_memory_strategy(std::string_view key) {
  return guest_adapter<GuestMemoryAdapter>("strategy:memory", "memory strategy", key);
}
// The kind here is plain "persona", without the "strategy:" prefix of the other three.
prompt::PersonaStrategyHandle guest_persona_strategy(std::string_view key) {
  return guest_adapter<GuestPersonaAdapter>("persona", "persona", key);
}

int add_guest_strategy_builders(PyObject* guest_module) { return add_functions(guest_module, g_builders); }

}  // namespace nuvro::py
