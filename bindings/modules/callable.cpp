// The `callable` submodule: the classes `Callable` and `Pipeline`, the combinators, and the
// callable over a Python target.
#include "bindings/classes/callable.hpp"

#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/catalogue/call_context.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/module_runtime.hpp"
#include "bindings/frame/panic.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::py {

using agent::CallableRef;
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
    PyHandle coro;
    {
      GilGuard gil;
      std::optional<agent::CallResult> done = step(input, ctx, coro);
      if (done) co_return std::move(*done);
    }
    co_return co_await after_coroutine(std::move(coro));
  }

  // The target runs here (lock held or taken, in a fresh context as on an engine thread). A
  // coroutine it gives becomes a task of this thread's loop at once, in the caller's context, and
  // the operation waits for it; without a loop here it goes the way of `call`.
  agent::CallNow call_now(Json input, CallContext ctx, agent::NowOptions options) const override {
    if (!options.guest_code) return call(std::move(input), std::move(ctx));
    PyHandle coro;
    GilGuard gil;
    {
      FreshContext fresh;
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
    if (!waiting) return std::unexpected(internal("py callable inspect: ", fetch_py_error().text));
    return std::move(*waiting);
  }

  // The whole call from the thread running `loop` (lock held): the future of what `call` would
  // give. Nothing of the engine is left once the target has given its value, so a coroutine is
  // awaited on the loop itself.
  PyObject* call_on_loop(PyObject* loop, const Json& input, const CallContext& ctx) const {
    auto finish = [](agent::CallResult r) -> PyObject* {
      return r ? json_to_py(*r) : raise_core_error(r.error());
    };
    PyHandle coro;
    std::optional<agent::CallResult> done;
    {
      FreshContext fresh;
      InPlaceOfEngine in_place;
      done = step(input, ctx, coro);
    }
    if (done) return done_future(loop, finish(std::move(*done)));
    PyObject* fut = future_of_task_here(loop, coro.get(), &awaited_json, finish);
    if (fut) return fut;
    return done_future(loop, finish(std::unexpected(internal("py callable inspect: ", fetch_py_error().text))));
  }

  std::string_view label() const override { return label_; }

 private:
  // Lock held: calls the target and gives its result as JSON, or nullopt with `coro` set when
  // it gave a coroutine.
  std::optional<agent::CallResult> step(const Json& input, const CallContext& ctx, PyHandle& coro) const {
    Ref r = invoke(input, ctx);
    if (!r) return std::unexpected(internal("py callable: ", fetch_py_error().text));
    int c = is_coroutine(r.get());
    if (c < 0) return std::unexpected(internal("py callable inspect: ", fetch_py_error().text));
    if (c == 1) {
      coro = PyHandle::from(std::move(r));
      return std::nullopt;
    }
    return result_json(r.get());
  }

  // What a coroutine's task gave, as the call's result.
  static agent::CallResult awaited_json(PyObject* value, const PyError* error) {
    if (!value) return std::unexpected(internal("py callable await: ", error->text));
    return result_json(value);
  }

  static agent::CallResult result_json(PyObject* result) {
    std::optional<Json> j = py_to_json(result);
    if (!j) return std::unexpected(internal("py callable result: ", fetch_py_error().text));
    return std::move(*j);
  }

  // Without the lock: the coroutine runs on its loop; then its value as JSON.
  static CallOp after_coroutine(PyHandle coro) {
    CoroutineOutcome out = co_await await_coroutine(std::move(coro));
    switch (out.kind) {
      case CoroutineOutcome::Kind::Value:
        break;
      case CoroutineOutcome::Kind::NotScheduled:
        co_return std::unexpected(internal("py callable inspect: ", out.error.text));
      case CoroutineOutcome::Kind::Raised:
        co_return std::unexpected(internal("py callable await: ", out.error.text));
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

// The predicate of `branch_`: the truth of target(input). A failure fails the branch call with
// "py predicate: " + the Python error, rather than quietly choosing `if_false`.
agent::PredicateRef py_predicate(SharedPy target) {
  return std::make_shared<const agent::Predicate>([target](const Json& input) -> Result<bool> {
    GilGuard gil;
    FreshContext fresh;  // as on an engine thread, also where it runs on the caller's
    InPlaceOfEngine in_place;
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

// ---- shared argument helpers -------------------------------------------------------------------

PyObject* wrap_callable(CallableRef c) { return CallableClass::wrap(std::move(c)); }

// A Callable argument taken as a share of its engine callable.
bool extract_callable(PyObject* o, const char* name, CallableRef& out) {
  return extract_arg<CallableClass>(o, name, out);
}

// `branches`: a dict read in its own order; keys as str, values as Callables. An item that does
// not convert raises its own error, not put in argument form.
bool extract_branches(PyObject* o, agent::NamedCallables& out) {
  DictArg d;
  if (!extract(o, "branches", d)) return false;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  agent::NamedCallables branches;
  while (PyDict_Next(d.dict, &pos, &key, &value)) {
    std::string name;
    if (!convert(key, name)) return false;
    CallableRef c;
    if (!extract_clone<CallableClass>(value, c)) return false;
    branches.emplace_back(std::move(name), std::move(c));
  }
  out = std::move(branches);
  return true;
}

// `input` and `ctx` of call / call_sync.
bool call_arguments(const BoundArgs& a, Json& input, CallContext& ctx) {
  input = nullptr;
  if (a.has(0) && a[0] != Py_None) {
    std::optional<Json> j = py_to_json(a[0]);
    if (!j) return false;
    input = std::move(*j);
  }
  std::optional<CallContext> c = call_context_from_py(a.has(1) ? a[1] : nullptr);
  if (!c) return false;
  ctx = std::move(*c);
  return true;
}

// True when an asyncio loop runs in this thread; -1 with an error set when that cannot be told.
int running_loop_in_this_thread() {
  // Filled under the lock, not by a guarded static: the import lets go of the lock, and a second
  // thread waiting on a static guard while holding it would deadlock with the first.
  static constinit PyObject* get_running_loop = nullptr;
  if (!get_running_loop) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return -1;
    PyObject* f = PyObject_GetAttrString(asyncio.get(), "_get_running_loop");
    if (!f) return -1;
    if (get_running_loop) Py_DECREF(f);  // another thread filled it meanwhile
    else get_running_loop = f;
  }
  Ref loop = Ref::steal(PyObject_CallNoArgs(get_running_loop));
  if (!loop) return -1;
  return loop.get() != Py_None;
}

// ---- class Callable ------------------------------------------------------------------------------

PyObject* callable_call(PyObject* self, CallArgs call) {
  static constexpr Params kCall{"Callable", "call", {"input", "ctx"}, 0};
  BoundArgs a;
  if (!bind(kCall, call, a)) return nullptr;
  CallableRef handle;
  {
    SharedRef<CallableClass> me;
    if (!me.borrow(self)) return nullptr;
    handle = *me;
  }
  Json input;
  CallContext ctx;
  if (!call_arguments(a, input, ctx)) return nullptr;
  // No loop: asyncio's error, and nothing runs.
  Ref loop = running_loop();
  if (!loop) return nullptr;
  if (auto* py = dynamic_cast<const PyCallable*>(handle.get())) return py->call_on_loop(loop.get(), input, ctx);
  StartAfterFirstTask one_wake;
  agent::CallNow now = agent::call_now_shared(handle, std::move(input), std::move(ctx), {});
  auto convert = [](Json&& v) { return json_to_py(v); };
  if (auto* r = std::get_if<agent::CallResult>(&now))
    return done_future(loop.get(), *r ? convert(std::move(**r)) : raise_core_error(r->error()));
  return future_into_py(std::move(std::get<CallOp>(now)), convert);
}

PyObject* callable_call_sync(PyObject* self, CallArgs call) {
  static constexpr Params kCallSync{"Callable", "call_sync", {"input", "ctx"}, 0};
  // Often called from daemon threads: the exit hook waits for the Python work here (the
  // conversions), and the wait itself never resumes once the interpreter is closing.
  InFlight in_flight;
  BoundArgs a;
  if (!bind(kCallSync, call, a)) return nullptr;
  CallableRef handle;
  {
    SharedRef<CallableClass> me;
    if (!me.borrow(self)) return nullptr;
    handle = *me;
  }
  Json input;
  CallContext ctx;
  if (!call_arguments(a, input, ctx)) return nullptr;

  // A thread that runs an event loop would block that loop, and a coroutine handed to it would
  // never run; an engine thread would block work the runtime needs (so would a stage run in
  // its place).
  auto engine_thread = [] {
    raise_panic("Callable.call_sync() called from an engine runtime thread; blocking it could "
                "deadlock the runtime");
    return nullptr;
  };
  if (in_place_of_engine()) return engine_thread();
  int loop = running_loop_in_this_thread();
  if (loop < 0) return nullptr;
  if (loop == 1)
    return raise(PyExc_RuntimeError,
                 "Callable.call_sync() cannot block a thread that is running an asyncio event "
                 "loop; use `await callable.call(...)` instead");
  if (rt::Runtime::current()) return engine_thread();

  // What finishes at once runs here; guest stages and waits go to the module runtime.
  agent::CallNow now =
      agent::call_now_shared(handle, std::move(input), std::move(ctx), {.guest_code = false});
  agent::CallResult r = std::holds_alternative<agent::CallResult>(now)
                            ? std::get<agent::CallResult>(std::move(now))
                            : block_on_module(std::move(std::get<CallOp>(now)));
  if (!r) return raise_core_error(r.error());
  return json_to_py(*r);
}

PyObject* callable_label(PyObject* self) {
  SharedRef<CallableClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py((*me)->label());
}

PyObject* callable_repr(PyObject* self) {
  SharedRef<CallableClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py("Callable(label=" + std::string((*me)->label()) + ")");
}

PyObject* callable_identity(PyObject*) { return wrap_callable(agent::identity_callable()); }

PyObject* from_callable_with(const Params& params, CallArgs call) {
  BoundArgs a;
  if (!bind(params, call, a)) return nullptr;
  std::optional<std::string> label;
  if (!extract(a[1], "label", label)) return nullptr;
  return wrap_callable(
      make_py_callable(label.value_or("py_callable"), share(PyHandle::borrow(a[0]))));
}

PyObject* callable_from_callable(PyObject*, CallArgs call) {
  static constexpr Params kFromCallable{"Callable", "from_callable", {"target", "label"}, 1};
  return from_callable_with(kFromCallable, call);
}

PyObject* callable_from_factory(PyObject*, CallArgs call) {
  static constexpr Params kFromFactory{"Callable", "from_factory", {"key"}};
  BoundArgs a;
  if (!bind(kFromFactory, call, a)) return nullptr;
  std::string key;
  if (!extract(a[0], "key", key)) return nullptr;
  GuestObject target = require_guest_factory("callable", key);
  if (!target) return nullptr;
  return wrap_callable(make_py_callable("guest:" + key, std::move(target)));
}

// ---- class Pipeline ------------------------------------------------------------------------------

PyObject* already_built() { return raise(PyExc_RuntimeError, "pipeline already built"); }

// The common tail of the builder methods: the receiver held exclusively, the arguments converted,
// then the check that the pipeline is still there, then the step.
template <class Step>
PyObject* extend(ExclusiveRef<PipelineClass>& me, Step&& step) {
  if (!me->has_value()) return already_built();
  agent::CallablePipeline p = std::move(**me);
  me->emplace(step(std::move(p)));
  Py_RETURN_NONE;
}

PyObject* pipeline_from(PyObject*, CallArgs call) {
  static constexpr Params kFrom{"Pipeline", "from_", {"c"}};
  BoundArgs a;
  if (!bind(kFrom, call, a)) return nullptr;
  CallableRef c;
  if (!extract_callable(a[0], "c", c)) return nullptr;
  return PipelineClass::wrap(agent::CallablePipeline::from_(std::move(c)));
}

PyObject* pipeline_then(PyObject* self, CallArgs call) {
  static constexpr Params kThen{"Pipeline", "then", {"c"}};
  BoundArgs a;
  if (!bind(kThen, call, a)) return nullptr;
  ExclusiveRef<PipelineClass> me;
  if (!me.borrow(self)) return nullptr;
  CallableRef c;
  if (!extract_callable(a[0], "c", c)) return nullptr;
  return extend(me, [&](agent::CallablePipeline p) { return std::move(p).then(std::move(c)); });
}

PyObject* pipeline_assign(PyObject* self, CallArgs call) {
  static constexpr Params kAssign{"Pipeline", "assign", {"key", "c"}};
  BoundArgs a;
  if (!bind(kAssign, call, a)) return nullptr;
  ExclusiveRef<PipelineClass> me;
  if (!me.borrow(self)) return nullptr;
  std::string key;
  CallableRef c;
  if (!extract(a[0], "key", key) || !extract_callable(a[1], "c", c)) return nullptr;
  return extend(me, [&](agent::CallablePipeline p) {
    return std::move(p).assign(std::move(key), std::move(c));
  });
}

PyObject* pipeline_fan_out_with(PyObject* self, CallArgs call) {
  static constexpr Params kFanOutWith{"Pipeline", "fan_out_with", {"branches"}};
  BoundArgs a;
  if (!bind(kFanOutWith, call, a)) return nullptr;
  ExclusiveRef<PipelineClass> me;
  if (!me.borrow(self)) return nullptr;
  agent::NamedCallables branches;
  if (!extract_branches(a[0], branches)) return nullptr;
  return extend(me, [&](agent::CallablePipeline p) {
    return std::move(p).fan_out(std::move(branches));
  });
}

PyObject* pipeline_passthrough(PyObject* self) {
  ExclusiveRef<PipelineClass> me;
  if (!me.borrow(self)) return nullptr;
  return extend(me, [](agent::CallablePipeline p) { return std::move(p).passthrough(); });
}

PyObject* pipeline_build(PyObject* self) {
  ExclusiveRef<PipelineClass> me;
  if (!me.borrow(self)) return nullptr;
  if (!me->has_value()) return already_built();
  auto built = std::make_shared<agent::CallablePipeline>(std::move(**me));
  me->reset();
  return wrap_callable(std::move(built));
}

// ---- module functions --------------------------------------------------------------------------

PyObject* fn_with_retry(PyObject*, CallArgs call) {
  static constexpr Params kWithRetry{
      nullptr, "with_retry_",
      {"inner", "max_attempts", "initial_backoff_ms", "backoff_multiplier", "max_backoff_ms"}, 1};
  BoundArgs a;
  if (!bind(kWithRetry, call, a)) return nullptr;
  CallableRef inner;
  std::uint32_t max_attempts = 3;
  std::uint64_t initial_ms = 50;
  float multiplier = 2.0f;
  std::uint64_t max_ms = 5000;
  if (!extract_callable(a[0], "inner", inner) || !extract(a[1], "max_attempts", max_attempts) ||
      !extract(a[2], "initial_backoff_ms", initial_ms) ||
      !extract(a[3], "backoff_multiplier", multiplier) ||
      !extract(a[4], "max_backoff_ms", max_ms))
    return nullptr;
  agent::CallableRetryPolicy policy;
  policy.max_attempts = max_attempts;
  policy.initial_backoff = agent::Duration::from_millis(initial_ms);
  policy.multiplier = multiplier;
  policy.max_backoff = agent::Duration::from_millis(max_ms);
  return wrap_callable(agent::with_retry(std::move(inner), policy));
}

PyObject* fn_with_timeout(PyObject*, CallArgs call) {
  static constexpr Params kWithTimeout{nullptr, "with_timeout_", {"inner", "milliseconds"}};
  BoundArgs a;
  if (!bind(kWithTimeout, call, a)) return nullptr;
  CallableRef inner;
  std::uint64_t ms = 0;
  if (!extract_callable(a[0], "inner", inner) || !extract(a[1], "milliseconds", ms)) return nullptr;
  return wrap_callable(agent::with_timeout(std::move(inner), agent::Duration::from_millis(ms)));
}

PyObject* fn_with_fallbacks(PyObject*, CallArgs call) {
  static constexpr Params kWithFallbacks{nullptr, "with_fallbacks_", {"primary", "alternates"}};
  BoundArgs a;
  if (!bind(kWithFallbacks, call, a)) return nullptr;
  CallableRef primary;
  std::vector<CallableRef> alternates;
  if (!extract_callable(a[0], "primary", primary) ||
      !extract_list<CallableClass>(a[1], "alternates", alternates))
    return nullptr;
  return wrap_callable(agent::with_fallbacks(std::move(primary), std::move(alternates)));
}

PyObject* fn_with_config(PyObject*, CallArgs call) {
  static constexpr Params kWithConfig{
      nullptr, "with_config_", {"inner", "run_name", "tags", "metadata"}, 1};
  BoundArgs a;
  if (!bind(kWithConfig, call, a)) return nullptr;
  CallableRef inner;
  agent::RunConfig config;
  std::optional<std::vector<std::string>> tags;
  if (!extract_callable(a[0], "inner", inner) || !extract(a[1], "run_name", config.run_name) ||
      !extract(a[2], "tags", tags))
    return nullptr;
  if (tags) config.tags = std::move(*tags);
  if (a.has(3) && a[3] != Py_None) {
    std::optional<Json> metadata = py_to_json(a[3]);
    if (!metadata) return nullptr;
    if (!metadata->is_object())
      return raise(PyExc_ValueError, "with_config(metadata=...) must be a dict or None");
    config.metadata = std::move(*metadata);
  }
  return wrap_callable(agent::with_config(std::move(inner), std::move(config)));
}

PyObject* fn_fan_out(PyObject*, CallArgs call) {
  static constexpr Params kFanOut{nullptr, "fan_out_", {"branches"}};
  BoundArgs a;
  if (!bind(kFanOut, call, a)) return nullptr;
  agent::NamedCallables branches;
  if (!extract_branches(a[0], branches)) return nullptr;
  return wrap_callable(agent::make_fan_out(std::move(branches)));
}

PyObject* fn_branch(PyObject*, CallArgs call) {
  static constexpr Params kBranch{nullptr, "branch_", {"predicate", "if_true", "if_false"}};
  BoundArgs a;
  if (!bind(kBranch, call, a)) return nullptr;
  CallableRef if_true, if_false;
  if (!extract_callable(a[1], "if_true", if_true) || !extract_callable(a[2], "if_false", if_false))
    return nullptr;
  std::string label = "branch(" + std::string(if_true->label()) + " | " +
                      std::string(if_false->label()) + ")";
  return wrap_callable(agent::make_branch(std::move(label),
                                          py_predicate(share(PyHandle::borrow(a[0]))),
                                          std::move(if_true), std::move(if_false)));
}

PyObject* fn_lambda(PyObject*, CallArgs call) {
  static constexpr Params kLambda{nullptr, "lambda_", {"target", "label"}, 1};
  return from_callable_with(kLambda, call);
}

PyObject* fn_passthrough(PyObject*) { return wrap_callable(agent::identity_callable()); }

template <PyObject* (*F)(PyObject*, CallArgs)>
constexpr PyCFunction fastcall_fn() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry::fastcall<F>));
}

PyMethodDef g_functions[] = {
    {"with_retry_", fastcall_fn<&fn_with_retry>(), METH_FASTCALL | METH_KEYWORDS,
     "with_retry_(inner, max_attempts=3, initial_backoff_ms=50, backoff_multiplier=2.0, "
     "max_backoff_ms=5000)\n--\n\n"},
    {"with_timeout_", fastcall_fn<&fn_with_timeout>(), METH_FASTCALL | METH_KEYWORDS,
     "with_timeout_(inner, milliseconds)\n--\n\n"},
    {"with_fallbacks_", fastcall_fn<&fn_with_fallbacks>(), METH_FASTCALL | METH_KEYWORDS,
     "with_fallbacks_(primary, alternates)\n--\n\n"},
    {"with_config_", fastcall_fn<&fn_with_config>(), METH_FASTCALL | METH_KEYWORDS,
     "with_config_(inner, run_name=None, tags=None, metadata=None)\n--\n\n"},
    {"fan_out_", fastcall_fn<&fn_fan_out>(), METH_FASTCALL | METH_KEYWORDS,
     "fan_out_(branches)\n--\n\n"},
    {"branch_", fastcall_fn<&fn_branch>(), METH_FASTCALL | METH_KEYWORDS,
     "branch_(predicate, if_true, if_false)\n--\n\n"
     "Branch on a Python predicate. The predicate is called with the\n"
     "JSON-decoded input and must return a truthy/falsy value."},
    {"lambda_", fastcall_fn<&fn_lambda>(), METH_FASTCALL | METH_KEYWORDS,
     "lambda_(target, label=None)\n--\n\n"
     "`lambda_(py_fn)` \u2014 free-function alias equivalent to\n"
     "`Callable.from_callable(py_fn)`."},
    {"passthrough", &entry::noargs<&fn_passthrough>, METH_NOARGS,
     "passthrough()\n--\n\n"
     "`passthrough()` \u2014 convenience for an identity callable."},
};

// The second names of six functions: the same function objects.
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"with_retry", "with_retry_"},         {"with_timeout", "with_timeout_"},
    {"with_fallbacks", "with_fallbacks_"}, {"with_config", "with_config_"},
    {"fan_out", "fan_out_"},               {"branch", "branch_"},
};

}  // namespace

