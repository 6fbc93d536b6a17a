#include "engine/rt/runtime.hpp"

#include "engine/base/log.hpp"
#include "engine/rt/blocking.hpp"
#include "engine/rt/detail/spare.hpp"
#include "engine/rt/detail/wake.hpp"
#include "engine/rt/fork.hpp"
#include "engine/rt/panic.hpp"
#include "engine/rt/spin.hpp"
#include "engine/rt/task.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <fmt/format.h>

namespace nuvro::rt {
namespace {

thread_local Runtime* tls_runtime = nullptr;
thread_local bool tls_worker = false;

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes and a terminator; a longer name would be refused outright.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

// Threads are started on demand, up to a maximum, and leave after staying idle for the
// keep-alive time, so long blocking jobs (a pty read loop) never starve short ones.
class BlockingPool {
 public:
  BlockingPool(Runtime* owner, std::string name, std::size_t max, std::chrono::milliseconds keep)
      : owner_(owner), name_(std::move(name)), max_(max == 0 ? 1 : max), keep_(keep) {}

  ~BlockingPool() {
    std::unique_lock lk(m_);
    stopping_ = true;
    cv_.notify_all();
    done_.wait(lk, [&] { return threads_ == 0; });
  }

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lk(m_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
      return;
    }
    if (threads_ >= max_) return;  // queued until a thread frees up
    ++threads_;
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      --threads_;
      if (threads_ == 0) {
        // Nobody will ever run the job; the caller learns of it through the exception.
        queue_.pop_back();
        throw;
      }
    }
  }

 private:
  void run() {
    name_this_thread(name_);
    tls_runtime = owner_;
    std::unique_lock lk(m_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool woke = cv_.wait_for(lk, keep_, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woke) break;  // idle for the whole keep-alive time
        continue;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        // A job reports through its own channel; an escaping exception has no reader.
      }
      job = nullptr;
      lk.lock();
    }
    if (--threads_ == 0) done_.notify_all();
  }

  Runtime* owner_;
  std::string name_;
  std::size_t max_;
  std::chrono::milliseconds keep_;
  std::mutex m_;
  std::condition_variable cv_, done_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

Runtime::Runtime(Options opts) : opts_(std::move(opts)) {
  std::size_t n = opts_.worker_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  if (opts_.blocking_thread_name.empty()) opts_.blocking_thread_name = "nuvro-blocking";
  io_ = std::make_unique<asio::io_context>(static_cast<int>(n));
  guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_->get_executor());
  blocking_ = std::make_unique<BlockingPool>(this, opts_.blocking_thread_name,
                                             opts_.max_blocking_threads, opts_.blocking_keep_alive);
  try {
    if (opts_.spare_when_blocked) spares_ = detail::open_spare_pool(*this, n);
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this, i] { worker_main(i); });
  } catch (...) {
    guard_.reset();
    io_->stop();
    for (auto& t : workers_) t.join();
    if (spares_) detail::close_spare_pool(spares_);
    throw;
  }
}

namespace {

// Waits out the completions other threads are posting here now (see detail::foreign_post_gate).
void wait_foreign_posts() { std::unique_lock lk(detail::foreign_post_gate()); }

}  // namespace

namespace detail {

namespace {
// Outlives the leaked runtimes. Made anew in a forked child: a poster of the parent may have held
// it at the fork, and a runtime the child destroys would wait for that poster for ever.
std::atomic<std::shared_mutex*> g_gate{new std::shared_mutex};
void renew_gate() noexcept { g_gate.store(new std::shared_mutex, std::memory_order_relaxed); }
[[maybe_unused]] const bool g_gate_hooked = (::pthread_atfork(nullptr, nullptr, &renew_gate), true);
}  // namespace

std::shared_mutex& foreign_post_gate() { return *g_gate.load(std::memory_order_relaxed); }

void act_as_worker(Runtime* rt) noexcept {
  tls_runtime = rt;
  tls_worker = rt != nullptr;
}

bool is_own_worker(const asio::execution_context* target) {
  return tls_worker && tls_runtime && target == &tls_runtime->context();
}

}  // namespace detail

