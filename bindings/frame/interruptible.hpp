#pragma once
// Blocking engine work that waits on other processes (a folder's lock), run from a Python call.
//
//   std::optional<R> r = run_interruptible([&](const std::function<bool()>& stop) {
//     return engine_work(..., stop);   // no Python inside; asks stop() now and then while it waits
//   });
//
// Call with the interpreter lock held: it is let go while the work runs, so the process's other
// threads go on. On the thread that runs Python's signal handlers, stop() takes the lock back for
// a moment to run them: once one raises (SIGINT's KeyboardInterrupt) stop() gives true from then
// on, and when the work has returned, whatever it gave, nullopt is returned with that exception
// set. Elsewhere `stop` is empty: the work waits as it would.
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "bindings/frame/gil.hpp"
#include "bindings/frame/module_runtime.hpp"

namespace nuvro::py {

template <class F, class R = std::invoke_result_t<F&, const std::function<bool()>&>>
std::optional<R> run_interruptible(F&& work) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  std::function<bool()> stop;
  std::optional<GilRelease> nogil;
  if (on_signal_thread()) {
    stop = [&] {
      if (type) return true;
      nogil.reset();
      if (PyErr_CheckSignals() != 0) PyErr_Fetch(&type, &value, &tb);
      nogil.emplace();
      return type != nullptr;
    };
  }
  nogil.emplace();
  R r = work(stop);
  nogil.reset();
  if (type) {
    PyErr_Restore(type, value, tb);
    return std::nullopt;
  }
  return std::optional<R>(std::move(r));
}

}  // namespace nuvro::py
