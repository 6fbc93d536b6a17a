#include "engine/net/io_thread.hpp"

#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "engine/rt/panic.hpp"

namespace nuvro::net {

namespace {

struct IoThreads {
  std::vector<rt::LazyRuntime*> cells;
  std::atomic<std::size_t> next{0};

  IoThreads() {
    const std::size_t n = rt::glue_worker_count();
    for (std::size_t i = 0; i < n; ++i) {
      cells.push_back(new rt::LazyRuntime([]() -> std::unique_ptr<rt::Runtime> {
        try {
          return std::make_unique<rt::Runtime>(rt::Runtime::Options{"nuvro-net", 1, "nuvro-net-bk"});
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

bool on_an_io_thread() {
  for (auto* cell : io_threads().cells) {
    if (auto* r = cell->peek(); r && r->is_worker_thread()) return true;
  }
  return false;
}

}  // namespace nuvro::net
