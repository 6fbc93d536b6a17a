// Python objects as the engine's prompt strategies, in two reading modes that differ on purpose:
// the strict adapters behind the `guest` handles (GuestInstruction, GuestSkillStrategy,
// GuestMemoryStrategy, GuestPersona: results read by the strict record readers, a bad shape fails
// the call) and the lenient adapters behind the `strategy` submodule's *_from_factory handles
// (results read by the lenient readers: what does not fit is skipped). Both resolve their target
// through GuestTarget.
#include "bindings/guest/strategies.hpp"

#include "bindings/guest/strategy_call.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/borrow.hpp"
#include "bindings/classes/strategy.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/call.hpp"
#include "engine/prompt/persona_json.hpp"
#include "engine/prompt/result_json.hpp"

namespace nuvro::py {

// ==== strict readers: the guest submodule's handles ============================================
namespace {

namespace asio = boost::asio;
using prompt::Awaitable;

// "guest <noun> <key>: <text>" as a strategy error.
CoreError guest_error(std::string_view noun, const std::string& key, std::string_view text) {
  // For noun "skill", key "k1" and text "boom" the message is "guest skill k1: boom".
  return CoreError::strategy(fmt::format("guest {} {}: {}", noun, key, text));
}
// Builds the same message from the error's text, then attaches the Python error itself as the
// cause, so it is not reduced to a string.
CoreError guest_error(std::string_view noun, const std::string& key, const PyError& e) {
  return caused(guest_error(noun, key, std::string_view(e.text)), e);
}

// (context dict, budget dict); nullptr with the error set.
PyObject* turn_args(const prompt::StrategyContext& ctx, const core::TokenBudget& budget) {
  // The budget dict is built only when the context dict was, so no Python call is made with an
  // error already set. Both `remaining` and `reserved` are handed over here, while the lenient
  // adapters pass `remaining` alone.
  Ref c = Ref::steal(strategy_context_to_py(ctx));
  Ref b = c ? Ref::steal(budget_to_py(budget.remaining, budget.reserved)) : Ref();
  // PyTuple_Pack takes references of its own, so the two dicts live on in the tuple when `c` and
  // `b` are dropped.
  return b ? PyTuple_Pack(2, c.get(), b.get()) : nullptr;
}

// Every operation copies what it needs at its first poll: a share of the target, the key and
// the values handed to it.
class StrictInstructionStrategy final : public prompt::InstructionStrategy, public PyRefHolder {
 public:
  // The target's references are reported only while this adapter holds the one share. An operation
  // in flight holds another, and the collector must not take references that are also kept alive
  // from there as belonging to this adapter alone, or it could clear an object still in use.
  int traverse_py(visitproc visit, void* arg) const override { return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0; }
  StrictInstructionStrategy(std::string key, SharedGuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}

  // `ctx` and `budget` are references to the caller's objects, so they are copied before the first
  // suspension. The argument builder refers to the copies `c` and `b`, which live in this
  // coroutine's frame until the await is over.
  Awaitable<prompt::RenderedInstructions> render(const prompt::StrategyContext& ctx,
                                                 const core::TokenBudget& budget) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    prompt::StrategyContext c = ctx;
    core::TokenBudget b = budget;
    auto value = co_await guest_operation(std::move(target), "render", [&] { return turn_args(c, b); });
    if (!value) co_return fail(guest_error("instruction", key, value.error()));
    // Reached only when the call itself succeeded. A failed call and an answer of the wrong shape
    // are reported under the same noun and key, and differ only in the text that follows.
    auto r = prompt::read_instructions_checked(*value);
    if (!r) co_return fail(guest_error("instruction", key, r.error()));
    co_return std::move(*r);
  }

 private:
  std::string key_;
  SharedGuestTarget target_;
};

// Works as the instruction adapter does, but its budget parameter is writable. It is only copied,
// so the caller finds its budget unchanged whatever the skills cost.
class StrictSkillStrategy final : public prompt::SkillStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0; }
  StrictSkillStrategy(std::string key, SharedGuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}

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