agent::CallableRef make_py_callable(std::string label, SharedPy target) {
  return std::make_shared<PyCallable>(std::move(label), std::move(target));
}

void CallableClass::define(TypeDef& t) {
  t.doc(nullptr, "A universal handle on a callable unit of work. Python sees this one class whatever stands behind it (a pipeline, a decorator, an adapter or a runtime), and all of them dispatch through it.");
  t.method("call", &entry::fastcall<&callable_call>,
           "call($self, input=None, ctx=None)\n--\n\n"
           "`await callable.call(input, ctx)` \u2014 invoke the underlying\n"
           "callable. `input` is any JSON-serialisable Python value; `ctx`\n"
           "is an optional dict (`agent_id`, `tokens`, `time_ms`,\n"
           "`money_usd`, `iterations`, `trace`).");
  t.method("call_sync", &entry::fastcall<&callable_call_sync>,
           "call_sync($self, input=None, ctx=None)\n--\n\n"
           "Convenience: synchronously block on `call`, mostly for\n"
           "scripting / REPL use.");
  t.getter("label", &entry::getter<&callable_label>);
  t.slot(Py_tp_repr, &entry::unary<&callable_repr>);
  t.static_method("identity", &entry::noargs<&callable_identity>, METH_NOARGS,
                  "identity()\n--\n\n"
                  "Identity passthrough: useful as a starting Pipeline node.");
  t.static_method("from_callable", &entry::fastcall<&callable_from_callable>,
                  "from_callable(target, label=None)\n--\n\n"
                  "Build a `PyCallable` from a Python callable. The Python target\n"
                  "may be a regular function, an `async def`, an instance with an\n"
                  "`invoke(input, ctx)` or `__call__(input, ctx)` method, or a\n"
                  "class whose zero-arg constructor produces such an instance.");
  t.static_method("from_factory", &entry::fastcall<&callable_from_factory>,
                  "from_factory(key)\n--\n\n"
                  "Build a `PyCallable` from a previously-registered guest factory\n"
                  "key (see `nuvro_agents.guest.callable_`).");
}

