#pragma once
// Tasks: spawn an awaitable as its own task and get a JoinHandle. Awaiting the handle gives
// the task's value or a JoinError (cancelled, or panicked with the panic text). Dropping
// the handle detaches the task; abort() cancels it at its next suspension point.
#include "engine/rt/detail/wake.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/panic.hpp"
#include "engine/rt/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace nuvro::rt {

class JoinError {
 public:
  enum class Kind { Cancelled, Panicked };

  static JoinError cancelled() { return JoinError(Kind::Cancelled, {}, nullptr); }
  static JoinError panicked(std::exception_ptr payload) {
    return JoinError(Kind::Panicked, panic_text(payload).value_or("task panicked"), payload);
  }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  bool is_panic() const { return kind_ == Kind::Panicked; }
  // The panic text (empty when cancelled).
  const std::string& panic_message() const { return text_; }
  // The caught exception, to rethrow where a panic must travel on (nullptr when cancelled).
  const std::exception_ptr& payload() const { return payload_; }
  // "task was cancelled" or "task panicked: " + the panic text.
  std::string display() const {
    return is_cancelled() ? std::string("task was cancelled") : "task panicked: " + text_;
  }

 private:
  JoinError(Kind k, std::string t, std::exception_ptr p)
      : kind_(k), text_(std::move(t)), payload_(std::move(p)) {}
  Kind kind_;
  std::string text_;
  std::exception_ptr payload_;
};

namespace detail {

class TaskRegistry;

struct TaskCore : std::enable_shared_from_this<TaskCore> {
  TaskCore(asio::any_io_executor ex, TaskRegistry* reg) : strand(std::move(ex)), registry(reg) {}
  // Every step of the task and every emit run here. Let go of when the task's frame goes:
  // a handle may outlive the runtime, and the strand must not.
  asio::any_io_executor strand;
  std::mutex strand_m;
  asio::cancellation_signal signal;      // owned here so it outlives the task's frame
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};

  // Cancels the task at its next suspension point. The signal is emitted on the task's own
  // executor, where it cannot race a step of the task or outlive its frame.
  void request_abort() {
    if (finished.load()) return;
    aborted.store(true);
    std::lock_guard lk(strand_m);
    if (!strand) return;
    asio::post(strand, [core = shared_from_this()] {
      if (!core->finished.load()) core->signal.emit(asio::cancellation_type::terminal);
    });
  }
  void release_executor() {
    asio::any_io_executor gone;
    std::lock_guard lk(strand_m);
    gone.swap(strand);
  }

  // The live tasks of one context; links and the flag are guarded by the registry's lock.
  TaskRegistry* registry;
  TaskCore* prev_ = nullptr;
  TaskCore* next_ = nullptr;
};

// Every task spawned on an execution context and not finished yet, so the runtime that
// owns the context can cancel them all when it goes.
class TaskRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& ctx) : service(ctx) {}
  void add(TaskCore* t);
  void remove(TaskCore* t);
  // Cancels every live task (again, for one that went on waiting after an earlier call);
  // gives how many there were.
  std::size_t cancel_all();

 private:
  // The context is going and destroys what it still holds: a frame lost that way was cancelled.
  void shutdown() override;
  std::mutex m_;
  TaskCore* head_ = nullptr;
};

// Held by the task's frame: the task leaves the registry when its frame goes, whether it
// finished or was destroyed unfinished.
struct Registration {
  std::shared_ptr<TaskCore> core;
  explicit Registration(std::shared_ptr<TaskCore> c) : core(std::move(c)) { core->registry->add(core.get()); }
  Registration(Registration&& o) noexcept : core(std::move(o.core)) {}
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (!core) return;
    core->registry->remove(core.get());
    core->release_executor();
  }
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

// The panic text of a task whose frame was destroyed unfinished and unaborted: the completion it
// waited for threw on a worker (which catches it and runs on) and took the task's frame with it.
inline constexpr const char* kDroppedTask = "a completion the task waited for failed; the task was dropped";

