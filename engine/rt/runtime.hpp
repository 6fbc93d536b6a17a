#pragma once
// A runtime: one io_context run by N named worker threads, plus a pool of named threads
// for blocking work (files, process start, pty I/O). The three process-wide runtimes are
// built on first use and never torn down.
//
// Shutdown: a parked coroutine is owned by the completion it waits for, and a channel keeps
// that completion, so a task parked on a channel would keep itself alive forever. ~Runtime
// therefore cancels every task still alive and runs the context on the destroying thread
// until they have all finished (their clean-up runs), before the context goes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace nuvro::rt {
namespace asio = boost::asio;

class BlockingPool;
namespace detail {
struct SparePool;
}

class Runtime {
 public:
  struct Options {
    std::string thread_name;             // worker thread name, at most 15 bytes (cut beyond)
    std::size_t worker_threads = 0;      // 0: one per hardware thread
    std::string blocking_thread_name;    // empty: "nuvro-blocking"
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10000};
    // After its last handler a worker keeps polling this long before it sleeps, so work that
    // comes back within the window (a loopback answer, the next call) needs no wake-up.
    // Zero: sleep at once. Meant for single-worker runtimes; a process bound to one CPU never spins.
    std::chrono::microseconds spin_before_sleep{0};
    // Workers blocked in a section (rt/blocking.hpp) for over a millisecond are stood in for by
    // spare threads, so the rest of the work goes on. For runtimes where Python guests run.
    bool spare_when_blocked = false;
  };

  // Starts the worker threads; throws std::system_error when a thread cannot be started
  // (the threads already started are stopped first).
  explicit Runtime(Options opts);
  // Stops the workers, waits for the blocking pool's jobs, then cancels every task still
  // alive and lets each finish (on the destroying thread), so none is left parked; what is
  // left after that is destroyed with the context. Only runtimes made by tests and hosts are
  // ever destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return *io_; }
  asio::io_context::executor_type executor() { return io_->get_executor(); }
  const std::string& thread_name() const { return opts_.thread_name; }
  std::size_t worker_count() const { return workers_.size(); }

  // True on one of this runtime's worker threads (not its blocking threads).
  bool is_worker_thread() const;
  // The runtime whose worker or blocking thread this is; nullptr elsewhere.
  static Runtime* current();

  // Runs `job` on the blocking pool. See spawn_blocking for the awaitable form.
  void post_blocking(std::move_only_function<void()> job);

 private:
  void worker_main(std::size_t index);
  void spin_then_run();
  void cancel_and_drain();
  void drain_once();

  Options opts_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::unique_ptr<BlockingPool> blocking_;
  detail::SparePool* spares_ = nullptr;  // with spare_when_blocked
};

// Makes `rt` the calling thread's current runtime (Runtime::current(), the spawns that take no
// executor) until destroyed, without making the thread one of its workers; the thread's
// earlier runtime comes back afterwards.
class EnterRuntime {
 public:
  explicit EnterRuntime(Runtime& rt);
  ~EnterRuntime();
  EnterRuntime(const EnterRuntime&) = delete;
  EnterRuntime& operator=(const EnterRuntime&) = delete;

 private:
  Runtime* saved_rt_;
  bool saved_worker_;
};

namespace detail {
// Makes the calling thread one of `rt`'s workers for Runtime::current() and is_worker_thread()
// (a spare thread standing in for one); nullptr makes it none again.
void act_as_worker(Runtime* rt) noexcept;
}  // namespace detail

// A once-guarded runtime cell: the first caller builds the runtime while later callers
// wait; a build that throws leaves the cell empty, so the next caller tries again. In a forked
// child the runtime built by the parent counts as absent (rt/fork.hpp): it is left alone, and the
// first caller there builds another.
class LazyRuntime {
 public:
  using Builder = std::function<std::unique_ptr<Runtime>()>;
  explicit LazyRuntime(Builder build) : build_(std::move(build)) {}
  // Lets go of the cell's record, not of the runtime (its owner destroys that, if anyone).
  ~LazyRuntime();
  LazyRuntime(const LazyRuntime&) = delete;
  LazyRuntime& operator=(const LazyRuntime&) = delete;
  Runtime& get();
  // The runtime if it has been built in this process, else nullptr; never builds.
  Runtime* peek() const;

 private:
  struct Built {
    Runtime* runtime;
    std::uint64_t generation;  // rt::fork_generation() of the process that built it
  };
  Builder build_;
  std::atomic<Built*> cell_{nullptr};
};

// NUVRO_GLUE_WORKERS when it is set to a count from 1 to 64. Any other value set gives nullopt
// (the default), and the first read that meets it logs one warning naming it.
std::optional<std::size_t> glue_workers_set();
// Worker threads of the bridge and module runtimes (and lanes of the bridge): synchronous Python
// objects run on them and may block, so there is one per core the process may run on, unless
// NUVRO_GLUE_WORKERS sets the count.
std::size_t glue_worker_count();

// The process-wide runtimes. A failed build throws rt::Panic whose text names the
// runtime's threads and says it failed to start; the next call tries again.
Runtime& bridge_runtime();  // threads "nuvro-bridge": every awaitable handed to Python
Runtime& module_runtime();  // threads "nuvro-agents-py": synchronous waits (call_sync)
Runtime& host_runtime();    // threads "nuvro-host": the host and its actors

}  // namespace nuvro::rt
