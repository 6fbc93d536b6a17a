// Python objects as the harness loop and termination strategies, in two reading modes that differ
// on purpose: the lenient adapters of loop_strategy_from_factory / termination_from_factory (a step
// result that is not an outcome object continues with the whole value) and the strict adapters of
// `Harness.from_spec` (a step result must read as a StepOutcome, else the run fails). Both
// resolve their target through GuestTarget.
#include "bindings/guest/harness.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bindings/catalogue/getters.hpp"
#include "bindings/classes/strategy.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/call.hpp"
#include "engine/base/log.hpp"
#include "engine/harness/step_outcome.hpp"

namespace nuvro::py {
namespace {

// Shared log target; the one entry written under it here is the warning for a lenient termination
// object that failed.
constexpr const char* kLogTarget = "nuvro_agents::harness";

using harness::HarnessState;
using harness::StepOutcome;

// ---- lenient readers ---------------------------------------------------------------------------


// {"iteration", "remaining_tokens"} (and "working_memory" when asked), lock held.
PyObject* state_dict(const HarnessState& s, bool with_memory) {
  // Termination checks pass false and so skip converting the working memory, which can be large;
  // loop steps pass true because they need it to compute the next one.
  if (!with_memory)
    return ordered_dict({{"iteration", to_py(s.iteration)}, {"remaining_tokens", to_py(s.remaining_tokens)}});
  return ordered_dict({{"iteration", to_py(s.iteration)},
                       {"remaining_tokens", to_py(s.remaining_tokens)},
                       {"working_memory", json_to_py(s.working_memory)}});
}

// Reads a loop step's result: an object's "done" ends the run, its "working_memory" continues
// with that value; anything else continues with the whole value under the label "step".
StepOutcome read_py_step(Json v) {
  // A bare value such as 5 or "text" becomes the next working memory as it stands, so a simple
  // Python function can serve as a step.
  if (!v.is_object()) return StepOutcome::continue_with(std::move(v), "step");
  std::string label = "step";
  // A label that is not a string is ignored and "step" stays.
  if (auto l = v.find("label"); l != v.end() && l->is_string()) label = l->get<std::string>();
  // The presence of "done" decides, not its truth: {"done": false} ends the run with the value
  // false. It is tested before "working_memory", so when both are there the latter is dropped.
  if (auto d = v.find("done"); d != v.end()) return StepOutcome::done(std::move(*d), std::move(label));
  if (auto w = v.find("working_memory"); w != v.end())
    return StepOutcome::continue_with(std::move(*w), std::move(label));
  // An object with neither key is itself the new working memory, and its label is not used:
  // {"label": "plan", "x": 1} continues with that whole object under "step".
  return StepOutcome::continue_with(std::move(v), "step");
}

// Loop strategy that accepts whatever a Python step returns. Python errors still fail the step;
// the leniency covers the form of the result, which read_py_step settles.
class LenientLoopStrategy final : public harness::LoopStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override {
    // The target is reported to the garbage collector only by a sole owner. With a second owner
    // the reference would be counted for an adapter that does not hold it alone, so nothing is
    // reported and the target counts as reachable from elsewhere.
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }
  explicit LenientLoopStrategy(SharedPy target) : target_(std::make_shared<GuestTarget>(std::move(target))) {}

  // Runs in three stages: call Python under the lock, await without it, then take the lock again
  // to turn the result into JSON. The state is read before the first suspension.
  harness::StepOp step(const HarnessState& state) const override {
    PyHandle returned;
    {
      // The guard lives in its own block so that the lock is released before the co_await below;
      // holding it over a suspension would block other Python threads. The nothrow form reports a
      // closing interpreter through ok().
      GilGuard gil(std::nothrow);
      if (!gil.ok()) co_return fail(CoreError::internal("py loop step: the Python interpreter is shutting down"));
      Ref arg = Ref::steal(state_dict(state, true));
      // When the state dict could not be built, the call is skipped and the error already set is
      // reported as if the step had raised it.
      Ref r = arg ? call_guest_method(*target_, "step", Lacking::factory_else_target,
          [&] { return PyTuple_Pack(1, arg.get()); }) : Ref();
      if (!r) co_return fail(internal_error("py loop step: ", fetch_py_error()));
      returned = PyHandle::from(std::move(r));
    }
    Result<PyHandle> value = co_await await_if_coroutine(std::move(returned));
    if (!value) co_return fail(std::move(value.error()));
    std::optional<Json> json;
    {
      GilGuard gil(std::nothrow);
      if (!gil.ok())
        co_return fail(CoreError::internal("py loop step result: the Python interpreter is shutting down"));
      // The Python value is dropped while the lock is still held, since releasing a reference
      // needs it; from here on the step works on plain JSON.
      json = py_to_json(value->get());
      value->reset();
      if (!json) co_return fail(internal_error("py loop step result: ", fetch_py_error()));
    }
    co_return read_py_step(std::move(*json));
  }

