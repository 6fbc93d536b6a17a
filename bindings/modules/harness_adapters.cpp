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
#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/classes/harness.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/harness/step_outcome.hpp"

namespace nuvro::py {
namespace {

using harness::HarnessState;
using harness::StepOutcome;

constexpr std::string_view kLoopKind = "loop_strategy";
constexpr std::string_view kTerminationKind = "termination";

// The whole state as the registered objects see it, built afresh for every call. Lock held.
PyObject* full_state_dict(const HarnessState& s) {
  Ref history = Ref::steal(PyList_New(Py_ssize_t(s.history.size())));
  if (!history) return nullptr;
  for (std::size_t i = 0; i < s.history.size(); ++i) {
    const auto& e = s.history[i];
    PyObject* d = ordered_dict(
        {{"iteration", to_py(e.iteration)}, {"outcome", to_py(e.outcome)}, {"timestamp_ms", to_py(e.timestamp_ms)}});
    if (!d) return nullptr;
    PyList_SET_ITEM(history.get(), Py_ssize_t(i), d);
  }
  return ordered_dict({{"iteration", to_py(s.iteration)},
                       {"remaining_tokens", to_py(s.remaining_tokens)},
                       {"working_memory", json_to_py(s.working_memory)},
                       {"history", history.release()}});
}

std::string closing_text() { return "the Python interpreter is shutting down"; }

class GuestLoopStrategy final : public harness::LoopStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return visit_ref(target_, visit, arg); }
  GuestLoopStrategy(std::string key, GuestObject target) : key_(std::move(key)), target_(std::move(target)) {}

  harness::StepOp step(const HarnessState& state) const override {
    PyHandle returned;
    bool coroutine = false;
    {
      GilGuard gil(std::nothrow);
      if (!gil.ok()) co_return failure(".step() raised: ", closing_text());
      Ref arg = Ref::steal(full_state_dict(state));
      Ref r = arg ? call_strategy_method(target_->get(), "step", arg.get()) : Ref();
      if (!r) co_return failure(".step() raised: ", fetch_py_error().text);
      int c = is_coroutine(r.get());
      if (c < 0) co_return failure(" coroutine setup: ", fetch_py_error().text);
      coroutine = c == 1;
      returned = PyHandle::from(std::move(r));
    }
    if (coroutine) {
      CoroutineOutcome out = co_await await_coroutine(std::move(returned));
      switch (out.kind) {
        case CoroutineOutcome::Kind::Value: returned = std::move(out.value); break;
        case CoroutineOutcome::Kind::Raised: co_return failure(" await: ", out.error.text);
        case CoroutineOutcome::Kind::NotScheduled: co_return failure(" coroutine setup: ", out.error.text);
      }
    }
    std::optional<Json> json;
    {
      GilGuard gil(std::nothrow);
      if (!gil.ok()) co_return failure(" result: ", closing_text());
      json = py_to_json(returned.get());
      returned.reset();
      if (!json) co_return failure(" result: ", fetch_py_error().text);
    }
    ReadResult<StepOutcome> outcome = harness::read_step_outcome(*json);
    if (!outcome) co_return failure(" returned invalid StepOutcome: ", outcome.error().message);
    co_return std::move(*outcome);
  }

 private:
  // "guest loop_strategy K" + what + text, as a strategy error.
  std::unexpected<CoreError> failure(std::string_view what, const std::string& text) const {
    return fail(CoreError::strategy(fmt::format("guest loop_strategy {}{}{}", key_, what, text)));
  }

  std::string key_;
  GuestObject target_;
};

