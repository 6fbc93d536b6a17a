// The `harness` submodule: the harness spec and state records, the two strategy handle classes,
// the harness built from handles, and the strategies over Python objects and callables.
#include "bindings/classes/harness.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/catalogue/call_context.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/call.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/classes/callable.hpp"
#include "bindings/modules/modules.hpp"
#include "bindings/classes/strategy.hpp"
#include "engine/base/log.hpp"
#include "engine/harness/callable_adapters.hpp"

namespace nuvro::py {
namespace {

constexpr const char* kLogTarget = "nuvro_agents::harness";

using harness::HarnessState;
using harness::StepOutcome;

// ---- Python strategies ------------------------------------------------------------------------

// {"iteration", "remaining_tokens"} (and "working_memory" when asked), lock held.
PyObject* state_dict(const HarnessState& s, bool with_memory) {
  if (!with_memory)
    return ordered_dict({{"iteration", to_py(s.iteration)}, {"remaining_tokens", to_py(s.remaining_tokens)}});
  return ordered_dict({{"iteration", to_py(s.iteration)},
                       {"remaining_tokens", to_py(s.remaining_tokens)},
                       {"working_memory", json_to_py(s.working_memory)}});
}

// Reads a loop step's result: an object's "done" ends the run, its "working_memory" continues
// with that value; anything else continues with the whole value under the label "step".
StepOutcome read_py_step(Json v) {
  if (!v.is_object()) return StepOutcome::continue_with(std::move(v), "step");
  std::string label = "step";
  if (auto l = v.find("label"); l != v.end() && l->is_string()) label = l->get<std::string>();
  if (auto d = v.find("done"); d != v.end()) return StepOutcome::done(std::move(*d), std::move(label));
  if (auto w = v.find("working_memory"); w != v.end())
    return StepOutcome::continue_with(std::move(*w), std::move(label));
  return StepOutcome::continue_with(std::move(v), "step");
}

class PyLoopStrategy final : public harness::LoopStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return visit_ref(target_, visit, arg); }
  explicit PyLoopStrategy(SharedPy target) : target_(std::move(target)) {}

  harness::StepOp step(const HarnessState& state) const override {
    PyHandle returned;
    {
      GilGuard gil(std::nothrow);
      if (!gil.ok()) co_return fail(CoreError::internal("py loop step: the Python interpreter is shutting down"));
      Ref arg = Ref::steal(state_dict(state, true));
      Ref r = arg ? call_strategy_method(target_->get(), "step", arg.get()) : Ref();
      if (!r) co_return fail(CoreError::internal("py loop step: " + fetch_py_error().text));
      returned = PyHandle::from(std::move(r));
    }
    Result<PyHandle> value = co_await await_if_coroutine(std::move(returned));
    if (!value) co_return fail(std::move(value.error()));
    std::optional<Json> json;
    {
      GilGuard gil(std::nothrow);
      if (!gil.ok())
        co_return fail(CoreError::internal("py loop step result: the Python interpreter is shutting down"));
      json = py_to_json(value->get());
      value->reset();
      if (!json) co_return fail(CoreError::internal("py loop step result: " + fetch_py_error().text));
    }
    co_return read_py_step(std::move(*json));
  }

 private:
  SharedPy target_;
};

// A broken termination object must not let the run go on forever: its failure stops the run
// with the reason "error", and the Python error goes to the log.
class PyTerminationStrategy final : public harness::TerminationStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return visit_ref(target_, visit, arg); }
  explicit PyTerminationStrategy(SharedPy target) : target_(std::move(target)) {}

  Result<std::optional<std::string>> should_terminate(const HarnessState& state) const override {
    GilGuard gil(std::nothrow);
    if (!gil.ok()) return broken("the Python interpreter is shutting down");
    Ref arg = Ref::steal(state_dict(state, false));
    Ref r = arg ? call_strategy_method(target_->get(), "should_terminate", arg.get()) : Ref();
    if (!r) return broken(fetch_py_error().text);
    if (TerminationClass::is_instance(r.get())) {
      SharedRef<TerminationClass> t;
      if (!t.borrow(r.get())) return broken(fetch_py_error().text);
      if (t->kind != "done") return std::optional<std::string>();
      return std::optional<std::string>(t->reason.value_or("done"));
    }
    int truth = PyObject_IsTrue(r.get());
    if (truth < 0) return broken(fetch_py_error().text);
    if (truth == 0) return std::optional<std::string>();
    if (PyUnicode_Check(r.get())) {
      std::string reason;
      if (!convert(r.get(), reason)) return broken(fetch_py_error().text);
      return std::optional<std::string>(std::move(reason));
    }
    return std::optional<std::string>("done");
  }

 private:
  static Result<std::optional<std::string>> broken(const std::string& error) {
    log::warn(kLogTarget, "python termination strategy failed; stopping the run", {{"error", error}});
    return std::optional<std::string>("error");
  }

  SharedPy target_;
};

