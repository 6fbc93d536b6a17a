/*
 * Runs persona strategies and reconcilers written in Python. A strategy is called under the lock,
 * awaited without it if it returned a coroutine, then read back under the lock, and its token
 * estimate is charged to the budget. A reconciler is synchronous: it receives all layers at once
 * and must answer directly. The two also fail differently, since a strategy returns an error to
 * its caller while a reconciler logs a warning and yields an empty persona.
 */
#include "bindings/guest/persona_python.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/classes/persona.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/call.hpp"
#include "bindings/guest/strategy_call.hpp"
#include "engine/base/log.hpp"
#include "engine/prompt/result_json.hpp"

namespace nuvro::py {
namespace {

using prompt::Awaitable;

// Separate prefixes tell a failed call from a returned value that could not be read.
constexpr const char* kResolve = "persona strategy resolve: ";
constexpr const char* kResult = "persona strategy result: ";
constexpr const char* kClosing = "the Python interpreter is shutting down";
constexpr const char* kLogTarget = "nuvro_agents::persona";

CoreError internal(const char* prefix, const std::string& text) { return CoreError::internal(prefix + text); }
CoreError internal(const char* prefix, const PyError& e) { return caused(internal(prefix, e.text), e); }

// A RenderedPersona as it is; else its JSON form read as an object. Lock held.
Result<prompt::RenderedPersona> read_rendered(PyObject* o) {
  if (RenderedPersonaClass::is_instance(o)) {
    prompt::RenderedPersona r;
    if (!extract_clone<RenderedPersonaClass>(o, r)) return fail(internal(kResult, fetch_py_error()));
    return r;
  }
  std::optional<Json> j = py_to_json(o);
  if (!j) return fail(internal(kResult, fetch_py_error()));
  // Reached only by values that converted to JSON. One with an unsuitable shape, such as a list,
  // leaves no Python error behind, so the message below is spelled out by hand.
  if (auto r = prompt::read_persona_result(*j)) return std::move(*r);
  return fail(internal(kResult, "ValueError: persona strategy must return RenderedPersona or dict"));
}

class PyPersonaStrategy final : public prompt::PersonaStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override {
    // The target is visited only while this object is its sole owner. During a resolve the
    // coroutine holds a share as well, and reporting the references then could make the collector
    // treat objects still in use as garbage.
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }
  explicit PyPersonaStrategy(std::shared_ptr<GuestTarget> target) : target_(std::move(target)) {}

  Awaitable<prompt::RenderedPersona> resolve(const prompt::StrategyContext& ctx,
                                             core::TokenBudget& budget) const override {
    // The target and context are copied into the coroutine frame to last across the await. The
    // budget remains a reference and is written at the end, so the caller must keep it alive until
    // then.
    std::shared_ptr<GuestTarget> target = target_;
    prompt::StrategyContext c = ctx;
    // Python gets this number as a snapshot; the engine's budget changes only through the charge
    // below.
    const std::uint32_t remaining = budget.remaining;
    PyHandle returned;
    std::optional<CoreError> err;
    {
      // The guard's scope closes before the await, so the lock is not held while suspended. Errors
      // are parked in err for the same reason and returned once it is released.
      GilGuard gil(std::nothrow);
      if (!gil.ok()) {
        err = internal(kResolve, kClosing);
      } else if (Ref r = call_guest_method(*target, "resolve", Lacking::factory_else_target,
          [&] { return context_and_budget(c, remaining).release(); })) {
        returned = PyHandle::from(std::move(r));
      } else {
        err = internal(kResolve, fetch_py_error());
      }
    }
    if (err) co_return fail(std::move(*err));
    Result<PyHandle> value = co_await await_if_coroutine(std::move(returned));
    if (!value) co_return fail(std::move(value.error()));

    Result<prompt::RenderedPersona> out = [&]() -> Result<prompt::RenderedPersona> {
      GilGuard gil(std::nothrow);
      if (!gil.ok()) return fail(internal(kResult, kClosing));
      auto r = read_rendered(value->get());
      // The reference is dropped here because value outlives the guard, and releasing a Python
      // object needs the lock.
      value->reset();
      return r;
    }();
    if (!out) co_return fail(std::move(out.error()));
    // Charged only after a readable result, so a failed strategy leaves the budget as it was.
    prompt::charge(budget, out->estimated_tokens);
    co_return std::move(*out);
  }

