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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
#include "engine/base/json.hpp"
#include "engine/rt/detail/wake.hpp"

namespace nuvro::rt {
class Runtime;
}

namespace nuvro::py {
namespace asio = boost::asio;

// ---- Python errors carried through engine code ---------------------------------------

// A Python exception taken out of the interpreter: the exception object and its display form,
// "<qualified type name>: <str(exc)>" (": <exception str() failed>" when str() raises).
struct PyError {
  PyHandle exception;
  std::string text;
  // The exception the user's code raised, for the engine error made from this one (the same
  // object as `exception`, unless a wrapper stands in for it).
  CausePtr cause;
  // Sets the exception as the current Python error (lock held); returns nullptr.
  PyObject* raise() const;
};

// `err` with the exception behind the Python error `e` as its cause.
template <class E>
E caused(E err, const PyError& e) {
  return std::move(err).with_cause(e.cause);
}

// CoreError::internal of `prefix` and the Python error's display, carrying its exception.
CoreError internal_error(std::string_view prefix, const PyError& e);

// The display form of an exception object (lock held).
std::string exception_display(PyObject* exc);
// Takes the current Python error out of the interpreter (lock held; an error must be set).
PyError fetch_py_error();

// ---- the loop record -------------------------------------------------------------------

// The event loop and context of the Python call that started the current engine task. A call made
// without a loop (call_sync) records its context alone: `loop` is empty, and a coroutine met in its
// task goes to the loop running where it is met, as with no record.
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

// Runs `task` on `inner` with `rec` as its record and gives its result: the task is aborted when
// the caller is, a panic in it is rethrown here, and a task that ends without a result (aborted)
// gives CoreError::internal(`cancelled`).
asio::awaitable<Result<Json>> run_with_record(asio::any_io_executor inner, std::shared_ptr<const LoopRecord> rec,
                                              asio::awaitable<Result<Json>> task, std::string_view cancelled);

namespace detail {
// The steps of a call started on the loop's thread (FirstSteps::here), kept there until the call
// first waits for something not ready; afterwards its executor's steps go to the inner one.
struct StepsHere;
bool steps_here_open(const StepsHere& h) noexcept;
// False once the steps go to the inner executor (the step is left to the caller).
bool keep_step_here(StepsHere& h, std::move_only_function<void()>& step);
}  // namespace detail

namespace detail {
// True on the loop's thread while it runs a call's steps in place (FirstSteps::here).
bool running_steps_here() noexcept;
}  // namespace detail

// Awaited before a synchronous Python object is called from engine code: a call whose steps the
// loop's thread runs in place goes on on its lane first, so Python code never runs on (and never
// holds up) the loop's thread. Anywhere else it goes on at once.
asio::awaitable<void> leave_loop_thread();

namespace detail {
// The one step of leave_loop_thread that suspends (only while running_steps_here()): asks the loop's
// thread to hand the rest of the call to its lane once the running step ends.
asio::awaitable<void> move_to_lane();
}  // namespace detail

inline asio::awaitable<void> leave_loop_thread() {
  if (detail::running_steps_here()) co_await detail::move_to_lane();
}

// An executor that carries a loop record; every other operation goes to the inner executor.
class LoopExecutor {
 public:
  LoopExecutor(asio::any_io_executor inner, std::shared_ptr<const LoopRecord> rec,
               std::shared_ptr<detail::StepsHere> here = nullptr)
      : inner_(std::move(inner)), rec_(std::move(rec)), here_(std::move(here)) {}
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
    return LoopExecutor(asio::require(inner_, p), rec_, here_);
  }
  template <class P>
  auto prefer(const P& p) const
      -> std::enable_if_t<asio::can_prefer<const asio::any_io_executor&, P>::value, LoopExecutor> {
    return LoopExecutor(asio::prefer(inner_, p), rec_, here_);
  }
  // Runs `f` with the record set as the thread's (thread_loop_record), so plain callbacks that
  // code of the task calls can find its loop.
  template <class F>
  void execute(F&& f) const {
    auto run = [rec = rec_, f = std::forward<F>(f)]() mutable {
      ThreadLoopScope scope(&rec);
      std::move(f)();
    };
    if (here_ && detail::steps_here_open(*here_)) {
      std::move_only_function<void()> step(std::move(run));
      if (!detail::keep_step_here(*here_, step)) inner_.execute(std::move(step));
      return;
    }
    // A step posted by a worker of the task's own runtime is this worker's continuation: it runs
    // here next, hot in cache, instead of waking another worker to take it over. Other workers
    // still take a share when more than one step is queued.
    if (rt::detail::is_own_worker(&asio::query(inner_, asio::execution::context)))
      asio::prefer(inner_, asio::execution::relationship.continuation).execute(std::move(run));
    else
      inner_.execute(std::move(run));
  }
  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.rec_ == b.rec_ && a.here_ == b.here_;
  }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<const LoopRecord> rec_;
  std::shared_ptr<detail::StepsHere> here_;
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

// Spawns `task` on the bridge runtime (or `on`: a task whose waits all complete on one
// single-threaded runtime saves a hand-over each way there) and returns the asyncio future (new
// reference), or nullptr with the Python error set (no running loop: nothing is spawned). Lock
// held.
PyObject* spawn_awaitable(asio::awaitable<PyCompletion> task, rt::Runtime* on = nullptr);

// Where a call's first steps run. `here`: on the calling loop's thread, the lock let go, until the
// task first waits for something not ready (or has run for 100 µs); then the rest goes to a lane as
// usual. A task that finishes there gives a future that is done already, unless completions of
// earlier calls are still queued for the loop (it then completes after them). For calls whose
// steps are all short: a step that computes long or blocks would hold up the loop. The steps see
// what an engine thread sees: no running loop, a copy of the caller's context, no blocking entry
// points.
enum class FirstSteps { lane, here };
PyObject* spawn_awaitable(asio::awaitable<PyCompletion> task, FirstSteps first);
// As spawn_awaitable, on `on`: where the work the task waits for completes, so that it resumes
// there and completes the future from there.
PyObject* spawn_awaitable(asio::awaitable<PyCompletion> task, const asio::any_io_executor& on);

