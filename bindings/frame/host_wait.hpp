#pragma once
// Synchronous waits on the host runtime (threads "nuvro-host", built on first use).
//
//   host::HostResult<Reply> r = block_on_host(ask(agent));
//
// The calling thread drives the task itself with the host runtime entered and the interpreter
// lock held throughout: a Python callback the task calls runs here, inline, while what the
// task spawns (actors, their timers) runs on the host's workers, which must not need the lock
// while the caller waits. Never release the lock around it: the task may call Python.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bindings/frame/gil.hpp"
#include "engine/rt/drive.hpp"
#include "engine/rt/runtime.hpp"

namespace nuvro::py {

template <class T>
T block_on_host(boost::asio::awaitable<T> task) {
  ensure_exit_hook();
  rt::Runtime& runtime = rt::host_runtime();
  struct DrainAfter {
    ~DrainAfter() { drain_pending_releases(); }  // what the task dropped off the lock
  } drain;
  return rt::drive(runtime, std::move(task));
}

}  // namespace nuvro::py