// Answers the joiner of a task whose frame is destroyed before the task finished, so that no one
// waits for a task that will never resume: cancelled when it was aborted, else a panic.
template <class T>
struct AnswerIfDropped {
  TaskCore* core;
  oneshot::Sender<JoinResult<T>>& tx;
  ~AnswerIfDropped() {
    if (core->finished.load()) return;
    core->finished.store(true);
    if (!core->aborted.load()) {
      try {
        (void)tx.send(std::unexpected(JoinError::panicked(std::make_exception_ptr(Panic(kDroppedTask)))));
        return;
      } catch (...) {
        // No memory for the panic's text: the joiner learns of the end all the same.
      }
    }
    (void)tx.send(std::unexpected(JoinError::cancelled()));
  }
};

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, Registration reg,
                               oneshot::Sender<JoinResult<T>> tx) {
  TaskCore* core = reg.core.get();
  AnswerIfDropped<T> dropped{core, tx};
  std::optional<JoinResult<T>> out;
  std::exception_ptr failure;
  if (core->aborted.load()) {
    out.emplace(std::unexpected(JoinError::cancelled()));
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        out.emplace();
      } else {
        out.emplace(co_await std::move(body));
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    // Whatever ends an aborted task (usually operation_aborted) counts as its cancellation.
    if (core->aborted.load())
      out.emplace(std::unexpected(JoinError::cancelled()));
    else
      out.emplace(std::unexpected(JoinError::panicked(failure)));
  }
  core->finished.store(true);
  (void)tx.send(std::move(*out));
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::shared_ptr<detail::TaskCore> core, oneshot::Receiver<detail::JoinResult<T>> rx)
      : core_(std::move(core)), rx_(std::move(rx)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // The task's value, or its JoinError. Join once. Cancelling the joining task throws
  // operation_aborted there and leaves the joined task running. A task whose frame is destroyed
  // unfinished ends cancelled when it was aborted (its runtime went away), else as a panic.
  asio::awaitable<detail::JoinResult<T>> join() {
    auto r = co_await rx_.recv();
    if (r) co_return std::move(*r);
    co_return std::unexpected(JoinError::cancelled());
  }

  // For threads outside the runtime (a worker of the same runtime would deadlock).
  detail::JoinResult<T> blocking_join() {
    auto r = rx_.blocking_recv();
    if (r) return std::move(*r);
    return std::unexpected(JoinError::cancelled());
  }

  // Cancels the task at its next suspension point; no effect once it has finished.
  void abort() {
    if (core_) core_->request_abort();
  }

  bool is_finished() const { return core_ && core_->finished.load(); }
  // Lets the task run on unobserved (the same as dropping the handle).
  void detach() && {
    core_.reset();
    rx_ = {};
  }

 private:
  std::shared_ptr<detail::TaskCore> core_;
  oneshot::Receiver<detail::JoinResult<T>> rx_;
};

namespace detail {

// A strand over `ex`. Over a runtime's own executor the strand holds that executor's concrete
// type rather than an erased one: every step of the task passes through the strand, and the
// strand asks its inner executor about blocking on each, which through the erased type
// allocates the answer.
inline asio::any_io_executor make_task_strand(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

// True when `ex` is a strand that make_task_strand makes.
inline bool is_task_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() ||
         ex.target<asio::strand<asio::any_io_executor>>();
}

// Starts `task` with every step on `run_on`, a strand.
template <class T>
JoinHandle<T> spawn_on(asio::any_io_executor run_on, asio::awaitable<T> task) {
  auto& registry =
      asio::use_service<detail::TaskRegistry>(asio::query(run_on, asio::execution::context));
  auto core = std::make_shared<detail::TaskCore>(std::move(run_on), &registry);
  auto [tx, rx] = oneshot::channel<detail::JoinResult<T>>();
  asio::co_spawn(core->strand,
                 detail::run_task<T>(std::move(task), detail::Registration(core), std::move(tx)),
                 asio::bind_cancellation_slot(core->signal.slot(),
                                              [core](std::exception_ptr) {}));
  return JoinHandle<T>(std::move(core), std::move(rx));
}

}  // namespace detail

// Spawns `task` on `ex`, in a strand of its own: the task never runs on two threads at
// once, and its cancellation is delivered on the same strand.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  return detail::spawn_on(detail::make_task_strand(ex), std::move(task));
}

// Spawns `task` on `ex`, an executor of a context that one thread alone runs (a single-worker
// runtime, or a strand): its steps cannot overlap there, so it needs no strand of its own, and
// its cancellation is delivered through `ex` like its steps.
template <class T>
JoinHandle<T> spawn_serial(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  return detail::spawn_on(ex, std::move(task));
}

// Spawns `task` into the strand `ex` already is (a task's own executor), so the two tasks take
// turns in one strand instead of the new one running in a strand nested inside it: the same
// order, one hop less per step. An `ex` that is no strand gets a strand of its own, as `spawn`.
template <class T>
JoinHandle<T> spawn_in_strand(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  if (detail::is_task_strand(ex)) return spawn_serial(ex, std::move(task));
  return spawn(ex, std::move(task));
}

template <class T>
JoinHandle<T> spawn(Runtime& rt, asio::awaitable<T> task) {
  return spawn(asio::any_io_executor(rt.executor()), std::move(task));
}