// Decides by the JSON form of what should_terminate returned. A Python failure fails the run
// with the error (a stop on a guess would hand back a half-done working memory as a success).
class GuestTermination final : public harness::TerminationStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override { return visit_ref(target_, visit, arg); }
  GuestTermination(std::string key, GuestObject target) : key_(std::move(key)), target_(std::move(target)) {}

  Result<std::optional<std::string>> should_terminate(const HarnessState& state) const override {
    std::optional<Json> json;
    {
      GilGuard gil(std::nothrow);
      if (!gil.ok()) return failure(".should_terminate() raised: ", closing_text());
      Ref arg = Ref::steal(full_state_dict(state));
      Ref r = arg ? call_strategy_method(target_->get(), "should_terminate", arg.get()) : Ref();
      if (!r) return failure(".should_terminate() raised: ", fetch_py_error().text);
      json = py_to_json(r.get());
      if (!json) return failure(" result: ", fetch_py_error().text);
    }
    if (stops(*json)) return std::optional<std::string>("guest");
    return std::optional<std::string>();
  }

 private:
  static bool stops(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (!v.is_object()) return false;  // null, numbers and arrays go on
    if (v.contains("done")) return true;
    auto t = v.find("terminate");
    return t != v.end() && t->is_boolean() && t->get<bool>();
  }

  std::unexpected<CoreError> failure(std::string_view what, const std::string& text) const {
    return fail(CoreError::strategy(fmt::format("guest termination {}{}{}", key_, what, text)));
  }

  std::string key_;
  GuestObject target_;
};

// ---- the termination key ------------------------------------------------------------------------

constexpr std::string_view kCapKey = "iteration_cap";
constexpr std::uint64_t kDefaultCap = 100;