// Two operations over one shared target, so an instance made by a factory serves both `retrieve`
// and `store`. Failures of either carry the noun "memory".
class StrictMemoryStrategy final : public prompt::MemoryStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0; }
  StrictMemoryStrategy(std::string key, SharedGuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}

  Awaitable<std::vector<core::MemoryChunk>> retrieve(const prompt::StrategyContext& ctx,
                                                     core::TokenBudget& budget) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    prompt::StrategyContext c = ctx;
    // The guest is shown a copy of the budget. Nothing is written back, so a caller that wants the
    // chunks counted must do it itself.
    core::TokenBudget b = budget;
    auto value = co_await guest_operation(std::move(target), "retrieve", [&] { return turn_args(c, b); });
    if (!value) co_return fail(guest_error("memory", key, value.error()));
    auto r = prompt::read_memory_chunks_checked(*value);
    if (!r) co_return fail(guest_error("memory", key, r.error()));
    co_return std::move(*r);
  }

  // The item comes by value and is moved into the frame, where the argument builder can still read
  // it when guest_operation gets round to calling it.
  Awaitable<void> store(core::MemoryItem item) const override {
    SharedGuestTarget target = target_;
    std::string key = key_;
    core::MemoryItem mine = std::move(item);
    auto value = co_await guest_operation(std::move(target), "store", [&]() -> PyObject* {
      // When the item cannot be turned into a dict, null is returned with the Python error set,
      // and the store fails without the guest being called.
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

// Differs from the other strict adapters in how it reports a badly shaped answer: an extra label
// goes before the reader's message.
class StrictPersonaStrategy final : public prompt::PersonaStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0; }
  StrictPersonaStrategy(std::string key, SharedGuestTarget target) : key_(std::move(key)), target_(std::move(target)) {}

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
    // With key "sage" the text is "guest persona sage: invalid RenderedPersona shape: " and the
    // reader's message. A failed call, just above, comes without the label, which tells the two
    // apart.
    if (!r) co_return fail(guest_error("persona", key, "invalid RenderedPersona shape: " + r.error().message));
    co_return std::move(*r);
  }

 private:
  std::string key_;
  SharedGuestTarget target_;
};


// Each entry ties a Python class to the function that makes its handle from a key. The table must
// have static lifetime, since Python function objects keep pointing at their PyMethodDef. The "--"
// line after the signature is what lets Python read it as the function's text signature instead of
// as plain documentation.
PyMethodDef g_builders[] = {
    function<&build_guest_adapter<GuestInstructionClass, &guest_instruction_strategy>>("build_guest_instruction_strategy", {"key"},
        "build_guest_instruction_strategy(key)\n--\n\n"),
    function<&build_guest_adapter<GuestMemoryStrategyClass, &guest_memory_strategy>>("build_guest_memory_strategy", {"key"},
        "build_guest_memory_strategy(key)\n--\n\n"),
    function<&build_guest_adapter<GuestSkillStrategyClass, &guest_skill_strategy>>("build_guest_skill_strategy", {"key"},
        "build_guest_skill_strategy(key)\n--\n\n"),
    function<&build_guest_adapter<GuestPersonaClass, &guest_persona_strategy>>("build_guest_persona", {"key"},
        "build_guest_persona(key)\n--\n\n"),
};

}  // namespace

prompt::InstructionStrategyHandle guest_instruction_strategy(std::string_view key) {
  return guest_adapter<StrictInstructionStrategy>("strategy:instruction", "instruction strategy", key);
}
prompt::SkillStrategyHandle guest_skill_strategy(std::string_view key) {
  return guest_adapter<StrictSkillStrategy>("strategy:skill", "skill strategy", key);
}
prompt::MemoryStrategyHandle guest_memory_strategy(std::string_view key) {
  return guest_adapter<StrictMemoryStrategy>("strategy:memory", "memory strategy", key);
}
// The first argument is plain "persona", without the "strategy:" that the three functions above
// put before theirs.
prompt::PersonaStrategyHandle guest_persona_strategy(std::string_view key) {
  return guest_adapter<StrictPersonaStrategy>("persona", "persona", key);
}

int add_guest_strategy_builders(PyObject* guest_module) { return add_functions(guest_module, g_builders); }


