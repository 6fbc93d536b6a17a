// Test seams of `persona`: no operation of the module resolves a persona, applies an emphasis or
// calls a reconciler, so these drive the handles and report the budget left:
//   _test_resolve(persona, ctx=None, remaining=0)           awaitable: (RenderedPersona, remaining)
//   _test_apply(emphasis, value, ctx=None, remaining=0)     awaitable: (RenderedPersona, remaining)
//   _test_reconcile(reconciler, layers)                     PersonaValue; layers [(RenderedPersona, w)]
// `ctx` is the strategy seams' dict ("agent_id", "team_id", "org_id", "user", "history").
#include <optional>
#include <utility>
#include <vector>

#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/persona.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/testing/seams.hpp"

namespace nuvro::py {

// Lets Python run persona and emphasis strategies against a token budget of its choosing, and
// merge weighted layers through a reconciler. The two strategy drivers read the context dict
// first, then start a coroutine that owns the handle, the context and the budget, and both finish
// in rendered_and_left, which pairs the persona with the tokens left. The reconciler driver is
// synchronous: its list items pass through the local convert overload and the result is returned
// directly.
bool strategy_context_from_test_py(PyObject* o, prompt::StrategyContext& out);  // strategy_seams.cpp

namespace {

using Rendered = std::pair<prompt::RenderedPersona, std::uint32_t>;

// Each step runs only if the one before it succeeded, so a failed conversion ends in nullptr.
// PyTuple_Pack takes references of its own, and p and n drop theirs on return.
PyObject* rendered_and_left(Rendered&& r) {
  Ref p = Ref::steal(RenderedPersonaClass::wrap(std::move(r.first)));
  Ref n = p ? Ref::steal(PyLong_FromUnsignedLong(r.second)) : Ref();
  return n ? PyTuple_Pack(2, p.get(), n.get()) : nullptr;
}

PyObject* test_resolve(Val<PersonaClass> persona, PyObject* ctx, std::uint32_t remaining) {
  prompt::StrategyContext c;
  if (!strategy_context_from_test_py(ctx, c)) return nullptr;
  // The lambda captures nothing on purpose: captures would live in run, which is gone once this
  // function returns, while parameters are kept in the coroutine's frame.
  auto run = [](prompt::PersonaStrategyHandle h, prompt::StrategyContext c,
                std::uint32_t remaining) -> prompt::Awaitable<Rendered> {
    core::TokenBudget b(remaining);
    auto r = co_await h->resolve(c, b);
    if (!r) co_return fail(std::move(r.error()));
    // The budget is read only after resolve has finished, so a strategy that takes 30 from 100
    // reports 70. On an error no remainder is reported.
    co_return Rendered{std::move(*r), b.remaining};
  };
  return future_into_py(run(std::move(persona.value), std::move(c), remaining), &rendered_and_left);
}

PyObject* test_apply(Val<PersonaEmphasisClass> emphasis, Val<PersonaValueClass> value, PyObject* ctx,
                     std::uint32_t remaining) {
  prompt::StrategyContext c;
  if (!strategy_context_from_test_py(ctx, c)) return nullptr;
  auto run = [](prompt::EmphasisStrategyHandle h, prompt::PersonaValue v, prompt::StrategyContext c,
                std::uint32_t remaining) -> prompt::Awaitable<Rendered> {
    core::TokenBudget b(remaining);
    auto r = co_await h->apply(v, c, b);
    if (!r) co_return fail(std::move(r.error()));
    co_return Rendered{std::move(*r), b.remaining};
  };
  return future_into_py(run(std::move(emphasis.value), std::move(value.value), std::move(c), remaining),
                        &rendered_and_left);
}

struct LayerResult {
  std::pair<prompt::RenderedPersona, float> layer;
};
bool convert(PyObject* o, LayerResult& out) {
  // PyTuple_GET_ITEM checks neither type nor size, so this test has to come first. A two-item list
  // is refused as well.
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
    PyErr_SetString(PyExc_TypeError, "layers items must be (RenderedPersona, weight) pairs");
    return false;
  }
  // The py:: is needed: inside this namespace the plain name finds the LayerResult overload and
  // hides the outer ones, which handle the float.
  return extract_clone<RenderedPersonaClass>(PyTuple_GET_ITEM(o, 0), out.layer.first) &&
         py::convert(PyTuple_GET_ITEM(o, 1), out.layer.second);
}

Obj<PersonaValueClass> test_reconcile(Val<PersonaReconcilerClass> reconciler, std::vector<LayerResult> layers) {
  std::vector<std::pair<prompt::RenderedPersona, float>> ls;
  // Unwraps the pairs in their given order; layers is this call's own copy, so it may be emptied.
  for (auto& l : layers) ls.push_back(std::move(l.layer));
  return {reconciler.value->reconcile(ls)};
}

PyMethodDef g_persona_seams[] = {
    function<&test_resolve>("_test_resolve", {"persona", "ctx", "remaining"}, 1),
    function<&test_apply>("_test_apply", {"emphasis", "value", "ctx", "remaining"}, 2),
    function<&test_reconcile>("_test_reconcile", {"reconciler", "layers"}),
};

}  // namespace

int add_persona_seams(PyObject* persona) { return add_seam_functions(persona, g_persona_seams); }

}  // namespace nuvro::py