// An unsigned 64-bit decimal with one optional leading "+"; the reason text when it is not one.
std::expected<std::uint64_t, const char*> parse_cap(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  else if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const std::uint64_t digit = std::uint64_t(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

PyObject* raise_text(PyObject* type, const std::string& text) {
  Ref msg = Ref::steal(to_py(text));
  if (msg) PyErr_SetObject(type, msg.get());
  return nullptr;
}

// The termination that `key` names, or nullptr with ValueError / KeyError set.
harness::TerminationStrategyHandle termination_for(const std::string& key) {
  std::string_view k = key;
  if (k == kCapKey) return std::make_shared<const harness::IterationCapTermination>(kDefaultCap);
  if (k.starts_with(kCapKey)) {
    if (k.size() > kCapKey.size() && k[kCapKey.size()] == ':') {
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
  GuestObject target = guest_lookup(kTerminationKind, key);
  if (!target) {
    raise_text(PyExc_KeyError, fmt::format("no termination registered with key {}; register one via "
                                           "guest.register_termination_factory() or use \"iteration_cap[:<N>]\"",
                                           key));
    return nullptr;
  }
  return std::make_shared<const GuestTermination>(key, std::move(target));
}

// ---- class Harness --------------------------------------------------------------------------

struct DispatchHarness {
  std::string id;
  harness::HarnessDispatchHandle dispatch;
  PyRefParts parts;  // the strategies it was built from (the loop does not show them)
};

struct AdapterHarnessClass : PyClass<AdapterHarnessClass, ClassId::harness_adapters_Harness, DispatchHarness> {
  static void define(TypeDef& t);
  static int traverse(const DispatchHarness& v, visitproc visit, void* arg) {
    return v.dispatch.use_count() == 1 ? v.parts.traverse(visit, arg) : 0;
  }
};

PyObject* harness_from_spec(PyObject*, CallArgs call) {
  static constexpr Params kParams{"Harness", "from_spec", {"spec", "loop_key", "termination_key"}};
  BoundArgs a;
  if (!bind(kParams, call, a)) return nullptr;
  harness::HarnessSpec spec;
  std::string loop_key, termination_key;
  if (!extract_arg<HarnessSpecClass>(a[0], "spec", spec) || !extract(a[1], "loop_key", loop_key) ||
      !extract(a[2], "termination_key", termination_key))
    return nullptr;
  GuestObject loop_target = guest_lookup(kLoopKind, loop_key);
  if (!loop_target)
    return raise_text(PyExc_KeyError, fmt::format("no loop_strategy registered with key {}; register one via "
                                                  "guest.register_loop_strategy_factory()",
                                                  loop_key));
  auto loop = std::make_shared<const GuestLoopStrategy>(loop_key, std::move(loop_target));
  harness::TerminationStrategyHandle termination = termination_for(termination_key);
  if (!termination) return nullptr;
  DispatchHarness v{spec.id, nullptr, {}};
  v.parts.add(loop);
  v.parts.add(termination);
  // A bus of its own that nothing else can reach: its events go nowhere.
  v.dispatch = std::make_shared<const harness::HarnessLoop>(std::move(spec), std::move(loop), std::move(termination),
                                                            observe::EventBus());
  v.parts.seal();
  return AdapterHarnessClass::wrap(std::move(v));
}

PyObject* harness_run(PyObject* self) {
  harness::HarnessDispatchHandle h;
  {
    SharedRef<AdapterHarnessClass> me;
    if (!me.borrow(self)) return nullptr;
    h = me->dispatch;
  }
  return future_into_py(
      harness::run_shared(std::move(h)), [](Json&& v) { return json_to_py(v); },
      [](const CoreError& e) { return raise_core_error_as(Exc::HarnessError, e); });
}

PyObject* harness_repr(PyObject* self) {
  SharedRef<AdapterHarnessClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py(fmt::format("Harness(id={})", me->id));
}

void AdapterHarnessClass::define(TypeDef& t) {
  t.doc(nullptr, "A harness behind the harness-dispatch interface. Build one with `Harness.from_spec(spec, loop_key, termination_key)` and drive it with the asynchronous `run()` coroutine.");
  t.getter("id", &field<AdapterHarnessClass, &DispatchHarness::id>);
  t.method("run", &entry::noargs<&harness_run>, METH_NOARGS,
           "run($self)\n--\n\n"
           "Run the harness loop. Returns a Python coroutine that resolves\n"
           "to the final working-memory value (JSON-converted to a Python\n"
           "object).");
  t.static_method("from_spec", &entry::fastcall<&harness_from_spec>,
                  "from_spec(spec, loop_key, termination_key)\n--\n\n"
                  "Build a runnable `Harness` from a spec, a registered loop strategy\n"
                  "key, and a termination key.\n"
                  "\n"
                  "The termination key has one ergonomic special case: passing\n"
                  "`iteration_cap:N` (for example `iteration_cap:32`) uses the stock\n"
                  "`IterationCapTermination` with `cap = N`. The plain key\n"
                  "`iteration_cap` also works and defaults to `cap = 100`. Any other\n"
                  "key is looked up in the guest registry under the `termination` kind.");
  t.slot(Py_tp_repr, &entry::unary<&harness_repr>);
}

// ---- guest registration functions -------------------------------------------------------------

PyObject* register_loop_strategy_factory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "register_loop_strategy_factory", {"key", "target"}};
  return register_guest_call(kParams, kLoopKind, call);
}

PyObject* register_termination_factory(PyObject*, CallArgs call) {
  static constexpr Params kParams{nullptr, "register_termination_factory", {"key", "target"}};
  return register_guest_call(kParams, kTerminationKind, call);
}

PyMethodDef g_guest_functions[] = {
    fastcall_def<&register_loop_strategy_factory>("register_loop_strategy_factory",
        "register_loop_strategy_factory(key, target)\n--\n\n"
        "Register a Python class or instance implementing `LoopStrategy.step`.\n"
        "The target is stored under kind `loop_strategy` in the shared `GUESTS`\n"
        "registry."),
    fastcall_def<&register_termination_factory>("register_termination_factory",
        "register_termination_factory(key, target)\n--\n\n"
        "Register a Python class or instance implementing\n"
        "`TerminationStrategy.should_terminate`. The target is stored under kind\n"
        "`termination` in the shared `GUESTS` registry."),
};

// The submodule attribute `name` of _native: nullptr (no error) when it cannot be read.
PyObject* existing_submodule(PyObject* parent, const char* name, bool& failed) {
  failed = false;
  PyObject* m = PyObject_GetAttrString(parent, name);
  if (!m) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyModule_Check(m)) {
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
  if (Ref harness = Ref::steal(existing_submodule(parent, "harness", failed))) {
    // Replaces the attribute `Harness` that the harness registration set.
    if (add_class<AdapterHarnessClass>(harness.get()) < 0) return -1;
  } else if (failed) {
    return -1;
  }
  Ref guest = Ref::steal(existing_submodule(parent, "guest", failed));
  if (failed) return -1;
  if (!guest) return 0;
  return add_functions(guest.get(), g_guest_functions);
}

}  // namespace nuvro::py
