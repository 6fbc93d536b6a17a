// The `callable` submodule: the classes `Callable` and `Pipeline`, the combinators, and the
// callable over a Python target.
#include "bindings/classes/callable.hpp"

#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/catalogue/call_context.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/module_runtime.hpp"
#include "bindings/frame/panic.hpp"
#include "bindings/guest/callable.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::py {

using agent::CallableRef;
using agent::CallOp;
using core::CallContext;

namespace {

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
  if (std::optional<PyObject*> done = py_callable_call_on_loop(*handle, loop.get(), input, ctx)) return *done;
  // Engine stages run here; a synchronous Python stage, and all that follows it, on a lane.
  StartAfterFirstTask one_wake;
  agent::CallNow now = agent::call_now_shared(handle, std::move(input), std::move(ctx),
                                              {.guest_code = false, .guest_coroutines = true});
  auto convert = [](Json&& v) { return json_to_py(v); };
  if (auto* r = std::get_if<agent::CallResult>(&now))
    return done_future(loop.get(), *r ? convert(std::move(**r)) : raise_core_error(r->error()));
  return future_into_py(std::move(std::get<CallOp>(now)), convert);
}

PyObject* callable_call_sync(PyObject* self, CallArgs call) {
  static constexpr Params kCallSync{"Callable", "call_sync", {"input", "ctx"}, 0};
  // Often called from daemon threads: the exit hook waits for the Python work here (the
  // conversions and the stages run in place, which stop starting once it has run), and the wait
  // itself never resumes once the interpreter is closing.
  ensure_exit_hook();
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

  // The call's record holds the caller's context without a loop: its synchronous guests run in
  // copies of it, here and on the module runtime alike.
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  auto rec = std::make_shared<const LoopRecord>(LoopRecord{PyHandle{}, PyHandle::from(std::move(context))});

  // What finishes at once runs here, Python stages included, under the lock this call holds
  // from one stage to the next; from the first wait on, the rest goes to the module runtime,
  // and a signal handler that raises meanwhile (Ctrl-C) ends the wait and the work.
  agent::CallNow now;
  {
    ThreadLoopScope recorded(&rec);
    now = agent::call_now_shared(handle, std::move(input), std::move(ctx), {});
  }
  if (auto* done = std::get_if<agent::CallResult>(&now)) {
    if (!*done) return raise_core_error(done->error());
    return json_to_py(**done);
  }
  std::optional<agent::CallResult> r = block_on_module_interruptible(
      run_with_record(rt::module_runtime().executor(), std::move(rec), std::move(std::get<CallOp>(now)),
                      "call cancelled"));
  if (!r) return nullptr;
  if (!*r) return raise_core_error(r->error());
  return json_to_py(**r);
}

std::string callable_label(const CallableRef& c) { return std::string(c->label()); }
std::string callable_repr(const CallableRef& c) { return "Callable(label=" + std::string(c->label()) + ")"; }
Obj<CallableClass> callable_identity() { return {agent::identity_callable()}; }

Obj<CallableClass> py_callable(PyObject* target, const std::optional<std::string>& label) {
  return {make_py_callable(label.value_or("py_callable"), share(PyHandle::borrow(target)))};
}
Obj<CallableClass> callable_from_callable(PyObject* target, std::optional<std::string> label) {
  return py_callable(target, label);
}

PyResult<Obj<CallableClass>> callable_from_factory(std::string key) {
  GuestObject target = require_guest_factory("callable", key);
  if (!target) return raised();
  return Obj<CallableClass>{make_py_callable("guest:" + key, std::move(target))};
}

// ---- class Pipeline ------------------------------------------------------------------------------

PyObject* already_built() { return raise(PyExc_RuntimeError, "pipeline already built"); }

using PipelineValue = std::optional<agent::CallablePipeline>;

// The common tail of the builder methods: the receiver held exclusively, the arguments converted,
// then the check that the pipeline is still there, then the step.
template <class Step>
PyObject* extend(PipelineValue& me, Step&& step) {
  if (!me.has_value()) return already_built();
  agent::CallablePipeline p = std::move(*me);
  me.emplace(step(std::move(p)));
  Py_RETURN_NONE;
}

Obj<PipelineClass> pipeline_from(Val<CallableClass> c) { return {agent::CallablePipeline::from_(std::move(c.value))}; }