// ---- classes ----------------------------------------------------------------------------------

struct IterationCapClass
    : PyClass<IterationCapClass, ClassId::harness_IterationCapTermination, std::uint64_t> {
  static void define(TypeDef& t);
};

struct LoopStrategyClass
    : PyClass<LoopStrategyClass, ClassId::harness_LoopStrategy, harness::LoopStrategyHandle> {
  static void define(TypeDef& t);
  static int traverse(const harness::LoopStrategyHandle& h, visitproc visit, void* arg) {
    return visit_owned(h, visit, arg);
  }
};

struct TerminationStrategyClass
    : PyClass<TerminationStrategyClass, ClassId::harness_TerminationStrategy, harness::TerminationStrategyHandle> {
  static void define(TypeDef& t);
  static int traverse(const harness::TerminationStrategyHandle& h, visitproc visit, void* arg) {
    return visit_owned(h, visit, arg);
  }
};

struct HarnessStateClass : PyClass<HarnessStateClass, ClassId::harness_HarnessState, HarnessState> {
  static void define(TypeDef& t);
};

struct StepEventClass : PyClass<StepEventClass, ClassId::harness_StepEvent, harness::StepEvent> {
  static void define(TypeDef& t);
};

// The loop and the strategies it was built from (the loop does not show them).
struct HarnessValue {
  std::shared_ptr<const harness::HarnessLoop> loop;
  PyRefParts parts;
};

struct HarnessClass : PyClass<HarnessClass, ClassId::harness_Harness, HarnessValue> {
  static void define(TypeDef& t);
  static int traverse(const HarnessValue& v, visitproc visit, void* arg) {
    return v.loop.use_count() == 1 ? v.parts.traverse(visit, arg) : 0;
  }
};

// HarnessSpec ------------------------------------------------------------------------------------

PyObject* spec_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"HarnessSpec", "__new__", {"id", "version", "initial_token_budget", "eval_suite_id"}, 2};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  harness::HarnessSpec spec;
  std::string version;
  if (!extract(a[0], "id", spec.id) || !extract(a[1], "version", version)) return nullptr;
  std::optional<Version> v = version_from_py(version);
  if (!v) return nullptr;
  spec.version = std::move(*v);
  if (!extract(a[2], "initial_token_budget", spec.initial_token_budget) ||
      !extract(a[3], "eval_suite_id", spec.eval_suite_id))
    return nullptr;
  return HarnessSpecClass::create(type, std::move(spec));
}

PyObject* spec_version(PyObject* self) {
  SharedRef<HarnessSpecClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py(me->version.to_string());
}

PyObject* spec_repr(PyObject* self) {
  return repr_with<HarnessSpecClass>(self, [](const harness::HarnessSpec& s) {
    return fmt::format("HarnessSpec(id={}, version={}, tokens={})", s.id, s.version.to_string(), s.initial_token_budget);
  });
}

// IterationCapTermination ---------------------------------------------------------------------

PyObject* cap_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"IterationCapTermination", "__new__", {"cap"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  std::uint64_t cap = 0;
  if (!extract(a[0], "cap", cap)) return nullptr;
  return IterationCapClass::create(type, cap);
}

PyObject* cap_value(PyObject* self) {
  SharedRef<IterationCapClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py(*me);
}

PyObject* cap_repr(PyObject* self) {
  return repr_with<IterationCapClass>(self, [](std::uint64_t c) { return fmt::format("IterationCapTermination(cap={})", c); });
}

// HarnessState and StepEvent -------------------------------------------------------------------

PyObject* state_working_memory(PyObject* self) {
  SharedRef<HarnessStateClass> me;
  if (!me.borrow(self)) return nullptr;
  return json_to_py(me->working_memory);
}

PyObject* state_history(PyObject* self) {
  SharedRef<HarnessStateClass> me;
  if (!me.borrow(self)) return nullptr;
  return StepEventClass::wrap_list(me->history);
}

PyObject* state_repr(PyObject* self) {
  return repr_with<HarnessStateClass>(self, [](const HarnessState& s) {
    return fmt::format("HarnessState(iter={}, tokens={}, history={})", s.iteration, s.remaining_tokens, s.history.size());
  });
}

PyObject* event_repr(PyObject* self) {
  return repr_with<StepEventClass>(self, [](const harness::StepEvent& e) {
    return fmt::format("StepEvent(iter={}, outcome={}, ts={})", e.iteration, e.outcome, e.timestamp_ms);
  });
}

