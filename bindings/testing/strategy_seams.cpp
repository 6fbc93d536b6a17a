// Test seams of `strategy`: drivers that call the strategy handles directly.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/classes/core_records.hpp"
#include "bindings/classes/strategy.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/testing/seams.hpp"

namespace nuvro::py {
namespace {

// No operation of the module calls a tool, skill, policy or routing strategy through its handle,
// so `strategy` carries drivers for the test suite:
//   _test_select(handle, ctx=None, remaining=0)     awaitable: list of ToolRef
//   _test_applicable(handle, ctx=None, remaining=0) awaitable: list of SkillRef
//   _test_retrieve(handle, ctx=None, remaining=0)   awaitable: list of MemoryChunk
//   _test_store(handle, item)                       awaitable: None
//   _test_evaluate(handle, policy, subject=None)    PolicyDecision, or AgentError
//   _test_route(handle, ctx=None)                   awaitable: RoutingTarget
// `ctx` is None or a dict with "agent_id", "team_id", "org_id", "user" and "history" (a list of
// (role, content) pairs).

}  // namespace

// Also used by the guest adapters' drivers (strategy_guest_seams.cpp).
bool strategy_context_from_test_py(PyObject* o, prompt::StrategyContext& out) {
  // A null pointer counts as None: both succeed and leave `out` as the caller built it, so a
  // driver called without ctx runs with a default-built context.
  if (!o || o == Py_None) return true;
  if (!PyDict_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "ctx must be a dict or None");
    return false;
  }
  // A missing key is not an error: the lookup gives null without raising and the field keeps its
  // value. Keys other than the ones asked for here are never looked at. The looked-up values are
  // borrowed from the dict, so nothing is released.
  auto text = [&](const char* key, auto& field) {
    PyObject* v = PyDict_GetItemString(o, key);
    return !v || convert(v, field);
  };
  // Stops at the first value that does not convert. Fields before it are already written, so after
  // a false return `out` may be half filled and must not be used.
  if (!text("agent_id", out.agent_id) || !text("team_id", out.team_id) || !text("org_id", out.org_id) ||
      !text("user", out.turn.user))
    return false;
  PyObject* h = PyDict_GetItemString(o, "history");
  if (!h) return true;
  std::vector<std::pair<std::string, std::string>> pairs;
  // Both steps below use the unchecked tuple macros, so type and size are tested first. A list of
  // two, such as ["user", "hi"], is refused: only a tuple will do.
  if (!detail::convert_sequence(h, pairs, [](PyObject* item, std::pair<std::string, std::string>& p) {
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
          PyErr_SetString(PyExc_TypeError, "history items must be (role, content) pairs");
          return false;
        }
        return convert(PyTuple_GET_ITEM(item, 0), p.first) && convert(PyTuple_GET_ITEM(item, 1), p.second);
      }))
    return false;
  // Roles are looked up only once the whole sequence has converted. With an unknown role in the
  // first pair and a malformed second item, the caller therefore sees the TypeError of the second,
  // not the ValueError of the first.
  for (auto& [role, content] : pairs) {
    auto r = prompt::role_from_name(role);
    if (!r) {
      PyErr_Format(PyExc_ValueError, "unknown role %s", role.c_str());
      return false;
    }
    out.turn.history.push_back({*r, std::move(content)});
  }
  return true;
}

