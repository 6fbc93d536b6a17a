// Test seams of `guest`: drivers of the awaitable bridge, the guest calls and the guest tools, and a
// registration under any kind.
//   _test_ready(value)          a ready awaitable giving `value`
//   _test_ready_raising(exc)    a ready awaitable raising the exception object `exc`
//   _test_running_loop()        the loop the bridge finds running in this thread
#include "bindings/testing/seams.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/module_runtime.hpp"
#include "bindings/frame/ready.hpp"
#include "bindings/guest/call.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/guest/tool.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/time.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;

// The value is a parameter and so lives in the coroutine frame across the wait. At 0 ms no timer
// is used and the coroutine finishes without suspending.
asio::awaitable<Result<PyHandle>> sleep_then(std::uint64_t ms, PyHandle value) {
  if (ms > 0) co_await rt::sleep(std::chrono::milliseconds(ms));
  co_return std::move(value);
}

// Turns a task's result into the new reference the bridge hands to Python, with None for an empty
// handle. Both branches touch reference counts or give them away, so it must run under the
// interpreter lock.
PyObject* handle_to_py(PyHandle&& h) { return h ? h.ref().release() : Py_NewRef(Py_None); }

PyObject* test_sleep(std::uint64_t ms, PyObject* value) {
  // The value argument may be left out; it arrives as null and is replaced by None.
  return future_into_py(sleep_then(ms, PyHandle::borrow(value ? value : Py_None)), &handle_to_py);
}

asio::awaitable<Result<PyHandle>> panic_now(std::string text) {
  // The wait suspends the task first, so the exception is thrown from a resumed step and not while
  // the awaitable is being created.
  co_await rt::sleep(std::chrono::milliseconds(1));
  throw std::runtime_error(text);
}

PyObject* test_panic(std::string text) { return future_into_py(panic_now(std::move(text)), &handle_to_py); }

// Waits for a completion whose handler throws `text` on the worker instead of resuming the task.
asio::awaitable<Result<PyHandle>> completion_throws(std::string text) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, std::string text) {
        auto ex = asio::get_associated_executor(handler);
        // The handler moves into the posted function and is never invoked, so the co_await does
        // not complete and the co_return below is not reached. Posting to the handler's own
        // executor makes the throw happen on the thread serving this task, outside the coroutine
        // body.
        asio::post(ex, [h = std::move(handler), text = std::move(text)]() mutable { throw std::runtime_error(text); });
      },
      asio::use_awaitable, std::move(text));
  co_return PyHandle();
}

PyObject* test_completion_throws(std::string text) {
  return future_into_py(completion_throws(std::move(text)), &handle_to_py);
}

// The reset comes before the co_return, so the reference is given up inside the task and not left
// to the destruction of the frame.
asio::awaitable<Result<void>> hold_then_drop(PyHandle obj, std::uint64_t ms) {
  co_await rt::sleep(std::chrono::milliseconds(ms));
  obj.reset();  // on a worker thread, without the lock: queued for release
  co_return Result<void>{};
}

PyObject* test_hold(PyObject* obj, std::uint64_t ms) {
  return future_into_py(hold_then_drop(PyHandle::borrow(obj), ms), [] { Py_RETURN_NONE; });
}

// Gives `value` at once, leaving behind a task spawned from this one that sleeps `ms`.
asio::awaitable<Result<PyHandle>> value_then_detach(PyHandle value, std::uint64_t ms) {
  auto ex = co_await asio::this_coro::executor;
  // The lambda has no captures and takes ms as a parameter: the closure is a temporary that dies
  // at the end of this statement, while parameters are copied into the coroutine frame. A captured
  // ms would be read from a dead object after the sleep.
  rt::spawn(ex, [](std::uint64_t ms) -> asio::awaitable<void> {
    co_await rt::sleep(std::chrono::milliseconds(ms));
  }(ms)).detach();
  co_return std::move(value);
}

PyObject* test_value_then_detach(PyObject* value, std::uint64_t ms) {
  return future_into_py(value_then_detach(PyHandle::borrow(value), ms), &handle_to_py);
}

// Calls fn() under the lock, on the engine thread.
std::expected<PyHandle, PyError> call_now(const PyHandle& fn) {
  // Declared first so that it is destroyed last: the call, the fetching of the error and the
  // release of the local reference all happen under the lock.
  GilGuard gil;
  Ref r = Ref::steal(PyObject_CallNoArgs(fn.get()));
  if (!r) return std::unexpected(fetch_py_error());
  return PyHandle::from(std::move(r));
}