 private:
  std::shared_ptr<GuestTarget> target_;
};

// [(RenderedPersona, weight), ...]; nullptr with the error set. Lock held.
PyObject* layer_list(std::span<const std::pair<prompt::RenderedPersona, float>> layers) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(layers.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    Ref p = Ref::steal(RenderedPersonaClass::wrap(layers[i].first));
    // Each step runs only if the one before succeeded, so a single check of pair covers all three
    // and the first error stays pending.
    Ref w = p ? Ref::steal(PyFloat_FromDouble(layers[i].second)) : Ref();
    Ref pair = w ? Ref::steal(PyTuple_Pack(2, p.get(), w.get())) : Ref();
    if (!pair) return nullptr;
    // The list takes over the pair's reference, hence the release.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), pair.release());
  }
  // The list is wrapped in a one-element tuple because this is the whole argument tuple: reconcile
  // receives one list, not one argument per layer.
  return PyTuple_Pack(1, list.get());
}

// The reconciled value, or the display of what went wrong. Lock held.
std::expected<prompt::PersonaValue, std::string> reconciled(GuestTarget& target,
    std::span<const std::pair<prompt::RenderedPersona, float>> layers) {
  Ref r = call_guest_method(target, "reconcile", Lacking::factory_else_target, [&] { return layer_list(layers); });
  if (!r) return std::unexpected(fetch_py_error().text);
  if (PersonaValueClass::is_instance(r.get())) {
    prompt::PersonaValue v;
    if (!extract_clone<PersonaValueClass>(r.get(), v)) return std::unexpected(fetch_py_error().text);
    return v;
  }
  // Three outcomes: negative means the check itself raised, zero an ordinary value, positive a
  // coroutine.
  int coro = is_coroutine(r.get());
  if (coro < 0) return std::unexpected(fetch_py_error().text);
  if (coro) {
    // Closed so that it is not reported again as never awaited.
    Ref closed = Ref::steal(PyObject_CallMethod(r.get(), "close", nullptr));
    if (!closed) PyErr_Clear();
    return std::unexpected("TypeError: persona reconciler must return synchronously, not a coroutine");
  }
  std::optional<Json> j = py_to_json(r.get());
  if (!j) return std::unexpected(fetch_py_error().text);
  if (auto v = prompt::read_reconciled_persona(*j)) return std::move(*v);
  return std::unexpected("ValueError: persona reconciler must return PersonaValue or dict");
}

class PyPersonaReconciler final : public prompt::PersonaReconciler, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override {
    // The same sole-owner rule as in PyPersonaStrategy.
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }
  PyPersonaReconciler(std::shared_ptr<GuestTarget> target, std::string key)
      : target_(std::move(target)), key_(std::move(key)) {}

  prompt::PersonaValue reconcile(std::span<const std::pair<prompt::RenderedPersona, float>> layers) const override {
    // The lambda confines the lock to the Python work, so the warning below is logged after it is
    // released.
    std::expected<prompt::PersonaValue, std::string> v = [&]() -> std::expected<prompt::PersonaValue, std::string> {
      GilGuard gil(std::nothrow);
      if (!gil.ok()) return std::unexpected(kClosing);
      return reconciled(*target_, layers);
    }();
    if (v) return std::move(*v);
    // The agent would otherwise lose its identity without a trace.
    log::warn(kLogTarget, "python persona reconciler failed; using an empty persona",
              {{"key", key_}, {"error", v.error()}});
    // The interface returns a plain value with no room for an error, so an empty persona stands
    // for every failure.
    return {};
  }

 private:
  std::shared_ptr<GuestTarget> target_;
  // Used only to name the reconciler in the warning.
  std::string key_;
};

}  // namespace

prompt::PersonaStrategyHandle make_py_persona_strategy(GuestObject target) {
  return std::make_shared<PyPersonaStrategy>(std::make_shared<GuestTarget>(std::move(target)));
}

prompt::PersonaReconcilerHandle make_py_persona_reconciler(GuestObject target, std::string key) {
  return std::make_shared<PyPersonaReconciler>(std::make_shared<GuestTarget>(std::move(target)), std::move(key));
}

}  // namespace nuvro::py
