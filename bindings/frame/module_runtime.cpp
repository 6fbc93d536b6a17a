#include "bindings/frame/module_runtime.hpp"

#include <cstdint>

#include "engine/rt/fork.hpp"

namespace nuvro::py {

bool on_signal_thread() {
  // Looked up once per process (a forked child's main thread is the one that forked); touched
  // under the lock only.
  static constinit unsigned long main_ident = 0;
  static constinit std::uint64_t looked_up_in = UINT64_MAX;
  if (looked_up_in != rt::fork_generation()) {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    const unsigned long id = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (!ident || PyErr_Occurred()) {
      PyErr_Clear();
      return false;  // cannot tell: waits as any other thread's
    }
    main_ident = id;
    looked_up_in = rt::fork_generation();
  }
  return PyThread_get_thread_ident() == main_ident;
}

}  // namespace nuvro::py