// ==== lenient readers: the strategy submodule's Python strategies ==============================
namespace lenient {
namespace {

namespace asio = boost::asio;
using prompt::Awaitable;

// One asynchronous call of `method` on the object answering it (strategy_call.hpp).
template <class BuildArgs>
Awaitable<PyHandle> call_and_await(SharedGuestTarget target, const char* method, const char* prefix, BuildArgs build) {
  // The `py::` is needed: the bare name would find this wrapper instead of the function it
  // forwards to. The target and the builder are moved into the closure, so nothing refers to this
  // function's parameters after it has returned the awaitable.
  return py::call_and_await(prefix, [target = std::move(target), method, build = std::move(build)] {
    // `build` gives an owning Ref and release() passes that ownership on as a raw pointer. An
    // empty Ref becomes null, which stands for a build that failed with the Python error set.
    return call_guest_method(*target, method, Lacking::factory_else_target, [&] { return build().release(); });
  });
}

// The same call, its value read by `read`; a plain value is read under the call's hold of the lock.
template <class T, class BuildArgs, class Read>
Awaitable<T> call_and_read(SharedGuestTarget target, const char* method, const char* prefix, BuildArgs build,
                           const char* read_prefix, Read read) {
  // Two prefixes are passed because there are two places to fail: `prefix` names the call,
  // `read_prefix` the reading of its value. `read` works on a Python object, and answers nullopt
  // with the Python error set when it cannot use it.
  return py::call_and_read<T>(
      prefix,
      [target = std::move(target), method, build = std::move(build)] {
        return call_guest_method(*target, method, Lacking::factory_else_target, [&] { return build().release(); });
      },
      read_prefix, std::move(read));
}

// Takes the answer as an iterable of ToolRef objects, not through JSON. Despite the lenient family
// it belongs to, nothing is skipped: one item that cannot be extracted fails the whole selection.
class LenientToolStrategy final : public prompt::ToolStrategy, public PyRefHolder {
 public:
  // The same rule as in the strict adapters. The factory functions at the end give each lenient
  // adapter a GuestTarget of its own, so a count above one here means that an operation is in
  // flight.
  int traverse_py(visitproc visit, void* arg) const override {
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }
  explicit LenientToolStrategy(SharedGuestTarget target) : target_(std::move(target)) {}

  Awaitable<std::vector<prompt::ToolRef>> select(const prompt::StrategyContext& ctx,
                                                 core::TokenBudget& budget) const override {
    SharedGuestTarget target = target_;
    prompt::StrategyContext c = ctx;
    // Only the number is kept, so the caller's budget is neither referred to after a suspension
    // nor lowered by the selection.
    const std::uint32_t remaining = budget.remaining;
    co_return co_await call_and_read<std::vector<prompt::ToolRef>>(
        std::move(target), "select", "tool strategy select: ", [&] { return context_and_budget(c, remaining); },
        "tool strategy refs: ", [](PyObject* o) -> std::optional<std::vector<prompt::ToolRef>> {
          // A list, a tuple or a generator will do. An object that cannot be iterated leaves a
          // TypeError, reported after "tool strategy refs: ".
          Ref it = Ref::steal(PyObject_GetIter(o));
          if (!it) return std::nullopt;
          std::vector<prompt::ToolRef> refs;
          // PyIter_Next gives null both at the end and when the iterator raises, so the loop stops
          // the same way in either case.
          while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
            prompt::ToolRef ref;
            if (!extract_clone<ToolRefClass>(item.get(), ref)) return std::nullopt;
            refs.push_back(std::move(ref));
          }
          // Tells the two endings apart. A generator that yields two refs and then raises has left
          // two entries in `refs`; without this check they would be returned as a complete answer.
          if (PyErr_Occurred()) return std::nullopt;
          return refs;
        });
  }