Runtime::~Runtime() {
  guard_.reset();
  io_->stop();
  for (auto& t : workers_) t.join();
  // Spares see the context stopped and leave, once what they run has returned.
  if (spares_) detail::close_spare_pool(spares_);
  blocking_.reset();
  cancel_and_drain();
  // A poster may still hold its copy of an executor of ours after its handler ran.
  wait_foreign_posts();
  // Destroying the context destroys the frames of whatever is still queued.
  io_.reset();
}

void Runtime::drain_once() {
  io_->restart();
  for (;;) {
    try {
      io_->poll();
      return;
    } catch (...) {
      // As on a worker: a throwing handler does not stop the others.
    }
  }
}

void Runtime::cancel_and_drain() {
  // The workers are gone: this thread is now the only one running the context, so it may
  // deliver cancellations and run the tasks' remaining steps itself.
  Runtime* saved_rt = std::exchange(tls_runtime, this);
  bool saved_worker = std::exchange(tls_worker, true);
  auto& tasks = asio::use_service<detail::TaskRegistry>(*io_);
  // A task may spawn others or catch the cancellation and wait again (an actor's post_stop);
  // each round cancels whatever is alive. The bound gives up on a task that never ends: it
  // is destroyed with the context.
  for (int round = 0; round < 1000; ++round) {
    if (tasks.cancel_all() == 0) break;
    // A task woken from another thread just before its cancellation resumes once that post lands.
    wait_foreign_posts();
    drain_once();
  }
  wait_foreign_posts();
  drain_once();
  tls_runtime = saved_rt;
  tls_worker = saved_worker;
}

void Runtime::worker_main(std::size_t index) {
  name_this_thread(opts_.thread_name);
  tls_runtime = this;
  tls_worker = true;
  if (spares_) detail::seat_worker(spares_, index);
  for (;;) {
    try {
      // On one CPU the spin would only keep the thread it waits for off that CPU.
      if (opts_.spin_before_sleep.count() > 0 && spinning_pays()) {
        spin_then_run();
      } else {
        io_->run();
      }
      return;
    } catch (...) {
      // A handler that throws is a bug in a completion (or an allocation that failed there);
      // keep the worker alive. The handler went with the exception: a task it would have
      // resumed is destroyed unfinished and answers its joiner as a panic (run_task).
    }
  }
}

void Runtime::spin_then_run() {
  using Clock = std::chrono::steady_clock;
  // Returns once the context is stopped, like run().
  while (io_->run_one() > 0) {
    auto until = Clock::now() + opts_.spin_before_sleep;
    for (unsigned idle = 1;; ++idle) {
      if (io_->poll() > 0) {
        until = Clock::now() + opts_.spin_before_sleep;
        idle = 0;
      } else if (io_->stopped()) {
        return;
      } else {
        // Each poll takes the context's lock, which a thread posting work needs too, and a
        // sibling hardware thread shares this core: pause between looks, and read the clock
        // every few of them.
        for (int i = 0; i < 8; ++i) cpu_relax();
        if (idle % 8 == 0 && Clock::now() >= until) break;
      }
    }
  }
}

bool Runtime::is_worker_thread() const { return tls_worker && tls_runtime == this; }

Runtime* Runtime::current() { return tls_runtime; }

EnterRuntime::EnterRuntime(Runtime& rt)
    : saved_rt_(std::exchange(tls_runtime, &rt)), saved_worker_(std::exchange(tls_worker, false)) {}

EnterRuntime::~EnterRuntime() {
  tls_runtime = saved_rt_;
  tls_worker = saved_worker_;
}

void Runtime::post_blocking(std::move_only_function<void()> job) { blocking_->submit(std::move(job)); }

namespace {

// Serialises the builds of every cell. Made anew in a forked child, where a thread of the parent
// may have held it at the fork and will never let go.
std::atomic<std::mutex*> g_build_lock{new std::mutex};

void renew_build_lock() noexcept { g_build_lock.store(new std::mutex, std::memory_order_relaxed); }
[[maybe_unused]] const bool g_build_lock_hooked = (::pthread_atfork(nullptr, nullptr, &renew_build_lock), true);

}  // namespace

