#include "engine/net/io_thread.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/rt/panic.hpp"

namespace nuvro::net {

namespace {

// Long enough to cover a loopback or same-host answer and the caller's turn-around between
// calls made one after another; an idle thread sleeps after it and costs nothing.
constexpr std::chrono::microseconds kSpin{300};

struct IoThreads {
  std::vector<rt::LazyRuntime*> cells;
  std::unique_ptr<std::atomic<std::size_t>[]> calls;  // claims in hand, per thread
  std::atomic<std::size_t> next{0};

  IoThreads() {
    const std::size_t n = rt::glue_worker_count();
    calls = std::make_unique<std::atomic<std::size_t>[]>(n);
    for (std::size_t i = 0; i < n; ++i) {
      cells.push_back(new rt::LazyRuntime([]() -> std::unique_ptr<rt::Runtime> {
        try {
          rt::Runtime::Options o{.thread_name = "nuvro-net", .worker_threads = 1, .blocking_thread_name = "nuvro-net-bk"};
          o.spin_before_sleep = kSpin;
          return std::make_unique<rt::Runtime>(std::move(o));
        } catch (const std::exception& e) {
          throw rt::Panic(fmt::format("the nuvro-net runtime failed to start: {}", e.what()));
        }
      }));
    }
  }
};

IoThreads& io_threads() {
  // Leaked on purpose, like the other process-wide runtimes.
  static IoThreads* all = new IoThreads();
  return *all;
}

}  // namespace

rt::Runtime& io_thread_runtime() {
  auto& all = io_threads();
  const std::size_t i = all.next.fetch_add(1, std::memory_order_relaxed) % all.cells.size();
  return all.cells[i]->get();
}

IoThreadClaim::IoThreadClaim() {
  auto& all = io_threads();
  std::size_t best = 0;
  std::size_t fewest = all.calls[0].load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < all.cells.size() && fewest > 0; ++i) {
    const std::size_t n = all.calls[i].load(std::memory_order_relaxed);
    if (n < fewest) {
      best = i;
      fewest = n;
    }
  }
  runtime_ = &all.cells[best]->get();
  calls_ = &all.calls[best];
  calls_->fetch_add(1, std::memory_order_relaxed);
}

IoThreadClaim::IoThreadClaim(IoThreadClaim&& o) noexcept
    : runtime_(o.runtime_), calls_(std::exchange(o.calls_, nullptr)) {}

IoThreadClaim::~IoThreadClaim() {
  if (calls_) calls_->fetch_sub(1, std::memory_order_relaxed);
}

namespace {
// The I/O thread's runtime when called on one of them, else null.
rt::Runtime* this_io_thread() {
  for (auto* cell : io_threads().cells) {
    if (auto* r = cell->peek(); r && r->is_worker_thread()) return r;
  }
  return nullptr;
}
}  // namespace

rt::Runtime& io_thread_here_or_next() {
  if (rt::Runtime* here = this_io_thread()) return *here;
  return io_thread_runtime();
}

bool on_an_io_thread() { return this_io_thread() != nullptr; }

}  // namespace nuvro::net