void PipelineClass::define(TypeDef& t) {
  t.static_method("from_", &entry::fastcall<&pipeline_from>,
                  "from_(c)\n--\n\n"
                  "`Pipeline.from(c)` \u2014 seed a pipeline with the first stage.");
  t.method("then", &entry::fastcall<&pipeline_then>,
           "then($self, c)\n--\n\n"
           "`pipeline.then(c)` \u2014 chain another stage.");
  t.method("assign", &entry::fastcall<&pipeline_assign>,
           "assign($self, key, c)\n--\n\n"
           "`pipeline.assign(key, c)` \u2014 augment the current value-as-object\n"
           "with the result of `c` under `key`.");
  t.method("fan_out_with", &entry::fastcall<&pipeline_fan_out_with>,
           "fan_out_with($self, branches)\n--\n\n"
           "`pipeline.fan_out({name: c, ...})` \u2014 inline parallel stage.");
  t.method("passthrough", &entry::noargs<&pipeline_passthrough>, METH_NOARGS,
           "passthrough($self)\n--\n\n"
           "`pipeline.passthrough()` \u2014 chain an identity stage.");
  t.method("build", &entry::noargs<&pipeline_build>, METH_NOARGS,
           "build($self)\n--\n\n"
           "`pipeline.build() -> Callable` \u2014 freeze the pipeline.");
}

int register_callable_module(PyObject* parent) {
  Ref m = new_submodule("callable");
  if (!m) return -1;
  if (add_class<CallableClass>(m.get()) < 0 || add_class<PipelineClass>(m.get()) < 0) return -1;
  Ref modname = Ref::steal(PyModule_GetNameObject(m.get()));
  if (!modname) return -1;
  for (PyMethodDef& def : g_functions) {
    Ref fn = Ref::steal(PyCFunction_NewEx(&def, m.get(), modname.get()));
    if (!fn || add_to_module(m.get(), def.ml_name, fn.get()) < 0) return -1;
  }
  for (auto [alias, name] : kAliases) {
    Ref fn = Ref::steal(PyObject_GetAttrString(m.get(), name));
    if (!fn || add_to_module(m.get(), alias, fn.get()) < 0) return -1;
  }
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