// Spawns on the runtime of the calling thread; throws rt::Panic outside every runtime.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> task) {
  Runtime* rt = Runtime::current();
  if (!rt) throw Panic("rt::spawn called outside a runtime");
  return spawn(*rt, std::move(task));
}

// Runs `fn` on the runtime's blocking pool and gives its result; an exception from `fn`
// is rethrown here. Cancellable: the waiting task resumes with operation_aborted at once,
// while `fn`, already started, runs to its end and its result is dropped.
template <class F>
auto spawn_blocking(Runtime& rt, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::variant<Value, std::exception_ptr>;
  auto [tx, rx] = oneshot::channel<Outcome>();
  rt.post_blocking([fn = std::move(fn), tx = std::move(tx)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        (void)tx.send(Outcome(std::in_place_index<0>));
      } else {
        (void)tx.send(Outcome(std::in_place_index<0>, fn()));
      }
    } catch (...) {
      (void)tx.send(Outcome(std::in_place_index<1>, std::current_exception()));
    }
  });
  auto r = co_await rx.recv();
  if (!r) throw Panic(fmt::format("the {} blocking pool dropped a job", rt.thread_name()));
  if (r->index() == 1) std::rethrow_exception(std::get<1>(*r));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*r));
}

// On the calling thread's runtime; throws rt::Panic outside every runtime.
template <class F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  Runtime* rt = Runtime::current();
  if (!rt) throw Panic("rt::spawn_blocking called outside a runtime");
  return spawn_blocking(*rt, std::move(fn));
}

// Runs `task` on `rt` and blocks the calling thread until it ends; gives its value and
// rethrows its panic. Refused (rt::Panic) on a worker thread of `rt` itself, where the
// wait would block a thread the task may need.
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> task) {
  if (rt.is_worker_thread())
    throw Panic(fmt::format(
        "block_on called from a worker thread of the {} runtime; it would deadlock",
        rt.thread_name()));
  auto r = spawn(rt, std::move(task)).blocking_join();
  if (!r) {
    if (r.error().is_panic()) std::rethrow_exception(r.error().payload());
    throw Panic(fmt::format("block_on: the task on the {} runtime was cancelled",
                            rt.thread_name()));
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

namespace detail {
// Tells a blocked caller that the task's body has ended (its result is on its way).
struct BodyEnded {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
};
template <class T>
asio::awaitable<T> telling_end(asio::awaitable<T> task, std::shared_ptr<BodyEnded> tell) {
  struct Tell {
    std::shared_ptr<BodyEnded> e;
    ~Tell() {
      std::lock_guard lk(e->m);
      e->ended = true;
      e->cv.notify_all();
    }
  } on_end{std::move(tell)};
  co_return co_await std::move(task);
}
}  // namespace detail

// As block_on, for a caller that must look at something else now and then while it waits (a
// Python thread, its signals): `check()` runs on the calling thread once the task has run for
// `first`, then after every further `every`. When it gives false the task is aborted and left to
// unwind on its own, and nullopt is returned at once.
template <class T, class Check>
std::optional<T> block_on_checked(Runtime& rt, asio::awaitable<T> task, std::chrono::nanoseconds first,
                                  std::chrono::nanoseconds every, Check check) {
  static_assert(!std::is_void_v<T>);
  if (rt.is_worker_thread())
    throw Panic(fmt::format(
        "block_on called from a worker thread of the {} runtime; it would deadlock",
        rt.thread_name()));
  auto ended = std::make_shared<detail::BodyEnded>();
  auto h = spawn(rt, detail::telling_end(std::move(task), ended));
  {
    std::unique_lock lk(ended->m);
    for (auto slice = first; !ended->cv.wait_for(lk, slice, [&] { return ended->ended; }); slice = every) {
      lk.unlock();
      const bool go_on = check();
      lk.lock();
      if (!go_on && !ended->ended) {
        lk.unlock();
        h.abort();
        return std::nullopt;
      }
    }
  }
  auto r = h.blocking_join();
  if (!r) {
    if (r.error().is_panic()) std::rethrow_exception(r.error().payload());
    throw Panic(fmt::format("block_on: the task on the {} runtime was cancelled",
                            rt.thread_name()));
  }
  return std::move(*r);
}

// True once the current task has been asked to stop (abort, or a timeout around it):
// `if (rt::cancelled(co_await asio::this_coro::cancellation_state)) ...`. Reading the state
// never throws, while any other co_await of a cancelled task does.
inline bool cancelled(const asio::cancellation_state& st) {
  return st.cancelled() != asio::cancellation_type::none;
}

}  // namespace nuvro::rt
