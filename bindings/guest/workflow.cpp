/*
 * Lets Python objects serve as workflow steps and branch conditions, converting JSON to Python on
 * the way in. A step runs as a coroutine in stages: call under the lock, test for a coroutine,
 * await it without the lock, then convert the result back to JSON under the lock. A failure at one
 * stage ends the step with a workflow error whose prefix names that stage. A condition is decided
 * synchronously under a single hold of the lock, so it cannot wait for a coroutine and refuses
 * one.
 */
#include "bindings/guest/workflow.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/guest/call.hpp"

namespace nuvro::py {

namespace {

CoreError guest_error(std::string_view prefix, const PyError& e) {
  return caused(CoreError::workflow(std::string(prefix) + e.text), e);
}

class PyWorkflowCallable final : public agent::Callable {
 public:
  PyWorkflowCallable(std::string key, GuestObject target)
      : key_(std::move(key)), target_(std::make_shared<GuestTarget>(std::move(target))) {}

  // The call context is left unnamed because it is not passed on: Python gets the input and a
  // fresh empty dict.
  agent::CallOp call(Json input, core::CallContext) const override {
    // Held by the operation: the factory's instance is kept with the target.
    SharedGuestTarget target = target_;
    PyHandle result;
    bool is_coro = false;
    // The lock is taken inside a lambda run on the spot, so it is released when the lambda returns
    // and cannot be held across the co_await below.
    std::optional<CoreError> failed = [&]() -> std::optional<CoreError> {
      GilGuard gil;
      Ref r = call_guest_method(*target, "call", Lacking::factory_else_target, [&]() -> PyObject* {
        Ref in = Ref::steal(json_to_py(input));
        if (!in) return nullptr;
        Ref d = Ref::steal(PyDict_New());
        if (!d) return nullptr;
        return PyTuple_Pack(2, in.get(), d.get());
      });
      if (!r) return guest_error("guest callable: ", fetch_py_error());
      result = PyHandle::from(std::move(r));
      return std::nullopt;
    }();
    if (failed) co_return std::unexpected(std::move(*failed));
    failed = [&]() -> std::optional<CoreError> {
      GilGuard gil;
      int c = is_coroutine(result.get());
      if (c < 0) return guest_error("guest callable coroutine: ", fetch_py_error());
      is_coro = c == 1;
      return std::nullopt;
    }();
    if (failed) co_return std::unexpected(std::move(*failed));

    if (is_coro) {
      CoroutineOutcome out = co_await await_coroutine(std::move(result));
      switch (out.kind) {
        case CoroutineOutcome::Kind::Value:
          result = std::move(out.value);
          break;
        case CoroutineOutcome::Kind::NotScheduled:
          co_return std::unexpected(guest_error("guest callable coroutine: ", out.error));
        case CoroutineOutcome::Kind::Raised:
          co_return std::unexpected(guest_error("guest callable await: ", out.error));
      }
    }

    co_return [&]() -> agent::CallResult {
      GilGuard gil;
      std::optional<Json> j = py_to_json(result.get());
      // Dropped here, while the lock is held; left to the end of the coroutine, the reference
      // would be released after the guard is gone.
      result.reset();
      if (!j) return std::unexpected(guest_error("guest callable result: ", fetch_py_error()));
      return std::move(*j);
    }();
  }

  std::string_view label() const override { return key_; }

 private:
  std::string key_;
  SharedGuestTarget target_;
};

class PyWorkflowPredicate final : public workflow::WorkflowPredicate {
 public:
  explicit PyWorkflowPredicate(GuestObject target) : target_(std::move(target)) {}

  Result<bool> evaluate(const Json& value) const override {
    GilGuard gil;
    auto failed = [] { return std::unexpected(guest_error("guest predicate: ", fetch_py_error())); };
    Ref in = Ref::steal(json_to_py(value));
    if (!in) return failed();
    PyObject* target = target_->get();
    Ref fn = Ref::steal(PyObject_GetAttrString(target, "evaluate"));
    if (!fn) {
      // Only a missing `evaluate` leads to calling the target itself. Another exception, such as
      // one raised by a property, fails the branch.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return failed();
      PyErr_Clear();
      if (!PyCallable_Check(target)) return false;
      fn = Ref::borrow(target);
    }
    Ref r = Ref::steal(PyObject_CallOneArg(fn.get(), in.get()));
    if (!r) return failed();
    int c = is_coroutine(r.get());
    if (c < 0) return failed();
    if (c == 1) {
      // Closing it keeps Python from warning that it was never awaited; an error from close() is
      // dropped in favour of the message below.
      Ref closed = Ref::steal(PyObject_CallMethod(r.get(), "close", nullptr));
      if (!closed) PyErr_Clear();
      return std::unexpected(CoreError::workflow("guest predicate: a predicate must not return a coroutine"));
    }
    // Python truthiness decides, not a strict bool: None, 0 and [] read as false, while the string
    // "no" reads as true.
    int truth = PyObject_IsTrue(r.get());
    if (truth < 0) return failed();
    return truth == 1;
  }

 private:
  GuestObject target_;
};

}  // namespace

agent::CallableRef make_workflow_callable(std::string key, GuestObject target) {
  return std::make_shared<PyWorkflowCallable>(std::move(key), std::move(target));
}

workflow::PredicateRef make_workflow_predicate(GuestObject target) {
  return std::make_shared<PyWorkflowPredicate>(std::move(target));
}

}  // namespace nuvro::py
