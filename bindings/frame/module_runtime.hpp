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

}  // namespace nuvro::py
