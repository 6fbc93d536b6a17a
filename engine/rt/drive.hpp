#pragma once
// Driving a task on the calling thread: the caller's own thread runs the task's steps and
// parks between its wake-ups, with a runtime entered so that what the task spawns (without
// an executor of its own) runs on that runtime's workers.
//
//   Result<Reply> r = rt::drive(rt::host_runtime(), ask(agent));
//
// Unlike block_on, nothing is handed to a worker: a task that finishes without waiting costs
// no thread switch, and whatever the task calls runs on the caller (with every lock the
// caller holds, such as Python's). Tasks it spawns must not wait for the caller's locks.
// Spawn children with rt::spawn(task) or on the runtime's executor: the task's own executor
// (this_coro::executor) is the caller's, and what is left on it when the task ends is dropped.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "engine/rt/fork.hpp"
#include "engine/rt/panic.hpp"
#include "engine/rt/runtime.hpp"

namespace nuvro::rt {

// Gives the task's value and rethrows its panic. Refused (rt::Panic) on a worker of `rt`,
// which would park a thread the runtime's tasks need.
template <class T>
T drive(Runtime& rt, asio::awaitable<T> task) {
  if (rt.is_worker_thread())
    throw Panic(fmt::format("drive called from a worker thread of the {} runtime; it would deadlock",
                            rt.thread_name()));
  EnterRuntime entered(rt);
  // One context per calling thread, kept between waits (a fresh one costs more than a short
  // wait itself); a wait nested inside a driven task gets one of its own. A forked child leaves
  // its parent's context alone (its event descriptors are the parent's too) and makes another.
  thread_local std::unique_ptr<asio::io_context> kept;
  thread_local std::uint64_t kept_generation = 0;
  thread_local int depth = 0;
  if (depth == 0 && (!kept || kept_generation != fork_generation())) {
    if (kept) (void)kept.release();
    kept = std::make_unique<asio::io_context>(1);
    kept_generation = fork_generation();
  }
  std::optional<asio::io_context> nested;
  asio::io_context& here = depth == 0 ? *kept : nested.emplace(1);
  struct Depth {
    int& d;
    explicit Depth(int& v) : d(v) { ++d; }
    ~Depth() { --d; }
  } in(depth);
  auto work = asio::make_work_guard(here);
  std::exception_ptr failure;
  using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
  Slot out{};
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(here, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      here.stop();
    });
  } else {
    asio::co_spawn(here, std::move(task), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) out.emplace(std::move(v));
      done = true;
      here.stop();
    });
  }
  while (!done) {
    here.restart();
    here.run();
  }
  // Whatever the task left on the context (a lost timer branch) goes before the next wait.
  work.reset();
  here.restart();
  here.poll();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace nuvro::rt
