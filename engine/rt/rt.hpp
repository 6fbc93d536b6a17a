#pragma once
// engine/rt: the engine's async toolkit on Boost.Asio (C++20 coroutines, asio::awaitable).
//
//   Runtime& r = rt::host_runtime();            // also bridge_runtime(), module_runtime()
//   auto h = rt::spawn(r, work());              // JoinHandle<T>; dropping it detaches
//   auto res = co_await h.join();               // std::expected<T, rt::JoinError>
//   h.abort();                                  // cancels at the task's next co_await
//   T v = rt::block_on(r, work());              // from a non-worker thread; rethrows panics
//   auto x = co_await rt::spawn_blocking([] { return read_file(); });   // blocking pool
//   auto [tx, rx] = rt::mpsc::unbounded<T>();   // tx.send(v) never blocks, any thread
//   while (auto v = co_await rx.recv()) ...     // nullopt: all senders gone, queue drained
//   rt::mpsc::bounded<T>(n), rt::broadcast::channel<T>(n), rt::oneshot::channel<T>()
//   auto g = co_await mutex.lock();             // rt::AsyncMutex, FIFO-fair, RAII guard
//   co_await rt::sleep(10ms);  auto r = co_await rt::timeout(1s, work());  // or Elapsed
//   co_await rt::ready_any(timeout, rx1, rx2);  // lossless select: index of a ready one
//   rx.ready_within(100us);                     // busy watch for an answer due at once
// Every wait is cancellable: a cancelled task resumes with operation_aborted (thrown) and
// nothing is taken from a queue. An exception escaping a task is a panic (JoinError with
// its text, see rt::panic_text). A foreign thread (Python's loop) completes engine waits
// through a oneshot::Sender; the engine task awaits the Receiver. Coroutine lambdas must
// take what they use as parameters, not captures: the closure dies before the task runs.
#include "engine/rt/broadcast.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/rt/mutex.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/panic.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/spin.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/time.hpp"
