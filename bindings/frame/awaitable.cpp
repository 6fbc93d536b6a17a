#include "bindings/frame/awaitable.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <sys/eventfd.h>
#include <unistd.h>

#include "bindings/frame/panic.hpp"
#include "bindings/frame/read_hold.hpp"
#include "bindings/frame/ready.hpp"
#include "engine/rt/fork.hpp"
#include "engine/rt/lanes.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/panic.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/spin.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::py {
namespace {

// ---- small Python helpers ----------------------------------------------------------------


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
constinit CachedAttr g_set_running_loop{"asyncio.events", "_set_running_loop"};

// Method names, interned once under the lock.
constinit InternedName n_done{"done"}, n_cancelled{"cancelled"}, n_set_result{"set_result"},
    n_set_exception{"set_exception"}, n_add_done_callback{"add_done_callback"},
    n_create_future{"create_future"}, n_call_soon_threadsafe{"call_soon_threadsafe"}, n_call_soon{"call_soon"},
    n_result{"result"}, n_close{"close"}, n_add_reader{"add_reader"},
    n_remove_done_callback{"remove_done_callback"}, n_ready{"_ready"}, n_scheduled{"_scheduled"}, n_when{"_when"},
    n_time{"time"};

PyObject* call_name0(PyObject* obj, InternedName& name) {
  PyObject* n = name.get();
  return n ? PyObject_CallMethodNoArgs(obj, n) : nullptr;
}
PyObject* call_name1(PyObject* obj, InternedName& name, PyObject* arg) {
  PyObject* n = name.get();
  return n ? PyObject_CallMethodOneArg(obj, n, arg) : nullptr;
}

// A coroutine that will never be awaited is closed before it is dropped, so Python does not
// warn that it "was never awaited". Lock held; a pending Python error is kept.
void close_unawaited(PyObject* obj) {
  if (!obj || !PyCoro_CheckExact(obj)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref r = Ref::steal(call_name0(obj, n_close));
  if (!r) PyErr_WriteUnraisable(obj);
  PyErr_Restore(type, value, tb);
}

// The one native callable type of the bridge's callbacks (done-watches, drains, starts): a
// function and the C++ state it runs with, in one object. The state is deleted with the object
// (under the lock, since the interpreter frees it).
struct CallbackObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyCFunction fn;
  bool one_arg;  // METH_O, else METH_NOARGS
  void* state;
  void (*destroy)(void*);
  // A small state lives here, in the object's own allocation.
  alignas(std::max_align_t) unsigned char inline_state[48];
};

PyObject* callback_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  auto* cb = reinterpret_cast<CallbackObject*>(self);
  Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if ((kwnames && PyTuple_GET_SIZE(kwnames) > 0) || n != (cb->one_arg ? 1 : 0)) {
    PyErr_Format(PyExc_TypeError, "bridge callback takes %d positional argument(s)", cb->one_arg ? 1 : 0);
    return nullptr;
  }
  return cb->fn(self, cb->one_arg ? args[0] : nullptr);
}

void callback_dealloc(PyObject* self) {
  auto* cb = reinterpret_cast<CallbackObject*>(self);
  if (cb->destroy) cb->destroy(cb->state);
  PyObject_Free(self);
}

// Made ready on first use, under the lock (no static guard is waited on while holding it).
PyTypeObject g_callback_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
constinit bool g_callback_type_ready = false;

