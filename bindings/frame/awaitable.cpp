#include "bindings/frame/awaitable.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/strand.hpp>

#include "bindings/frame/panic.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/panic.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::py {
namespace {

// ---- small Python helpers ----------------------------------------------------------------

// obj.name(arg); the argument is never unpacked, whatever its type.
PyObject* call_method1(PyObject* obj, const char* name, PyObject* arg) {
  Ref n = Ref::steal(PyUnicode_InternFromString(name));
  if (!n) return nullptr;
  return PyObject_CallMethodOneArg(obj, n.get(), arg);
}

Ref import_attr(const char* module, const char* name) {
  Ref m = Ref::steal(PyImport_ImportModule(module));
  if (!m) return {};
  return Ref::steal(PyObject_GetAttrString(m.get(), name));
}

// module.name, imported on first use and kept for the life of the process: an import on every
// call is several microseconds. Constant-initialised and filled under the lock, so no static
// guard is ever waited on while the lock is held.
struct CachedAttr {
  const char* module;
  const char* name;
  PyObject* value = nullptr;

  // Borrowed; nullptr with a Python error set (tried again next time). Lock held.
  PyObject* get() {
    if (value) return value;
    Ref v = import_attr(module, name);
    if (!v) return nullptr;
    if (!value) value = v.release();  // else another thread filled it while the import let go of the lock
    return value;
  }
};

constinit CachedAttr g_get_running_loop{"asyncio", "get_running_loop"};
constinit CachedAttr g_ensure_future{"asyncio", "ensure_future"};
constinit CachedAttr g_cancelled_error{"asyncio", "CancelledError"};
constinit CachedAttr g_iscoroutine{"inspect", "iscoroutine"};

// A coroutine that will never be awaited is closed before it is dropped, so Python does not
// warn that it "was never awaited". Lock held; a pending Python error is kept.
void close_unawaited(PyObject* obj) {
  if (!obj || !PyCoro_CheckExact(obj)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref r = Ref::steal(PyObject_CallMethod(obj, "close", nullptr));
  if (!r) PyErr_WriteUnraisable(obj);
  PyErr_Restore(type, value, tb);
}

// A callable bound to a C++ state object; the state is deleted with the callable (under the
// lock, since the interpreter frees it).
template <class State>
struct Bound {
  static constexpr const char* kCapsule = "nuvro_agents.bridge";

  static void destroy(PyObject* capsule) {
    delete static_cast<State*>(PyCapsule_GetPointer(capsule, kCapsule));
  }
  static State* state(PyObject* capsule) {
    return static_cast<State*>(PyCapsule_GetPointer(capsule, kCapsule));
  }
  // New callable running `def` with `st` as its self; takes ownership of `st`.
  static Ref make(PyMethodDef* def, State* st) {
    Ref cap = Ref::steal(PyCapsule_New(st, kCapsule, &destroy));
    if (!cap) {
      delete st;
      return {};
    }
    return Ref::steal(PyCFunction_New(def, cap.get()));
  }
};

// Sets `future`'s exception from the current Python error.
void set_future_exception(PyObject* future) {
  PyError e = fetch_py_error();
  Ref r = Ref::steal(call_method1(future, "set_exception", e.exception.get()));
  if (!r) PyErr_WriteUnraisable(future);
}

// ---- engine future -> Python awaitable ---------------------------------------------------

struct Delivery;

// The completions waiting for one loop's thread. Finished tasks queue here without the
// interpreter lock; only the one that finds the queue idle takes the lock, to schedule one drain
// with call_soon_threadsafe, and that drain completes everything queued by then.
struct LoopQueue {
  PyHandle loop;
  std::mutex m;
  std::vector<std::unique_ptr<Delivery>> items;
  bool scheduled = false;
};

struct BridgeCall {
  PyHandle future;
  std::shared_ptr<LoopQueue> queue;
  std::atomic<bool> cancelled{false};
  std::mutex m;
  rt::JoinHandle<void> task;

  void abort() {
    std::lock_guard lk(m);
    task.abort();
  }
};

// The queue of `loop`, shared by every awaitable created on it. A queue holds its loop, so the
// address cannot be reused by another loop while the entry is live. Lock held.
std::shared_ptr<LoopQueue> queue_for(PyObject* loop) {
  static std::mutex m;
  static auto* queues = new std::unordered_map<PyObject*, std::weak_ptr<LoopQueue>>;
  std::lock_guard lk(m);
  std::weak_ptr<LoopQueue>& slot = (*queues)[loop];
  if (auto q = slot.lock()) return q;
  auto q = std::make_shared<LoopQueue>();
  q->loop = PyHandle::borrow(loop);
  slot = q;
  if (queues->size() > 64) std::erase_if(*queues, [](const auto& kv) { return kv.second.expired(); });
  return q;
}

// The future's done-callback: a cancelled future aborts the task.
struct DoneWatch {
  std::weak_ptr<BridgeCall> call;
};

PyObject* on_future_done(PyObject* self, PyObject* fut) {
  InFlight in_flight;
  return guard([&]() -> PyObject* {
    auto* w = Bound<DoneWatch>::state(self);
    if (!w) return nullptr;
    Ref c = Ref::steal(PyObject_CallMethod(fut, "cancelled", nullptr));
    if (!c) return nullptr;
    if (c.get() == Py_True) {
      if (auto call = w->call.lock()) {
        call->cancelled.store(true);
        call->abort();
      }
    }
    Py_RETURN_NONE;
  });
}
PyMethodDef g_on_future_done = {"_nuvro_future_done", on_future_done, METH_O, nullptr};

// A finished task's outcome, completed on the loop's thread.
struct Delivery {
  std::shared_ptr<BridgeCall> call;
  PyCompletion complete;
  std::optional<std::string> panic;
};

// Loop thread, lock held: converts and sets the result, unless the future is done (cancelled)
// already. Leaves no Python error set.
void complete_on_loop(Delivery& d) {
  PyObject* fut = d.call->future.get();
  Ref done = Ref::steal(PyObject_CallMethod(fut, "done", nullptr));
  if (!done) {
    PyErr_WriteUnraisable(fut);
    return;
  }
  if (done.get() == Py_True) return;  // cancelled meanwhile: the result is dropped
  Ref value;
  if (d.panic) {
    raise_panic(*d.panic);
  } else {
    PyCompletion complete = std::move(d.complete);
    // A C++ exception from the conversion is a panic too, and must still complete the future.
    value = Ref::steal(guard([&]() -> PyObject* { return complete ? complete() : Py_NewRef(Py_None); }));
  }
  if (value) {
    Ref r = Ref::steal(call_method1(fut, "set_result", value.get()));
    if (!r) PyErr_WriteUnraisable(fut);
  } else {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "bridge completion gave no result and no error");
    set_future_exception(fut);
  }
}

struct Drain {
  std::shared_ptr<LoopQueue> queue;
};

std::vector<std::unique_ptr<Delivery>> take_items(LoopQueue& q) {
  std::lock_guard lk(q.m);
  q.scheduled = false;
  return std::exchange(q.items, {});
}

PyObject* drain_on_loop(PyObject* self, PyObject*) {
  InFlight in_flight;
  return guard([&]() -> PyObject* {
    drain_pending_releases();
    auto* d = Bound<Drain>::state(self);
    if (!d) return nullptr;
    for (auto& item : take_items(*d->queue)) {
      // Exiting: no one awaits these any more, and converting or even dropping a result can
      // run Python code, where this thread may be stopped for good.
      if (interpreter_closing()) (void)item.release();
      else complete_on_loop(*item);
    }
    Py_RETURN_NONE;
  });
}
PyMethodDef g_drain_on_loop = {"_nuvro_complete", drain_on_loop, METH_NOARGS, nullptr};

// Worker thread, task finished: queue the outcome for the loop's thread.
void deliver(std::shared_ptr<BridgeCall> call, PyCompletion complete, std::optional<std::string> panic) {
  if (call->cancelled.load()) return;  // dropped without the lock: references go to the pending list
  std::shared_ptr<LoopQueue> q = call->queue;
  bool first;
  {
    std::lock_guard lk(q->m);
    q->items.push_back(std::make_unique<Delivery>(Delivery{std::move(call), std::move(complete), std::move(panic)}));
    first = !std::exchange(q->scheduled, true);
  }
  if (!first) return;  // a drain is on its way and will take this one too
  GilGuard gil(std::nothrow);
  if (!gil.ok()) return;  // the interpreter is going away; nobody waits for these futures
  Ref fn = Bound<Drain>::make(&g_drain_on_loop, new Drain{q});
  Ref r;
  if (fn) r = Ref::steal(call_method1(q->loop.get(), "call_soon_threadsafe", fn.get()));
  if (!r) {
    PyErr_Clear();  // the loop is closed: there is no one left to tell
    auto dropped = take_items(*q);
  }
}

asio::awaitable<void> run_bridge(asio::awaitable<PyCompletion> task, std::shared_ptr<BridgeCall> call) {
  PyCompletion complete;
  std::optional<std::string> panic;
  bool finished = false;
  try {
    complete = co_await std::move(task);
    finished = true;
  } catch (...) {
    if (!call->cancelled.load()) panic = rt::panic_text(std::current_exception()).value_or("unknown panic");
  }
  if (!finished && !panic) co_return;  // aborted
  deliver(std::move(call), std::move(complete), std::move(panic));
}

// ---- Python coroutine -> engine future ---------------------------------------------------

struct CoroDelivery {
  PyHandle value;
  std::optional<PyError> error;
};
using CoroSender = rt::oneshot::Sender<CoroDelivery>;
using CoroReceiver = rt::oneshot::Receiver<CoroDelivery>;

void send_error(CoroSender& tx) { (void)tx.send(CoroDelivery{{}, fetch_py_error()}); }

// The Python task's done-callback: its result or its exception goes to the waiting engine task
// (dropped silently when that task is gone).
struct TaskWatch {
  CoroSender tx;
};

PyObject* on_task_done(PyObject* self, PyObject* task) {
  InFlight in_flight;
  return guard([&]() -> PyObject* {
    auto* w = Bound<TaskWatch>::state(self);
    if (!w) return nullptr;
    Ref r = Ref::steal(PyObject_CallMethod(task, "result", nullptr));
    if (r) (void)w->tx.send(CoroDelivery{PyHandle::from(std::move(r)), std::nullopt});
    else send_error(w->tx);
    Py_RETURN_NONE;
  });
}
PyMethodDef g_on_task_done = {"_nuvro_task_done", on_task_done, METH_O, nullptr};

// Runs on the loop: wraps the awaitable into a task of this loop and watches it. If the loop
// drops this callable without running it, the sender goes with it and the waiter sees the close.
struct Start {
  PyHandle awaitable;  // until the loop runs the callback; a callback never run closes it
  CoroSender tx;