PyObject* pipeline_then(PipelineValue& me, Val<CallableClass> c) {
  return extend(me, [&](agent::CallablePipeline p) { return std::move(p).then(std::move(c.value)); });
}

PyObject* pipeline_assign(PipelineValue& me, std::string key, Val<CallableClass> c) {
  return extend(me, [&](agent::CallablePipeline p) { return std::move(p).assign(std::move(key), std::move(c.value)); });
}

// `branches` converts by its own rule (extract_branches).
PyObject* pipeline_fan_out_with(PipelineValue& me, PyObject* branches_arg) {
  agent::NamedCallables branches;
  if (!extract_branches(branches_arg, branches)) return nullptr;
  return extend(me, [&](agent::CallablePipeline p) { return std::move(p).fan_out(std::move(branches)); });
}

PyObject* pipeline_passthrough(PipelineValue& me) {
  return extend(me, [](agent::CallablePipeline p) { return std::move(p).passthrough(); });
}

PyObject* pipeline_build(PipelineValue& me) {
  if (!me.has_value()) return already_built();
  auto built = std::make_shared<agent::CallablePipeline>(std::move(*me));
  me.reset();
  return wrap_callable(std::move(built));
}

// ---- module functions --------------------------------------------------------------------------

Obj<CallableClass> fn_with_retry(Val<CallableClass> inner, Or<std::uint32_t, 3u> max_attempts,
                                 Or<std::uint64_t, 50u> initial_backoff_ms, Or<float, 2.0f> backoff_multiplier,
                                 Or<std::uint64_t, 5000u> max_backoff_ms) {
  agent::CallableRetryPolicy policy;
  policy.max_attempts = max_attempts.value;
  policy.initial_backoff = agent::Duration::from_millis(initial_backoff_ms.value);
  policy.multiplier = backoff_multiplier.value;
  policy.max_backoff = agent::Duration::from_millis(max_backoff_ms.value);
  return {agent::with_retry(std::move(inner.value), policy)};
}

Obj<CallableClass> fn_with_timeout(Val<CallableClass> inner, std::uint64_t milliseconds) {
  return {agent::with_timeout(std::move(inner.value), agent::Duration::from_millis(milliseconds))};
}

Obj<CallableClass> fn_with_fallbacks(Val<CallableClass> primary, std::vector<Val<CallableClass>> alternates) {
  std::vector<CallableRef> rest;
  rest.reserve(alternates.size());
  for (auto& a : alternates) rest.push_back(std::move(a.value));
  return {agent::with_fallbacks(std::move(primary.value), std::move(rest))};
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

// `branches` converts by its own rule (extract_branches).
PyResult<Obj<CallableClass>> fn_fan_out(PyObject* branches_arg) {
  agent::NamedCallables branches;
  if (!extract_branches(branches_arg, branches)) return raised();
  return Obj<CallableClass>{agent::make_fan_out(std::move(branches))};
}

Obj<CallableClass> fn_branch(PyObject* predicate, Val<CallableClass> if_true, Val<CallableClass> if_false) {
  std::string label = "branch(" + std::string(if_true.value->label()) + " | " +
                      std::string(if_false.value->label()) + ")";
  return {agent::make_branch(std::move(label), py_predicate(share(PyHandle::borrow(predicate))),
                             std::move(if_true.value), std::move(if_false.value))};
}

Obj<CallableClass> fn_lambda(PyObject* target, std::optional<std::string> label) { return py_callable(target, label); }

Obj<CallableClass> fn_passthrough() { return {agent::identity_callable()}; }

template <PyObject* (*F)(PyObject*, CallArgs)>
constexpr PyCFunction fastcall_fn() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry::fastcall<F>));
}

