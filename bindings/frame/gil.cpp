#include "bindings/frame/gil.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace nuvro::py {
namespace {

// Set by the exit hook: from then on a thread that lacks the lock never takes it.
std::atomic<bool> g_closing{false};
// Threads between passing the gate and letting go of the lock again.
std::atomic<int> g_entered{0};
std::atomic<bool> g_hook_installed{false};

// References dropped by threads that did not hold the lock. Never destroyed: engine threads
// outlive static destruction at process exit.
std::mutex g_pending_mutex;
std::vector<PyObject*>& g_pending = *new std::vector<PyObject*>;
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
  Ref n = Ref::steal(PyUnicode_InternFromString(name));
  if (!n) return nullptr;
  return PyObject_CallMethodOneArg(obj, n.get(), arg);
}

// The exit hook: close the gate, then give in-flight holders a bounded moment to finish, so
// none is still waiting for the lock when finalization begins.
PyObject* exit_hook(PyObject*, PyObject*) {
  g_closing.store(true, std::memory_order_seq_cst);
  if (g_entered.load(std::memory_order_seq_cst) > 0) {
    GilRelease nogil;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_entered.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  drain_pending_releases();
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_nuvro_bridge_exit", exit_hook, METH_NOARGS, nullptr};

}  // namespace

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

GilGuard::GilGuard() {
  if (!acquire()) throw InterpreterClosing{};
}

GilGuard::GilGuard(std::nothrow_t) noexcept { acquire(); }

bool GilGuard::acquire() noexcept {
  if (this_thread_holds_gil()) {
    state_ = PyGILState_Ensure();  // re-entry: no wait, cannot be ended by finalization
    held_ = true;
    return true;
  }
  g_entered.fetch_add(1, std::memory_order_seq_cst);
  if (g_closing.load(std::memory_order_seq_cst) || finalizing()) {
    g_entered.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  counted_ = true;
  state_ = PyGILState_Ensure();
  held_ = true;
  drain_pending_releases();
  return true;
}

GilGuard::~GilGuard() {
  if (!held_) return;
  PyGILState_Release(state_);
  if (counted_) g_entered.fetch_sub(1, std::memory_order_seq_cst);
}

void decref_anywhere(PyObject* o) noexcept {
  if (!o) return;
  if (this_thread_holds_gil()) {
    Py_DECREF(o);
    return;
  }
  if (interpreter_closing()) return;  // too late to release: the process is ending
  std::lock_guard lk(g_pending_mutex);
  g_pending.push_back(o);
  g_has_pending.store(true, std::memory_order_release);
}

void drain_pending_releases() noexcept {
  if (!g_has_pending.load(std::memory_order_acquire)) return;
  // A release can run Python code that queues further releases: loop until none is left.
  for (;;) {
    std::vector<PyObject*> batch;
    {
      std::lock_guard lk(g_pending_mutex);
      batch.swap(g_pending);
      g_has_pending.store(false, std::memory_order_release);
    }
    if (batch.empty()) return;
    for (PyObject* o : batch) Py_DECREF(o);
  }
}

}  // namespace nuvro::py