namespace {

bool context_from_py(PyObject* o, prompt::StrategyContext& out) { return strategy_context_from_test_py(o, out); }

// Binds the call, then converts handle, ctx and remaining in that order, stopping at the first
// failure. The bound arguments end with this function, so the results go to variables the caller
// owns.
template <class HandleClass>
bool turn_args(const Params& p, CallArgs call, typename HandleClass::Value& h, prompt::StrategyContext& ctx,
               std::uint32_t& remaining) {
  BoundArgs a;
  return bind(p, call, a) && extract_arg<HandleClass>(a[0], "handle", h) && context_from_py(a[1], ctx) &&
         extract(a[2], "remaining", remaining);
}

// One strategy turn of a handle's `Method` with a fresh budget of `remaining`, its results wrapped
// as a list of `ResultClass`.
template <class HandleClass, auto Method, class ResultClass, const Params& P>
PyObject* test_turn(PyObject*, CallArgs call) {
  using Handle = typename HandleClass::Value;
  Handle h;
  prompt::StrategyContext ctx;
  std::uint32_t remaining = 0;
  // A bad argument raises from the call itself; no awaitable has been made yet.
  if (!turn_args<HandleClass>(P, call, h, ctx, remaining)) return nullptr;
  using Out = std::vector<typename ResultClass::Value>;
  // The lambda captures nothing and takes everything by value. Parameters are kept in the
  // coroutine frame, while captures would sit in the lambda object, which is gone once test_turn
  // returns. So the handle and the context stay alive however often `Method` suspends.
  auto run = [](Handle h, prompt::StrategyContext ctx, core::TokenBudget b) -> prompt::Awaitable<Out> {
    co_return co_await ((*h).*Method)(ctx, b);
  };
  return future_into_py(run(std::move(h), std::move(ctx), core::TokenBudget(remaining)),
                        [](Out&& v) { return ResultClass::wrap_list(std::move(v)); });
}

// test_turn takes these by reference as a template argument, so they need static storage, which
// namespace scope gives them. The closing 1 is the number of required parameters: `handle` must be
// given, the other two may be left out.
constexpr Params kSelect{nullptr, "_test_select", {"handle", "ctx", "remaining"}, 1};
constexpr Params kApplicable{nullptr, "_test_applicable", {"handle", "ctx", "remaining"}, 1};
constexpr Params kRetrieve{nullptr, "_test_retrieve", {"handle", "ctx", "remaining"}, 1};

PyObject* test_store(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "_test_store", {"handle", "item"}};
  BoundArgs a;
  prompt::MemoryStrategyHandle h;
  core::MemoryItem item;
  if (!bind(kParams, call, a) || !extract_arg<MemoryStrategyHandleClass>(a[0], "handle", h) ||
      !extract_arg<MemoryItemClass>(a[1], "item", item))
    return nullptr;
  // By value for the same reason as in test_turn: the frame must own the handle and the item until
  // store has finished.
  auto run = [](prompt::MemoryStrategyHandle h, core::MemoryItem item) -> prompt::Awaitable<void> {
    co_return co_await h->store(std::move(item));
  };
  return future_into_py(run(std::move(h), std::move(item)), [] { Py_RETURN_NONE; });
}

// Has no coroutine, unlike the other drivers here: evaluate runs inside the call, and its decision
// or error comes straight back without an await.
PyObject* test_evaluate(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "_test_evaluate", {"handle", "policy", "subject"}, 2};
  BoundArgs a;
  prompt::PolicyStrategyHandle h;
  prompt::Policy policy;
  std::optional<std::string> subject;
  if (!bind(kParams, call, a) || !extract_arg<PolicyStrategyHandleClass>(a[0], "handle", h) ||
      !extract_arg<PolicyClass>(a[1], "policy", policy) || !extract(a[2], "subject", subject))
    return nullptr;
  // The view points into `subject`, which must stay alive and unchanged until evaluate returns. A
  // subject left out is passed on as nullopt, while an empty string still counts as a present one.
  std::optional<std::string_view> subj;
  if (subject) subj = *subject;
  auto r = h->evaluate(policy, subj);
  if (!r) return raise_core_error(r.error());
  return PolicyDecisionClass::wrap(r->to_decision());
}

// Written apart from test_turn because route takes no budget and yields a single target instead of
// a list.
PyObject* test_route(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "_test_route", {"handle", "ctx"}, 1};
  BoundArgs a;
  prompt::RoutingStrategyHandle h;
  prompt::StrategyContext ctx;
  if (!bind(kParams, call, a) || !extract_arg<RoutingStrategyHandleClass>(a[0], "handle", h) ||
      !context_from_py(a[1], ctx))
    return nullptr;
  auto run = [](prompt::RoutingStrategyHandle h, prompt::StrategyContext ctx) -> prompt::Awaitable<prompt::RoutingTarget> {
    co_return co_await h->route(ctx);
  };
  return future_into_py(run(std::move(h), std::move(ctx)),
                        [](prompt::RoutingTarget&& t) { return RoutingTargetClass::wrap(std::move(t)); });
}

// Each driver's name stands both here and in its Params, so a rename has to change the two
// together. The first three entries are one template, told apart by handle class, method, result
// class and Params.
PyMethodDef g_strategy_seams[] = {
    fastcall_def<&test_turn<ToolStrategyHandleClass, &prompt::ToolStrategy::select, ToolRefClass, kSelect>>(
        "_test_select"),
    fastcall_def<&test_turn<SkillStrategyHandleClass, &prompt::SkillStrategy::applicable, SkillRefClass, kApplicable>>(
        "_test_applicable"),
    fastcall_def<&test_turn<MemoryStrategyHandleClass, &prompt::MemoryStrategy::retrieve, MemoryChunkClass, kRetrieve>>(
        "_test_retrieve"),
    fastcall_def<&test_store>("_test_store"),
    fastcall_def<&test_evaluate>("_test_evaluate"),
    fastcall_def<&test_route>("_test_route"),
};

}  // namespace

// Apart from strategy_context_from_test_py, the one function here with external linkage; the
// drivers are reached through the table.
int add_strategy_seams(PyObject* strategy) { return add_seam_functions(strategy, g_strategy_seams); }

}  // namespace nuvro::py
