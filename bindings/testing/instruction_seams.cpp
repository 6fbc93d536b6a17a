// Test seams of `instruction`. No operation of the module takes a task, behaviour or instruction
// strategy back, so `instruction` carries drivers for the test suite:
//   _test_resolve(handle, ctx=None, remaining=0)   awaitable: the str of a TaskStrategy or
//                                                  BehaviorStrategy
//   _test_render(handle, ctx=None, remaining=0)    awaitable: RenderedInstructions
//   _test_register_instruction(key, target)        stores target under the kind "instruction",
//                                                  which no public registration writes
// `ctx` is None or a dict as for the strategy seams (strategy_seams.cpp).
#include <cstdint>
#include <string>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/classes/instruction.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/testing/seams.hpp"

namespace nuvro::py {

bool strategy_context_from_test_py(PyObject* o, prompt::StrategyContext& out);  // strategy_seams.cpp

namespace {

using prompt::Awaitable;

PyObject* test_resolve(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "_test_resolve", {"handle", "ctx", "remaining"}, 1};
  BoundArgs a;
  prompt::StrategyContext ctx;
  std::uint32_t remaining = 0;
  if (!bind(kParams, call, a) || !strategy_context_from_test_py(a[1], ctx) || !extract(a[2], "remaining", remaining))
    return nullptr;
  auto text = [](std::string&& s) { return to_py(s); };
  if (TaskStrategyClass::is_instance(a[0])) {
    auto run = [](prompt::TaskStrategyHandle h, prompt::StrategyContext ctx, core::TokenBudget b) -> Awaitable<std::string> {
      co_return co_await h->resolve(ctx, b);
    };
    return future_into_py(run(TaskStrategyClass::value(a[0]), std::move(ctx), core::TokenBudget(remaining)), text);
  }
  prompt::BehaviorStrategyHandle h;
  if (!extract_arg<BehaviorStrategyClass>(a[0], "handle", h)) return nullptr;
  auto run = [](prompt::BehaviorStrategyHandle h, prompt::StrategyContext ctx, core::TokenBudget b) -> Awaitable<std::string> {
    co_return co_await h->resolve(ctx, b);
  };
  return future_into_py(run(std::move(h), std::move(ctx), core::TokenBudget(remaining)), text);
}

PyObject* test_render(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "_test_render", {"handle", "ctx", "remaining"}, 1};
  BoundArgs a;
  prompt::InstructionStrategyHandle h;
  prompt::StrategyContext ctx;
  std::uint32_t remaining = 0;
  if (!bind(kParams, call, a) || !extract_arg<InstructionStrategyClass>(a[0], "handle", h) ||
      !strategy_context_from_test_py(a[1], ctx) || !extract(a[2], "remaining", remaining))
    return nullptr;
  auto run = [](prompt::InstructionStrategyHandle h, prompt::StrategyContext ctx,
                core::TokenBudget b) -> Awaitable<prompt::RenderedInstructions> { co_return co_await h->render(ctx, b); };
  return future_into_py(run(std::move(h), std::move(ctx), core::TokenBudget(remaining)),
                        [](prompt::RenderedInstructions&& r) { return RenderedInstructionsClass::wrap(std::move(r)); });
}

PyObject* test_register_instruction(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "_test_register_instruction", {"key", "target"}};
  BoundArgs a;
  std::string key;
  if (!bind(kParams, call, a) || !extract(a[0], "key", key)) return nullptr;
  return guest_handle_to_py(guest_register("instruction", key, a[1]));
}

PyMethodDef g_instruction_seams[] = {
    fastcall_def<&test_resolve>("_test_resolve"),
    fastcall_def<&test_render>("_test_render"),
    fastcall_def<&test_register_instruction>("_test_register_instruction"),
};

}  // namespace

int add_instruction_seams(PyObject* instruction) { return add_seam_functions(instruction, g_instruction_seams); }

}  // namespace nuvro::py