LazyRuntime::~LazyRuntime() { delete cell_.load(std::memory_order_acquire); }

Runtime* LazyRuntime::peek() const {
  Built* b = cell_.load(std::memory_order_acquire);
  return b && b->generation == fork_generation() ? b->runtime : nullptr;
}

Runtime& LazyRuntime::get() {
  if (Runtime* r = peek()) return *r;
  std::lock_guard lk(*g_build_lock.load(std::memory_order_relaxed));
  if (Runtime* r = peek()) return *r;
  // Leaked on purpose: the process-wide runtimes outlive every static destructor. A record of the
  // parent's (before a fork) is left as it is, with its runtime.
  auto fresh = std::make_unique<Built>(Built{nullptr, fork_generation()});
  fresh->runtime = build_().release();
  cell_.store(fresh.release(), std::memory_order_release);
  return *cell_.load(std::memory_order_relaxed)->runtime;
}

std::optional<std::size_t> glue_workers_set() {
  const char* env = std::getenv("NUVRO_GLUE_WORKERS");
  if (!env) return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(env, &end, 10);
  if (end != env && *end == '\0' && n >= 1 && n <= 64) return n;
  // Set but refused: said once, at the first read, with the count the runtimes use instead.
  static std::once_flag warned;
  std::call_once(warned, [env] {
    log::warn("nuvro_core::rt::runtime", "NUVRO_GLUE_WORKERS is not a count from 1 to 64; the default is used",
              {{"value", env}, {"workers", available_cores()}});
  });
  return std::nullopt;
}

std::size_t glue_worker_count() {
  // One per core: blocking Python objects run on these threads, and as many may run at once.
  static const std::size_t cores = available_cores();
  return glue_workers_set().value_or(cores);
}

namespace {

LazyRuntime::Builder builder(std::string threads, std::string blocking, std::size_t workers, bool spares = false) {
  return [threads, blocking, workers, spares]() -> std::unique_ptr<Runtime> {
    try {
      Runtime::Options o{threads, workers, blocking};
      o.spare_when_blocked = spares;
      return std::make_unique<Runtime>(std::move(o));
    } catch (const std::exception& e) {
      throw Panic(fmt::format("the {} runtime failed to start: {}", threads, e.what()));
    }
  };
}

}  // namespace

Runtime& bridge_runtime() {
  static LazyRuntime* cell = new LazyRuntime(builder("nuvro-bridge", "nuvro-bridge-bk", glue_worker_count(), true));
  return cell->get();
}

Runtime& module_runtime() {
  static LazyRuntime* cell = new LazyRuntime(builder("nuvro-agents-py", "nuvro-py-block", glue_worker_count(), true));
  return cell->get();
}

Runtime& host_runtime() {
  static LazyRuntime* cell = new LazyRuntime(builder("nuvro-host", "nuvro-host", 0));
  return cell->get();
}

namespace detail {

asio::execution_context::id TaskRegistry::id;

void TaskRegistry::add(TaskCore* t) {
  std::lock_guard lk(m_);
  t->next_ = head_;
  t->prev_ = nullptr;
  if (head_) head_->prev_ = t;
  head_ = t;
}

void TaskRegistry::remove(TaskCore* t) {
  std::lock_guard lk(m_);
  if (t->prev_) t->prev_->next_ = t->next_;
  else if (head_ == t) head_ = t->next_;
  else return;  // never added
  if (t->next_) t->next_->prev_ = t->prev_;
  t->prev_ = t->next_ = nullptr;
}

void TaskRegistry::shutdown() {
  std::lock_guard lk(m_);
  for (TaskCore* t = head_; t; t = t->next_) t->aborted.store(true);
}

std::size_t TaskRegistry::cancel_all() {
  std::vector<std::shared_ptr<TaskCore>> live;
  {
    std::lock_guard lk(m_);
    for (TaskCore* t = head_; t; t = t->next_)
      if (auto sp = t->weak_from_this().lock()) live.push_back(std::move(sp));
  }
  // Outside the lock: a cancellation handler may spawn or finish tasks.
  for (auto& t : live) t->request_abort();
  return live.size();
}

}  // namespace detail

}  // namespace nuvro::rt
