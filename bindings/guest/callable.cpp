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

// ---- the context dictionary ------------------------------------------------------------------

// The int for budget counter `slot` (a new reference): the one made last on this thread when the
// count is the same, as it mostly is from one stage to the next. Ints are immutable, so sharing
// one is not seen; the few kept stay until the process ends.
PyObject* budget_int(int slot, std::uint64_t value) {
  struct Kept {
    std::uint64_t value;
    PyObject* obj = nullptr;
  };
  thread_local Kept kept[4];
  Kept& k = kept[slot];
  if (k.obj && k.value == value) return Py_NewRef(k.obj);
  PyObject* o = PyLong_FromUnsignedLongLong(value);
  if (!o) return nullptr;
  Py_XSETREF(k.obj, Py_NewRef(o));
  k.value = value;
  return o;
}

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
  if (!put(1, budget_int(0, ctx.tokens.remaining)) || !put(2, budget_int(1, ctx.time.remaining_ms)) ||
      !put(3, budget_int(2, ctx.money.remaining_micro_usd)) ||
      !put(4, budget_int(3, ctx.iterations.remaining)) || !put(5, to_py(ctx.trace)))
    return {};
  return d;
}

// The attribute `invoke` of `target`: 1 with `out` set, 0 when there is none, -1 with an error.
// Looked up without raising AttributeError for the common case of a plain function.
int lookup_invoke(PyObject* target, Ref& out) {
  static PyObject* const name = PyUnicode_InternFromString("invoke");
  if (!name) return -1;
  if (Py_IS_TYPE(target, &PyFunction_Type)) {
    // A plain function's attributes are its type's (which has no `invoke`) and its own dict.
    PyObject* dict = reinterpret_cast<PyFunctionObject*>(target)->func_dict;
    if (!dict || PyDict_GET_SIZE(dict) == 0) return 0;
  }
  PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int r = PyObject_GetOptionalAttr(target, name, &found);
#else
  int r = _PyObject_LookupAttr(target, name, &found);
#endif
  out = Ref::steal(found);
  return r;
}

// Whether calling `target` (its `invoke`, when it has one) only makes a coroutine, told from the
// types alone, so that no Python code (a __getattr__, a property) runs on the thread that asks,
// the loop's: an `invoke` counts only where the class's own lookup finds a plain function that
// no instance entry hides. Anything that only running code could tell counts as not: the call
// goes to a lane, where `invoke` is looked up once. Lock held.
bool only_makes_coroutine(PyObject* target) {
  static PyObject* const name = PyUnicode_InternFromString("invoke");
  static PyObject* const getattr_name = PyUnicode_InternFromString("__getattr__");
  if (!name || !getattr_name) {
    PyErr_Clear();
    return false;
  }
  // A bound method's attributes other than its type's own are its function's.
  PyObject* holder = PyMethod_Check(target) ? PyMethod_GET_FUNCTION(target) : target;
  PyTypeObject* type = Py_TYPE(holder);
  if (type->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(type, getattr_name)) return false;
  PyObject* method = _PyType_Lookup(type, name);
  if (method && !PyFunction_Check(method)) return false;
  if (PyObject** dict = _PyObject_GetDictPtr(holder); dict && *dict) {
    PyObject* own = PyDict_GetItemWithError(*dict, name);
    if (own || PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  }
  return makes_coroutine(method ? method : target);
}

// ---- PyCallable ------------------------------------------------------------------------------

class PyCallable final : public agent::Callable, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return visit_ref(target_, visit, arg); }

  PyCallable(std::string label, SharedPy target)
      : label_(std::move(label)), target_(std::move(target)) {}

  CallOp call(Json input, CallContext ctx) const override {
    co_await leave_loop_thread();
    PyHandle coro;
    {
      GilGuard gil;
      std::optional<agent::CallResult> done = step(input, ctx, coro);
      if (done) co_return std::move(*done);
    }
    co_return co_await after_coroutine(std::move(coro));
  }

  // The target runs here (lock held or taken, in a copy of the caller's context as on an engine
  // thread). A coroutine it gives becomes a task of this thread's loop at once, in the caller's
  // context, and the operation waits for it; without a loop here it goes the way of `call`.
  agent::CallNow call_now(Json input, CallContext ctx, agent::NowOptions options) const override {
    // Once the interpreter is closing, a daemon thread must not start Python work here (it could
    // be ended inside it); the engine path parks it instead.
    if (interpreter_closing()) return call(std::move(input), std::move(ctx));
    if (options.guest_code || (options.guest_coroutines && makes_coroutine_only())) return call_here(input, ctx);
    return call(std::move(input), std::move(ctx));
  }

  // call_now on an input the caller keeps: the target gets it converted, so what is left of the
  // call once it gives a coroutine refers to neither argument.
  agent::CallNow call_now_borrowed(const Json& input, const CallContext& ctx) const {
    if (interpreter_closing()) return call(input, ctx);
    return call_here(input, ctx);
  }

  // Whether calling the target only makes a coroutine (only_makes_coroutine). Lock taken.
  bool makes_coroutine_only() const {
    GilGuard gil;
    return only_makes_coroutine(target_->get());
  }

  // The whole call from the thread running `loop` (lock held), for a target that only makes a
  // coroutine: the future of what `call` would give. Nothing of the engine is left once the
  // coroutine has given its value, so it is awaited on the loop itself.
  PyObject* call_on_loop(PyObject* loop, const Json& input, const CallContext& ctx) const {
    auto finish = [](agent::CallResult r) -> PyObject* {
      return r ? json_to_py(*r) : raise_core_error(r.error());
    };
    PyHandle coro;
    NestedCall nested(" in a Python callable called in place");
    if (!nested.entered()) return done_future(loop, finish(std::unexpected(internal_error("py callable: ", fetch_py_error()))));
    std::optional<agent::CallResult> done;
    {
      FreshContext fresh;
      InPlaceOfEngine in_place;
      done = step(input, ctx, coro);
    }
    if (done) return done_future(loop, finish(std::move(*done)));
    // An eager task factory runs the coroutine's first steps inside this call.
    PyObject* fut = future_of_task_here(loop, coro.get(), &awaited_json, finish);
    if (fut) return fut;
    return done_future(loop, finish(std::unexpected(internal_error("py callable inspect: ", fetch_py_error()))));
  }

  std::string_view label() const override { return label_; }

 private:
  // The target run on this thread as call_now runs it, lock taken here.
  agent::CallNow call_here(const Json& input, const CallContext& ctx) const {
    PyHandle coro;
    GilGuard gil;
    NestedCall nested(" in a Python callable called in place");
    if (!nested.entered()) return std::unexpected(internal_error("py callable: ", fetch_py_error()));
    {
      CallerContext copy;
      InPlaceOfEngine in_place;
      std::optional<agent::CallResult> done = step(input, ctx, coro);
      if (done) return std::move(*done);
    }
    Ref loop = running_loop();
    if (!loop) {
      PyErr_Clear();
      return after_coroutine(std::move(coro));
    }
    auto waiting = await_task_here(coro.get(), &awaited_json);
    if (!waiting) return std::unexpected(internal_error("py callable inspect: ", fetch_py_error()));
    return std::move(*waiting);
  }

  // Lock held: calls the target and gives its result as JSON, or nullopt with `coro` set when
  // it gave a coroutine.
  std::optional<agent::CallResult> step(const Json& input, const CallContext& ctx, PyHandle& coro) const {
    Ref r = invoke(input, ctx);
    if (!r) return std::unexpected(internal_error("py callable: ", fetch_py_error()));
    int c = is_coroutine(r.get());
    if (c < 0) return std::unexpected(internal_error("py callable inspect: ", fetch_py_error()));
    if (c == 1) {
      coro = PyHandle::from(std::move(r));
      return std::nullopt;
    }
    return result_json(r.get());
  }

  // What a coroutine's task gave, as the call's result.
  static agent::CallResult awaited_json(PyObject* value, const PyError* error) {
    if (!value) return std::unexpected(internal_error("py callable await: ", *error));
    return result_json(value);
  }

  static agent::CallResult result_json(PyObject* result) {
    std::optional<Json> j = py_to_json(result);
    if (!j) return std::unexpected(internal_error("py callable result: ", fetch_py_error()));
    return std::move(*j);
  }

  // Without the lock: the coroutine runs on its loop; then its value as JSON.
  static CallOp after_coroutine(PyHandle coro) {
    CoroutineOutcome out = co_await await_coroutine(std::move(coro));
    switch (out.kind) {
      case CoroutineOutcome::Kind::Value:
        break;
      case CoroutineOutcome::Kind::NotScheduled:
        co_return std::unexpected(internal_error("py callable inspect: ", out.error));
      case CoroutineOutcome::Kind::Raised:
        co_return std::unexpected(internal_error("py callable await: ", out.error));
    }
    GilGuard gil;
    agent::CallResult r = result_json(out.value.get());
    out.value.reset();
    co_return r;
  }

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

