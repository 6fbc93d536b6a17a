#include "bindings/frame/poll.hpp"

#include <utility>

#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/ready.hpp"

namespace nuvro::py {
namespace {

struct PollObject {
  PyObject_HEAD
  PollSource* source;  // owned; null once the outcome is known, or after cancel/throw/close
  PyObject* loop;
  PyObject* waiting;   // the future the last step yielded, or null
  PyObject* value;     // the outcome once known
  PyObject* error;     // or the exception the source raised
  // Ended by cancel() or a throw: later awaits raise a fresh CancelledError. No exception is
  // kept for it, since one raised through the awaiting frames holds them (and so this object)
  // in a cycle the collector cannot see through this untracked object.
  bool cancelled;
};

PollObject* as_poll(PyObject* self) { return reinterpret_cast<PollObject*>(self); }

void drop_source(PollObject* p) {
  delete std::exchange(p->source, nullptr);
  Py_CLEAR(p->waiting);
}

void poll_dealloc(PyObject* self) {
  auto* p = as_poll(self);
  drop_source(p);
  Py_XDECREF(p->loop);
  Py_XDECREF(p->value);
  Py_XDECREF(p->error);
  PyObject_Free(self);
}

// Keeps the current error as the outcome and raises it again.
PyObject* keep_error(PollObject* p) {
  PyObject* exc = take_exception();
  if (!exc) return nullptr;
  Py_XSETREF(p->error, exc);
  return raise_exception(exc);
}

void raise_cancelled() {
  if (PyObject* exc_type = cancelled_error_type()) PyErr_SetNone(exc_type);
}

// One step: the outcome (RETURN / ERROR), or a future to wait on (NEXT).
PySendResult step(PollObject* p, PyObject** result) {
  *result = nullptr;
  if (p->value) {
    *result = Py_NewRef(p->value);
    return PYGEN_RETURN;
  }
  if (p->error || p->cancelled || !p->source) {
    if (p->error) raise_exception(p->error);
    else if (p->cancelled) raise_cancelled();
    else PyErr_SetString(PyExc_SystemError, "poll awaitable without a source");
    return PYGEN_ERROR;
  }
  for (;;) {
    if (std::optional<PyObject*> out = p->source->poll()) {
      drop_source(p);
      if (!*out) {
        keep_error(p);
        return PYGEN_ERROR;
      }
      p->value = *out;
      *result = Py_NewRef(*out);
      return PYGEN_RETURN;
    }
    std::optional<LoopWaker> waker = loop_waker(p->loop);
    if (!waker) return PYGEN_ERROR;
    PollSource::Arm armed = p->source->arm(std::move(waker->wake));
    if (armed == PollSource::Arm::Ready) continue;
    if (armed == PollSource::Arm::Unsupported) {
      PyErr_SetString(PyExc_SystemError, "poll source cannot be waited on");
      return PYGEN_ERROR;
    }
    PyObject* fut = waker->future.get();
    if (PyObject_SetAttrString(fut, "_asyncio_future_blocking", Py_True) < 0) return PYGEN_ERROR;
    Py_XSETREF(p->waiting, Py_NewRef(fut));
    *result = Py_NewRef(fut);
    return PYGEN_NEXT;
  }
}

PySendResult poll_send(PyObject* self, PyObject*, PyObject** result) { return step(as_poll(self), result); }

// The iterator protocol (`yield from`, a tracer running): the outcome as StopIteration.
PyObject* poll_next(PyObject* self) {
  PyObject* r = nullptr;
  PySendResult sent = step(as_poll(self), &r);
  return next_of_send(sent, r);
}

PyObject* poll_await(PyObject* self) { return Py_NewRef(self); }

PyObject* poll_send_method(PyObject* self, PyObject*) { return poll_next(self); }

// What the awaiting task throws in (cancellation, mostly) is raised; the source, its waker's
// future and the exception are let go, and the await counts as cancelled from then on.
PyObject* poll_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  auto* p = as_poll(self);
  if (nargs < 1 || nargs > 3) return raise_thrown(args, nargs);
  drop_source(p);
  if (!p->value && !p->error) p->cancelled = true;
  return raise_thrown(args, nargs);
}

PyObject* poll_close(PyObject* self, PyObject*) {
  drop_source(as_poll(self));
  Py_RETURN_NONE;
}

// Future-like answers for callers that treated the old result as a future.
PyObject* poll_done(PyObject* self, PyObject*) {
  auto* p = as_poll(self);
  return PyBool_FromLong(p->value || p->error || p->cancelled);
}
PyObject* poll_cancelled(PyObject* self, PyObject*) { return PyBool_FromLong(as_poll(self)->cancelled); }
PyObject* poll_cancel(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) {
  auto* p = as_poll(self);
  if (p->value || p->error || p->cancelled) Py_RETURN_FALSE;
  if (p->waiting) {
    PyObject* r = PyObject_CallMethod(p->waiting, "cancel", nullptr);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  drop_source(p);
  p->cancelled = true;
  Py_RETURN_TRUE;
}

PyMethodDef g_poll_methods[] = {
    {"send", poll_send_method, METH_O, "Steps the await."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(poll_throw)), METH_FASTCALL,
     "Raises the exception inside the await, which lets go of what it waits on."},
    {"close", poll_close, METH_NOARGS, "Lets go of what the await waits on."},
    {"done", poll_done, METH_NOARGS, "Whether the outcome is known."},
    {"cancelled", poll_cancelled, METH_NOARGS, "Whether cancel() or an exception thrown in ended it."},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(poll_cancel)),
     METH_FASTCALL | METH_KEYWORDS, "Ends the wait before its outcome; later awaits raise CancelledError."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods g_poll_async = {poll_await, nullptr, nullptr, poll_send};

// Made ready on first use, under the lock.
PyTypeObject g_poll_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
constinit bool g_poll_type_ready = false;

PyTypeObject* poll_type() {
  if (g_poll_type_ready) return &g_poll_type;
  if (!init_awaitable_type(g_poll_type, "nuvro_agents._native.Pending", sizeof(PollObject), poll_dealloc,
                           &g_poll_async, poll_next, g_poll_methods))
    return nullptr;
  g_poll_type_ready = true;
  return &g_poll_type;
}

}  // namespace

PyObject* poll_awaitable(PyObject* loop, std::unique_ptr<PollSource> source) {
  PyTypeObject* t = poll_type();
  auto* p = t ? PyObject_New(PollObject, t) : nullptr;
  if (!p) return nullptr;
  p->source = source.release();
  p->loop = Py_NewRef(loop);
  p->waiting = nullptr;
  p->value = nullptr;
  p->error = nullptr;
  p->cancelled = false;
  return reinterpret_cast<PyObject*>(p);
}

}  // namespace nuvro::py
