#pragma once
// The interpreter lock for engine threads, and Python references that engine code can hold.
//
//   GilGuard gil;              // takes the lock on any thread (re-entrant); throws
//                              // InterpreterClosing when the interpreter is shutting down
//   GilRelease nogil;          // a Python thread lets go of the lock while it waits
//   PyHandle h = PyHandle::steal(obj);   // owned reference; may be dropped on any thread
//   SharedPy s = share(std::move(h));    // shared between tasks without the lock
//
// An engine thread gets one Python thread state on its first GilGuard and keeps it until the
// thread ends (creating one costs far more than taking the lock); each outermost guard on such a
// thread runs in a copy of the context of the Python call its task works for (the caller's, taken
// when the call was made), else in a fresh, empty one: nothing set there outlives the guard.
//
// An outermost guard on an engine thread is a blocking section (rt/blocking.hpp) for its whole
// scope, once the lock is taken: the Python code it runs may sleep or wait for a nested call, and
// a spare thread then stands in for this one.
//
// Rules: engine threads take the lock only to touch Python objects and never across an await;
// a reference dropped where the lock is not held goes to the pending-release list, emptied by
// the next holder (GilGuard does it, so do the bridge's callbacks; entry points may call
// drain_pending_releases). No thread that does not already hold the lock takes it once the
// interpreter has started to shut down: the first use of the bridge registers an exit hook that
// closes the gate and lets in-flight holders finish before finalization, when CPython would end
// any thread that still waits for the lock.
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "bindings/frame/python.hpp"

namespace nuvro::py {

// The interpreter is shutting down: the lock must not be taken by a thread that lacks it.
struct InterpreterClosing : std::exception {
  const char* what() const noexcept override { return "the Python interpreter is shutting down"; }
};

// True once the exit hook has run or the interpreter is finalizing.
bool interpreter_closing() noexcept;
// True once the interpreter is finalizing (or gone): no Python object may be touched then.
bool interpreter_finalizing() noexcept;
// True when the calling thread holds the interpreter lock.
bool this_thread_holds_gil() noexcept;
// Registers the exit hook (once; needs the lock). Called by the bridge's entry points.
void ensure_exit_hook() noexcept;

class GilGuard {
 public:
  GilGuard();  // throws InterpreterClosing
  explicit GilGuard(std::nothrow_t) noexcept;
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;
  // False only for the nothrow form when the lock could not be taken.
  bool ok() const { return held_; }

 private:
  bool acquire() noexcept;
  void open_blocking() noexcept;
  PyGILState_STATE state_{};
  PyObject* context_ = nullptr;  // the context entered on a kept thread state
  bool held_ = false;
  bool counted_ = false;  // passed the exit gate
  bool kept_ = false;     // took the lock with this thread's kept state
  bool blocking_ = false; // opened a blocking section (rt/blocking.hpp) for the scope
};

// A thread that will let go of the lock within `within` says so (the loop's watch over awaited
// calls); an engine thread that wants the lock meanwhile waits for that on the CPU rather than
// asleep in the lock's queue, whose wake-up costs more than the wait. LockLent marks the scope
// where the lock is let go for it. Only a hint: a release that does not come costs `within`.
void announce_lock_release(std::chrono::nanoseconds within) noexcept;
class LockLent {
 public:
  LockLent() noexcept;
  ~LockLent();
  LockLent(const LockLent&) = delete;
  LockLent& operator=(const LockLent&) = delete;
};

// Lets go of the lock for a scope (the calling thread must hold it). Once the exit hook has run,
// no thread but the exiting one gets the lock back: it stays in the destructor while the process
// exits (CPython would end it inside the wait, which C++ frames do not survive).
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  int counted_;  // this thread's share of the exit hook's count, set aside meanwhile
  PyThreadState* st_;
};

// Marks code that holds the lock on a thread CPython may end at exit (a daemon thread: a loop's
// thread running a bridge callback, or one in a blocking entry point): the exit hook waits for
// it, lending it the lock, before finalization, which would end the thread at its next wait for
// the lock, inside C++ frames. Not counted while a GilRelease inside lets go of the lock. Code
// that starts once the interpreter is closing should do no more Python work than it must.
class InFlight {
 public:
  InFlight() noexcept;
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// Runs a scope in a new, empty contextvars context (lock held), as guest code run on an engine
// thread would: what it sets is not seen outside, and it sees nothing set outside. A context that
// cannot be made leaves the current one in place.
class FreshContext {
 public:
  FreshContext() noexcept;
  ~FreshContext();
  FreshContext(const FreshContext&) = delete;
  FreshContext& operator=(const FreshContext&) = delete;

 private:
  PyObject* context_;
};

// The context recorded for the Python call whose task runs on this thread (borrowed; lock held),
// or null. Kept with the loop record (bindings/frame/awaitable.hpp).
PyObject* thread_call_context() noexcept;

// Runs a scope in a copy of `of` (lock held), by default the context recorded for the call this
// thread works for, else in a new, empty one, as guest code run on an engine thread would: it sees
// what its caller had set, and what it sets is not seen outside. A context that cannot be made
// leaves the current one in place.
class CallerContext {
 public:
  CallerContext() noexcept;
  explicit CallerContext(PyObject* of) noexcept;
  ~CallerContext();
  CallerContext(const CallerContext&) = delete;
  CallerContext& operator=(const CallerContext&) = delete;

 private:
  PyObject* context_;
};

// Marks guest code run on the caller's thread in place of an engine thread (a stage of an
// awaited call that finishes at once). Blocking entry points refuse there as they refuse on an
// engine thread: the thread is the event loop's.
class InPlaceOfEngine {
 public:
  InPlaceOfEngine() noexcept;
  ~InPlaceOfEngine();
  InPlaceOfEngine(const InPlaceOfEngine&) = delete;
  InPlaceOfEngine& operator=(const InPlaceOfEngine&) = delete;
};
bool in_place_of_engine() noexcept;

// Releases one reference: at once when this thread holds the lock, else later.
void decref_anywhere(PyObject* o) noexcept;
// Releases every reference queued by other threads. The lock must be held.
void drain_pending_releases() noexcept;

// An owned strong reference that may be moved to and dropped on any thread. Creating one,
// cloning it and reading through it need the lock; moving and dropping do not.
class PyHandle {
 public:
  PyHandle() = default;
  static PyHandle steal(PyObject* o) { PyHandle h; h.p_ = o; return h; }
  static PyHandle borrow(PyObject* o) { Py_XINCREF(o); return steal(o); }
  static PyHandle from(Ref r) { return steal(r.release()); }
  PyHandle(PyHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyHandle& operator=(PyHandle&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  PyHandle(const PyHandle&) = delete;
  PyHandle& operator=(const PyHandle&) = delete;
  ~PyHandle() { reset(); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // A new reference to the object (lock held).
  Ref ref() const { return Ref::borrow(p_); }
  PyHandle clone() const { return borrow(p_); }
  PyObject* release() { return std::exchange(p_, nullptr); }
  void reset() noexcept {
    if (PyObject* o = std::exchange(p_, nullptr)) decref_anywhere(o);
  }

 private:
  PyObject* p_ = nullptr;
};

// A Python object shared between engine holders; copying a share needs no lock.
using SharedPy = std::shared_ptr<const PyHandle>;
inline SharedPy share(PyHandle h) { return std::make_shared<const PyHandle>(std::move(h)); }

}  // namespace nuvro::py
