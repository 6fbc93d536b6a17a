#include "bindings/frame/ready.hpp"

#include <atomic>
#include <string_view>

#include <pthread.h>
#include <unistd.h>

namespace nuvro::py {
namespace {

// ---- the ready awaitable -------------------------------------------------------------------

struct ReadyObject {
  PyObject_HEAD
  PyObject* value;  // the result, or null
  PyObject* error;  // else the exception raised at every await
};

void ready_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<ReadyObject*>(self);
  Py_XDECREF(r->value);
  Py_XDECREF(r->error);
  PyObject_Free(self);
}

PyObject* raise_stored(ReadyObject* r) { return raise_exception(r->error); }

// `await` asks for the iterator (itself) and sends None once: the outcome comes back at once.
PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) {
  auto* r = reinterpret_cast<ReadyObject*>(self);
  if (r->value) {
    *result = Py_NewRef(r->value);
    return PYGEN_RETURN;
  }
  raise_stored(r);
  *result = nullptr;
  return PYGEN_ERROR;
}

// The same through the iterator protocol (`yield from`, a tracer running): StopIteration
// carrying the value, made as an instance so that a tuple stays one value.
PyObject* ready_next(PyObject* self) {
  auto* r = reinterpret_cast<ReadyObject*>(self);
  if (!r->value) return raise_stored(r);
  return raise_stop_iteration(r->value);
}

PyObject* ready_await(PyObject* self) { return Py_NewRef(self); }

// What callers of a done future may ask of it.
PyObject* ready_result(PyObject* self, PyObject*) {
  auto* r = reinterpret_cast<ReadyObject*>(self);
  return r->value ? Py_NewRef(r->value) : raise_stored(r);
}
PyObject* ready_exception(PyObject* self, PyObject*) {
  auto* r = reinterpret_cast<ReadyObject*>(self);
  return Py_NewRef(r->error ? r->error : Py_None);
}
PyObject* ready_true(PyObject*, PyObject*) { Py_RETURN_TRUE; }
PyObject* ready_false(PyObject*, PyObject*) { Py_RETURN_FALSE; }
PyObject* ready_cancel(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { Py_RETURN_FALSE; }

PyMethodDef g_ready_methods[] = {
    {"result", ready_result, METH_NOARGS, "The value, or the exception raised."},
    {"exception", ready_exception, METH_NOARGS, "The exception, or None."},
    {"done", ready_true, METH_NOARGS, "Always True: the outcome was known when this was made."},
    {"cancelled", ready_false, METH_NOARGS, "Always False."},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ready_cancel)),
     METH_FASTCALL | METH_KEYWORDS, "Does nothing and gives False, as for a finished future."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods g_ready_async = {ready_await, nullptr, nullptr, ready_send};

// Made ready on first use, under the lock.
PyTypeObject g_ready_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
constinit bool g_ready_type_ready = false;

PyTypeObject* ready_type() {
  if (g_ready_type_ready) return &g_ready_type;
  if (!init_awaitable_type(g_ready_type, "nuvro_agents._native.Ready", sizeof(ReadyObject), ready_dealloc,
                           &g_ready_async, ready_next, g_ready_methods))
    return nullptr;
  g_ready_type_ready = true;
  return &g_ready_type;
}

// ---- the running loop ------------------------------------------------------------------------

// asyncio's C module keeps the running loop in a holder object in the thread-state dict, with the
// process id it was set in; asyncio.get_running_loop compares that id with getpid() (a system
// call) on every call. The same holder is read here with the id kept since the last fork. Any
// other layout (another Python, asyncio without its C module) asks asyncio every time.
struct LoopHolder {
  PyObject_HEAD
  PyObject* loop;
  pid_t pid;
};

std::atomic<pid_t> g_pid{0};
constinit bool g_fork_hooked = false;  // set under the lock: no static guard is waited on there
constinit PyObject* g_holder_key = nullptr;

