/*
 * Calls a Python object's `resolve` or `render` and turns the answer into prompt text or rendered
 * instructions. The strategy classes are thin: each passes its shared target, a copy of the
 * context and the remaining budget to a coroutine, which goes through call_turn and then reads the
 * result with the lock held. Owning these copies lets the coroutine outlive the adapter and the
 * caller's arguments. Call failures and result failures carry separate prefixes.
 */
#include "bindings/guest/instruction_guest.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/classes/instruction.hpp"
#include "bindings/guest/strategy_call.hpp"

namespace nuvro::py {
namespace {

using prompt::Awaitable;
using SharedTarget = std::shared_ptr<GuestTarget>;

// One call of `method` with (context dict, {"remaining": n}); the value after awaiting.
Awaitable<PyHandle> call_turn(const SharedTarget& target, const char* method, const char* prefix,
                              const prompt::StrategyContext& ctx, std::uint32_t remaining) {
  // The target is captured by value but the context by reference, so `ctx` must live until the
  // await ends. The callers meet this by keeping it in their own coroutine frame and awaiting the
  // call at once.
  return call_and_await(prefix, [target, method, &ctx, remaining] {
    return call_guest_method(*target, method, Lacking::factory_else_target,
        [&] { return context_and_budget(ctx, remaining).release(); });
  });
}

// An empty optional means that the conversion was refused, with the Python error left for
// read_locked to report. An empty string is a valid answer and is not confused with that.
std::optional<std::string> read_text(PyObject* o) {
  std::string s;
  if (!convert(o, s)) return std::nullopt;
  return s;
}

// The named item of a dict, borrowed; nullptr when absent (no error) or on an error (set).
PyObject* dict_item(PyObject* dict, const char* name) {
  // The WithError lookup is needed because plain PyDict_GetItem hides errors, and a failed lookup
  // would then look like an absent key. The result is borrowed, so it may be used only while the
  // dict keeps it.
  Ref key = interned_name(name);
  return key ? PyDict_GetItemWithError(dict, key.get()) : nullptr;
}

// Tries the native class first and copies its contents, so the Python object is not tied to the
// result. Otherwise a real dict or a subclass is required; other mapping types are refused with a
// type error.
std::optional<prompt::RenderedInstructions> read_instructions(PyObject* o) {
  prompt::RenderedInstructions out;
  if (RenderedInstructionsClass::is_instance(o)) {
    if (!extract_clone<RenderedInstructionsClass>(o, out)) return std::nullopt;
    return out;
  }
  if (!PyDict_Check(o)) {
    raise_type_mismatch(o, "PyDict");
    return std::nullopt;
  }
  PyObject* prompt = dict_item(o, "system_prompt");
  if (!prompt) {
    // A null item has two meanings. KeyError is set only when no error is pending, so that a
    // failure inside the lookup keeps its own error.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "missing 'system_prompt'");
    return std::nullopt;
  }
  if (!convert(prompt, out.system_prompt)) return std::nullopt;
  PyObject* tokens = dict_item(o, "estimated_tokens");
  // Absence is fine here and leaves the field at its initial value; only a lookup that raised is a
  // failure. A present value must convert, so None is not a way to leave it out.
  if (!tokens && PyErr_Occurred()) return std::nullopt;
  if (tokens && !convert(tokens, out.estimated_tokens)) return std::nullopt;
  return out;
}

// The text answered by `resolve`, with the adapter's two prefixes.
Awaitable<std::string> resolve_text(SharedTarget target, prompt::StrategyContext ctx, std::uint32_t remaining,
                                    const char* call_prefix, const char* result_prefix) {
  // Awaited without the lock in hand; read_locked takes over the handle and runs read_text for the
  // conversion. The prefixes are bare pointers, which works because the callers pass string
  // literals.
  Result<PyHandle> r = co_await call_turn(target, "resolve", call_prefix, ctx, remaining);
  if (!r) co_return fail(std::move(r.error()));
  co_return read_locked<std::string>(std::move(*r), result_prefix, read_text);
}

// Differs from the behaviour adapter only in its base class and its prefixes; both share
// resolve_text.
class PyTaskStrategy final : public prompt::TaskStrategy, public PyRefHolder {
 public:
  explicit PyTaskStrategy(GuestObject target) : target_(std::make_shared<GuestTarget>(std::move(target))) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }
  // An ordinary function, not a coroutine: the context is copied and the budget read before it
  // returns, so neither reference has to stay valid while the result is awaited.
  Awaitable<std::string> resolve(const prompt::StrategyContext& ctx, const core::TokenBudget& budget) const override {
    return resolve_text(target_, ctx, budget.remaining, "task resolve: ", "task resolve result: ");
  }

 private:
  SharedTarget target_;
};

class PyBehaviorStrategy final : public prompt::BehaviorStrategy, public PyRefHolder {
 public:
  explicit PyBehaviorStrategy(GuestObject target) : target_(std::make_shared<GuestTarget>(std::move(target))) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }
  Awaitable<std::string> resolve(const prompt::StrategyContext& ctx, const core::TokenBudget& budget) const override {
    return resolve_text(target_, ctx, budget.remaining, "behavior resolve: ", "behavior resolve result: ");
  }

 private:
  SharedTarget target_;
};

// The counterpart of resolve_text for `render`: parameters by value for the same reason, with
// read_instructions as the reader.
Awaitable<prompt::RenderedInstructions> render_instructions(SharedTarget target, prompt::StrategyContext ctx,
                                                            std::uint32_t remaining) {
  Result<PyHandle> r = co_await call_turn(target, "render", "instruction render: ", ctx, remaining);
  if (!r) co_return fail(std::move(r.error()));
  co_return read_locked<prompt::RenderedInstructions>(std::move(*r), "instruction render result: ",
                                                      read_instructions);
}

class PyInstructionStrategy final : public prompt::InstructionStrategy, public PyRefHolder {
 public:
  explicit PyInstructionStrategy(GuestObject target) : target_(std::make_shared<GuestTarget>(std::move(target))) {}
  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }
  // The budget is a snapshot: a change to it after this call does not reach the Python method.
  Awaitable<prompt::RenderedInstructions> render(const prompt::StrategyContext& ctx,
                                                 const core::TokenBudget& budget) const override {
    return render_instructions(target_, ctx, budget.remaining);
  }

 private:
  SharedTarget target_;
};

}  // namespace

// Each handle gets a GuestTarget of its own, so two strategies made from one factory object do not
// share an instance.
prompt::TaskStrategyHandle make_py_task_strategy(GuestObject target) {
  return std::make_shared<PyTaskStrategy>(std::move(target));
}
prompt::BehaviorStrategyHandle make_py_behavior_strategy(GuestObject target) {
  return std::make_shared<PyBehaviorStrategy>(std::move(target));
}
prompt::InstructionStrategyHandle make_py_instruction_strategy(GuestObject target) {
  return std::make_shared<PyInstructionStrategy>(std::move(target));
}

}  // namespace nuvro::py
