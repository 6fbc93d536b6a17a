#include "engine/rt/blocking.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_thread_info.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/rt/detail/spare.hpp"
#include "engine/rt/fork.hpp"
#include "engine/rt/runtime.hpp"

namespace nuvro::rt {
namespace asio = boost::asio;

namespace detail {
namespace {

using namespace std::chrono_literals;

// A section counts as blocked after this many of the monitor's looks (a millisecond apart; the
// first may come at once).
constexpr std::int64_t kBlockedTicks = 2;
// Looks without a section before the monitor parks.
constexpr std::int64_t kQuietTicks = 200;
constexpr auto kLook = 1ms;
// How long a spare runs its context before it looks whether it is still needed.
constexpr auto kSlice = 1ms;
// How long a spare no runtime needs waits before it ends.
constexpr auto kSpareKeep = 1500ms;

struct Registry;

// One thread that runs a pool's context: a worker, or a spare standing in.
struct Runner {
  // > 0: in a section since that tick; < 0: out of it, the last one entered at minus that tick.
  std::atomic<std::int64_t> since{0};
  std::atomic<bool> leave{false};  // a spare let go of
  SparePool* pool = nullptr;
  std::int64_t noted = 0;  // the monitor's: the section it last counted as newly blocked
};

struct Spare {
  Runner runner;
  std::condition_variable cv;
  SparePool* pool = nullptr;  // where it stands in; registry lock
};

}  // namespace

struct SparePool {
  Runtime* rt = nullptr;
  asio::io_context* io = nullptr;
  asio::detail::scheduler* sched = nullptr;
  std::size_t workers = 0;
  Registry* reg = nullptr;
  std::uint64_t generation = 0;
  std::vector<std::unique_ptr<Runner>> seats;  // the workers'
  // Registry lock: the workers' and the attached spares' runners, and those spares.
  std::vector<Runner*> runners;
  std::vector<Spare*> spares;
  bool closing = false;
};

namespace {

struct Registry {
  std::mutex m;
  std::condition_variable wake;  // the monitor parks here
  std::condition_variable left;  // a spare left a closing pool
  std::vector<SparePool*> pools;
  std::vector<Spare*> idle;
  std::size_t threads = 0;  // spares alive
  bool monitor = false;
};

// Made anew in a forked child, where the monitor and the spares are gone (and the lock may be
// held for good); the parent's pools are left in the old one with their runtimes.
std::atomic<Registry*> g_registry{new Registry};
constinit std::atomic<std::int64_t> g_tick{1};
constinit std::atomic<bool> g_parked{true};
constinit std::atomic<std::size_t> g_cap{512};

void after_fork_child() noexcept {
  g_registry.store(new Registry, std::memory_order_release);
  g_parked.store(true, std::memory_order_relaxed);
}
[[maybe_unused]] const bool g_fork_hooked = (::pthread_atfork(nullptr, nullptr, &after_fork_child), true);

thread_local Runner* t_runner = nullptr;
thread_local int t_depth = 0;

// Asio's record of the contexts this thread is running a handler of: what decides whether a post
// goes to the thread's private queue (seen only when the handler returns) or runs inline. Hidden
// for a section, so the blocked thread posts as any other thread would. Reached through an
// explicit instantiation, which may name a private member.
using Stack = asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>;
using StackTop = asio::detail::tss_ptr<Stack::context>;
StackTop* stack_top();
template <StackTop* Top>
struct StackTopAccess {
  friend StackTop* stack_top() { return Top; }
};
template struct StackTopAccess<&Stack::top_>;
thread_local Stack::context* t_hidden = nullptr;

void step_out_of_context(SparePool& pool) noexcept {
  StackTop& top = *stack_top();
  t_hidden = top;
  auto* mine = static_cast<asio::detail::scheduler_thread_info*>(Stack::contains(pool.sched));
  top = nullptr;
  // What the handler queued for this thread so far goes where the others can run it, with the
  // count of work it holds, which the handler's end would have added.
  if (mine && (!mine->private_op_queue.empty() || mine->private_outstanding_work > 0)) {
    for (long n = mine->private_outstanding_work; n > 0; --n) pool.sched->work_started();
    mine->private_outstanding_work = 0;
    pool.sched->post_deferred_completions(mine->private_op_queue);
  }
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool any_open(Registry& reg) {
  for (SparePool* p : reg.pools)
    for (Runner* r : p->runners)
      if (r->since.load(std::memory_order_relaxed) > 0) return true;
  return false;
}

void spare_main(Registry* reg, Spare* s);

// Registry lock held.
void attach(Registry& reg, SparePool& p, std::size_t n) {
  for (; n > 0; --n) {
    Spare* s = nullptr;
    if (!reg.idle.empty()) {
      s = reg.idle.back();
      reg.idle.pop_back();
    } else {
      if (reg.threads >= g_cap.load(std::memory_order_relaxed)) return;
      s = new (std::nothrow) Spare;
      if (!s) return;
      try {
        std::thread(spare_main, &reg, s).detach();
      } catch (...) {
        delete s;
        return;  // tried again at the next look
      }
      ++reg.threads;
    }
    s->pool = &p;
    s->runner.pool = &p;
    s->runner.since.store(0, std::memory_order_relaxed);
    s->runner.leave.store(false, std::memory_order_relaxed);
    s->runner.noted = 0;
    p.runners.push_back(&s->runner);
    p.spares.push_back(s);
    s->cv.notify_one();
  }
}

// One look at every pool (registry lock held); true while any section is open or was lately, or a
// spare stands in somewhere.
bool look(Registry& reg, std::int64_t now) {
  bool active = false;
  for (SparePool* p : reg.pools) {
    if (p->closing) continue;
    std::size_t counted = 0, blocked = 0;
    bool newly = false;
    Spare* idle_spare = nullptr;
    active = active || !p->spares.empty();
    for (Runner* r : p->runners) {
      if (r->leave.load(std::memory_order_relaxed)) continue;  // on its way out
      ++counted;
      const std::int64_t s = r->since.load(std::memory_order_relaxed);
      if (s > 0) {
        active = true;
        if (now - s >= kBlockedTicks) {
          ++blocked;
          newly = newly || r->noted != s;
          r->noted = s;
        }
      } else if (s < 0 && now + s < kQuietTicks) {
        active = true;
      }
    }
    for (Spare* s : p->spares)
      if (!s->runner.leave.load(std::memory_order_relaxed) && s->runner.since.load(std::memory_order_relaxed) <= 0)
        idle_spare = s;
    const std::size_t free = counted - blocked;
    if (free < p->workers) {
      attach(reg, *p, p->workers - free);
    } else if (free > p->workers && idle_spare) {
      idle_spare->runner.leave.store(true, std::memory_order_relaxed);  // leaves after its slice
    }
    // A worker asleep is woken by a post from outside, not by one that queues more handlers: the
    // handler now blocking may have left others queued behind it.
    if (newly) asio::post(*p->io, [] {});
  }
  return active;
}

void monitor_main(Registry* reg) {
  name_this_thread("nuvro-spare-mon");
  std::unique_lock lk(reg->m);
  std::int64_t quiet = 0;
  for (;;) {
    lk.unlock();
    std::this_thread::sleep_for(kLook);
    lk.lock();
    const std::int64_t now = g_tick.fetch_add(1, std::memory_order_relaxed) + 1;
    if (look(*reg, now)) {
      quiet = 0;
      continue;
    }
    if (++quiet < kQuietTicks) continue;
    // A section opened from here on sees the flag and wakes this thread, or had its start stored
    // before it read the flag: visible to the look a millisecond later.
    g_parked.store(true, std::memory_order_seq_cst);
    lk.unlock();
    std::this_thread::sleep_for(kLook);
    lk.lock();
    if (!any_open(*reg)) reg->wake.wait(lk, [] { return !g_parked.load(std::memory_order_relaxed); });
    g_parked.store(false, std::memory_order_relaxed);
    quiet = 0;
  }
}

void wake_monitor() noexcept {
  Registry* reg = g_registry.load(std::memory_order_acquire);
  std::lock_guard lk(reg->m);
  if (!g_parked.load(std::memory_order_relaxed)) return;
  g_parked.store(false, std::memory_order_relaxed);
  if (reg->monitor) {
    reg->wake.notify_one();
    return;
  }
  try {
    std::thread(monitor_main, reg).detach();
    reg->monitor = true;
  } catch (...) {
    g_parked.store(true, std::memory_order_relaxed);  // the next section tries again
  }
}

// Runs the pool's context as one of its workers until let go of or the context stops.
void stand_in(SparePool& p, Spare& s) {
  act_as_worker(p.rt);
  t_runner = &s.runner;
  while (!s.runner.leave.load(std::memory_order_relaxed) && !p.io->stopped()) {
    try {
      p.io->run_one_for(kSlice);
    } catch (...) {
      // As on a worker: the handler went with the exception.
    }
  }
  t_runner = nullptr;
  act_as_worker(nullptr);
  // What the last slice queued, and the reactor this thread may have been the one to run, are left
  // to a worker that may be asleep: a post from outside the context wakes one.
  if (!p.io->stopped()) asio::post(*p.io, [] {});
}

void spare_main(Registry* reg, Spare* s) {
  name_this_thread("nuvro-spare");
  std::unique_lock lk(reg->m);
  for (;;) {
    if (!s->cv.wait_for(lk, kSpareKeep, [&] { return s->pool != nullptr; })) break;
    SparePool* p = s->pool;
    lk.unlock();
    stand_in(*p, *s);
    lk.lock();
    std::erase(p->runners, &s->runner);
    std::erase(p->spares, s);
    s->pool = nullptr;
    if (p->closing) reg->left.notify_all();
    reg->idle.push_back(s);
  }
  std::erase(reg->idle, s);
  --reg->threads;
  lk.unlock();
  delete s;
  // The thread's Python state, if a guest made one, goes as the thread ends.
}

}  // namespace

SparePool* open_spare_pool(Runtime& rt, std::size_t workers) {
  auto p = std::make_unique<SparePool>();
  p->rt = &rt;
  p->io = &rt.context();
  p->sched = &asio::use_service<asio::detail::io_context_impl>(rt.context());
  p->workers = workers;
  p->generation = fork_generation();
  for (std::size_t i = 0; i < workers; ++i) {
    p->seats.push_back(std::make_unique<Runner>());
    p->seats.back()->pool = p.get();
    p->runners.push_back(p->seats.back().get());
  }
  Registry* reg = g_registry.load(std::memory_order_acquire);
  p->reg = reg;
  std::lock_guard lk(reg->m);
  reg->pools.push_back(p.get());
  return p.release();
}

void seat_worker(SparePool* pool, std::size_t index) noexcept { t_runner = pool->seats[index].get(); }

void close_spare_pool(SparePool* p) noexcept {
  if (p->generation != fork_generation()) return;  // a parent's: left as it is, like its runtime
  Registry* reg = p->reg;
  {
    std::unique_lock lk(reg->m);
    p->closing = true;
    for (Spare* s : p->spares) s->runner.leave.store(true, std::memory_order_relaxed);
    reg->left.wait(lk, [&] { return p->spares.empty(); });
    std::erase(reg->pools, p);
  }
  delete p;
}

std::size_t set_spare_cap(std::size_t cap) noexcept { return g_cap.exchange(cap); }

}  // namespace detail

void enter_blocking() noexcept {
  detail::Runner* r = detail::t_runner;
  if (!r) return;
  if (detail::t_depth++ > 0) return;
  r->since.store(detail::g_tick.load(std::memory_order_relaxed), std::memory_order_relaxed);
  detail::step_out_of_context(*r->pool);
  if (detail::g_parked.load(std::memory_order_relaxed)) [[unlikely]]
    detail::wake_monitor();
}

void leave_blocking() noexcept {
  detail::Runner* r = detail::t_runner;
  if (!r || detail::t_depth == 0) return;
  if (--detail::t_depth > 0) return;
  *detail::stack_top() = detail::t_hidden;
  detail::t_hidden = nullptr;
  r->since.store(-r->since.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

std::size_t spare_threads() {
  detail::Registry* reg = detail::g_registry.load(std::memory_order_acquire);
  std::lock_guard lk(reg->m);
  return reg->threads;
}

}  // namespace nuvro::rt