// Harness --------------------------------------------------------------------------------------

// The engine bus of an `observability.EventBus` argument. That class carries no engine value
// yet, so no object can be one: anything but None is refused by class.
bool event_bus_arg(PyObject* o, observe::EventBus& out) {
  if (!o || o == Py_None) return true;
  (void)out;
  raise_type_mismatch(o, "EventBus");
  argument_error("bus");
  return false;
}

PyObject* harness_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"Harness", "__new__", {"spec", "loop_strategy", "termination", "bus"}, 3};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  harness::HarnessSpec spec;
  harness::LoopStrategyHandle loop;
  harness::TerminationStrategyHandle termination;
  observe::EventBus bus;  // without one, a private bus that nothing observes
  if (!extract_arg<HarnessSpecClass>(a[0], "spec", spec) ||
      !extract_arg<LoopStrategyClass>(a[1], "loop_strategy", loop) ||
      !extract_arg<TerminationStrategyClass>(a[2], "termination", termination) || !event_bus_arg(a[3], bus))
    return nullptr;
  HarnessValue v;
  v.parts.add(loop);
  v.parts.add(termination);
  v.loop = std::make_shared<const harness::HarnessLoop>(std::move(spec), std::move(loop), std::move(termination),
                                                        std::move(bus));
  v.parts.seal();
  return HarnessClass::create(type, std::move(v));
}

PyObject* harness_run(PyObject* self) {
  std::shared_ptr<const harness::HarnessLoop> h;
  {
    SharedRef<HarnessClass> me;
    if (!me.borrow(self)) return nullptr;
    h = me->loop;
  }
  return future_into_py(harness::run_shared(std::move(h)), [](Json&& v) { return json_to_py(v); });
}

PyObject* harness_as_callable(PyObject* self) {
  SharedRef<HarnessClass> me;
  if (!me.borrow(self)) return nullptr;
  return CallableClass::wrap(harness::make_harness_callable(me->loop));
}

PyObject* harness_repr(PyObject* self) {
  return repr_with<HarnessClass>(self, [](const HarnessValue& h) {
    return fmt::format("Harness(id={})", h.loop->spec().id);
  });
}

// ---- functions --------------------------------------------------------------------------------

PyObject* fn_iteration_cap(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "iteration_cap", {"cap"}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  std::uint64_t cap = 0;
  if (!extract(a[0], "cap", cap)) return nullptr;
  return TerminationStrategyClass::wrap(std::make_shared<const harness::IterationCapTermination>(cap));
}

PyObject* fn_termination_from_factory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "termination_from_factory", {"key"}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  std::string key;
  if (!extract(a[0], "key", key)) return nullptr;
  GuestObject target = require_guest_factory("strategy:termination", key);
  if (!target) return nullptr;
  return TerminationStrategyClass::wrap(std::make_shared<const PyTerminationStrategy>(std::move(target)));
}

PyObject* fn_loop_strategy_from_factory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "loop_strategy_from_factory", {"key"}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  std::string key;
  if (!extract(a[0], "key", key)) return nullptr;
  GuestObject target = require_guest_factory("strategy:loop", key);
  if (!target) return nullptr;
  return LoopStrategyClass::wrap(std::make_shared<const PyLoopStrategy>(std::move(target)));
}

PyObject* fn_loop_strategy_from_callable(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "loop_strategy_from_callable", {"callable"}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  agent::CallableRef c;
  if (!extract_arg<CallableClass>(a[0], "callable", c)) return nullptr;
  return LoopStrategyClass::wrap(std::make_shared<const harness::CallableLoopStrategy>(std::move(c)));
}

PyMethodDef g_functions[] = {
    fastcall_def<&fn_iteration_cap>("iteration_cap", "iteration_cap(cap)\n--\n\n"),
    fastcall_def<&fn_termination_from_factory>("termination_from_factory", "termination_from_factory(key)\n--\n\n"),
    fastcall_def<&fn_loop_strategy_from_callable>("loop_strategy_from_callable",
        "loop_strategy_from_callable(callable)\n--\n\n"
        "Build a `LoopStrategy` from a `Callable`. The callable takes the\n"
        "current `working_memory` value and returns either a continued value\n"
        "or a \"done\" envelope `{\"done\": output}`. Continuing returns whatever\n"
        "value the callable produced."),
    fastcall_def<&fn_loop_strategy_from_factory>("loop_strategy_from_factory",
        "loop_strategy_from_factory(key)\n--\n\n"),
};

// ---- definitions ------------------------------------------------------------------------------

