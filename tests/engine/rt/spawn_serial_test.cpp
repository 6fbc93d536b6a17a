#include "rt_fixture.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/strand.hpp>

namespace nuvro::rt::testing {
namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Whether the spawned task's steps run in a strand, and whether two such tasks driving one
// counter ever overlapped.
struct Seen {
  bool in_strand = false;
  bool overlapped = false;
};

asio::awaitable<void> bump(std::shared_ptr<std::atomic<int>> busy, std::shared_ptr<Seen> seen) {
  seen->in_strand = (co_await asio::this_coro::executor).target<Strand>() != nullptr;
  for (int i = 0; i < 200; ++i) {
    if (busy->fetch_add(1) != 0) seen->overlapped = true;
    busy->fetch_sub(1);
    co_await sleep(std::chrono::microseconds(10));
  }
}

asio::awaitable<Seen> two_tasks() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto busy = std::make_shared<std::atomic<int>>(0);
  auto seen = std::make_shared<Seen>();
  auto a = spawn_serial(ex, bump(busy, seen));
  auto b = spawn_serial(ex, bump(busy, seen));
  (void)co_await a.join();
  (void)co_await b.join();
  co_return *seen;
}

TEST(SpawnSerial, NoStrandOnlyWhereOneThreadRunsTheContext) {
  struct Case {
    const char* name;
    std::size_t workers;
    bool expect_strand;
  };
  for (const Case c : {Case{"one worker", 1, false}, Case{"four workers", 4, true}}) {
    SCOPED_TRACE(c.name);
    Runtime rt(Runtime::Options{"serial-test", c.workers, "serial-blk"});
    auto top = spawn(rt, []() -> asio::awaitable<Seen> {
      // Tasks are started from the runtime's own plain executor, as the network I/O threads do.
      auto inner = co_await asio::this_coro::executor;
      auto plain = asio::any_io_executor(inner.target<Strand>()->get_inner_executor());
      auto h = spawn_serial(plain, two_tasks());
      auto r = co_await h.join();
      co_return *r;
    }());
    auto seen = top.blocking_join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->in_strand, c.expect_strand);
    EXPECT_FALSE(seen->overlapped);
  }
}

TEST(SpawnSerial, AStrandOutsideTheRuntimesThreads) {
  // Called from a thread of no runtime, nothing shows the executor's context is run by one thread.
  Runtime rt(Runtime::Options{"serial-test", 1, "serial-blk"});
  auto seen = std::make_shared<Seen>();
  auto h = spawn_serial(asio::any_io_executor(rt.executor()), bump(std::make_shared<std::atomic<int>>(0), seen));
  ASSERT_TRUE(h.blocking_join().has_value());
  EXPECT_TRUE(seen->in_strand);
}

}  // namespace
}  // namespace nuvro::rt::testing