PyMethodDef g_callable_functions[] = {
    function<&fn_with_retry>("with_retry_",
        {"inner", "max_attempts", "initial_backoff_ms", "backoff_multiplier", "max_backoff_ms"}, 1, {},
        "with_retry_(inner, max_attempts=3, initial_backoff_ms=50, backoff_multiplier=2.0, "
        "max_backoff_ms=5000)\n--\n\n"),
    function<&fn_with_timeout>("with_timeout_", {"inner", "milliseconds"}, "with_timeout_(inner, milliseconds)\n--\n\n"),
    function<&fn_with_fallbacks>("with_fallbacks_", {"primary", "alternates"},
                                 "with_fallbacks_(primary, alternates)\n--\n\n"),
    fastcall_def<&fn_with_config>("with_config_", "with_config_(inner, run_name=None, tags=None, metadata=None)\n--\n\n"),
    function<&fn_fan_out>("fan_out_", {"branches"}, "fan_out_(branches)\n--\n\n"),
    function<&fn_branch>("branch_", {"predicate", "if_true", "if_false"},
        "branch_(predicate, if_true, if_false)\n--\n\n"
        "Branch on a Python predicate. The predicate is called with the\n"
        "JSON-decoded input and must return a truthy/falsy value."),
    function<&fn_lambda>("lambda_", {"target", "label"}, 1, {},
        "lambda_(target, label=None)\n--\n\n"
        "`lambda_(py_fn)` \u2014 free-function alias equivalent to\n"
        "`Callable.from_callable(py_fn)`."),
    function<&fn_passthrough>("passthrough", {},
        "passthrough()\n--\n\n"
        "`passthrough()` \u2014 convenience for an identity callable."),
};

// The second names of six functions: the same function objects.
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"with_retry", "with_retry_"},         {"with_timeout", "with_timeout_"},
    {"with_fallbacks", "with_fallbacks_"}, {"with_config", "with_config_"},
    {"fan_out", "fan_out_"},               {"branch", "branch_"},
};

}  // namespace


void CallableClass::define(TypeDef& raw) {
  ClassDef<CallableClass> t(raw);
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
  t.getter<&callable_label>("label");
  t.repr<&callable_repr>();
  t.def_static<&callable_identity>("identity", {},
                                   "identity()\n--\n\n"
                                   "Identity passthrough: useful as a starting Pipeline node.");
  t.def_static<&callable_from_callable>("from_callable", {"target", "label"}, 1,
                                        "from_callable(target, label=None)\n--\n\n"
                                        "Build a `PyCallable` from a Python callable. The Python target\n"
                                        "may be a regular function, an `async def`, an instance with an\n"
                                        "`invoke(input, ctx)` or `__call__(input, ctx)` method, or a\n"
                                        "class whose zero-arg constructor produces such an instance.");
  t.def_static<&callable_from_factory>("from_factory", {"key"},
                                       "from_factory(key)\n--\n\n"
                                       "Build a `PyCallable` from a previously-registered guest factory\n"
                                       "key (see `nuvro_agents.guest.callable_`).");
}

void PipelineClass::define(TypeDef& raw) {
  ClassDef<PipelineClass> t(raw);
  t.def_static<&pipeline_from>("from_", {"c"},
                               "from_(c)\n--\n\n"
                               "`Pipeline.from(c)` \u2014 seed a pipeline with the first stage.");
  t.def<&pipeline_then>("then", {"c"},
                        "then($self, c)\n--\n\n"
                        "`pipeline.then(c)` \u2014 chain another stage.");
  t.def<&pipeline_assign>("assign", {"key", "c"},
                          "assign($self, key, c)\n--\n\n"
                          "`pipeline.assign(key, c)` \u2014 augment the current value-as-object\n"
                          "with the result of `c` under `key`.");
  t.def<&pipeline_fan_out_with>("fan_out_with", {"branches"},
                                "fan_out_with($self, branches)\n--\n\n"
                                "`pipeline.fan_out({name: c, ...})` \u2014 inline parallel stage.");
  t.def<&pipeline_passthrough>("passthrough", {},
                               "passthrough($self)\n--\n\n"
                               "`pipeline.passthrough()` \u2014 chain an identity stage.");
  t.def<&pipeline_build>("build", {},
                         "build($self)\n--\n\n"
                         "`pipeline.build() -> Callable` \u2014 freeze the pipeline.");
}

int register_callable_module(PyObject* parent) {
  Ref m = new_submodule("callable");
  if (!m) return -1;
  if (add_class<CallableClass>(m.get()) < 0 || add_class<PipelineClass>(m.get()) < 0) return -1;
  Ref modname = Ref::steal(PyModule_GetNameObject(m.get()));
  if (!modname) return -1;
  for (PyMethodDef& def : g_callable_functions) {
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