void forget_pid() noexcept { g_pid.store(0, std::memory_order_relaxed); }

pid_t own_pid() {
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    if (!g_fork_hooked) {
      (void)pthread_atfork(nullptr, nullptr, &forget_pid);
      g_fork_hooked = true;
    }
    p = ::getpid();
    g_pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

bool is_loop_holder(PyObject* h) {
  PyTypeObject* t = Py_TYPE(h);
  static PyTypeObject* known = nullptr;  // touched under the lock only
  if (t == known) return true;
  if (known || t->tp_basicsize != static_cast<Py_ssize_t>(sizeof(LoopHolder))) return false;
  const char* name = t->tp_name ? t->tp_name : "";
  const char* dot = nullptr;
  for (const char* c = name; *c; ++c)
    if (*c == '.') dot = c;
  if (std::string_view(dot ? dot + 1 : name) != "_RunningLoopHolder") return false;
  known = t;
  return true;
}

// asyncio's holder in this thread's state, or nullptr (none, or not that layout; no error set).
LoopHolder* thread_loop_holder() {
  if (!g_holder_key) {
    g_holder_key = PyUnicode_InternFromString("__asyncio_running_event_loop__");
    if (!g_holder_key) {
      PyErr_Clear();
      return nullptr;
    }
  }
  PyObject* d = PyThreadState_GetDict();
  if (!d) return nullptr;
  PyObject* h = PyDict_GetItemWithError(d, g_holder_key);
  if (!h) {
    PyErr_Clear();
    return nullptr;
  }
  return is_loop_holder(h) ? reinterpret_cast<LoopHolder*>(h) : nullptr;
}
}  // namespace

PyObject* loop_from_thread_state() {
  LoopHolder* holder = thread_loop_holder();
  if (!holder || holder->loop == Py_None || holder->pid != own_pid()) return nullptr;
  return holder->loop;
}

bool set_loop_in_thread_state(PyObject* loop) {
  LoopHolder* holder = thread_loop_holder();
  if (!holder || holder->pid != own_pid()) return false;
  Py_SETREF(holder->loop, Py_NewRef(loop));
  return true;
}

bool init_awaitable_type(PyTypeObject& t, const char* name, Py_ssize_t size, destructor dealloc,
                         PyAsyncMethods* async, iternextfunc next, PyMethodDef* methods) {
  t.tp_name = name;
  t.tp_basicsize = size;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_dealloc = dealloc;
  t.tp_as_async = async;
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = next;
  t.tp_methods = methods;
  return PyType_Ready(&t) == 0;
}

PyObject* take_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

PyObject* raise_exception(PyObject* exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  return nullptr;
}

PyObject* raise_thrown(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : nullptr;
  if (PyExceptionInstance_Check(typ)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ)), typ);
  } else if (PyExceptionClass_Check(typ)) {
    PyErr_SetObject(typ, val && val != Py_None ? val : nullptr);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  return nullptr;
}

PyObject* raise_stop_iteration(PyObject* value) {
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (!stop) return nullptr;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
  return nullptr;
}

PyObject* next_of_send(PySendResult r, PyObject* value) {
  switch (r) {
    case PYGEN_NEXT: return value;
    case PYGEN_ERROR: return nullptr;
    case PYGEN_RETURN: break;
  }
  raise_stop_iteration(value);
  Py_DECREF(value);
  return nullptr;
}

PyObject* ready_awaitable(PyObject* value) {
  PyObject* error = nullptr;
  if (!value) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "ready awaitable made without a value or an error");
      return nullptr;
    }
    error = take_exception();
    if (!error) return nullptr;
  }
  PyTypeObject* t = ready_type();
  auto* r = t ? PyObject_New(ReadyObject, t) : nullptr;
  if (!r) {
    Py_XDECREF(value);
    Py_XDECREF(error);
    return nullptr;
  }
  r->value = value;
  r->error = error;
  return reinterpret_cast<PyObject*>(r);
}

}  // namespace nuvro::py
