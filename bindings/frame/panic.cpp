#include "bindings/frame/panic.hpp"

#include <unistd.h>

#include <new>

namespace nuvro::py {

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (!type) {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "nuvro_agents.PanicException",
        "A failure inside the native engine that it could not report as an ordinary error.",
        PyExc_BaseException, nullptr);
    if (!t) return nullptr;
    if (type) Py_DECREF(t);  // filled while the doc text was being built: first stored wins
    else type = t;
  }
  return type;
}

void raise_panic(const std::string& text) {
  PyObject* t = panic_exception_type();
  if (!t) return;  // creating the type failed; that error stays set
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
  if (!msg) return;
  PyErr_SetObject(t, msg);
  Py_DECREF(msg);
}

namespace detail {
void park_ended_thread() noexcept {
  // The unwinding skipped the frames below the handler, so the sanitizer still marks their stack as
  // theirs: nothing called from here may keep locals there. pause() is the C library's alone.
  for (;;) pause();
}

void raise_current_as_panic() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown panic");
  }
}
}  // namespace detail

}  // namespace nuvro::py
