// Python objects as engine callables and predicates (the `callable` submodule's from_callable,
// from_factory and branch_). A callable target is the function itself: target.invoke(input, ctx)
// when it has `invoke`, else target(input, ctx).
#include "bindings/guest/callable.hpp"

#include <optional>
#include <string>
#include <utility>

#include "bindings/catalogue/getters.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/panic.hpp"
#include "bindings/frame/py_refs.hpp"

namespace nuvro::py {

using agent::CallOp;
using core::CallContext;

namespace {

CoreError internal(std::string_view prefix, const std::string& python_error) {
  return CoreError::internal(std::string(prefix) + python_error);
}

// ---- the context dictionary ------------------------------------------------------------------

// Keys in the order agent_id (when set), tokens_remaining, time_ms_remaining,
// money_micro_usd_remaining, iterations_remaining, trace. Lock held.
Ref context_dict(const CallContext& ctx) {
  // Interned once: the dictionary is built anew for every call of every Python target.
  static PyObject* const keys[] = {
      PyUnicode_InternFromString("agent_id"),
      PyUnicode_InternFromString("tokens_remaining"),
      PyUnicode_InternFromString("time_ms_remaining"),
      PyUnicode_InternFromString("money_micro_usd_remaining"),
      PyUnicode_InternFromString("iterations_remaining"),
      PyUnicode_InternFromString("trace"),
  };
  for (PyObject* k : keys)
    if (!k) throw Panic("could not intern the context dictionary keys");
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  auto put = [&](int key, PyObject* value) {
    Ref v = Ref::steal(value);
    return v && PyDict_SetItem(d.get(), keys[key], v.get()) == 0;
  };
  if (ctx.agent_id && !put(0, to_py(*ctx.agent_id))) return {};
  if (!put(1, to_py(ctx.tokens.remaining)) || !put(2, to_py(ctx.time.remaining_ms)) ||
      !put(3, to_py(ctx.money.remaining_micro_usd)) || !put(4, to_py(ctx.iterations.remaining)) ||
      !put(5, to_py(ctx.trace)))
    return {};
  return d;
}

// The attribute `invoke` of `target`: 1 with `out` set, 0 when there is none, -1 with an error.
// Looked up without raising AttributeError for the common case of a plain function.
int lookup_invoke(PyObject* target, Ref& out) {
  static PyObject* const name = PyUnicode_InternFromString("invoke");
  if (!name) return -1;
  PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int r = PyObject_GetOptionalAttr(target, name, &found);
#else
  int r = _PyObject_LookupAttr(target, name, &found);
#endif
  out = Ref::steal(found);
  return r;
}

// ---- PyCallable ------------------------------------------------------------------------------

class PyCallable final : public agent::Callable, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return visit_ref(target_, visit, arg); }

  PyCallable(std::string label, SharedPy target)
      : label_(std::move(label)), target_(std::move(target)) {}

  CallOp call(Json input, CallContext ctx) const override {
    // Step 1 and 2 under the lock: call the target, then ask whether it gave a coroutine.
    PyHandle result;
    bool is_coro = false;
    std::optional<CoreError> failed = [&]() -> std::optional<CoreError> {
      GilGuard gil;
      Ref r = invoke(input, ctx);
      if (!r) return internal("py callable: ", fetch_py_error().text);
      int c = is_coroutine(r.get());
      if (c < 0) return internal("py callable inspect: ", fetch_py_error().text);
      is_coro = c == 1;
      result = PyHandle::from(std::move(r));
      return std::nullopt;
    }();
    if (failed) co_return std::unexpected(std::move(*failed));

    // Step 3 without the lock: the coroutine runs on its loop.
    if (is_coro) {
      CoroutineOutcome out = co_await await_coroutine(std::move(result));
      switch (out.kind) {
        case CoroutineOutcome::Kind::Value:
          result = std::move(out.value);
          break;
        case CoroutineOutcome::Kind::NotScheduled:
          co_return std::unexpected(internal("py callable inspect: ", out.error.text));
        case CoroutineOutcome::Kind::Raised:
          co_return std::unexpected(internal("py callable await: ", out.error.text));
      }
    }

    // Step 4 under the lock: the result as JSON.
    co_return [&]() -> agent::CallResult {
      GilGuard gil;
      std::optional<Json> j = py_to_json(result.get());
      result.reset();
      if (!j) return std::unexpected(internal("py callable result: ", fetch_py_error().text));
      return std::move(*j);
    }();
  }

  std::string_view label() const override { return label_; }

 private:
  // target.invoke(input, ctx) or target(input, ctx); nullptr with the Python error set.
  Ref invoke(const Json& input, const CallContext& ctx) const {
    Ref in = Ref::steal(json_to_py(input));
    if (!in) return {};
    Ref d = context_dict(ctx);
    if (!d) return {};
    PyObject* target = target_->get();
    Ref method;
    int has = lookup_invoke(target, method);
    if (has < 0) return {};
    PyObject* args[] = {in.get(), d.get()};
    return Ref::steal(PyObject_Vectorcall(has ? method.get() : target, args, 2, nullptr));
  }

  std::string label_;
  SharedPy target_;
};

}  // namespace

agent::PredicateRef py_predicate(SharedPy target) {
  return std::make_shared<const agent::Predicate>([target](const Json& input) -> Result<bool> {
    GilGuard gil;
    auto failed = [] {
      return std::unexpected(CoreError::internal("py predicate: " + fetch_py_error().text));
    };
    Ref in = Ref::steal(json_to_py(input));
    if (!in) return failed();
    Ref r = Ref::steal(PyObject_CallOneArg(target->get(), in.get()));
    if (!r) return failed();
    int truth = PyObject_IsTrue(r.get());
    if (truth < 0) return failed();
    return truth == 1;
  });
}

agent::CallableRef make_py_callable(std::string label, SharedPy target) {
  return std::make_shared<PyCallable>(std::move(label), std::move(target));
}

}  // namespace nuvro::py