  ~Start() { close_unawaited(awaitable.get()); }  // deleted with its callable, under the lock
};

PyObject* start_on_loop(PyObject* self, PyObject*) {
  InFlight in_flight;
  return guard([&]() -> PyObject* {
    drain_pending_releases();
    auto* st = Bound<Start>::state(self);
    if (!st) return nullptr;
    PyHandle awaitable = std::move(st->awaitable);
    PyObject* ensure = g_ensure_future.get();
    Ref task;
    if (ensure) task = Ref::steal(PyObject_CallOneArg(ensure, awaitable.get()));
    if (!task) {
      close_unawaited(awaitable.get());
      send_error(st->tx);
      Py_RETURN_NONE;
    }
    auto* watch = new TaskWatch{std::move(st->tx)};
    Ref cb = Bound<TaskWatch>::make(&g_on_task_done, watch);
    Ref r;
    if (cb) r = Ref::steal(call_method1(task.get(), "add_done_callback", cb.get()));
    if (!r) {
      if (cb) send_error(watch->tx);  // the callable, and so `watch`, is still alive here
      else PyErr_Clear();             // `watch` went with the failed callable: the waiter sees the close
    }
    Py_RETURN_NONE;
  });
}
PyMethodDef g_start_on_loop = {"_nuvro_start", start_on_loop, METH_NOARGS, nullptr};

// Lock held: schedules `awaitable` on the recorded loop, else on the thread's running loop. On
// failure the caller still owns the awaitable (nothing was queued).
std::expected<CoroReceiver, PyError> schedule(const PyHandle& awaitable, const LoopRecord* rec) {
  Ref loop, ctx;
  if (rec) {
    loop = rec->loop.ref();
    ctx = Ref::steal(PyContext_Copy(rec->context.get()));
  } else {
    PyObject* get_loop = g_get_running_loop.get();
    if (get_loop) loop = Ref::steal(PyObject_CallNoArgs(get_loop));
    if (loop) ctx = Ref::steal(PyContext_CopyCurrent());
  }
  if (!loop || !ctx) return std::unexpected(fetch_py_error());
  auto [tx, rx] = rt::oneshot::channel<CoroDelivery>();
  Ref fn = Bound<Start>::make(&g_start_on_loop, new Start{awaitable.clone(), std::move(tx)});
  if (!fn) return std::unexpected(fetch_py_error());
  Ref meth = Ref::steal(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
  if (!meth) return std::unexpected(fetch_py_error());
  Ref args = Ref::steal(PyTuple_Pack(1, fn.get()));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "context", ctx.get()) < 0)
    return std::unexpected(fetch_py_error());
  Ref handle = Ref::steal(PyObject_Call(meth.get(), args.get(), kwargs.get()));
  if (!handle) return std::unexpected(fetch_py_error());
  return std::move(rx);
}