void IterationCapClass::define(TypeDef& t) {
  t.doc("(cap)", "");
  t.slot(Py_tp_new, &entry::new_<&cap_new>);
  t.getter("cap", &entry::getter<&cap_value>);
  t.slot(Py_tp_repr, &entry::unary<&cap_repr>);
}

PyObject* loop_repr(PyObject*) { return to_py("LoopStrategy(handle)"); }
PyObject* termination_repr(PyObject*) { return to_py("TerminationStrategy(handle)"); }

void LoopStrategyClass::define(TypeDef& t) { t.slot(Py_tp_repr, &entry::unary<&loop_repr>); }

void TerminationStrategyClass::define(TypeDef& t) { t.slot(Py_tp_repr, &entry::unary<&termination_repr>); }

void HarnessStateClass::define(TypeDef& t) {
  t.getter("iteration", &field<HarnessStateClass, &HarnessState::iteration>);
  t.getter("remaining_tokens", &field<HarnessStateClass, &HarnessState::remaining_tokens>);
  t.getter("working_memory", &entry::getter<&state_working_memory>);
  t.getter("history", &entry::getter<&state_history>);
  t.slot(Py_tp_repr, &entry::unary<&state_repr>);
}

void StepEventClass::define(TypeDef& t) {
  t.getter("iteration", &field<StepEventClass, &harness::StepEvent::iteration>);
  t.getter("outcome", &field<StepEventClass, &harness::StepEvent::outcome>);
  t.getter("timestamp_ms", &field<StepEventClass, &harness::StepEvent::timestamp_ms>);
  t.slot(Py_tp_repr, &entry::unary<&event_repr>);
}

void HarnessClass::define(TypeDef& t) {
  t.doc("(spec, loop_strategy, termination, bus=None)", "");
  t.slot(Py_tp_new, &entry::new_<&harness_new>);
  t.method("run", &entry::noargs<&harness_run>, METH_NOARGS,
           "run($self)\n--\n\n"
           "Run the harness loop to completion. Returns the final value\n"
           "returned by `StepOutcome::Done`, or the working_memory at the\n"
           "time the termination strategy fired.");
  t.method("as_callable", &entry::noargs<&harness_as_callable>, METH_NOARGS,
           "as_callable($self)\n--\n\n"
           "Project this harness as a `Callable` that ignores its input and\n"
           "returns the final value.");
  t.slot(Py_tp_repr, &entry::unary<&harness_repr>);
}

}  // namespace

Ref call_strategy_method(PyObject* target, const char* method, PyObject* arg) {
  Ref m = Ref::steal(PyObject_GetAttrString(target, method));
  if (!m) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) || !PyCallable_Check(target)) return {};
    PyErr_Clear();
    Ref made = Ref::steal(PyObject_CallNoArgs(target));
    if (!made) return {};
    m = Ref::steal(PyObject_GetAttrString(made.get(), method));
    if (!m) return {};
  }
  return Ref::steal(PyObject_CallOneArg(m.get(), arg));
}

PyObject* ordered_dict(std::initializer_list<DictItem> items) {
  Ref d = Ref::steal(PyDict_New());
  bool ok = bool(d);
  for (const auto& [key, value] : items) {
    Ref v = Ref::steal(value);  // owned whatever happens
    if (ok && (!v || PyDict_SetItemString(d.get(), key, v.get()) < 0)) ok = false;
  }
  return ok ? d.release() : nullptr;
}

void HarnessSpecClass::define(TypeDef& t) {
  t.doc("(id, version, initial_token_budget=8000, eval_suite_id=None)", "");
  t.slot(Py_tp_new, &entry::new_<&spec_new>);
  t.getter("id", &field<HarnessSpecClass, &harness::HarnessSpec::id>);
  t.getter("version", &entry::getter<&spec_version>);
  t.getter("eval_suite_id", &field<HarnessSpecClass, &harness::HarnessSpec::eval_suite_id>);
  t.getter("initial_token_budget", &field<HarnessSpecClass, &harness::HarnessSpec::initial_token_budget>);
  t.slot(Py_tp_repr, &entry::unary<&spec_repr>);
}

int register_harness_module(PyObject* parent) {
  Ref m = new_submodule("harness");
  if (!m) return -1;
  if (add_class<HarnessSpecClass>(m.get()) < 0 || add_class<IterationCapClass>(m.get()) < 0 ||
      add_class<LoopStrategyClass>(m.get()) < 0 || add_class<TerminationStrategyClass>(m.get()) < 0 ||
      add_class<HarnessStateClass>(m.get()) < 0 || add_class<StepEventClass>(m.get()) < 0 ||
      add_class<HarnessClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