 private:
  SharedGuestTarget target_;
};

// The JSON form of a result; the bridge's own error when it cannot be had.
std::optional<Json> as_json(PyObject* o) { return py_to_json(o); }

// A turn operation answered through the JSON bridge: `method(context, {"remaining": n})`, awaited,
// its JSON form read by `read`.
template <class T>
Awaitable<T> json_turn(SharedGuestTarget target, prompt::StrategyContext c, std::uint32_t remaining, const char* method,
                       const char* call_prefix, const char* result_prefix, T (*read)(const Json&)) {
  // The parameters are taken by value because this is a coroutine: they sit in its frame, where
  // the builder reaches `c` and `remaining` by reference during the await.
  Result<Json> j = co_await call_and_read<Json>(
      std::move(target), method, call_prefix, [&] { return context_and_budget(c, remaining); }, result_prefix,
      &as_json);
  if (!j) co_return fail(std::move(j.error()));
  // By now the answer is a plain C++ value, so no Python object is touched here. `read` returns a
  // T and has no way to report an error, so failures come only from the call or from the
  // conversion to JSON.
  co_return read(*j);
}

// Leaves the work to json_turn and supplies just the method name, the two error prefixes and the
// reader.
class LenientSkillStrategy final : public prompt::SkillStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override {
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }
  explicit LenientSkillStrategy(SharedGuestTarget target) : target_(std::move(target)) {}

  Awaitable<std::vector<prompt::SkillRef>> applicable(const prompt::StrategyContext& ctx,
                                                      core::TokenBudget& budget) const override {
    SharedGuestTarget target = target_;
    prompt::StrategyContext c = ctx;
    const std::uint32_t remaining = budget.remaining;
    // A call that fails is reported after "skill strategy applicable: ", a value with no JSON form
    // after "skill strategy result: ". A value that has a JSON form goes to the lenient reader,
    // whatever its shape.
    co_return co_await json_turn(std::move(target), std::move(c), remaining, "applicable",
                                 "skill strategy applicable: ", "skill strategy result: ",
                                 &prompt::read_skill_refs_lenient);
  }

 private:
  SharedGuestTarget target_;
};

// The two operations treat the answer differently: `retrieve` reads it through JSON, while `store`
// never looks at it.
class LenientMemoryStrategy final : public prompt::MemoryStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override {
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }
  explicit LenientMemoryStrategy(SharedGuestTarget target) : target_(std::move(target)) {}

  Awaitable<std::vector<core::MemoryChunk>> retrieve(const prompt::StrategyContext& ctx,
                                                     core::TokenBudget& budget) const override {
    SharedGuestTarget target = target_;
    prompt::StrategyContext c = ctx;
    // Taken before the first suspension, like the copy of the context, because `budget` belongs to
    // the caller.
    const std::uint32_t remaining = budget.remaining;
    co_return co_await json_turn(std::move(target), std::move(c), remaining, "retrieve",
                                 "memory strategy retrieve: ", "memory strategy result: ",
                                 &prompt::read_memory_chunks_lenient);
  }

  // A coroutine is awaited and its errors count, but the value is not converted. An answer with no
  // JSON form therefore passes here, while the strict adapter's `store` would fail on it.
  Awaitable<void> store(core::MemoryItem item) const override {
    SharedGuestTarget target = target_;
    core::MemoryItem mine = std::move(item);
    Result<PyHandle> r = co_await call_and_await(std::move(target), "store", "memory strategy store: ", [&] {
      Ref d = Ref::steal(memory_item_to_py(mine));
      // Either step can fail; both then give an empty Ref with the Python error set, which ends
      // the call under the "memory strategy store: " prefix.
      return d ? Ref::steal(PyTuple_Pack(1, d.get())) : Ref();
    });
    if (!r) co_return fail(std::move(r.error()));
    // The value is released unread; dropping it off the lock queues the release.
    r->reset();
    co_return Result<void>{};
  }

 private:
  SharedGuestTarget target_;
};