// As spawn_awaitable, for a read of the stream whose returned slot is `slot`, completed through
// hand_out (bindings/frame/read_hold.hpp): the future is a read future, whose result goes back to
// the stream until the awaiting code takes it; a result given back before is taken at the call.
PyObject* spawn_read_awaitable(const std::shared_ptr<const void>& slot, asio::awaitable<PyCompletion> task);
PyObject* spawn_read_awaitable(const std::shared_ptr<const void>& slot, asio::awaitable<PyCompletion> task,
                               const asio::any_io_executor& on);
// As spawn_read_awaitable, for the read of `slot` called as `call` (read_called) that had no result
// given back; `on` as above, else a lane.
PyObject* spawn_called_read(const std::shared_ptr<const void>& slot, std::uint64_t call,
                            asio::awaitable<PyCompletion> task, const asio::any_io_executor* on = nullptr);

// For a read's task, as it returns its completion (on the thread it returns on): `fn` runs once
// the completion is queued for the loop, or once it is dropped, so that what the next read of the
// stream takes completes after it.
void after_queued(std::move_only_function<void()> fn);

// Completes now, on the loop's thread, the outcomes of calls already queued for the running loop
// (in their order), unless a drain is under way. Whether it did. Lock held.
bool complete_queued_now();

// A pending future of `loop` and the one call that completes it with None from any thread,
// without the lock (later calls do nothing): a wait whose waker is engine code, not a task.
struct LoopWaker {
  Ref future;
  std::function<void()> wake;
};
// nullopt with the Python error set when the future could not be made. Lock held.
std::optional<LoopWaker> loop_waker(PyObject* loop);
// asyncio.CancelledError (borrowed, imported once), or nullptr with the error set. Lock held.
PyObject* cancelled_error_type();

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

// The event loop running in this thread (new reference), or nullptr with asyncio's "no running
// event loop" RuntimeError set. Lock held.
Ref running_loop();

// A future of `loop` that is done already: its result `value` (stolen), or, when `value` is
// null, the current Python error as its exception. New reference, or nullptr with an error set.
// Lock held.
PyObject* done_future(PyObject* loop, PyObject* value);

// The common form: an engine task with a Result, converted on completion by `convert`
// (`PyObject*(T&&)`, or `PyObject*()` for void; lock held, nullptr with an error set on failure)
// and an engine error raised as AgentError. Lock held.
template <class T, class Convert>
PyObject* future_into_py(asio::awaitable<Result<T>> task, Convert convert) {
  return spawn_awaitable(detail::complete_with<T>(std::move(task), std::move(convert),
                                                  [](const CoreError& e) { return raise_core_error(e); }));
}

// As future_into_py, with the first steps run where `first` says.
template <class T, class Convert>
PyObject* future_into_py(FirstSteps first, asio::awaitable<Result<T>> task, Convert convert) {
  return spawn_awaitable(detail::complete_with<T>(std::move(task), std::move(convert),
                                                  [](const CoreError& e) { return raise_core_error(e); }),
                         first);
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

// Lock held, on the thread whose running loop the coroutine belongs to: makes it a task of that
// loop at once (asyncio.ensure_future, in the current context) and gives the operation that waits
// for the task. `done` runs when the task finishes, on the loop's thread under the lock, with the
// task's result or its error (CancelledError when the loop dropped the task's callback unrun, then
// on the waiting thread); what it gives is what the operation yields. Cancelling the operation
// stops the wait only. nullopt with the Python error set when no task could be made (the
// coroutine is closed).
using TaskDone = std::move_only_function<Result<Json>(PyObject* result, const PyError* error)>;
std::optional<asio::awaitable<Result<Json>>> await_task_here(PyObject* coro, TaskDone done);

// As await_task_here, when nothing of the engine is left to run after the task: the future
// (new reference) is completed from the task's done-callback with finish(done(...)) (a new
// reference, or nullptr with the error to set), with no engine thread in between. A cancelled
// future drops the outcome; the task runs on. nullptr with the Python error set when no task or
// future could be made (the coroutine is closed).
using TaskFinish = std::move_only_function<PyObject*(Result<Json>)>;
PyObject* future_of_task_here(PyObject* loop, PyObject* coro, TaskDone done, TaskFinish finish);

// A scope on the loop's thread around running a call as far as it goes and handing the rest to
// spawn_awaitable: when the rest starts by waiting for a task made by await_task_here, it is
// spawned when that task finishes rather than at once, so the call costs one wake each way. The
// operation must not need to run before the task can finish (it only waits for it).
class StartAfterFirstTask {
 public:
  StartAfterFirstTask() noexcept;
  ~StartAfterFirstTask();
  StartAfterFirstTask(const StartAfterFirstTask&) = delete;
  StartAfterFirstTask& operator=(const StartAfterFirstTask&) = delete;

  struct Waiting;
  Waiting* waiting = nullptr;  // the first task's watch, set by await_task_here

 private:
  StartAfterFirstTask* outer_;
};

// inspect.iscoroutine(obj): 1, 0, or -1 with a Python error set. Lock held.
int is_coroutine(PyObject* obj);
// Whether calling `fn` only makes a coroutine, running none of its code: an `async def` function
// or a method bound to one (anything else, a wrapper included, may run code when called). Lock held.
bool makes_coroutine(PyObject* fn) noexcept;

}  // namespace nuvro::py
