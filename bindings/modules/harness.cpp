// The `harness` submodule: the harness spec and state records, the two strategy handle classes,
// the harness built from handles, and the strategies over Python objects and callables.
#include "bindings/classes/harness.hpp"
#include "bindings/classes/observability.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/catalogue/call_context.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/harness.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/classes/callable.hpp"
#include "bindings/modules/modules.hpp"
#include "bindings/classes/strategy.hpp"
#include "engine/base/log.hpp"
#include "engine/harness/callable_adapters.hpp"

namespace nuvro::py {
namespace {


using harness::HarnessState;
using harness::StepOutcome;

// ---- classes ----------------------------------------------------------------------------------

struct IterationCapClass
    : PyClass<IterationCapClass, ClassId::harness_IterationCapTermination, std::uint64_t> {
  static void define(TypeDef& t);
};

// Holds a shared handle to an engine loop strategy. The strategy may own a Python object, as one
// made by loop_strategy_from_factory does, so the class takes part in garbage collection; without
// traverse, a reference cycle through that object could not be found.
struct LoopStrategyClass
    : PyClass<LoopStrategyClass, ClassId::harness_LoopStrategy, harness::LoopStrategyHandle> {
  static void define(TypeDef& t);
  static int traverse(const harness::LoopStrategyHandle& h, visitproc visit, void* arg) {
    return visit_owned(h, visit, arg);
  }
};

// Counterpart of LoopStrategyClass for the stop condition. Handles from iteration_cap() and from
// termination_from_factory() have this one type, so harness_new accepts either.
struct TerminationStrategyClass
    : PyClass<TerminationStrategyClass, ClassId::harness_TerminationStrategy, harness::TerminationStrategyHandle> {
  static void define(TypeDef& t);
  static int traverse(const harness::TerminationStrategyHandle& h, visitproc visit, void* arg) {
    return visit_owned(h, visit, arg);
  }
};

// View of the loop's state. It defines no constructor here, and its attributes are getters and
// fields over the wrapped HarnessState.
struct HarnessStateClass : PyClass<HarnessStateClass, ClassId::harness_HarnessState, HarnessState> {
  static void define(TypeDef& t);
};

struct StepEventClass : PyClass<StepEventClass, ClassId::harness_StepEvent, harness::StepEvent> {
  static void define(TypeDef& t);
};

// The loop, which shows the strategies it was built from.
struct HarnessValue {
  // Shared and const: a run started from Python and a callable projected from the harness take
  // this same pointer, so the loop can outlive the Python object that built it.
  std::shared_ptr<const harness::HarnessLoop> loop;
};

// Traverses through the loop, since the strategies and any Python objects they own were moved into
// it when the harness was built.
struct HarnessClass : PyClass<HarnessClass, ClassId::harness_Harness, HarnessValue> {
  static void define(TypeDef& t);
  static int traverse(const HarnessValue& v, visitproc visit, void* arg) { return visit_owned(v.loop, visit, arg); }
};

// HarnessSpec ------------------------------------------------------------------------------------

PyObject* spec_new(PyTypeObject* type, CallArgs call) {
  // Two of the four parameters are required: id and version. The names here must match the
  // signature text given in HarnessSpecClass::define.
  static constexpr Params kNew{"HarnessSpec", "__new__", {"id", "version", "initial_token_budget", "eval_suite_id"}, 2};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  harness::HarnessSpec spec;
  std::string version;
  // Each extract names its argument, so a wrong type is reported against the right parameter. The
  // version is first read as plain text and parsed in the next step.
  if (!extract(a[0], "id", spec.id) || !extract(a[1], "version", version)) return nullptr;
  // Parsing happens before the optional arguments are read, so when both the version and the
  // budget are bad, the version error is the one Python sees.
  std::optional<Version> v = version_from_py(version);
  if (!v) return nullptr;
  spec.version = std::move(*v);
  if (!extract(a[2], "initial_token_budget", spec.initial_token_budget) ||
      !extract(a[3], "eval_suite_id", spec.eval_suite_id))
    return nullptr;
  // Passes on the type that `__new__` received instead of assuming HarnessSpecClass, as the Python
  // protocol for `__new__` expects.
  return HarnessSpecClass::create(type, std::move(spec));
}

std::string spec_version(const harness::HarnessSpec& s) { return s.version.to_string(); }

// Values are printed without quotes: an id of demo with a budget of 500 shows as `id=demo` and
// `tokens=500`.
std::string spec_repr(const harness::HarnessSpec& s) {
  return fmt::format("HarnessSpec(id={}, version={}, tokens={})", s.id, s.version.to_string(), s.initial_token_budget);
}

// IterationCapTermination ---------------------------------------------------------------------

std::uint64_t cap_new(std::uint64_t cap) { return cap; }
// Takes a reference to the wrapped value itself, because this class stores nothing but the number.
std::uint64_t cap_value(const std::uint64_t& cap) { return cap; }
// A cap of 32 prints as `IterationCapTermination(cap=32)`.
std::string cap_repr(const std::uint64_t& c) { return fmt::format("IterationCapTermination(cap={})", c); }

// HarnessState and StepEvent -------------------------------------------------------------------

const Json& state_working_memory(const HarnessState& s) { return s.working_memory; }
// Makes a new Python list on each read, so appending to that list from Python does not add events
// to the state.
PyObject* state_history(const HarnessState& s) { return StepEventClass::wrap_list(s.history); }

// Shows the history by its length, which keeps the text short after a long run.
std::string state_repr(const HarnessState& s) {
  return fmt::format("HarnessState(iter={}, tokens={}, history={})", s.iteration, s.remaining_tokens, s.history.size());
}

std::string event_repr(const harness::StepEvent& e) {
  return fmt::format("StepEvent(iter={}, outcome={}, ts={})", e.iteration, e.outcome, e.timestamp_ms);
}

// Harness --------------------------------------------------------------------------------------

// An `observability.EventBus` argument, sharing that object's bus; None or an omitted one gives a
// private bus that nothing observes.
struct BusArg {
  // Default construction gives the private bus, so load can leave this member untouched when no
  // bus is passed.
  observe::EventBus bus;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the primary template, so the
// unnamed namespace is closed before it and reopened after it. It also has to come before the
// binding of harness_new, which uses it to read the `bus` argument.
template <>
struct ArgKind<BusArg> {
  using Holder = BusArg;
  static bool load(PyObject* o, const char* name, Holder& h) {
    // The order matters: a null pointer (argument omitted) and None are accepted first, and
    // extract_event_bus sees just real objects, filling h.bus when it succeeds. Another type falls
    // through to the argument error.
    if (!o || o == Py_None || extract_event_bus(o, h.bus)) return true;
    argument_error(name);
    return false;
  }
};

namespace {

// The constructor of the Python class. The binding layer has already converted the arguments, so a
// wrong type is reported before this body runs.
HarnessValue harness_new(Val<HarnessSpecClass> spec, Val<LoopStrategyClass> loop_strategy,
                         Val<TerminationStrategyClass> termination, BusArg bus) {
  HarnessValue v;
  // Everything is moved into one immutable loop. The Python wrapper keeps no separate spec or
  // strategies, which is why repr asks the loop for its spec.
  v.loop = std::make_shared<const harness::HarnessLoop>(std::move(spec.value), std::move(loop_strategy.value),
                                                        std::move(termination.value), std::move(bus.bus));
  return v;
}

// Returns an awaitable without waiting for the loop. run_shared receives the shared pointer, so
// dropping the Python Harness during a run does not destroy the loop. The lambda turns the final
// JSON value into a Python object once the run is over.
PyObject* harness_run(const HarnessValue& h) {
  return future_into_py(harness::run_shared(h.loop), [](Json&& v) { return json_to_py(v); });
}

// The callable shares this loop instead of copying it, so both stay usable whichever is released
// first.
Obj<CallableClass> harness_as_callable(const HarnessValue& h) { return {harness::make_harness_callable(h.loop)}; }

std::string harness_repr(const HarnessValue& h) { return fmt::format("Harness(id={})", h.loop->spec().id); }

// ---- functions --------------------------------------------------------------------------------

Obj<TerminationStrategyClass> fn_iteration_cap(std::uint64_t cap) {
  // Builds the engine's termination object. IterationCapClass wraps the bare number, while a
  // Harness argument must be a TerminationStrategyClass, which is what this returns.
  return {std::make_shared<const harness::IterationCapTermination>(cap)};
}

PyResult<Obj<TerminationStrategyClass>> fn_termination_from_factory(std::string key) {
  // Looks under "strategy:termination", the kind that `register_strategy_factory("termination",
  // key, target)` writes. The adapter module's register_termination_factory uses the plain kind
  // "termination", so the two do not share keys.
  GuestObject target = require_guest_factory("strategy:termination", key);
  // The lookup has already set the Python error; raised() just reports that one is pending.
  if (!target) return raised();
  return Obj<TerminationStrategyClass>{make_lenient_termination(std::move(target))};
}

PyResult<Obj<LoopStrategyClass>> fn_loop_strategy_from_factory(std::string key) {
  // The kind is "strategy:loop", written by `register_strategy_factory("loop", key, target)`. It
  // differs from the "loop_strategy" kind used by Harness.from_spec.
  GuestObject target = require_guest_factory("strategy:loop", key);
  if (!target) return raised();
  // Uses the lenient wrapper, whereas from_spec in the adapter module wraps its targets with the
  // strict one.
  return Obj<LoopStrategyClass>{make_lenient_loop_strategy(std::move(target))};
}

Obj<LoopStrategyClass> fn_loop_strategy_from_callable(Val<CallableClass> callable) {
  // The strategy takes over the callable handle, which must stay alive for as long as a loop may
  // still call it.
  return {std::make_shared<const harness::CallableLoopStrategy>(std::move(callable.value))};
}

// Mutable and static because CPython keeps pointers into this table for as long as the functions
// exist.
PyMethodDef g_harness_functions[] = {
    function<&fn_iteration_cap>("iteration_cap", {"cap"}, "iteration_cap(cap)\n--\n\n"),
    function<&fn_termination_from_factory>("termination_from_factory", {"key"},
                                           "termination_from_factory(key)\n--\n\n"),
    function<&fn_loop_strategy_from_callable>("loop_strategy_from_callable", {"callable"},
        "loop_strategy_from_callable(callable)\n--\n\n"
        "Build a `LoopStrategy` from a `Callable`. The callable takes the\n"
        "current `working_memory` value and returns either a continued value\n"
        "or a \"done\" envelope `{\"done\": output}`. Continuing returns whatever\n"
        "value the callable produced."),
    function<&fn_loop_strategy_from_factory>("loop_strategy_from_factory", {"key"},
                                             "loop_strategy_from_factory(key)\n--\n\n"),
};

// ---- definitions ------------------------------------------------------------------------------

void IterationCapClass::define(TypeDef& raw) {
  ClassDef<IterationCapClass> t(raw);
  t.doc("(cap)", "");
  // cap_new returns the number as it came, so zero is accepted and there is no upper limit below
  // that of 64 bits.
  t.init<&cap_new>({"cap"});
  t.getter<&cap_value>("cap");
  t.repr<&cap_repr>();
}

// The handle parameter is unnamed because the text is fixed: the strategy behind it is not
// examined.
std::string loop_repr(const harness::LoopStrategyHandle&) { return "LoopStrategy(handle)"; }
std::string termination_repr(const harness::TerminationStrategyHandle&) { return "TerminationStrategy(handle)"; }

// Defines a repr and no constructor; instances come from the loop_strategy_from_* functions.
void LoopStrategyClass::define(TypeDef& raw) { ClassDef<LoopStrategyClass>(raw).repr<&loop_repr>(); }

void TerminationStrategyClass::define(TypeDef& raw) { ClassDef<TerminationStrategyClass>(raw).repr<&termination_repr>(); }

// Plain numbers are bound as fields. The working memory and the history need a conversion, so they
// go through getters.
void HarnessStateClass::define(TypeDef& raw) {
  ClassDef<HarnessStateClass> t(raw);
  t.field<&HarnessState::iteration>("iteration");
  t.field<&HarnessState::remaining_tokens>("remaining_tokens");
  t.getter<&state_working_memory>("working_memory");
  t.getter<&state_history>("history");
  t.repr<&state_repr>();
}

void StepEventClass::define(TypeDef& raw) {
  ClassDef<StepEventClass> t(raw);
  t.field<&harness::StepEvent::iteration>("iteration");
  t.field<&harness::StepEvent::outcome>("outcome");
  t.field<&harness::StepEvent::timestamp_ms>("timestamp_ms");
  t.repr<&event_repr>();
}

void HarnessClass::define(TypeDef& raw) {
  ClassDef<HarnessClass> t(raw);
  t.doc("(spec, loop_strategy, termination, bus=None)", "");
  // The 3 makes `bus` optional. BusArg then supplies the private bus.
  t.init<&harness_new>({"spec", "loop_strategy", "termination", "bus"}, 3);
  t.def<&harness_run>("run", {},
                      "run($self)\n--\n\n"
                      "Run the harness loop to completion. Returns the final value\n"
                      "returned by `StepOutcome::Done`, or the working_memory at the\n"
                      "time the termination strategy fired.");
  t.def<&harness_as_callable>("as_callable", {},
                              "as_callable($self)\n--\n\n"
                              "Project this harness as a `Callable` that ignores its input and\n"
                              "returns the final value.");
  t.repr<&harness_repr>();
}

}  // namespace

// Outside the unnamed namespace because HarnessSpecClass is declared in a header and is also used
// by the adapter module.
void HarnessSpecClass::define(TypeDef& raw) {
  ClassDef<HarnessSpecClass> t(raw);
  // The default of 8000 appears here as text and is not set by spec_new, so this string has to be
  // kept in step by hand with the spec's real default.
  t.doc("(id, version, initial_token_budget=8000, eval_suite_id=None)", "");
  // Fills the raw `__new__` slot, since spec_new reads its arguments itself and needs the type
  // object, unlike the constructors bound through init.
  t.slot(Py_tp_new, &entry::new_<&spec_new>);
  t.field<&harness::HarnessSpec::id>("id");
  t.getter<&spec_version>("version");
  t.field<&harness::HarnessSpec::eval_suite_id>("eval_suite_id");
  t.field<&harness::HarnessSpec::initial_token_budget>("initial_token_budget");
  t.repr<&spec_repr>();
}

int register_harness_module(PyObject* parent) {
  Ref m = new_submodule("harness");
  if (!m) return -1;
  // Stops at the first class that fails. The name `Harness` set here is later replaced by the
  // adapter module, so that registration has to run after this one.
  if (add_class<HarnessSpecClass>(m.get()) < 0 || add_class<IterationCapClass>(m.get()) < 0 ||
      add_class<LoopStrategyClass>(m.get()) < 0 || add_class<TerminationStrategyClass>(m.get()) < 0 ||
      add_class<HarnessStateClass>(m.get()) < 0 || add_class<StepEventClass>(m.get()) < 0 ||
      add_class<HarnessClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_harness_functions) < 0) return -1;
  // The submodule becomes visible on the parent once its classes and functions are in place.
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