CoroutineOutcome cancelled_outcome() {
  GilGuard gil;
  CoroutineOutcome out;
  out.kind = CoroutineOutcome::Kind::Raised;
  PyObject* type = g_cancelled_error.get();
  Ref exc;
  if (type) exc = Ref::steal(PyObject_CallNoArgs(type));
  if (exc) {
    out.error.text = exception_display(exc.get());
    out.error.exception = PyHandle::from(std::move(exc));
  } else {
    out.error = fetch_py_error();
  }
  return out;
}

std::expected<CoroReceiver, PyError> schedule_locked(PyHandle awaitable, const LoopRecord* rec) {
  GilGuard gil;
  auto rx = schedule(awaitable, rec);
  if (!rx) close_unawaited(awaitable.get());  // no loop will ever run it
  return rx;
}

}  // namespace

// ---- public ------------------------------------------------------------------------------

std::string exception_display(PyObject* exc) {
  std::string out;
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(exc)));
  if (name) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (s) out.assign(s, std::size_t(n));
  }
  if (PyErr_Occurred()) PyErr_Clear();
  if (out.empty()) out = Py_TYPE(exc)->tp_name;
  out += ": ";
  Ref text = Ref::steal(PyObject_Str(exc));
  const char* s = nullptr;
  Py_ssize_t n = 0;
  if (text) s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (s) {
    out.append(s, std::size_t(n));
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  return out;
}