// The one synchronous adapter here. A single hold of the lock covers building the arguments, the
// call and the reading of the decision, and the calling thread waits for all of it. Since nothing
// suspends, `target_` is used directly, with no copied share.
class LenientPolicyStrategy final : public prompt::PolicyStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override {
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }
  explicit LenientPolicyStrategy(SharedGuestTarget target) : target_(std::move(target)) {}

  Result<prompt::PolicyVerdict> evaluate(const prompt::Policy& policy,
                                         std::optional<std::string_view> subject) const override {
    static constexpr const char* kPrefix = "policy strategy: ";
    std::optional<std::string> subj;
    if (subject) subj.emplace(*subject);
    // Declared before every Ref below, so those are destroyed first and give up their references
    // while the lock is still held.
    GilGuard gil(std::nothrow);
    if (auto err = interpreter_closing(gil, kPrefix)) return fail(std::move(*err));
    Ref p = Ref::steal(PolicyClass::wrap(policy));
    Ref s = !p ? Ref() : subj ? Ref::steal(PyUnicode_DecodeUTF8(subj->data(), Py_ssize_t(subj->size()), "replace"))
                              : Ref::borrow(Py_None);
    Ref args = s ? Ref::steal(PyTuple_Pack(2, p.get(), s.get())) : Ref();
    // Called only with a complete tuple, whose ownership goes to call_guest_method through
    // release(). If any step before it failed, `r` is empty and the first error is still set for
    // python_failure.
    Ref r = args ? call_guest_method(*target_, "evaluate", Lacking::factory_else_target,
        [&] { return args.release(); }) : Ref();
    if (!r) return fail(python_failure(kPrefix));
    // Never awaited: a coroutine is refused like any object that is not a PolicyDecision.
    prompt::PolicyDecision d;
    if (!extract_clone<PolicyDecisionClass>(r.get(), d)) return fail(python_failure(kPrefix));
    return prompt::PolicyVerdict::from_decision(d);
  }

 private:
  SharedGuestTarget target_;
};

// Routing gets no budget, so the guest method is called with the context dict as its only
// argument.
class LenientRoutingStrategy final : public prompt::RoutingStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override {
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }
  explicit LenientRoutingStrategy(SharedGuestTarget target) : target_(std::move(target)) {}

  Awaitable<prompt::RoutingTarget> route(const prompt::StrategyContext& ctx) const override {
    SharedGuestTarget target = target_;
    prompt::StrategyContext c = ctx;
    co_return co_await call_and_read<prompt::RoutingTarget>(
        std::move(target), "route", "routing strategy: ",
        [&] {
          Ref d = Ref::steal(strategy_context_to_py(c));
          // The dict is wrapped in a tuple of one, because call_guest_method expects the builder
          // to give the whole argument tuple.
          return d ? Ref::steal(PyTuple_Pack(1, d.get())) : Ref();
        },
        "routing strategy result: ", [](PyObject* o) -> std::optional<prompt::RoutingTarget> {
          prompt::RoutingTarget t;
          // The answer has to be a RoutingTarget object, as no JSON form is tried. Otherwise the
          // error left by extract_clone is reported after "routing strategy result: ".
          if (!extract_clone<RoutingTargetClass>(o, t)) return std::nullopt;
          return t;
        });
  }

 private:
  SharedGuestTarget target_;
};

}  // namespace
}  // namespace lenient

using namespace lenient;

// Every call makes a new GuestTarget, so two strategies built from the same factory object each
// get an instance of their own. The factory is not called here but on the first need, so a failure
// in it shows up in an operation and not while the handle is made.
prompt::ToolStrategyHandle make_lenient_tool_strategy(SharedPy target) {
  return std::make_shared<LenientToolStrategy>(std::make_shared<GuestTarget>(std::move(target)));
}
prompt::SkillStrategyHandle make_lenient_skill_strategy(SharedPy target) {
  return std::make_shared<LenientSkillStrategy>(std::make_shared<GuestTarget>(std::move(target)));
}
// `retrieve` and `store` of this handle go through the same GuestTarget, so what a factory-made
// instance stores is there for its own later retrievals.
prompt::MemoryStrategyHandle make_lenient_memory_strategy(SharedPy target) {
  return std::make_shared<LenientMemoryStrategy>(std::make_shared<GuestTarget>(std::move(target)));
}
// A factory behind this handle runs inside the first `evaluate`, on the calling thread and under
// the same hold of the lock.
prompt::PolicyStrategyHandle make_lenient_policy_strategy(SharedPy target) {
  return std::make_shared<LenientPolicyStrategy>(std::make_shared<GuestTarget>(std::move(target)));
}
prompt::RoutingStrategyHandle make_lenient_routing_strategy(SharedPy target) {
  return std::make_shared<LenientRoutingStrategy>(std::make_shared<GuestTarget>(std::move(target)));
}

}  // namespace nuvro::py
