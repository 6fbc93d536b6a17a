/*
 * Checks that spawn_in_strand puts a new task in the strand it is handed, so that parent and child
 * never step at once, and that a plain executor gets a strand made for it. The tasks report
 * through a shared StrandSeen, which the test body reads once the child is joined.
 */
#include "rt_fixture.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/strand.hpp>

namespace nuvro::rt::testing {
namespace {

// The strands a task may get: over the runtime's own executor, or over any other.
bool is_strand(const asio::any_io_executor& ex) {
  // target() matches the exact stored type, so each kind of strand is asked for by itself; a bare
  // io_context executor matches neither.
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}
using InStrand = RtTest;

struct StrandSeen {
  bool overlapped = false;
  bool same_strand = false;
  bool own_strand = false;
};

// Steps of two tasks that must never run at once (the test runtime has four workers).
asio::awaitable<void> bump(std::shared_ptr<std::atomic<int>> busy, std::shared_ptr<StrandSeen> seen) {
  for (int i = 0; i < 300; ++i) {
    // fetch_add gives the count before the add: 0 when this step is alone, 1 when the other task
    // is between its add and its sub.
    if (busy->fetch_add(1) != 0) seen->overlapped = true;
    std::this_thread::yield();
    busy->fetch_sub(1);
    // Suspending lets the other task have its turn; without it one task could do its 300 rounds in
    // a single step.
    co_await sleep(std::chrono::microseconds(20));
  }
}

TEST_F(InStrand, TheNewTaskTakesTurnsInTheSpawningTasksStrand) {
  auto seen = run([]() -> asio::awaitable<StrandSeen> {
    auto busy = std::make_shared<std::atomic<int>>(0);
    auto seen = std::make_shared<StrandSeen>();
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    auto child = spawn_in_strand(here, [](std::shared_ptr<std::atomic<int>> busy, std::shared_ptr<StrandSeen> seen,
                                          asio::any_io_executor parent) -> asio::awaitable<void> {
      seen->same_strand = (co_await asio::this_coro::executor) == parent;
      co_await bump(std::move(busy), std::move(seen));
    }(busy, seen, here));
    co_await bump(busy, seen);
    (void)co_await child.join();
    co_return *seen;
  }());
  EXPECT_TRUE(seen.same_strand);
  EXPECT_FALSE(seen.overlapped);
}

TEST_F(InStrand, AnExecutorThatIsNoStrandGetsOneOfItsOwn) {
  auto seen = std::make_shared<StrandSeen>();
  auto h = spawn_in_strand(asio::any_io_executor(rt().executor()), [](std::shared_ptr<StrandSeen> seen) -> asio::awaitable<void> {
    seen->own_strand = is_strand(co_await asio::this_coro::executor);
  }(seen));
  ASSERT_TRUE(h.blocking_join().has_value());
  EXPECT_TRUE(seen->own_strand);
}

}  // namespace
}  // namespace nuvro::rt::testing
