#include "bindings/frame/gil.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/rt/blocking.hpp"
#include "engine/rt/spin.hpp"

namespace nuvro::py {
namespace {

// Set by the exit hook: from then on a thread that lacks the lock never takes it.
std::atomic<bool> g_closing{false};
// What the exit hook waits for: threads between passing the gate and letting go of the lock
// again, and InFlight scopes (neither while a GilRelease inside lets go of the lock);
// t_in_flight is this thread's share.
std::atomic<int> g_entered{0};
thread_local int t_in_flight = 0;
std::atomic<bool> g_hook_installed{false};
// The thread that ran the exit hook: it finalizes, and may keep taking the lock.
thread_local bool t_runs_exit = false;

// References dropped by threads that did not hold the lock. Never destroyed: engine threads
// outlive static destruction at process exit.
struct PendingReleases {
  std::mutex m;
  std::vector<PyObject*> refs;
};
std::atomic<PendingReleases*> g_pending{new PendingReleases};
std::atomic<bool> g_has_pending{false};

bool finalizing() noexcept {
  if (!Py_IsInitialized()) return true;  // finalized already (or never started)
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

PyThreadState* current_tstate() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// obj.name(arg); the argument is never unpacked, whatever its type.
PyObject* call_method1(PyObject* obj, const char* name, PyObject* arg) {
  Ref n = interned_name(name);
  if (!n) return nullptr;
  return PyObject_CallMethodOneArg(obj, n.get(), arg);
}

void count_in(int n = 1) noexcept {
  g_entered.fetch_add(n, std::memory_order_seq_cst);
  t_in_flight += n;
}
void count_out(int n = 1) noexcept {
  t_in_flight -= n;
  g_entered.fetch_sub(n, std::memory_order_seq_cst);
}

// The exit hook: close the gate, then give in-flight holders a bounded moment to finish, so
// none is still waiting for the lock when finalization begins (CPython would end that thread
// where it stands, unwinding C++ frames that cannot be unwound).
PyObject* exit_hook(PyObject*, PyObject*) {
  t_runs_exit = true;
  g_closing.store(true, std::memory_order_seq_cst);
  if (g_entered.load(std::memory_order_seq_cst) > t_in_flight) {
    GilRelease nogil;  // takes this thread's own share out of the count meanwhile
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_entered.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  drain_pending_releases();
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_nuvro_bridge_exit", exit_hook, METH_NOARGS, nullptr};

// Passing the exit gate: false once it is closed. A thread that passed must call leave_gate().
bool enter_gate() noexcept {
  count_in();
  if (g_closing.load(std::memory_order_seq_cst) || finalizing()) {
    count_out();
    return false;
  }
  return true;
}
void leave_gate() noexcept { count_out(); }

// The thread state GilGuard made for a thread that had none, kept for the thread's life. Its
// gilstate count stays at one, so PyGILState_Ensure/Release pairs inside never delete it.
struct KeptThreadState {
  PyThreadState* tstate = nullptr;

  ~KeptThreadState() {
    // Thread exit. Once the gate is closed the interpreter frees the state itself (or has
    // already): it must not be touched.
    if (!tstate || !enter_gate()) return;
    PyEval_RestoreThread(tstate);
    PyGILState_Release(PyGILState_UNLOCKED);  // the last count: clears and deletes it, drops the lock
    leave_gate();
  }
};
thread_local KeptThreadState t_kept;

// A copy of `of` (a new empty context when null), entered; nullptr (nothing entered, no error
// left) when that fails.
PyObject* enter_copy_of(PyObject* of) noexcept {
  PyObject* c = of ? PyContext_Copy(of) : PyContext_New();
  if (c && PyContext_Enter(c) < 0) Py_CLEAR(c);
  if (!c) PyErr_Clear();
  return c;
}

void leave_context(PyObject* c) noexcept {
  if (!c) return;
  if (PyContext_Exit(c) < 0) PyErr_WriteUnraisable(c);
  Py_DECREF(c);
}

}  // namespace

thread_local int t_in_place_of_engine = 0;

InPlaceOfEngine::InPlaceOfEngine() noexcept { ++t_in_place_of_engine; }
InPlaceOfEngine::~InPlaceOfEngine() { --t_in_place_of_engine; }
bool in_place_of_engine() noexcept { return t_in_place_of_engine > 0; }

FreshContext::FreshContext() noexcept : context_(enter_copy_of(nullptr)) {}
FreshContext::~FreshContext() { leave_context(context_); }

CallerContext::CallerContext() noexcept : context_(enter_copy_of(thread_call_context())) {}
CallerContext::CallerContext(PyObject* of) noexcept : context_(enter_copy_of(of)) {}
CallerContext::~CallerContext() { leave_context(context_); }

bool interpreter_finalizing() noexcept { return finalizing(); }

bool interpreter_closing() noexcept { return g_closing.load(std::memory_order_acquire) || finalizing(); }

bool this_thread_holds_gil() noexcept {
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine != nullptr && mine == current_tstate();
}

void ensure_exit_hook() noexcept {
  if (g_hook_installed.load(std::memory_order_acquire)) return;
  PyObject* type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);  // keep whatever the caller has pending
  Ref fn = Ref::steal(PyCFunction_New(&g_exit_hook_def, nullptr));
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref res;
  if (fn && atexit) res = Ref::steal(call_method1(atexit.get(), "register", fn.get()));
  if (res) g_hook_installed.store(true, std::memory_order_release);
  else PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

GilRelease::GilRelease() : counted_(t_in_flight) {
  if (counted_) count_out(counted_);  // not holding the lock: nothing for the exit hook to wait for
  st_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
  // Counted again before the gate is read (as GilGuard does), so the exit hook either waits for
  // this thread or this thread sees the gate closed.
  if (counted_) count_in(counted_);
  if (!t_runs_exit && g_closing.load(std::memory_order_seq_cst)) {
    // CPython would end this thread inside the wait for the lock, unwinding C++ frames that
    // cannot be unwound. It never resumes instead: the process is exiting.
    if (counted_) count_out(counted_);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(st_);
}

InFlight::InFlight() noexcept { count_in(); }
InFlight::~InFlight() { count_out(); }

GilGuard::GilGuard() {
  if (!acquire()) throw InterpreterClosing{};
  open_blocking();
}

GilGuard::GilGuard(std::nothrow_t) noexcept {
  if (acquire()) open_blocking();
}

// Counted from when the lock is held: threads that only wait for it (the loop's thread holding it
// for long) get no spares of their own.
void GilGuard::open_blocking() noexcept {
  if (!counted_) return;  // re-entered: the outer guard's section goes on
  rt::enter_blocking();
  blocking_ = true;
}

namespace {
// When a thread that announced it (announce_lock_release) lets go of the lock, and how many
// scopes of LockLent are open.
std::atomic<std::int64_t> g_release_due_ns{0};
std::atomic<int> g_lent{0};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Before an engine thread queues for the lock: while a release is announced and has not come,
// wait on the CPU, up to the announced time.
void wait_for_announced_release() noexcept {
  const std::int64_t due = g_release_due_ns.load(std::memory_order_relaxed);
  if (due == 0) return;
  const std::int64_t left = due - steady_ns();
  if (left <= 0) return;
  rt::spin_until_ready(std::chrono::nanoseconds(left), [] { return g_lent.load(std::memory_order_relaxed) > 0; });
}

// In a forked child only the forking thread is left: the other threads'
// counts, their announced release and the list they may have been changing at the fork went
// with them (the references queued there are left unreleased).
void after_fork_child() noexcept {
  g_pending.store(new PendingReleases, std::memory_order_relaxed);
  g_has_pending.store(false, std::memory_order_relaxed);
  g_entered.store(t_in_flight, std::memory_order_relaxed);
  g_lent.store(0, std::memory_order_relaxed);
  g_release_due_ns.store(0, std::memory_order_relaxed);
}
[[maybe_unused]] const bool g_fork_hooked = (::pthread_atfork(nullptr, nullptr, &after_fork_child), true);
}  // namespace

void announce_lock_release(std::chrono::nanoseconds within) noexcept {
  g_release_due_ns.store(steady_ns() + within.count(), std::memory_order_relaxed);
}
LockLent::LockLent() noexcept { g_lent.fetch_add(1, std::memory_order_relaxed); }
LockLent::~LockLent() { g_lent.fetch_sub(1, std::memory_order_relaxed); }

bool GilGuard::acquire() noexcept {
  if (this_thread_holds_gil()) {
    state_ = PyGILState_Ensure();  // re-entry: no wait, cannot be ended by finalization
    held_ = true;
    return true;
  }
  wait_for_announced_release();
  if (!enter_gate()) return false;
  counted_ = true;
  if (PyThreadState* kept = t_kept.tstate) {
    PyEval_RestoreThread(kept);
    kept_ = true;
  } else if (PyGILState_GetThisThreadState() != nullptr) {
    state_ = PyGILState_Ensure();  // a Python thread that let go of the lock: its own state
  } else {
    (void)PyGILState_Ensure();  // creates the state; this count is never released
    t_kept.tstate = PyThreadState_Get();
    kept_ = true;
    // The gate only protects kept states once the hook exists (it may not, on this path).
    ensure_exit_hook();
  }
  // As a fresh thread state: nothing set by an earlier holder is seen; the caller's values are.
  if (kept_) context_ = enter_copy_of(thread_call_context());
  held_ = true;
  drain_pending_releases();
  return true;
}

GilGuard::~GilGuard() {
  if (!held_) return;
  if (blocking_) rt::leave_blocking();
  if (kept_) {
    leave_context(context_);
    (void)PyEval_SaveThread();
  } else {
    PyGILState_Release(state_);
  }
  if (counted_) leave_gate();
}

void decref_anywhere(PyObject* o) noexcept {
  if (!o) return;
  if (this_thread_holds_gil()) {
    Py_DECREF(o);
    return;
  }
  if (interpreter_closing()) return;  // too late to release: the process is ending
  PendingReleases& p = *g_pending.load(std::memory_order_relaxed);
  std::lock_guard lk(p.m);
  p.refs.push_back(o);
  g_has_pending.store(true, std::memory_order_release);
}

void drain_pending_releases() noexcept {
  if (!g_has_pending.load(std::memory_order_acquire)) return;
  // A release can run Python code that queues further releases: loop until none is left.
  for (;;) {
    std::vector<PyObject*> batch;
    {
      PendingReleases& p = *g_pending.load(std::memory_order_relaxed);
      std::lock_guard lk(p.m);
      batch.swap(p.refs);
      g_has_pending.store(false, std::memory_order_release);
    }
    if (batch.empty()) return;
    for (PyObject* o : batch) Py_DECREF(o);
  }
}

}  // namespace nuvro::py