// Both outcomes are packed into a PyCompletion, which makes the Python object or raises when it is
// called. The Python exception is carried as it is, whether fn raised it or the guest call
// reported it.
asio::awaitable<PyCompletion> run_call_guest(PyHandle fn) {
  auto returned = call_now(fn);
  if (!returned) co_return PyCompletion([e = std::move(returned.error())] { return e.raise(); });
  auto json = co_await call_guest(std::move(*returned));
  co_return PyCompletion([json = std::move(json)]() -> PyObject* {
    if (!json) return json.error().raise();
    return json_to_py(*json);
  });
}

PyObject* test_call_guest(PyObject*, PyObject* fn) { return spawn_awaitable(run_call_guest(PyHandle::borrow(fn))); }

asio::awaitable<Result<PyHandle>> run_await_if_coroutine(PyHandle fn) {
  auto returned = call_now(fn);
  // Here a failure of fn becomes an internal engine error that keeps only the text, so the
  // awaitable does not raise the original exception type, unlike run_call_guest.
  if (!returned) co_return fail(CoreError::internal("call: " + returned.error().text));
  co_return co_await await_if_coroutine(std::move(*returned));
}

// Calls fn() where the step runs, then waits `ms` (not at all at 0) and gives what fn gave.
asio::awaitable<Result<PyHandle>> call_then_sleep(PyHandle fn, std::uint64_t ms) {
  auto returned = call_now(fn);
  if (!returned) co_return fail(CoreError::internal("call: " + returned.error().text));
  // With ms at 0 nothing in this coroutine suspends after the call, so it can finish within its
  // first step.
  if (ms > 0) co_await rt::sleep(std::chrono::milliseconds(ms));
  co_return std::move(*returned);
}

PyObject* test_here(PyObject* fn, std::uint64_t ms) {
  return future_into_py(FirstSteps::here, call_then_sleep(PyHandle::borrow(fn), ms), &handle_to_py);
}

