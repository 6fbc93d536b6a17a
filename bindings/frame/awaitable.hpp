#pragma once
// The awaitable bridge between the engine's tasks and asyncio, in both directions.
//
// Engine future -> Python awaitable (call with the lock held, after converting the arguments):
//
//   return future_into_py(engine_call(std::move(x)),
//                         [](Json&& v) { return json_to_py(v); });   // runs under the lock
//
// captures the running loop (none: asyncio's own RuntimeError, nothing starts) and a copy of
// the current context, creates a future on that loop, spawns the task on bridge_runtime() and
// returns the future. The result is converted on the loop's thread, under the lock, just before
// it is set; an engine error is raised through raise_core_error (or the caller's converter), a
// panic in the task as the panic exception. A result for a cancelled future is dropped;
// cancelling the future aborts the task.
//
// Python coroutine -> engine future (engine coroutine, lock NOT held):
//
//   CoroutineOutcome out = co_await await_coroutine(std::move(coro));
//
// schedules the coroutine with call_soon_threadsafe on the loop recorded for the current task,
// else on the loop running in the current thread, in a copy of the recorded (or current)
// context; `ensure_future` runs in that loop callback, so a non-awaitable fails there. The task
// waits without the lock; cancelling it stops the wait only (the Python task runs on and its
// result is dropped).
//
// The loop record travels with the task through its executor: tasks spawned by the bridge run
// on a LoopExecutor, and everything awaited inside them, or spawned from
// `co_await asio::this_coro::executor`, inherits it. current_loop_record() finds it.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>

#include "bindings/frame/errors.hpp"
#include "bindings/frame/gil.hpp"
#include "engine/base/error.hpp"

namespace nuvro::py {
namespace asio = boost::asio;

// ---- Python errors carried through engine code ---------------------------------------

// A Python exception taken out of the interpreter: the exception object and its display form,
// "<qualified type name>: <str(exc)>" (": <exception str() failed>" when str() raises).
struct PyError {
  PyHandle exception;
  std::string text;
  // Sets the exception as the current Python error (lock held); returns nullptr.
  PyObject* raise() const;
};

// The display form of an exception object (lock held).
std::string exception_display(PyObject* exc);
// Takes the current Python error out of the interpreter (lock held; an error must be set).
PyError fetch_py_error();

// ---- the loop record -------------------------------------------------------------------

// The event loop and context of the Python call that started the current engine task.
struct LoopRecord {
  PyHandle loop;
  PyHandle context;
};

// Sets the loop record of the calling thread for a scope (restoring the previous one).
class ThreadLoopScope {
 public:
  explicit ThreadLoopScope(const std::shared_ptr<const LoopRecord>* rec) noexcept;
  ~ThreadLoopScope();
  ThreadLoopScope(const ThreadLoopScope&) = delete;
  ThreadLoopScope& operator=(const ThreadLoopScope&) = delete;

 private:
  const std::shared_ptr<const LoopRecord>* prev_;
};

// The record of the task running on this thread right now (one started by the bridge), or null.
std::shared_ptr<const LoopRecord> thread_loop_record();

// An executor that carries a loop record; every other operation goes to the inner executor.
class LoopExecutor {
 public:
  LoopExecutor(asio::any_io_executor inner, std::shared_ptr<const LoopRecord> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  const std::shared_ptr<const LoopRecord>& record() const noexcept { return rec_; }
  const asio::any_io_executor& inner() const noexcept { return inner_; }

  template <class P>
  auto query(const P& p) const noexcept(noexcept(asio::query(std::declval<const asio::any_io_executor&>(), p)))
      -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> std::enable_if_t<asio::can_require<const asio::any_io_executor&, P>::value, LoopExecutor> {
    return LoopExecutor(asio::require(inner_, p), rec_);
  }
  template <class P>
  auto prefer(const P& p) const
      -> std::enable_if_t<asio::can_prefer<const asio::any_io_executor&, P>::value, LoopExecutor> {
    return LoopExecutor(asio::prefer(inner_, p), rec_);
  }
  // Runs `f` with the record set as the thread's (thread_loop_record), so plain callbacks that
  // code of the task calls can find its loop.
  template <class F>
  void execute(F&& f) const {
    inner_.execute([rec = rec_, f = std::forward<F>(f)]() mutable {
      ThreadLoopScope scope(&rec);
      std::move(f)();
    });
  }
  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.rec_ == b.rec_;
  }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<const LoopRecord> rec_;
};

// The record carried by `ex` (looking through strands), or null.
std::shared_ptr<const LoopRecord> loop_record_of(const asio::any_io_executor& ex);
// The record of the current task, or null outside a task started by the bridge.
inline asio::awaitable<std::shared_ptr<const LoopRecord>> current_loop_record() {
  co_return loop_record_of(co_await asio::this_coro::executor);
}

// ---- engine future -> Python awaitable -------------------------------------------------

// Runs on the loop's thread under the lock: the result as a new reference, or nullptr with a
// Python error set.
using PyCompletion = std::move_only_function<PyObject*()>;

// Spawns `task` on the bridge runtime and returns the asyncio future (new reference), or
// nullptr with the Python error set (no running loop: nothing is spawned). Lock held.
PyObject* spawn_awaitable(asio::awaitable<PyCompletion> task);

namespace detail {
template <class T, class Convert, class OnError>
asio::awaitable<PyCompletion> complete_with(asio::awaitable<Result<T>> task, Convert convert, OnError on_error) {
  Result<T> r = co_await std::move(task);
  co_return PyCompletion([r = std::move(r), convert = std::move(convert),
                          on_error = std::move(on_error)]() mutable -> PyObject* {
    if (!r) return on_error(r.error());
    if constexpr (std::is_void_v<T>) {
      return convert();
    } else {
      return convert(std::move(*r));
    }
  });
}
}  // namespace detail

// The common form: an engine task with a Result, converted on completion by `convert`
// (`PyObject*(T&&)`, or `PyObject*()` for void; lock held, nullptr with an error set on failure)
// and an engine error raised as AgentError. Lock held.
template <class T, class Convert>
PyObject* future_into_py(asio::awaitable<Result<T>> task, Convert convert) {
  return spawn_awaitable(detail::complete_with<T>(std::move(task), std::move(convert),
                                                  [](const CoreError& e) { return raise_core_error(e); }));
}

// As future_into_py with a chosen conversion of the engine error (`PyObject*(const CoreError&)`).
template <class T, class Convert, class OnError>
PyObject* future_into_py(asio::awaitable<Result<T>> task, Convert convert, OnError on_error) {
  return spawn_awaitable(detail::complete_with<T>(std::move(task), std::move(convert), std::move(on_error)));
}

// ---- Python coroutine -> engine future -----------------------------------------------

struct CoroutineOutcome {
  enum class Kind {
    Value,         // the coroutine returned `value`
    Raised,        // it raised `error` (CancelledError when its task was cancelled or dropped)
    NotScheduled,  // no loop to run it on, or the loop refused it: `error`
  };
  Kind kind = Kind::Value;
  PyHandle value;
  PyError error;
  bool ok() const { return kind == Kind::Value; }
};

// Waits for the coroutine, without the lock (taking it is an error here: the loop's thread
// needs it to run the coroutine). Cancellable.
asio::awaitable<CoroutineOutcome> await_coroutine(PyHandle coro);

// inspect.iscoroutine(obj): 1, 0, or -1 with a Python error set. Lock held.
int is_coroutine(PyObject* obj);

}  // namespace nuvro::py