PyError fetch_py_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "error expected but none was set");
    PyErr_Fetch(&type, &value, &tb);
  }
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyError e;
  e.exception = PyHandle::steal(value);
  if (value) e.text = exception_display(value);
  return e;
}

PyObject* PyError::raise() const {
  if (exception) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  else PyErr_SetString(PyExc_RuntimeError, text.c_str());
  return nullptr;
}

namespace {
thread_local const std::shared_ptr<const LoopRecord>* t_loop_record = nullptr;
}

ThreadLoopScope::ThreadLoopScope(const std::shared_ptr<const LoopRecord>* rec) noexcept : prev_(t_loop_record) {
  t_loop_record = rec;
}
ThreadLoopScope::~ThreadLoopScope() { t_loop_record = prev_; }

std::shared_ptr<const LoopRecord> thread_loop_record() {
  return t_loop_record ? *t_loop_record : nullptr;
}

std::shared_ptr<const LoopRecord> loop_record_of(const asio::any_io_executor& start) {
  asio::any_io_executor ex = start;
  for (int depth = 0; depth < 16 && ex; ++depth) {
    if (auto* le = ex.target<LoopExecutor>()) return le->record();
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
      continue;
    }
    break;
  }
  return nullptr;
}

PyObject* spawn_awaitable(asio::awaitable<PyCompletion> task) {
  ensure_exit_hook();
  drain_pending_releases();
  PyObject* get_loop = g_get_running_loop.get();
  if (!get_loop) return nullptr;
  Ref loop = Ref::steal(PyObject_CallNoArgs(get_loop));
  if (!loop) return nullptr;  // "no running event loop": nothing has started
  rt::Runtime& runtime = rt::bridge_runtime();  // may throw rt::Panic: the caller's guard raises it
  Ref ctx = Ref::steal(PyContext_CopyCurrent());
  if (!ctx) return nullptr;
  Ref fut = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!fut) return nullptr;

  auto call = std::make_shared<BridgeCall>();
  call->future = PyHandle::borrow(fut.get());
  call->queue = queue_for(loop.get());
  Ref watch = Bound<DoneWatch>::make(&g_on_future_done, new DoneWatch{call});
  if (!watch) return nullptr;
  Ref added = Ref::steal(call_method1(fut.get(), "add_done_callback", watch.get()));
  if (!added) return nullptr;

  auto rec = std::make_shared<const LoopRecord>(LoopRecord{PyHandle::from(std::move(loop)), PyHandle::from(std::move(ctx))});
  asio::any_io_executor ex = LoopExecutor(asio::any_io_executor(runtime.executor()), rec);
  {
    std::lock_guard lk(call->m);
    call->task = rt::spawn(ex, run_bridge(std::move(task), call));
  }
  return fut.release();
}