namespace {

// A Python predicate as the branch's test: a named function object, so the collector's walk can
// find the function inside the branch that holds it.
struct PyPredicate {
  SharedPy target;

  Result<bool> operator()(const Json& input) const {
    GilGuard gil;
    CallerContext copy;  // as on an engine thread, also where it runs on the caller's
    InPlaceOfEngine in_place;
    auto failed = [] {
      return std::unexpected(internal_error("py predicate: ", fetch_py_error()));
    };
    Ref in = Ref::steal(json_to_py(input));
    if (!in) return failed();
    Ref r = Ref::steal(PyObject_CallOneArg(target->get(), in.get()));
    if (!r) return failed();
    int truth = PyObject_IsTrue(r.get());
    if (truth < 0) return failed();
    return truth == 1;
  }
};

int visit_py_predicate(const void* part, visitproc visit, void* arg) {
  const auto* p = static_cast<const agent::Predicate*>(part)->target<PyPredicate>();
  return p ? visit_ref(p->target, visit, arg) : 0;
}
[[maybe_unused]] const bool g_predicate_part = add_opaque_part(typeid(agent::Predicate), &visit_py_predicate);

}  // namespace

agent::PredicateRef py_predicate(SharedPy target) {
  return std::make_shared<const agent::Predicate>(PyPredicate{std::move(target)});
}

agent::CallableRef make_py_callable(std::string label, SharedPy target) {
  return std::make_shared<PyCallable>(std::move(label), std::move(target));
}

std::optional<agent::CallNow> py_callable_call_now_borrowed(const agent::Callable& c, const Json& input,
                                                            const CallContext& ctx) {
  auto* py = dynamic_cast<const PyCallable*>(&c);
  if (!py) return std::nullopt;
  return py->call_now_borrowed(input, ctx);
}

std::optional<PyObject*> py_callable_call_on_loop(const agent::Callable& c, PyObject* loop,
                                                  const Json& input, const CallContext& ctx) {
  auto* py = dynamic_cast<const PyCallable*>(&c);
  if (!py || !py->makes_coroutine_only()) return std::nullopt;
  return py->call_on_loop(loop, input, ctx);
}

}  // namespace nuvro::py
