// Harnesses built from registry keys: a second `Harness` class in `harness`, built only by
// `Harness.from_spec`, over loop and termination objects registered with the two functions this
// file adds to `guest`. Runs after both submodules exist.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bindings/frame/py_refs.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/harness.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/classes/harness.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/harness/step_outcome.hpp"

namespace nuvro::py {
namespace {

using harness::HarnessState;
using harness::StepOutcome;

// Registry kinds shared by registration and lookup in this file. They need static storage, because
// register_factory takes them by reference as template arguments.
constexpr std::string_view kLoopKind = "loop_strategy";
constexpr std::string_view kTerminationKind = "termination";

// ---- the termination key ------------------------------------------------------------------------

constexpr std::string_view kCapKey = "iteration_cap";
// Cap used for the bare key `iteration_cap`. The from_spec docstring quotes the number 100, so
// change both together.
constexpr std::uint64_t kDefaultCap = 100;

// An unsigned 64-bit decimal with one optional leading "+"; the reason text when it is not one.
std::expected<std::uint64_t, const char*> parse_cap(std::string_view text) {
  // Removes at most one plus sign. "+7" gives 7, while "++7" fails in the loop below because the
  // second plus is not a digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  else if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // Reached with nothing left when the text was a lone "+", which is reported as a bad digit and
  // not as empty input.
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    // Spaces, minus signs and digit separators are refused here, so "-1" and " 5" are both errors.
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const std::uint64_t digit = std::uint64_t(c - '0');
    // Tests before multiplying, so the arithmetic cannot wrap. After 1844674407370955161, a
    // further 5 passes and gives 18446744073709551615, the largest value; a further 6 makes the
    // bound 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// Sets the exception with the text as its argument and returns null, so callers can return the
// result directly. If the text cannot be converted, the error from that conversion stays set
// instead.
PyObject* raise_text(PyObject* type, const std::string& text) {
  Ref msg = Ref::steal(to_py(text));
  if (msg) PyErr_SetObject(type, msg.get());
  return nullptr;
}

// The termination that `key` names, or nullptr with ValueError / KeyError set.
harness::TerminationStrategyHandle termination_for(const std::string& key) {
  // A view into the caller's string, valid for the whole call because key outlives it.
  std::string_view k = key;
  if (k == kCapKey) return std::make_shared<const harness::IterationCapTermination>(kDefaultCap);
  // The prefix is reserved. A key such as `iteration_caps` gives a ValueError here without a
  // registry lookup, so a factory registered under such a name is not reached.
  if (k.starts_with(kCapKey)) {
    // The size test has to come first, since it guards the index that follows.
    if (k.size() > kCapKey.size() && k[kCapKey.size()] == ':') {
      // Skips the colon: "iteration_cap:32" leaves "32". With "iteration_cap:" the rest is empty,
      // and parse_cap reports an empty string.
      std::string_view rest = k.substr(kCapKey.size() + 1);
      auto cap = parse_cap(rest);
      if (cap) return std::make_shared<const harness::IterationCapTermination>(*cap);
      raise_text(PyExc_ValueError, fmt::format("iteration_cap requires an integer N (got {}): {}", rest, cap.error()));
      return nullptr;
    }
    raise_text(PyExc_ValueError, fmt::format("unrecognized termination key {}; expected \"iteration_cap\" or "
                                             "\"iteration_cap:<N>\"",
                                             key));
    return nullptr;
  }
  // Other keys are looked up under the kind "termination", where register_termination_factory puts
  // its targets.
  GuestObject target = guest_lookup(kTerminationKind, key);
  if (!target) {
    raise_text(PyExc_KeyError, fmt::format("no termination registered with key {}; register one via "
                                           "guest.register_termination_factory() or use \"iteration_cap[:<N>]\"",
                                           key));
    return nullptr;
  }
  // The key goes along with the target into the strict wrapper, as from_spec does for the loop
  // strategy.
  return make_strict_termination(key, std::move(target));
}

// ---- class Harness --------------------------------------------------------------------------

struct DispatchHarness {
  // Copied out of the spec, because the dispatch handle is not used here to read the id back.
  std::string id;
  // The loop behind its dispatch interface; a run takes its own share of this handle.
  harness::HarnessDispatchHandle dispatch;
  PyRefParts parts;  // the strategies it was built from (the loop does not show them)
};

struct AdapterHarnessClass : PyClass<AdapterHarnessClass, ClassId::harness_adapters_Harness, DispatchHarness> {
  static void define(TypeDef& t);
  static int traverse(const DispatchHarness& v, visitproc visit, void* arg) {
    // Reports the Python parts just while this object is the sole owner of the loop. The collector
    // subtracts the references it visits: if a run also holds the loop and the target has a
    // reference count of 1, visiting it would leave 0, and an object still in use would look like
    // garbage.
    return v.dispatch.use_count() == 1 ? v.parts.traverse(visit, arg) : 0;
  }
};

// The loop key is resolved before the termination key, so if both are unknown the error names the
// loop strategy.
PyObject* harness_from_spec(Val<HarnessSpecClass> spec_arg, std::string loop_key, std::string termination_key) {
  harness::HarnessSpec& spec = spec_arg.value;
  GuestObject loop_target = guest_lookup(kLoopKind, loop_key);
  if (!loop_target)
    return raise_text(PyExc_KeyError, fmt::format("no loop_strategy registered with key {}; register one via "
                                                  "guest.register_loop_strategy_factory()",
                                                  loop_key));
  auto loop = make_strict_loop_strategy(loop_key, std::move(loop_target));
  harness::TerminationStrategyHandle termination = termination_for(termination_key);
  // termination_for has set the ValueError or KeyError already, so null is enough to pass it on.
  if (!termination) return nullptr;
  // The id must be copied at this point, because the spec is moved into the loop below.
  DispatchHarness v{spec.id, nullptr, {}};
  // Both handles are recorded before the moves below, after which they may be empty. The record
  // gives traverse its Python references.
  v.parts.add(loop);
  v.parts.add(termination);
  // A bus of its own that nothing else can reach: its events go nowhere.
  v.dispatch = std::make_shared<const harness::HarnessLoop>(std::move(spec), std::move(loop), std::move(termination),
                                                            observe::EventBus());
  // Sealed after both strategies are added and before the object is handed to Python.
  v.parts.seal();
  return AdapterHarnessClass::wrap(std::move(v));
}

// Works like the run in the harness module, with one more callback: a failed run is raised as
// HarnessError here instead of through the default mapping. The handle passed to run_shared keeps
// the loop alive until the run ends.
PyObject* harness_run(const DispatchHarness& h) {
  return future_into_py(
      harness::run_shared(h.dispatch), [](Json&& v) { return json_to_py(v); },
      [](const CoreError& e) { return raise_core_error_as(Exc::HarnessError, e); });
}

std::string harness_repr(const DispatchHarness& h) { return fmt::format("Harness(id={})", h.id); }

void AdapterHarnessClass::define(TypeDef& raw) {
  ClassDef<AdapterHarnessClass> t(raw);
  // The missing signature matches the missing constructor: instances are made through from_spec.
  t.doc(nullptr, "A harness behind the harness-dispatch interface. Build one with `Harness.from_spec(spec, loop_key, termination_key)` and drive it with the asynchronous `run()` coroutine.");
  t.field<&DispatchHarness::id>("id");
  t.def<&harness_run>("run", {},
                      "run($self)\n--\n\n"
                      "Run the harness loop. Returns a Python coroutine that resolves\n"
                      "to the final working-memory value (JSON-converted to a Python\n"
                      "object).");
  // Static because it creates the object. The examples in the text follow termination_for, so a
  // change to the accepted keys belongs in both places.
  t.def_static<&harness_from_spec>("from_spec", {"spec", "loop_key", "termination_key"},
                                   "from_spec(spec, loop_key, termination_key)\n--\n\n"
                                   "Build a runnable `Harness` from a spec, a registered loop strategy\n"
                                   "key, and a termination key.\n"
                                   "\n"
                                   "The termination key has one ergonomic special case: passing\n"
                                   "`iteration_cap:N` (for example `iteration_cap:32`) uses the stock\n"
                                   "`IterationCapTermination` with `cap = N`. The plain key\n"
                                   "`iteration_cap` also works and defaults to `cap = 100`. Any other\n"
                                   "key is looked up in the guest registry under the `termination` kind.");
  t.repr<&harness_repr>();
}

// ---- guest registration functions -------------------------------------------------------------

template <const std::string_view& Kind>
PyObject* register_factory(std::string key, PyObject* target) {
  // The kind is fixed at compile time, which gives each of the two Python functions its own
  // instantiation. The returned key is wrapped by the guest module, where the handle class lives.
  return guest_handle_to_py(guest_register(Kind, key, target));
}

// Added to the existing `guest` submodule. The kinds are the ones harness_from_spec and
// termination_for look up, so a target registered here can be named in from_spec.
PyMethodDef g_guest_functions[] = {
    function<&register_factory<kLoopKind>>("register_loop_strategy_factory", {"key", "target"},
        "register_loop_strategy_factory(key, target)\n--\n\n"
        "Register a Python class or instance implementing `LoopStrategy.step`.\n"
        "The target is stored under the kind loop_strategy in the shared `GUESTS`\n"
        "registry."),
    function<&register_factory<kTerminationKind>>("register_termination_factory", {"key", "target"},
        "register_termination_factory(key, target)\n--\n\n"
        "Register a Python class or instance implementing\n"
        "`TerminationStrategy.should_terminate`. The target is stored under the kind\n"
        "termination in the shared `GUESTS` registry."),
};

// The submodule attribute `name` of _native: nullptr (no error) when it cannot be read.
PyObject* existing_submodule(PyObject* parent, const char* name, bool& failed) {
  // Reset on entry, so the caller can use one flag for several calls.
  failed = false;
  // Returns a new reference, which passes to the caller; both callers take it with Ref::steal.
  PyObject* m = PyObject_GetAttrString(parent, name);
  if (!m) {
    // A missing attribute counts as absent, so its AttributeError must not remain pending while
    // registration goes on.
    PyErr_Clear();
    return nullptr;
  }
  if (!PyModule_Check(m)) {
    // An attribute that exists but is not a module is a real error. The reference is dropped after
    // the report, which still needs the object, and the flag tells the caller that null means
    // failure this time.
    raise_type_mismatch(m, "PyModule");
    Py_DECREF(m);
    failed = true;
    return nullptr;
  }
  return m;
}

}  // namespace

int register_harness_adapters_module(PyObject* parent) {
  bool failed = false;
  // Three outcomes: a module receives the class, an absent one is skipped, and a value of the
  // wrong type ends registration with the error set.
  if (Ref harness = Ref::steal(existing_submodule(parent, "harness", failed))) {
    // Replaces the attribute `Harness` that the harness registration set.
    if (add_class<AdapterHarnessClass>(harness.get()) < 0) return -1;
  } else if (failed) {
    return -1;
  }
  Ref guest = Ref::steal(existing_submodule(parent, "guest", failed));
  if (failed) return -1;
  // Without a `guest` submodule there is nowhere to add the functions, and this counts as success.
  if (!guest) return 0;
  return add_functions(guest.get(), g_guest_functions);
}

}  // namespace nuvro::py