int is_coroutine(PyObject* obj) {
  if (PyCoro_CheckExact(obj)) return 1;
  // Instances of these types cannot claim another __class__: never coroutines.
  if (obj == Py_None || PyDict_CheckExact(obj) || PyList_CheckExact(obj) || PyUnicode_CheckExact(obj) ||
      PyLong_CheckExact(obj) || PyBool_Check(obj) || PyFloat_CheckExact(obj) || PyTuple_CheckExact(obj))
    return 0;
  PyObject* f = g_iscoroutine.get();  // the rest as inspect answers (an object may fake __class__)
  if (!f) return -1;
  Ref r = Ref::steal(PyObject_CallOneArg(f, obj));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

asio::awaitable<CoroutineOutcome> await_coroutine(PyHandle coro) {
  if (this_thread_holds_gil())
    throw Panic("a Python coroutine was awaited while holding the interpreter lock");
  auto rec = co_await current_loop_record();
  auto rx = schedule_locked(std::move(coro), rec.get());
  if (!rx) {
    CoroutineOutcome out;
    out.kind = CoroutineOutcome::Kind::NotScheduled;
    out.error = std::move(rx.error());
    co_return out;
  }
  auto got = co_await rx->recv();
  if (!got) co_return cancelled_outcome();
  CoroutineOutcome out;
  if (got->error) {
    out.kind = CoroutineOutcome::Kind::Raised;
    out.error = std::move(*got->error);
  } else {
    out.value = std::move(got->value);
  }
  co_return out;
}

}  // namespace nuvro::py