 private:
  SharedGuestTarget target_;
};

// A broken termination object must not let the run go on forever: its failure stops the run
// with the reason "error", and the Python error goes to the log.
class LenientTermination final : public harness::TerminationStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override {
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }
  explicit LenientTermination(SharedPy target) : target_(std::make_shared<GuestTarget>(std::move(target))) {}

  // Synchronous, with the lock held throughout. Results are tested from the most specific to the
  // most general: a Termination instance, then plain truth, then text. None, 0, False and "" go
  // on; "budget" stops with the reason "budget"; True or 1 stops with "done".
  Result<std::optional<std::string>> should_terminate(const HarnessState& state) const override {
    GilGuard gil(std::nothrow);
    if (!gil.ok()) return broken("the Python interpreter is shutting down");
    Ref arg = Ref::steal(state_dict(state, false));
    Ref r = arg ? call_guest_method(*target_, "should_terminate", Lacking::factory_else_target,
        [&] { return PyTuple_Pack(1, arg.get()); }) : Ref();
    if (!r) return broken(fetch_py_error().text);
    // Must come before the truth test: a Python object that defines no truth value of its own
    // counts as true, so an instance that means "go on" could otherwise stop the run.
    if (TerminationClass::is_instance(r.get())) {
      SharedRef<TerminationClass> t;
      if (!t.borrow(r.get())) return broken(fetch_py_error().text);
      if (t->kind != "done") return std::optional<std::string>();
      // An instance of kind "done" without a reason falls back to the word "done", the same as a
      // plain true value.
      return std::optional<std::string>(t->reason.value_or("done"));
    }
    int truth = PyObject_IsTrue(r.get());
    // A negative answer means that the object's own truth test raised, which is handled like a
    // failed call.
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
  // Returns a successful Result holding a reason, not a failure, so the caller sees an ordinary
  // stop.
  static Result<std::optional<std::string>> broken(const std::string& error) {
    log::warn(kLogTarget, "python termination strategy failed; stopping the run", {{"error", error}});
    return std::optional<std::string>("error");
  }

  SharedGuestTarget target_;
};

// ---- strict readers ----------------------------------------------------------------------------

// The whole state as the registered objects see it, built afresh for every call. Lock held.
PyObject* full_state_dict(const HarnessState& s) {
  // The list starts with empty slots that the loop fills in order. PyList_SET_ITEM takes over the
  // reference to each entry, and if an entry fails, releasing the half-filled list is allowed and
  // frees those already stored.
  Ref history = Ref::steal(PyList_New(Py_ssize_t(s.history.size())));
  if (!history) return nullptr;
  for (std::size_t i = 0; i < s.history.size(); ++i) {
    const auto& e = s.history[i];
    PyObject* d = ordered_dict(
        {{"iteration", to_py(e.iteration)}, {"outcome", to_py(e.outcome)}, {"timestamp_ms", to_py(e.timestamp_ms)}});
    if (!d) return nullptr;
    PyList_SET_ITEM(history.get(), Py_ssize_t(i), d);
  }
  // The list is released into ordered_dict, which owns it from then on, even when building the
  // dict fails.
  return ordered_dict({{"iteration", to_py(s.iteration)},
                       {"remaining_tokens", to_py(s.remaining_tokens)},
                       {"working_memory", json_to_py(s.working_memory)},
                       {"history", history.release()}});
}

std::string closing_text() { return "the Python interpreter is shutting down"; }

// Loop strategy for registered objects: a failure at whichever stage becomes a strategy error that
// names the key and the stage.
class StrictLoopStrategy final : public harness::LoopStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override {
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }
  StrictLoopStrategy(std::string key, GuestObject target)
      : key_(std::move(key)), target_(std::make_shared<GuestTarget>(std::move(target))) {}

  harness::StepOp step(const HarnessState& state) const override {
    PyHandle returned;
    bool coroutine = false;
    {
      GilGuard gil(std::nothrow);
      if (!gil.ok()) co_return failure(".step() raised: ", closing_text());
      Ref arg = Ref::steal(full_state_dict(state));
      Ref r = arg ? call_guest_method(*target_, "step", Lacking::factory_else_target,
          [&] { return PyTuple_Pack(1, arg.get()); }) : Ref();
      if (!r) co_return failure(".step() raised: ", fetch_py_error());
      // Three answers: negative for an error while checking, 0 for a plain result, 1 for a
      // coroutine. The answer is kept in a local because the await must happen after the lock is
      // released.
      int c = is_coroutine(r.get());
      if (c < 0) co_return failure(" coroutine setup: ", fetch_py_error());
      coroutine = c == 1;
      returned = PyHandle::from(std::move(r));
    }
    if (coroutine) {
      CoroutineOutcome out = co_await await_coroutine(std::move(returned));
      // An exception raised inside the coroutine and a coroutine that could not be scheduled get
      // different wording, so the message tells whether the Python body failed or the setup did.
      switch (out.kind) {
        case CoroutineOutcome::Kind::Value: returned = std::move(out.value); break;
        case CoroutineOutcome::Kind::Raised: co_return failure(" await: ", out.error);
        case CoroutineOutcome::Kind::NotScheduled: co_return failure(" coroutine setup: ", out.error);
      }
    }
    std::optional<Json> json;
    {
      GilGuard gil(std::nothrow);
      if (!gil.ok()) co_return failure(" result: ", closing_text());
      json = py_to_json(returned.get());
      returned.reset();
      if (!json) co_return failure(" result: ", fetch_py_error());
    }
    // Needs no lock, as it reads JSON only. Its failure carries a message but no Python error,
    // hence the text overload of failure.
    ReadResult<StepOutcome> outcome = harness::read_step_outcome(*json);
    if (!outcome) co_return failure(" returned invalid StepOutcome: ", outcome.error().message);
    co_return std::move(*outcome);
  }