PyTypeObject* callback_type() {
  if (g_callback_type_ready) return &g_callback_type;
  PyTypeObject& t = g_callback_type;
  t.tp_name = "nuvro_agents._native.BridgeCallback";
  t.tp_basicsize = sizeof(CallbackObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
  t.tp_vectorcall_offset = offsetof(CallbackObject, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_dealloc = callback_dealloc;
  if (PyType_Ready(&t) < 0) return nullptr;
  g_callback_type_ready = true;
  return &t;
}

template <class State>
struct Bound {
  static void destroy(void* st) { delete static_cast<State*>(st); }
  static void destroy_inline(void* st) { static_cast<State*>(st)->~State(); }
  static State* state(PyObject* self) {
    return static_cast<State*>(reinterpret_cast<CallbackObject*>(self)->state);
  }
  // New callable running `def` with `st` as its state; takes ownership of `st`.
  static Ref make(PyMethodDef* def, State* st) {
    CallbackObject* cb = alloc(def);
    if (!cb) {
      delete st;
      return {};
    }
    cb->state = st;
    cb->destroy = &destroy;
    return Ref::steal(reinterpret_cast<PyObject*>(cb));
  }
  // As make, with the state built from `args` inside the callable when it fits there.
  template <class... Args>
  static Ref emplace(PyMethodDef* def, Args&&... args) {
    constexpr bool fits = sizeof(State) <= sizeof(CallbackObject::inline_state) &&
                          alignof(State) <= alignof(std::max_align_t);
    if constexpr (!fits) {
      return make(def, new State{std::forward<Args>(args)...});
    } else {
      CallbackObject* cb = alloc(def);
      if (!cb) return {};
      cb->state = ::new (static_cast<void*>(cb->inline_state)) State{std::forward<Args>(args)...};
      cb->destroy = &destroy_inline;
      return Ref::steal(reinterpret_cast<PyObject*>(cb));
    }
  }

 private:
  static CallbackObject* alloc(PyMethodDef* def) {
    PyTypeObject* type = callback_type();
    CallbackObject* cb = type ? PyObject_New(CallbackObject, type) : nullptr;
    if (!cb) return nullptr;
    cb->vectorcall = &callback_vectorcall;
    cb->fn = def->ml_meth;
    cb->one_arg = (def->ml_flags & METH_O) != 0;
    cb->state = nullptr;
    cb->destroy = nullptr;
    return cb;
  }
};


// Sets `future`'s exception from the current Python error.
void set_future_exception(PyObject* future) {
  PyError e = fetch_py_error();
  Ref r = Ref::steal(call_name1(future, n_set_exception, e.exception.get()));
  if (!r) PyErr_WriteUnraisable(future);
}

// ---- engine future -> Python awaitable ---------------------------------------------------

struct BridgeCall;

// The completions waiting for one loop's thread. Finished tasks queue here without the
// interpreter lock; only the one that finds the queue idle wakes the loop, and the drain that
// wakes completes everything queued by then.
//
// The wake is an eventfd the loop watches (loop.add_reader, once per loop): a write, without the
// lock. The loop's reader entry holds the queue, and the queue only a weak reference to the loop,
// so the loop is freed as usual; when the loop drops the entry (closed, or freed) the queue is
// closed and later completions are dropped. A loop without add_reader is woken with
// call_soon_threadsafe under the lock, and its queue holds the loop while calls are in flight.
struct LoopQueue {
  PyHandle loop;       // without the eventfd
  PyHandle loop_weak;  // with it: a weak reference, to tell a new loop at the same address
  int efd = -1;
  std::mutex m;
  std::vector<std::shared_ptr<BridgeCall>> items;
  // Items were queued since the last drain; also read without `m`, by the loop's thread while
  // it watches the queue (watch_on_loop).
  std::atomic<bool> scheduled{false};
  bool closed = false;
  // Interpreter lock held, on the loop's thread: drains under way (taken items not all completed).
  unsigned draining = 0;
  // Interpreter lock held, on the loop's thread: a watch is scheduled; arms to skip after watches
  // that saw nothing, and how many the next miss makes skip.
  bool watch_armed = false;
  unsigned skip_watches = 0;
  unsigned miss_penalty = 0;
  // The loop shows no `_ready` deque and `_scheduled` list (not one of asyncio's own): its watch
  // never completes in place.
  bool no_ready_view = false;
  // A forked child makes its own queue: this one's eventfd is shared with the parent.
  std::uint64_t generation = rt::fork_generation();

  ~LoopQueue() {
    if (efd >= 0) ::close(efd);
  }
  // The loop (borrowed), or nullptr when it is gone. Lock held.
  PyObject* loop_now() const {
    if (!loop_weak) return loop.get();
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* l = nullptr;
    if (PyWeakref_GetRef(loop_weak.get(), &l) <= 0) {
      PyErr_Clear();
      return nullptr;
    }
    // Borrowed, as before: the loop was alive with references of its own, so dropping ours
    // cannot free it while the lock is held.
    Py_DECREF(l);
    return l;
#else
    PyObject* l = PyWeakref_GetObject(loop_weak.get());
    return l == Py_None ? nullptr : l;
#endif
  }
};

// Everything one awaited call keeps: the future, the task, and its outcome once queued. The loop
// record its task runs with is an allocation of its own: the task's executor carries the record,
// and the task handle held here keeps a copy of that executor (in its cancellation handler) until
// the handle goes, so a record inside the call would keep the call, and the caller's context with
// it, for ever.
struct BridgeCall {
  PyHandle future;
  PyHandle done_watch;  // the future's done-callback that aborts the task on a cancel
  std::shared_ptr<LoopQueue> queue;
  std::atomic<bool> cancelled{false};
  bool read = false;  // the future is a read future: its result is held until taken
  std::uint64_t read_call = 0;  // its place in the stream's call order
  std::mutex m;
  rt::JoinHandle<void> task;
  PyCompletion complete;              // set when the task finished, before it is queued
  std::optional<std::string> panic;   // or this
  bool finished_here = false;         // the task finished while its steps ran on the loop's thread
  std::atomic<bool> ended{false};     // the loop took the outcome (CallRecord)

  void abort() {
    std::lock_guard lk(m);
    task.abort();
  }
};

bool watch_with_eventfd(const std::shared_ptr<LoopQueue>& q, PyObject* loop);

// The queue of `loop`, shared by every awaitable created on it; nullptr with a Python error set.
// A queue found for the address is checked to be this loop's. Lock held, on the loop's thread.
std::shared_ptr<LoopQueue> queue_for(PyObject* loop) {
  // Only touched under the interpreter lock, by loop threads.
  static auto* queues = new std::unordered_map<PyObject*, std::weak_ptr<LoopQueue>>;
  std::weak_ptr<LoopQueue>& slot = (*queues)[loop];
  if (auto q = slot.lock(); q && q->generation == rt::fork_generation() && q->loop_now() == loop) {
    std::lock_guard lk(q->m);
    if (!q->closed) return q;
  }
  auto q = std::make_shared<LoopQueue>();
  if (!watch_with_eventfd(q, loop)) {
    if (PyErr_Occurred()) return nullptr;
    q = std::make_shared<LoopQueue>();  // the plain wake
    q->loop = PyHandle::borrow(loop);
  }
  (*queues)[loop] = q;  // `slot` may have moved: the reader registration can run Python code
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
    Ref c = Ref::steal(call_name0(fut, n_cancelled));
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

// Loop thread, lock held: converts and sets the result, unless the future is done (cancelled)
// already. Leaves no Python error set.
void complete_on_loop(BridgeCall& d) {
  d.ended.store(true);
  // Let go of the future here, whoever still holds the call: the future holds the result, which
  // may be what keeps the work of tasks spawned from the call's task alive.
  PyHandle future = std::move(d.future);
  // The outcome goes with this call on every path: a result dropped because the future was
  // cancelled meanwhile must be released now (it may give back what it took), not whenever
  // the last holder of the call lets go.
  PyCompletion complete = std::move(d.complete);
  PyHandle watch = std::move(d.done_watch);
  PyObject* fut = future.get();
  Ref done = Ref::steal(call_name0(fut, n_done));
  if (!done) {
    PyErr_WriteUnraisable(fut);
    return;
  }
  if (done.get() == Py_True) {
    // Cancelled meanwhile (or given a result back): the result is dropped. A read's item goes
    // back, as an untaken result does, to the front of the stream and ahead of later reads'.
    if (d.read && complete && !d.panic) {
      Ref hold;
      {
        HoldingFor holding(&hold, d.read_call);
        Ref dropped = Ref::steal(guard([&]() -> PyObject* { return complete(); }));
      }
      PyErr_Clear();  // an error is an outcome too: held, and gone back with the hold
    }
    return;
  }
  // Once set, the future cannot be cancelled: its cancel watch would only cost a loop callback.
  if (watch) {
    Ref removed = Ref::steal(call_name1(fut, n_remove_done_callback, watch.get()));
    if (!removed) PyErr_Clear();  // then it runs, and finds the future not cancelled
  }
  Ref value;
  Ref hold;  // what a read's completion held for the future to be taken
  if (d.panic) {
    raise_panic(*d.panic);
  } else {
    HoldingFor holding(d.read ? &hold : nullptr, d.read_call);
    // A C++ exception from the conversion is a panic too, and must still complete the future.
    value = Ref::steal(guard([&]() -> PyObject* { return complete ? complete() : Py_NewRef(Py_None); }));
  }
  if (value) {
    Ref r = Ref::steal(call_name1(fut, n_set_result, value.get()));
    if (!r) PyErr_WriteUnraisable(fut);
  } else {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "bridge completion gave no result and no error");
    set_future_exception(fut);
  }
  bind_hold(fut, std::move(hold));
}

struct Drain {
  std::shared_ptr<LoopQueue> queue;
};

std::vector<std::shared_ptr<BridgeCall>> take_items(LoopQueue& q) {
  std::lock_guard lk(q.m);
  q.scheduled.store(false, std::memory_order_relaxed);
  return std::exchange(q.items, {});
}

void drain_queue(LoopQueue& q) {
  if (q.efd >= 0) {
    // Reset the count before taking the items: a completion queued after this wakes again.
    eventfd_t n;
    (void)::eventfd_read(q.efd, &n);
  }
  {
    ++q.draining;
    struct Done {
      unsigned& n;
      ~Done() { --n; }
    } done{q.draining};
    for (auto& item : take_items(q)) {
      // Exiting: no one awaits these any more, and converting or even dropping a result can
      // run Python code, where this thread may be stopped for good.
      if (interpreter_closing()) (void)new std::shared_ptr<BridgeCall>(std::move(item));
      else complete_on_loop(*item);
    }
  }
  // What the calls' tasks let go of while these were completed (CallRecord).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!interpreter_closing()) drain_pending_releases();
}

PyObject* drain_on_loop(PyObject* self, PyObject*) {
  InFlight in_flight;
  return guard([&]() -> PyObject* {
    drain_pending_releases();
    auto* d = Bound<Drain>::state(self);
    if (!d) return nullptr;
    drain_queue(*d->queue);
    Py_RETURN_NONE;
  });
}
PyMethodDef g_drain_on_loop = {"_nuvro_complete", drain_on_loop, METH_NOARGS, nullptr};

// A call spawned from the loop's thread often finishes within microseconds, while a wake of a
// loop that went to sleep in its selector costs tens of them on an idle machine. So the loop
// iteration after a spawn watches the queue for a short while, the interpreter lock let go (the
// call's Python steps need it), until something is queued: the loop then finds its eventfd
// readable and does not sleep. What arrived is completed by the reader, in the same order as
// without the watch (after the callbacks that are ready), so that a future cancelled by one of
// them still drops its result; only when nothing else is ready or due, so that the reader would
// be the next callback to run, does the watch complete it at once and save the loop an
// iteration. A watch that saw nothing makes the next ones skip (1, 2, 4 ... 64 arms), so a loop
// whose calls take long spends almost nothing on watching; one that saw something watches at
// every spawn again.
constexpr auto kWatchFor = std::chrono::microseconds(100);
constexpr unsigned kMaxSkippedWatches = 64;
// The watch starts in the loop's next iteration: an engine thread that wants the lock before
// then waits this long for it on the CPU (announce_lock_release).
constexpr auto kLockLentWithin = std::chrono::microseconds(50);

// True when `loop`, one of asyncio's own loops, has no callback ready and no timer due within a
// millisecond. False when that cannot be told (a loop of another kind, remembered in `q`; an
// error is cleared). Lock held.
bool nothing_else_due(LoopQueue& q, PyObject* loop) {
  if (q.no_ready_view) return false;
  PyObject* ready_name = n_ready.get();
  PyObject* scheduled_name = n_scheduled.get();
  Ref ready = ready_name ? Ref::steal(PyObject_GetAttr(loop, ready_name)) : Ref();
  Ref timers = ready && scheduled_name ? Ref::steal(PyObject_GetAttr(loop, scheduled_name)) : Ref();
  if (!timers || std::strcmp(Py_TYPE(ready.get())->tp_name, "collections.deque") != 0 ||
      !PyList_CheckExact(timers.get())) {
    PyErr_Clear();
    q.no_ready_view = true;
    return false;
  }
  Py_ssize_t waiting = PyObject_Size(ready.get());
  if (waiting != 0) {
    PyErr_Clear();  // -1: cannot tell
    return false;
  }
  if (PyList_GET_SIZE(timers.get()) == 0) return true;
  // The heap's first entry is the earliest (a cancelled one counts as due: it is conservative).
  PyObject* when_name = n_when.get();
  Ref when = when_name ? Ref::steal(PyObject_GetAttr(PyList_GET_ITEM(timers.get(), 0), when_name)) : Ref();
  Ref now = when ? Ref::steal(call_name0(loop, n_time)) : Ref();
  Ref left = now ? Ref::steal(PyNumber_Subtract(when.get(), now.get())) : Ref();
  const double seconds = left ? PyFloat_AsDouble(left.get()) : -1.0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return seconds > 1e-3;  // false for NaN too
}

PyObject* watch_on_loop(PyObject* self, PyObject*) {
  InFlight in_flight;
  return guard([&]() -> PyObject* {
    auto* d = Bound<Drain>::state(self);
    if (!d) return nullptr;
    LoopQueue& q = *d->queue;
    q.watch_armed = false;
    bool arrived;
    {
      GilRelease nogil;
      LockLent lent;
      arrived = rt::spin_until_ready(kWatchFor, [&] { return q.scheduled.load(std::memory_order_acquire); });
    }
    if (arrived) {
      q.miss_penalty = 0;
      if (PyObject* loop = q.loop_now(); loop && nothing_else_due(q, loop)) {
        drain_pending_releases();
        drain_queue(q);
      }
    } else {
      q.miss_penalty = q.miss_penalty == 0 ? 1 : std::min(q.miss_penalty * 2, kMaxSkippedWatches);
      q.skip_watches = q.miss_penalty;
    }
    Py_RETURN_NONE;
  });
}
PyMethodDef g_watch_on_loop = {"_nuvro_watch", watch_on_loop, METH_NOARGS, nullptr};

// After a spawn on the loop's thread (lock held): schedules the watch for the loop's next
// iteration, once per iteration. Only loops woken through the eventfd are watched; a failure to
// schedule leaves the ordinary wake, so it is no error.
void arm_watch(const std::shared_ptr<LoopQueue>& q, PyObject* loop) {
  if (q->efd < 0 || q->watch_armed || !rt::spinning_pays()) return;
  if (q->skip_watches > 0) {
    --q->skip_watches;
    return;
  }
  Ref fn = Bound<Drain>::emplace(&g_watch_on_loop, q);
  Ref r = fn ? Ref::steal(call_name1(loop, n_call_soon, fn.get())) : Ref();
  if (!r) {
    PyErr_Clear();
    return;
  }
  q->watch_armed = true;
  announce_lock_release(kLockLentWithin);
}

// The loop's reader entry for the eventfd. Dropped by the loop (closed, freed, or the reader
// removed): the queue is closed, and what it still holds is dropped.
struct Reader {
  std::shared_ptr<LoopQueue> queue;
  ~Reader() {
    std::vector<std::shared_ptr<BridgeCall>> dropped;
    std::lock_guard lk(queue->m);
    queue->closed = true;
    dropped = std::exchange(queue->items, {});
  }
};

PyObject* read_on_loop(PyObject* self, PyObject*) {
  InFlight in_flight;
  return guard([&]() -> PyObject* {
    drain_pending_releases();
    auto* r = Bound<Reader>::state(self);
    if (!r) return nullptr;
    drain_queue(*r->queue);
    Py_RETURN_NONE;
  });
}
PyMethodDef g_read_on_loop = {"_nuvro_wake", read_on_loop, METH_NOARGS, nullptr};

// Registers the queue's eventfd with loop.add_reader. False without an error when the loop has no
// add_reader or refuses it (the call_soon_threadsafe wake is used), false with one when making
// the objects failed.
bool watch_with_eventfd(const std::shared_ptr<LoopQueue>& q, PyObject* loop) {
  PyObject* add_reader = n_add_reader.get();
  if (!add_reader) return false;
  Ref weak = Ref::steal(PyWeakref_NewRef(loop, nullptr));
  if (!weak) {
    PyErr_Clear();  // a loop type without weak references: the plain wake
    return false;
  }
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return false;
  q->efd = efd;
  q->loop_weak = PyHandle::from(std::move(weak));
  Ref fn = Bound<Reader>::emplace(&g_read_on_loop, q);
  if (!fn) return false;
  Ref fd = Ref::steal(PyLong_FromLong(efd));
  if (!fd) return false;
  Ref r;
  {
    // The loop keeps the reader's handle, and with it the context it was added in, for as long
    // as it runs: an empty one, not the context of the call that happened to come first.
    FreshContext empty;
    r = Ref::steal(PyObject_CallMethodObjArgs(loop, add_reader, fd.get(), fn.get(), nullptr));
  }
  if (r) return true;
  // No add_reader (NotImplementedError, AttributeError, ...): the plain wake. The Reader went with
  // `fn` and closed this queue, so the caller makes another one.
  PyErr_Clear();
  return false;
}

// The loop record of one awaited call. Its last copy usually goes with the task's frame, on an
// engine thread and after the outcome was queued, so its references wait on the pending list: when
// the loop has taken the outcome by then and no drain is on its way (so none may come until some
// later call), its reader is woken to let them go now. Otherwise the drain at the end of
// drain_queue sees them (the fences there and here).
struct CallRecord : LoopRecord {
  CallRecord(LoopRecord r, const std::shared_ptr<BridgeCall>& c)
      : LoopRecord(std::move(r)), call(c), queue(c->queue) {}
  ~CallRecord() {
    if (this_thread_holds_gil()) return;
    { [[maybe_unused]] PyHandle gone_ctx = std::move(context), gone_loop = std::move(loop); }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (auto c = call.lock(); c && !c->ended.load()) return;
    auto q = queue.lock();
    if (q && q->efd >= 0 && !q->scheduled.load()) (void)::eventfd_write(q->efd, 1);
  }
  std::weak_ptr<BridgeCall> call;
  std::weak_ptr<LoopQueue> queue;
};

// The call whose steps the loop's thread is running in place (FirstSteps::here), on that thread.
thread_local BridgeCall* t_running_here = nullptr;

// What a read's task asked to run once its outcome is queued (after_queued), on that thread.
thread_local std::move_only_function<void()> t_after_queued;

// Worker thread, task finished: queue the outcome for the loop's thread, then run `queued`.
void deliver(std::shared_ptr<BridgeCall> call, PyCompletion complete, std::optional<std::string> panic,
             std::move_only_function<void()> queued = {}) {
  struct RunLast {
    std::move_only_function<void()>& fn;
    PyCompletion& complete;
    ~RunLast() {
      complete = {};  // an outcome that went nowhere goes first
      if (fn) fn();
    }
  } run_last{queued, complete};
  // Dropped without the lock: references go to the pending list. A read's item goes to the loop
  // all the same, to go back there in its place.
  if (call->cancelled.load() && !call->read) return;
  if (call.get() == t_running_here) {  // finished in place: the spawn takes the outcome
    call->complete = std::move(complete);
    call->panic = std::move(panic);
    call->finished_here = true;
    return;
  }
  std::shared_ptr<LoopQueue> q = call->queue;
  bool first;
  {
    std::lock_guard lk(q->m);
    if (q->closed) return;  // the loop let go of its reader: no one is left to complete these
    call->complete = std::move(complete);
    call->panic = std::move(panic);
    q->items.push_back(std::move(call));
    first = !q->scheduled.exchange(true, std::memory_order_release);
  }
  if (queued) std::exchange(queued, {})();
  if (!first) return;  // a drain is on its way and will take this one too
  if (q->efd >= 0) {
    (void)::eventfd_write(q->efd, 1);  // no lock needed: the loop's reader drains
    return;
  }
  GilGuard gil(std::nothrow);
  if (!gil.ok()) return;  // the interpreter is going away; nobody waits for these futures
  Ref fn = Bound<Drain>::emplace(&g_drain_on_loop, q);
  Ref r;
  if (fn) r = Ref::steal(call_name1(q->loop.get(), n_call_soon_threadsafe, fn.get()));
  if (!r) {
    PyErr_Clear();  // the loop is closed: there is no one left to tell
    auto dropped = take_items(*q);
  }
}

// `lane`: the bridge lane the task was given, held until it ends.
asio::awaitable<void> run_bridge(asio::awaitable<PyCompletion> task, std::shared_ptr<BridgeCall> call,
                                 std::optional<rt::LaneSet::Claim> lane) {
  (void)lane;
  // A frame destroyed before it got here (a completion it waited for threw on the worker and took
  // the frame with it) still settles the future, as a panic, unless the future was cancelled.
  struct SettleIfDropped {
    std::shared_ptr<BridgeCall>& call;
    bool settled = false;
    ~SettleIfDropped() {
      if (settled || !call || call->cancelled.load()) return;
      try {
        deliver(std::move(call), {}, std::string(rt::detail::kDroppedTask));
      } catch (...) {
        // Out of memory here too: nothing more can be done for the future.
      }
    }
  } dropped{call};
  PyCompletion complete;
  std::optional<std::string> panic;
  bool finished = false;
  std::move_only_function<void()> queued;
  try {
    complete = co_await std::move(task);
    queued = std::exchange(t_after_queued, {});  // set by the task as it returned, on this thread
    finished = true;
  } catch (...) {
    if (!call->cancelled.load()) panic = rt::panic_text(std::current_exception()).value_or("unknown panic");
  }
  dropped.settled = true;
  if (!finished && !panic) co_return;  // aborted
  deliver(std::move(call), std::move(complete), std::move(panic), std::move(queued));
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
    Ref r = Ref::steal(call_name0(task, n_result));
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
    if (cb) r = Ref::steal(call_name1(task.get(), n_add_done_callback, cb.get()));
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
  Ref loop = rec && rec->loop ? rec->loop.ref() : running_loop();
  Ref ctx;
  if (loop) ctx = Ref::steal(rec ? PyContext_Copy(rec->context.get()) : PyContext_CopyCurrent());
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


// The task's done-callback of await_task_here: its outcome converted by `done`, sent to the
// waiter, which `start` spawns then when the bridge left that to this callback.
struct JsonTaskWatch {
  rt::oneshot::Sender<Result<Json>> tx;
  std::shared_ptr<TaskDone> done;
  std::move_only_function<void()> start;
};

thread_local StartAfterFirstTask* t_start_after = nullptr;

PyObject* on_json_task_done(PyObject* self, PyObject* task) {
  InFlight in_flight;
  return guard([&]() -> PyObject* {
    auto* w = Bound<JsonTaskWatch>::state(self);
    Ref r = Ref::steal(call_name0(task, n_result));
    if (r) {
      (void)w->tx.send((*w->done)(r.get(), nullptr));
    } else {
      PyError e = fetch_py_error();
      (void)w->tx.send((*w->done)(nullptr, &e));
    }
    if (auto start = std::exchange(w->start, nullptr)) start();
    Py_RETURN_NONE;
  });
}
PyMethodDef g_on_json_task_done = {"_nuvro_task_done", on_json_task_done, METH_O, nullptr};

// The task's done-callback of future_of_task_here.
struct TaskToFuture {
  PyHandle future;
  TaskDone done;
  TaskFinish finish;
};

PyObject* on_task_to_future(PyObject* self, PyObject* task) {
  InFlight in_flight;
  return guard([&]() -> PyObject* {
    auto* w = Bound<TaskToFuture>::state(self);
    PyObject* fut = w->future.get();
    Ref done = Ref::steal(call_name0(fut, n_done));
    if (!done) return nullptr;
    if (done.get() == Py_True) Py_RETURN_NONE;  // cancelled: the outcome is dropped
    Ref r = Ref::steal(call_name0(task, n_result));
    Result<Json> outcome = [&] {
      if (r) return w->done(r.get(), nullptr);
      PyError e = fetch_py_error();
      return w->done(nullptr, &e);
    }();
    r = Ref();
    Ref value = Ref::steal(guard([&] { return w->finish(std::move(outcome)); }));
    if (value) {
      Ref set = Ref::steal(call_name1(fut, n_set_result, value.get()));
      if (!set) PyErr_WriteUnraisable(fut);
    } else {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "task completion gave no result and no error");
      set_future_exception(fut);
    }
    Py_RETURN_NONE;
  });
}
PyMethodDef g_on_task_to_future = {"_nuvro_task_done", on_task_to_future, METH_O, nullptr};

asio::awaitable<Result<Json>> wait_json_task(rt::oneshot::Receiver<Result<Json>> rx, std::shared_ptr<TaskDone> done) {
  auto got = co_await rx.recv();
  if (got) co_return std::move(*got);
  CoroutineOutcome dropped = cancelled_outcome();
  GilGuard gil;
  Result<Json> r = (*done)(nullptr, &dropped.error);
  dropped.error.exception.reset();
  co_return r;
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
  if (value) {
    e.text = exception_display(value);
    e.cause = caused_by(value);
  }
  return e;
}

CoreError internal_error(std::string_view prefix, const PyError& e) {
  std::string text(prefix);
  text += e.text;
  return CoreError::internal(std::move(text)).with_cause(e.cause);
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

PyObject* thread_call_context() noexcept {
  return t_loop_record && *t_loop_record ? (*t_loop_record)->context.get() : nullptr;
}

asio::awaitable<Result<Json>> run_with_record(asio::any_io_executor inner, std::shared_ptr<const LoopRecord> rec,
                                              asio::awaitable<Result<Json>> task, std::string_view cancelled) {
  auto h = rt::spawn(asio::any_io_executor(LoopExecutor(std::move(inner), std::move(rec))), std::move(task));
  struct AbortUnlessDone {
    rt::JoinHandle<Result<Json>>& h;
    ~AbortUnlessDone() { h.abort(); }  // no effect once finished
  } abort_on_exit{h};
  auto joined = co_await h.join();
  if (joined) co_return std::move(*joined);
  if (joined.error().is_panic()) std::rethrow_exception(joined.error().payload());
  co_return fail(CoreError::internal(std::string(cancelled)));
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

namespace detail {
struct StepsHere {
  std::atomic<bool> open{true};
  // Set by a step about to call Python: the steps after it go to the lane.
  std::atomic<bool> leave{false};
  std::mutex m;
  std::vector<std::move_only_function<void()>> steps;
  asio::any_io_executor inner;  // where the steps go once the loop's thread stops running them
};

bool steps_here_open(const StepsHere& h) noexcept { return h.open.load(std::memory_order_acquire); }

namespace {
// The steps the loop's thread is running in place, on that thread.
thread_local StepsHere* t_steps_here = nullptr;
}  // namespace

bool running_steps_here() noexcept { return t_steps_here != nullptr; }

asio::awaitable<void> move_to_lane() {
  t_steps_here->leave.store(true, std::memory_order_relaxed);
  // Kept by the loop's thread until this step returns, then handed to the lane with the rest.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

bool keep_step_here(StepsHere& h, std::move_only_function<void()>& step) {
  std::lock_guard lk(h.m);
  if (!h.open.load(std::memory_order_relaxed)) return false;
  h.steps.push_back(std::move(step));
  return true;
}
}  // namespace detail

namespace {
// How long the loop's thread runs a call's steps in place before it hands the rest to the lane.
constexpr auto kHereFor = std::chrono::microseconds(100);

// Loop thread, lock let go: runs the kept steps, and those they queue in turn, until none is left
// or kHereFor has passed; then closes, handing what is left to the inner executor. Steps queued
// from other threads meanwhile wait here too, so no step of the task ever runs on two threads.
void run_steps_here(detail::StepsHere& h) {
  const auto until = std::chrono::steady_clock::now() + kHereFor;
  std::vector<std::move_only_function<void()>> batch;
  for (;;) {
    {
      std::lock_guard lk(h.m);
      if (h.steps.empty() || h.leave.load(std::memory_order_relaxed) ||
          std::chrono::steady_clock::now() >= until) {
        h.open.store(false, std::memory_order_release);
        if (h.steps.empty()) return;
        rt::detail::ForeignPostGuard gate(&asio::query(h.inner, asio::execution::context));
        for (auto& step : h.steps) h.inner.execute(std::move(step));
        h.steps.clear();
        return;
      }
      batch.swap(h.steps);
    }
    for (auto& step : batch) {
      try {
        step();
      } catch (...) {
        // As on a worker: the handler went with the exception, and its task's frame with it,
        // which settles the call as a panic (run_bridge).
      }
    }
    batch.clear();
  }
}

// Loop thread, lock held: runs the call's first steps in place, as an engine thread would see
// them: the lock let go, no running loop, a copy of the caller's context, blocking entry points
// refused, and the call's runtime current (what it spawns without an executor goes there).
void run_here(BridgeCall& call, detail::StepsHere& steps, rt::Runtime& runtime, const LoopRecord& rec) {
  PyObject* loop = rec.loop.get();
  // asyncio's own setter makes a system call per use where the record is written here directly.
  auto set_running = [](PyObject* l) {
    if (set_loop_in_thread_state(l)) return true;
    PyObject* set_loop = g_set_running_loop.get();
    return set_loop && Ref::steal(PyObject_CallOneArg(set_loop, l));
  };
  const bool hidden = set_running(Py_None);
  if (!hidden) PyErr_Clear();
  {
    CallerContext copy(rec.context.get());
    InPlaceOfEngine in_place;
    GilRelease nogil;
    rt::EnterRuntime entered(runtime);
    BridgeCall* outer = std::exchange(t_running_here, &call);
    detail::StepsHere* outer_steps = std::exchange(detail::t_steps_here, &steps);
    run_steps_here(steps);
    detail::t_steps_here = outer_steps;
    t_running_here = outer;
  }
  // A step's Python error left behind would be taken for this call's: report it instead.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  if (hidden && !set_running(loop)) PyErr_WriteUnraisable(loop);
  drain_pending_releases();  // what the steps let go of without the lock
}

PyObject* spawn_with(asio::awaitable<PyCompletion> task, const asio::any_io_executor* on_ex, rt::Runtime* on,
                     bool read, std::uint64_t read_call, FirstSteps first = FirstSteps::lane) {
  ensure_exit_hook();
  drain_pending_releases();
  Ref loop = running_loop();
  if (!loop) return nullptr;  // "no running event loop": nothing has started
  // May throw rt::Panic: the caller's guard raises it.
  std::optional<rt::LaneSet::Claim> lane;
  if (!on_ex && !on) lane.emplace(rt::bridge_lanes().claim());
  rt::Runtime* runtime = on_ex ? nullptr : on ? on : &lane->runtime();
  asio::any_io_executor inner = on_ex ? *on_ex : asio::any_io_executor(runtime->executor());
  Ref ctx = Ref::steal(PyContext_CopyCurrent());
  if (!ctx) return nullptr;
  Ref fut = Ref::steal(read ? new_read_future(loop.get()) : call_name0(loop.get(), n_create_future));
  if (!fut) return nullptr;

  auto call = std::make_shared<BridgeCall>();
  call->read = read;
  call->read_call = read_call;
  call->future = PyHandle::borrow(fut.get());
  call->queue = queue_for(loop.get());
  if (!call->queue) return nullptr;
  // Before the future is handed out, which is when it can be cancelled.
  auto watch_cancel = [&]() -> bool {
    Ref watch = Bound<DoneWatch>::emplace(&g_on_future_done, call);
    if (!watch) return false;
    Ref added = Ref::steal(call_name1(fut.get(), n_add_done_callback, watch.get()));
    if (!added) return false;
    call->done_watch = PyHandle::from(std::move(watch));
    return true;
  };
  // The first task of StartAfterFirstTask is not done before the loop runs on: nothing to gain.
  const bool here = first == FirstSteps::here && runtime && !read && !(t_start_after && t_start_after->waiting);
  if (!here && !watch_cancel()) return nullptr;

  std::shared_ptr<const LoopRecord> rec = std::make_shared<const CallRecord>(
      LoopRecord{PyHandle::from(std::move(loop)), PyHandle::from(std::move(ctx))}, call);
  std::shared_ptr<detail::StepsHere> steps;
  if (here) {
    steps = std::make_shared<detail::StepsHere>();
    steps->inner = inner;
  }
  asio::any_io_executor ex = LoopExecutor(std::move(inner), rec, steps);
  // In a strand even on a lane: a spare thread may run the lane beside its worker while a guest
  // blocks there (rt/blocking.hpp), and the task's cancellation must not overlap its steps.
  auto start = [ex, call, run = run_bridge(std::move(task), call, std::move(lane))]() mutable {
    if (call->cancelled.load()) return;  // cancelled before it started: nothing to stop
    std::lock_guard lk(call->m);
    call->task = rt::spawn(ex, std::move(run));
  };
  if (here) {
    start();  // its first step waits in `steps`
    run_here(*call, *steps, *runtime, *rec);
    if (call->finished_here) {
      LoopQueue& q = *call->queue;
      bool behind;
      {
        std::lock_guard lk(q.m);
        behind = !q.items.empty() || q.draining > 0;
      }
      // Nothing queued before it: complete now, as the drain would have done first thing.
      if (!behind) {
        complete_on_loop(*call);
        return fut.release();
      }
      // Earlier completions still wait for the loop: this one goes after them.
      if (!watch_cancel()) return nullptr;
      deliver(call, std::move(call->complete), std::move(call->panic));
      return fut.release();
    }
    if (!watch_cancel()) {
      call->cancelled.store(true);
      call->abort();
      return nullptr;
    }
    arm_watch(call->queue, rec->loop.get());
  } else if (t_start_after && t_start_after->waiting) {
    auto* first_task = reinterpret_cast<JsonTaskWatch*>(std::exchange(t_start_after->waiting, nullptr));
    first_task->start = std::move(start);
  } else {
    start();
    arm_watch(call->queue, rec->loop.get());
  }
  return fut.release();
}
}  // namespace

PyObject* cancelled_error_type() { return g_cancelled_error.get(); }

void after_queued(std::move_only_function<void()> fn) { t_after_queued = std::move(fn); }

bool complete_queued_now() {
  Ref loop = running_loop();
  if (!loop) {
    PyErr_Clear();
    return false;
  }
  std::shared_ptr<LoopQueue> q = queue_for(loop.get());
  if (!q) {
    PyErr_Clear();
    return false;
  }
  if (q->draining > 0) return false;  // completions of the drain under way would come after
  {
    std::lock_guard lk(q->m);
    if (q->items.empty()) return false;
  }
  drain_queue(*q);
  return true;
}

std::optional<LoopWaker> loop_waker(PyObject* loop) {
  ensure_exit_hook();
  Ref fut = Ref::steal(call_name0(loop, n_create_future));
  if (!fut) return std::nullopt;
  auto call = std::make_shared<BridgeCall>();
  call->future = PyHandle::borrow(fut.get());
  call->queue = queue_for(loop);
  if (!call->queue) return std::nullopt;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return LoopWaker{std::move(fut), [call = std::move(call), fired = std::move(fired)] {
                     if (!fired->exchange(true)) deliver(call, PyCompletion(), std::nullopt);
                   }};
}

PyObject* spawn_awaitable(asio::awaitable<PyCompletion> task, rt::Runtime* on) {
  return spawn_with(std::move(task), nullptr, on, false, 0);
}

PyObject* spawn_awaitable(asio::awaitable<PyCompletion> task, FirstSteps first) {
  return spawn_with(std::move(task), nullptr, nullptr, false, 0, first);
}

PyObject* spawn_awaitable(asio::awaitable<PyCompletion> task, const asio::any_io_executor& on) {
  return spawn_with(std::move(task), &on, nullptr, false, 0);
}

PyObject* spawn_called_read(const SlotKey& slot, std::uint64_t call, asio::awaitable<PyCompletion> task,
                            const asio::any_io_executor* on) {
  return read_waiting(slot, call, spawn_with(std::move(task), on, nullptr, true, call));
}

PyObject* spawn_read_awaitable(const SlotKey& slot, asio::awaitable<PyCompletion> task) {
  const std::uint64_t call = read_called(slot);
  if (auto now = given_back_read(slot, call)) return *now;
  return spawn_called_read(slot, call, std::move(task));
}

PyObject* spawn_read_awaitable(const SlotKey& slot, asio::awaitable<PyCompletion> task,
                               const asio::any_io_executor& on) {
  const std::uint64_t call = read_called(slot);
  if (auto now = given_back_read(slot, call)) return *now;
  return spawn_called_read(slot, call, std::move(task), &on);
}


PyObject* future_of_task_here(PyObject* loop, PyObject* coro, TaskDone done, TaskFinish finish) {
  Ref fut = Ref::steal(call_name0(loop, n_create_future));
  if (!fut) {
    close_unawaited(coro);
    return nullptr;
  }
  PyObject* ensure = g_ensure_future.get();
  Ref task;
  if (ensure) task = Ref::steal(PyObject_CallOneArg(ensure, coro));
  if (!task) {
    close_unawaited(coro);
    return nullptr;
  }
  Ref cb = Bound<TaskToFuture>::make(
      &g_on_task_to_future, new TaskToFuture{PyHandle::borrow(fut.get()), std::move(done), std::move(finish)});
  if (!cb) return nullptr;
  Ref added = Ref::steal(call_name1(task.get(), n_add_done_callback, cb.get()));
  if (!added) return nullptr;
  return fut.release();
}

StartAfterFirstTask::StartAfterFirstTask() noexcept : outer_(t_start_after) { t_start_after = this; }
StartAfterFirstTask::~StartAfterFirstTask() { t_start_after = outer_; }

Ref running_loop() {
  if (PyObject* loop = loop_from_thread_state()) return Ref::borrow(loop);
  PyObject* get_loop = g_get_running_loop.get();
  if (!get_loop) return {};
  return Ref::steal(PyObject_CallNoArgs(get_loop));
}

PyObject* done_future(PyObject* loop, PyObject* value) {
  Ref v = Ref::steal(value);
  std::optional<PyError> error;
  if (!v) error = fetch_py_error();
  Ref fut = Ref::steal(call_name0(loop, n_create_future));
  if (!fut) return nullptr;
  Ref r = Ref::steal(v ? call_name1(fut.get(), n_set_result, v.get())
                       : call_name1(fut.get(), n_set_exception, error->exception.get()));
  if (!r) return nullptr;
  return fut.release();
}

std::optional<asio::awaitable<Result<Json>>> await_task_here(PyObject* coro, TaskDone done) {
  PyObject* ensure = g_ensure_future.get();
  Ref task;
  if (ensure) task = Ref::steal(PyObject_CallOneArg(ensure, coro));
  if (!task) {
    close_unawaited(coro);
    return std::nullopt;
  }
  auto shared = std::make_shared<TaskDone>(std::move(done));
  auto [tx, rx] = rt::oneshot::channel<Result<Json>>();
  auto* watch = new JsonTaskWatch{std::move(tx), shared, nullptr};
  Ref cb = Bound<JsonTaskWatch>::make(&g_on_json_task_done, watch);
  if (!cb) return std::nullopt;
  Ref added = Ref::steal(call_name1(task.get(), n_add_done_callback, cb.get()));
  if (!added) return std::nullopt;
  // The task holds the callback, and so `watch`, until it finishes on a later loop iteration.
  if (t_start_after && !t_start_after->waiting)
    t_start_after->waiting = reinterpret_cast<StartAfterFirstTask::Waiting*>(watch);
  return wait_json_task(std::move(rx), std::move(shared));
}

bool makes_coroutine(PyObject* fn) noexcept {
  if (PyMethod_Check(fn)) fn = PyMethod_GET_FUNCTION(fn);
  if (!PyFunction_Check(fn)) return false;
  const auto* code = reinterpret_cast<const PyCodeObject*>(PyFunction_GET_CODE(fn));
  return (code->co_flags & CO_COROUTINE) != 0;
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
