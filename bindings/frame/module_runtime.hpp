#pragma once
// Synchronous waits on the module runtime (threads "nuvro-agents-py", built on first use under a
// once-guard that stays open after a failed build).
//
//   Result<Json> r = block_on_module(call_shared(c, std::move(input), std::move(ctx)));
//
// Call with the interpreter lock held: it is released while the calling thread waits and taken
// again before returning (or rethrowing the task's panic, or rt::Panic when the runtime cannot
// start). Engine code inside the task finds no loop record, so a guest coroutine it meets runs
// on the loop of the worker thread, which has none: Python's "no running event loop"
// RuntimeError. Never call it from a worker of the module runtime itself.
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bindings/frame/gil.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::py {

template <class T>
T block_on_module(boost::asio::awaitable<T> task) {
  ensure_exit_hook();
  rt::Runtime& runtime = rt::module_runtime();
  struct DrainAfter {
    ~DrainAfter() { drain_pending_releases(); }  // what the task dropped off the lock
  } drain;
  GilRelease nogil;  // destroyed first: the lock is back before the drain
  return rt::block_on(runtime, std::move(task));
}

// True on the thread Python runs signal handlers on (the main thread of the process, which in a
// forked child is the thread that forked). Lock held.
bool on_signal_thread();

// As block_on_module, and on the thread that runs Python's signal handlers the wait looks at the
// signals every 50 ms (a call that ends sooner never does): a handler that raises (SIGINT's
// KeyboardInterrupt) aborts the task, which unwinds on its own, and nullopt is returned with that
// exception set.
template <class T>
std::optional<T> block_on_module_interruptible(boost::asio::awaitable<T> task) {
  if (!on_signal_thread()) return block_on_module(std::move(task));
  ensure_exit_hook();
  rt::Runtime& runtime = rt::module_runtime();
  struct DrainAfter {
    ~DrainAfter() { drain_pending_releases(); }
  } drain;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  std::optional<GilRelease> nogil(std::in_place);  // reset first: the lock is back before the drain
  auto signals_quiet = [&] {
    nogil.reset();
    const bool quiet = PyErr_CheckSignals() == 0;
    if (!quiet) PyErr_Fetch(&type, &value, &tb);
    nogil.emplace();
    return quiet;
  };
  constexpr auto kSlice = std::chrono::milliseconds(50);
  std::optional<T> r = rt::block_on_checked(runtime, std::move(task), kSlice, kSlice, signals_quiet);
  nogil.reset();
  if (!r) PyErr_Restore(type, value, tb);
  return r;
}

}  // namespace nuvro::py