 private:
  // "guest loop_strategy K" + what + text, as a strategy error.
  std::unexpected<CoreError> failure(std::string_view what, const std::string& text) const {
    // The `what` part brings its own leading space or dot, so key "plan", " await: " and "boom"
    // give "guest loop_strategy plan await: boom".
    return fail(CoreError::strategy(fmt::format("guest loop_strategy {}{}{}", key_, what, text)));
  }
  std::unexpected<CoreError> failure(std::string_view what, const PyError& e) const {
    // Builds the same message through the text overload, then passes it on together with the
    // Python error as its cause.
    return fail(caused(failure(what, e.text).error(), e));
  }

  std::string key_;
  SharedGuestTarget target_;
};

// Decides by the JSON form of what should_terminate returned. A Python failure fails the run
// with the error (a stop on a guess would hand back a half-done working memory as a success).
class StrictTermination final : public harness::TerminationStrategy, public PyRefHolder {
 public:
  int traverse_py(visitproc visit, void* arg) const override {
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }
  StrictTermination(std::string key, GuestObject target)
      : key_(std::move(key)), target_(std::make_shared<GuestTarget>(std::move(target))) {}

  // Converts the answer to JSON under the lock and decides after it. The guard is declared first
  // in the block, so the Python references below it are released before the lock is.
  Result<std::optional<std::string>> should_terminate(const HarnessState& state) const override {
    std::optional<Json> json;
    {
      GilGuard gil(std::nothrow);
      if (!gil.ok()) return failure(".should_terminate() raised: ", closing_text());
      Ref arg = Ref::steal(full_state_dict(state));
      Ref r = arg ? call_guest_method(*target_, "should_terminate", Lacking::factory_else_target,
          [&] { return PyTuple_Pack(1, arg.get()); }) : Ref();
      if (!r) return failure(".should_terminate() raised: ", fetch_py_error());
      json = py_to_json(r.get());
      if (!json) return failure(" result: ", fetch_py_error());
    }
    // The reason is the fixed word "guest"; unlike in the lenient adapter, a returned string stops
    // the run but does not become the reason.
    if (stops(*json)) return std::optional<std::string>("guest");
    return std::optional<std::string>();
  }

 private:
  // Examples: true and "enough" stop; "", 1 and [1] go on. For objects the key "done" stops
  // whatever its value, so {"done": false} stops, while "terminate" must be the boolean true, so
  // {"terminate": 1} goes on.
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
  std::unexpected<CoreError> failure(std::string_view what, const PyError& e) const {
    return fail(caused(failure(what, e.text).error(), e));
  }

  std::string key_;
  SharedGuestTarget target_;
};

}  // namespace

// The loop does not break at the first failure: later values are still new references that must be
// taken over and released, or they would leak. Once `ok` is false, no further insert runs, so the
// first error stays set. The dict keeps references of its own.
PyObject* ordered_dict(std::initializer_list<DictItem> items) {
  Ref d = Ref::steal(PyDict_New());
  bool ok = bool(d);
  for (const auto& [key, value] : items) {
    Ref v = Ref::steal(value);  // owned whatever happens
    if (ok && (!v || PyDict_SetItemString(d.get(), key, v.get()) < 0)) ok = false;
  }
  return ok ? d.release() : nullptr;
}

harness::LoopStrategyHandle make_lenient_loop_strategy(SharedPy target) {
  return std::make_shared<const LenientLoopStrategy>(std::move(target));
}
harness::TerminationStrategyHandle make_lenient_termination(SharedPy target) {
  return std::make_shared<const LenientTermination>(std::move(target));
}
harness::LoopStrategyHandle make_strict_loop_strategy(std::string key, GuestObject target) {
  return std::make_shared<const StrictLoopStrategy>(std::move(key), std::move(target));
}
harness::TerminationStrategyHandle make_strict_termination(std::string key, GuestObject target) {
  return std::make_shared<const StrictTermination>(std::move(key), std::move(target));
}

}  // namespace nuvro::py
