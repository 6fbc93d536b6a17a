#pragma once
// The one way into CPython for the bindings: Python.h with the project's settings, plus the
// owning reference type every binding uses.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef Py_GIL_DISABLED
#error "nuvro_agents needs a CPython build with the interpreter lock (free-threaded builds are not supported)"
#endif
#if PY_VERSION_HEX < 0x030B0000
#error "nuvro_agents needs CPython 3.11 or later"
#endif

#include <utility>

namespace nuvro::py {

// A name as an interned str, made on first use and kept for the life of the process: a str made
// from a C string on every call is a decode and a hash each time. Constant-initialised, so no
// static guard is ever waited on while the lock is held.
struct InternedName {
  const char* text;
  PyObject* value = nullptr;
  // Borrowed; nullptr with a Python error set (tried again next time). Lock held.
  PyObject* get() {
    if (!value) value = PyUnicode_InternFromString(text);
    return value;
  }
};

// Owning strong reference. Null means "no object" (usually: a Python error is set).
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { Ref r; r.p_ = o; return r; }
  static Ref borrow(PyObject* o) { Py_XINCREF(o); return steal(o); }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A call that nests Python code on this thread's C stack (a stage run in place, which may call
// back into the module in place), counted against CPython's recursion guard: deep recursion
// through it is a RecursionError rather than a stack overflow. Lock held.
class NestedCall {
 public:
  explicit NestedCall(const char* where) noexcept : entered_(Py_EnterRecursiveCall(where) == 0) {}
  ~NestedCall() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  NestedCall(const NestedCall&) = delete;
  NestedCall& operator=(const NestedCall&) = delete;
  // False past the limit, with RecursionError set.
  bool entered() const noexcept { return entered_; }

 private:
  bool entered_;
};

// `text` (a name a binding passes as a C string, such as a method name) as an interned str: a new
// reference, or nullptr with a Python error set. Each name is made once and kept; a cache of
// bounded size, so names made on the fly cost only the time to make them. Lock held.
Ref interned_name(const char* text);

}  // namespace nuvro::py