// `steps` steps of `spin_us` of computing each, every one posted anew to the task's executor:
// the names of the threads they ran on.
asio::awaitable<Result<Json>> spinning_steps(std::uint32_t steps, std::uint32_t spin_us) {
  Json names = Json::array();
  for (std::uint32_t i = 0; i < steps; ++i) {
    // The loop keeps the thread busy instead of sleeping, so a step truly occupies its worker for
    // spin_us.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_us);
    while (std::chrono::steady_clock::now() < until) {
    }
    // Linux limits thread names to 16 bytes with the terminator. The buffer starts zeroed, so a
    // failed call gives an empty name and not stray bytes.
    char name[16] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    names.push_back(std::string(name));
    // Posting ends the current step and lets another thread of the executor pick up the next one.
    // Three steps give three names, which may repeat; zero steps give an empty list.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return names;
}

PyObject* test_here_steps(std::uint32_t steps, std::uint32_t spin_us) {
  return future_into_py(FirstSteps::here, spinning_steps(steps, spin_us), [](Json&& v) { return json_to_py(v); });
}

// The argument is borrowed from the caller, so a new reference is made to hand over.
PyObject* test_ready(PyObject*, PyObject* value) { return ready_awaitable(Py_NewRef(value)); }

PyObject* test_ready_raising(PyObject*, PyObject* exc) {
  // Checked first because the object's type is used below as the exception type; a class or a
  // plain value is refused with TypeError.
  if (!PyExceptionInstance_Check(exc)) {
    PyErr_SetString(PyExc_TypeError, "an exception object is expected");
    return nullptr;
  }
  // The exception is made the pending one, and the null passed next tells ready_awaitable to take
  // its outcome from there.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  return ready_awaitable(nullptr);
}

PyObject* test_running_loop(PyObject*) { return running_loop().release(); }

PyObject* test_await_if_coroutine(PyObject*, PyObject* fn) {
  return future_into_py(run_await_if_coroutine(PyHandle::borrow(fn)), &handle_to_py);
}

// Keeps the PyError from either step, so the caller can raise the guest's own exception instead of
// an engine error.
asio::awaitable<std::expected<Json, PyError>> run_blocking(PyHandle fn) {
  auto returned = call_now(fn);
  if (!returned) co_return std::unexpected(std::move(returned.error()));
  co_return co_await call_guest(std::move(*returned));
}

PyObject* test_call_guest_blocking(PyObject*, PyObject* fn) {
  // Waits in the calling thread and returns a plain value, so the error is raised or the JSON
  // converted right here without an awaitable.
  auto r = block_on_module(run_blocking(PyHandle::borrow(fn)));
  if (!r) return r.error().raise();
  return json_to_py(*r);
}

PyObject* test_lookup(std::string kind, std::string key) {
  GuestObject found = require_guest_factory(kind, key);
  // The null return relies on the failed lookup having set the Python exception.
  if (!found) return nullptr;
  return found->ref().release();
}

// Registers under any kind, for the kinds no registration function names.
PyObject* test_register(std::string kind, std::string key, PyObject* target) {
  return guest_handle_to_py(guest_register(kind, key, target));
}

asio::awaitable<Result<Json>> invoke_once(std::shared_ptr<PyToolAdapter> tool, Json args) {
  // The context lives in this coroutine's frame, so it outlasts the awaited invoke that is given
  // it. Each call has a frame and so a context of its own, also when calls overlap.
  agent::ToolContext ctx{core::CallContext{}, "hook"};
  co_return co_await tool->invoke(std::move(args), ctx);
}

asio::awaitable<Result<Json>> invoke_n(std::shared_ptr<PyToolAdapter> tool, Json args, std::uint32_t n,
                                       bool parallel) {
  Json out = Json::array();
  if (parallel) {
    std::vector<rt::JoinHandle<Result<Json>>> tasks;
    auto ex = co_await asio::this_coro::executor;
    // All tasks are spawned before the first join, which lets them overlap. Each gets its own copy
    // of the arguments, as invoke_once moves them into the tool, while the adapter is shared.
    for (std::uint32_t i = 0; i < n; ++i) tasks.push_back(rt::spawn(ex, invoke_once(tool, args)));
    // Joining in spawn order keeps results in call order whatever finishes first: with n at 3, out
    // holds the results of calls 0, 1 and 2. The first failure in that order decides the error.
    for (auto& t : tasks) {
      auto r = co_await t.join();
      // Two layers can fail: the join when the task itself did not end normally, and the inner
      // result when the tool reported an error.
      if (!r) co_return fail(CoreError::internal(r.error().display()));
      if (!*r) co_return fail(std::move(r->error()));
      out.push_back(std::move(**r));
    }
    co_return out;
  }
  // Each call starts after the one before has ended, and a failure stops the loop: if the second
  // of three calls fails, the third is not made and the first result is dropped.
  for (std::uint32_t i = 0; i < n; ++i) {
    auto r = co_await invoke_once(tool, args);
    if (!r) co_return fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  co_return out;
}

// The lookup happens before the awaitable exists, so an unknown key raises KeyError from the call
// itself.
PyObject* test_invoke_tool_n(std::string key, Json args, std::uint32_t n, bool parallel) {
  std::optional<GuestTool> entry = guest_tool_lookup(key);
  if (!entry) {
    PyErr_SetString(PyExc_KeyError, key.c_str());
    return nullptr;
  }
  auto tool = std::make_shared<PyToolAdapter>(std::move(entry->descriptor), std::move(entry->target));
  return future_into_py(invoke_n(std::move(tool), std::move(args), n, parallel),
                        [](Json&& v) { return json_to_py(v); });
}

// A number after the argument names is how many are required: the 1 for _test_sleep lets value be
// left out. The METH_O rows receive their single argument as the raw object, with no conversion.
PyMethodDef g_hooks[] = {
    function<&test_sleep>("_test_sleep", {"ms", "value"}, 1),
    function<&test_panic>("_test_panic", {"text"}),
    function<&test_completion_throws>("_test_completion_throws", {"text"}),
    function<&test_hold>("_test_hold", {"obj", "ms"}),
    function<&test_value_then_detach>("_test_value_then_detach", {"value", "ms"}),
    function<&test_here>("_test_here", {"fn", "ms"}),
    function<&test_here_steps>("_test_here_steps", {"steps", "spin_us"}),
    function<&test_lookup>("_test_lookup", {"kind", "key"}),
    function<&test_register>("_test_register", {"kind", "key", "target"}),
    function<&test_invoke_tool_n>("_test_invoke_tool_n", {"key", "args", "n", "parallel"}, 3),
    {"_test_call_guest", &entry::one_arg<&test_call_guest>, METH_O, nullptr},
    {"_test_await_if_coroutine", &entry::one_arg<&test_await_if_coroutine>, METH_O, nullptr},
    {"_test_ready", &entry::one_arg<&test_ready>, METH_O, nullptr},
    {"_test_ready_raising", &entry::one_arg<&test_ready_raising>, METH_O, nullptr},
    {"_test_running_loop", &entry::noargs<&test_running_loop>, METH_NOARGS, nullptr},
    {"_test_call_guest_blocking", &entry::one_arg<&test_call_guest_blocking>, METH_O, nullptr},
};

}  // namespace

int add_guest_seams(PyObject* guest) { return add_seam_functions(guest, g_hooks); }

}  // namespace nuvro::py
