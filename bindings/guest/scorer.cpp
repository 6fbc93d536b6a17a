/*
 * Scores a pair of JSON values by calling a Python object, with each failure turned into a failed
 * outcome. `run` goes through the call, the coroutine check, an await if the check asks for one,
 * and the reading of the result. The Python value travels between these steps in `returned`, and a
 * step that works on it directly takes the lock anew and ends the run if the interpreter is
 * closing.
 */
#include "bindings/guest/scorer.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "bindings/catalogue/borrow.hpp"
#include "bindings/classes/eval.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/guest/call.hpp"

namespace nuvro::py {
namespace {

using registry::ScorerOutcome;

// Each Python step takes the lock for itself and never holds it across the await.
class GuestAsyncScorer final : public registry::AsyncScorer, public PyRefHolder {
 public:
  GuestAsyncScorer(std::string key, GuestObject target)
      : key_(std::move(key)), target_(std::make_shared<GuestTarget>(std::move(target))) {}

  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

  // Not a coroutine itself: `run` is static and takes the key and the target by value, so its
  // frame owns copies of both before this returns, and the adapter may be dropped while a score is
  // in flight.
  boost::asio::awaitable<ScorerOutcome> score(Json expected, Json actual) const override {
    return run(key_, target_, std::move(expected), std::move(actual));
  }

 private:
  // For key "exact", step "call" and error "TypeError: bad" the text is "guest scorer exact call:
  // TypeError: bad".
  static ScorerOutcome failure(const std::string& key, const char* step, const std::string& error) {
    return ScorerOutcome{false, 0.0f, "guest scorer " + key + " " + step + ": " + error};
  }
  // The failure of a step whose Python error is set (lock held).
  static ScorerOutcome py_failure(const std::string& key, const char* step) {
    return failure(key, step, fetch_py_error().text);
  }
  // To be asked right after the guard is made: a nothrow guard tells of a lock it did not get only
  // through ok().
  static std::optional<ScorerOutcome> closing(const GilGuard& gil, const std::string& key, const char* step) {
    if (gil.ok()) return std::nullopt;
    return failure(key, step, "the Python interpreter is shutting down");
  }

  // The result read under the lock: a ScorerOutcome object as it is, else its JSON form.
  static ScorerOutcome read_result(const std::string& key, PyHandle value) {
    GilGuard gil(std::nothrow);
    if (auto c = closing(gil, key, "result")) return std::move(*c);
    PyHandle held = std::move(value);  // released under the lock
    if (ScorerOutcomeClass::is_instance(held.get())) {
      ScorerOutcome out;
      if (!extract_clone<ScorerOutcomeClass>(held.get(), out)) return py_failure(key, "result");
      return out;
    }
    std::optional<Json> j = py_to_json(held.get());
    if (!j) return py_failure(key, "result");
    auto read = registry::read_scorer_outcome(*j);
    // No Python exception is set here, so the type name is written by hand to give the text the
    // same "<Type>: <text>" form as the other failures.
    if (!read) return failure(key, "result", "ValueError: ScorerOutcome deserialize: " + read.error().message);
    return std::move(*read);
  }

  static boost::asio::awaitable<ScorerOutcome> run(std::string key, SharedGuestTarget target,
                                                   Json expected, Json actual) {
    PyHandle returned;
    {
      GilGuard gil(std::nothrow);
      if (auto c = closing(gil, key, "call")) co_return std::move(*c);
      // The values first, then the object that answers `score`.
      Ref e = Ref::steal(json_to_py(expected));
      // Each step runs only if the one before gave a value, so the error read below is that of the
      // first failure.
      Ref a = e ? Ref::steal(json_to_py(actual)) : Ref();
      Ref r = a ? call_guest_method(*target, "score", Lacking::factory_else_target,
          [&] { return PyTuple_Pack(2, e.get(), a.get()); }) : Ref();
      if (!r) co_return py_failure(key, "call");
      returned = PyHandle::from(std::move(r));
    }
    int coroutine = 0;
    {
      GilGuard gil(std::nothrow);
      if (auto c = closing(gil, key, "coroutine check")) co_return std::move(*c);
      // Three answers: 1 for a coroutine, 0 for a plain value, negative for a check that failed
      // with the Python error set.
      coroutine = is_coroutine(returned.get());
      if (coroutine < 0) {
        returned.reset();
        co_return py_failure(key, "coroutine check");
      }
    }
    if (coroutine == 1) {
      CoroutineOutcome awaited = co_await await_coroutine(std::move(returned));
      // A coroutine that could not be scheduled counts as a failure of the "coroutine check" step,
      // not of "await". After Value, `returned` holds the awaited result in place of the
      // coroutine.
      switch (awaited.kind) {
        case CoroutineOutcome::Kind::Value: returned = std::move(awaited.value); break;
        case CoroutineOutcome::Kind::Raised: co_return failure(key, "await", awaited.error.text);
        case CoroutineOutcome::Kind::NotScheduled: co_return failure(key, "coroutine check", awaited.error.text);
      }
    }
    co_return read_result(key, std::move(returned));
  }

  std::string key_;
  SharedGuestTarget target_;
};

}  // namespace

registry::AsyncScorerHandle make_guest_async_scorer(std::string key, GuestObject target) {
  return std::make_shared<GuestAsyncScorer>(std::move(key), std::move(target));
}

}  // namespace nuvro::py
