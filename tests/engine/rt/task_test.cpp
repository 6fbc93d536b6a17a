/*
 * Follows tasks from spawn to join: a value, an escaped exception or an abort must reach the
 * joiner as a result or a JoinError, while block_on and spawn_blocking rethrow the exception
 * itself. Most cases run a coroutine through the fixture's run() and check what it returns on the
 * test's own thread. The later cases cover the runtimes: thread names, worker counts, the setting
 * that sizes them, and cells that build one on first use. The last one loads channel, mutex and
 * timers together.
 */
#include "rt_fixture.hpp"

#include "engine/rt/spin.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

namespace nuvro::rt::testing {
namespace {

std::string this_thread_name() {
  // Linux keeps at most 15 characters and a terminator, so 32 bytes are ample; zeroed, the buffer
  // reads as an empty name if the call fails.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

using Task = RtTest;

TEST_F(Task, AJoinedTaskGivesItsValue) {
  int v = run([]() -> asio::awaitable<int> {
    auto h = spawn([]() -> asio::awaitable<int> {
      co_await sleep(1ms);
      co_return 42;
    }());
    auto r = co_await h.join();
    co_return r.value();
  }());
  EXPECT_EQ(v, 42);
}

TEST_F(Task, AnExceptionEscapingATaskIsAPanicCarryingItsText) {
  struct Case {
    std::function<void()> thrower;
    std::string text;
  };
  // A Panic's first argument is put before the second with a dot, and an empty one leaves no dot
  // behind. A thrown int has no text, so the fallback stands in and its display reads "task
  // panicked: task panicked".
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw Panic("nuvro", "tool", "bad input"); }, "nuvro.tool: bad input"},
      {[] { throw Panic("", "tool", "bad input"); }, "tool: bad input"},
      {[] { throw "static text"; }, "static text"},
      {[] { throw std::string("owned text"); }, "owned text"},
      {[] { throw 7; }, "task panicked"},
  };
  for (const auto& c : cases) {
    auto r = run([&]() -> asio::awaitable<std::expected<void, JoinError>> {
      // The capturing closure is a temporary of this full expression, which lasts until the join
      // has its result, so `c` can still be reached after the sleep.
      co_return co_await spawn([&]() -> asio::awaitable<void> {
        co_await sleep(0ms);
        c.thrower();
      }()).join();
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_panic());
    EXPECT_EQ(r.error().panic_message(), c.text);
    EXPECT_EQ(r.error().display(), "task panicked: " + c.text);
  }
}

// Completes the awaiting task through a handler that throws instead (an allocation failing in
// a completion, say): the exception leaves the worker's run and the handler is dropped unrun.
asio::awaitable<void> throwing_completion(std::function<void()> thrower) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, std::function<void()> thrower) {
        // Fetched before the handler is moved into the closure below; afterwards there would be no
        // handler left to ask.
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), thrower = std::move(thrower)]() mutable { thrower(); });
      },
      asio::use_awaitable, std::move(thrower));
}

TEST_F(Task, AHandlerThatThrowsWhileATaskWaitsEndsTheTaskAsAPanic) {
  const std::vector<std::function<void()>> throwers = {
      [] { throw std::bad_alloc(); },
      [] { throw std::runtime_error("handler failed"); },
  };
  for (const auto& thrower : throwers) {
    auto r = run([&]() -> asio::awaitable<std::expected<void, JoinError>> {
      co_return co_await spawn(throwing_completion(thrower)).join();
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_panic()) << r.error().display();
    // The text is the same for both throwers: neither exception passed through the task's frame,
    // so the joiner learns only that the task was dropped.
    EXPECT_EQ(r.error().display(), "task panicked: a completion the task waited for failed; the task was dropped");
  }
  // The workers live on.
  auto after = run([]() -> asio::awaitable<std::expected<int, JoinError>> {
    co_return co_await spawn([]() -> asio::awaitable<int> {
      co_await sleep(1ms);
      co_return 7;
    }()).join();
  }());
  EXPECT_EQ(after.value(), 7);
}

TEST_F(Task, AbortCancelsATaskAtItsNextSuspensionPoint) {
  std::atomic<bool> unwound{false};
  auto r = run([&]() -> asio::awaitable<std::expected<void, JoinError>> {
    // Coroutine lambdas take what they use as parameters: the closure dies before the task.
    auto h = spawn([](std::atomic<bool>& unwound) -> asio::awaitable<void> {
      // Set by the destructor, so the flag shows that the frame was unwound and not merely left
      // parked.
      struct OnUnwind {
        std::atomic<bool>& f;
        ~OnUnwind() { f = true; }
      } guard{unwound};
      co_await sleep(1h);
    }(unwound));
    // Time for the task to reach its sleep. Aborted before its first step it would never build the
    // guard, and `unwound` would stay false.
    co_await sleep(5ms);
    h.abort();
    co_return co_await h.join();
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().display(), "task was cancelled");
  EXPECT_TRUE(unwound);
}

TEST_F(Task, AbortBeforeTheTaskRunsAndAfterItFinished) {
  auto early = run([&]() -> asio::awaitable<std::expected<int, JoinError>> {
    auto h = spawn([]() -> asio::awaitable<int> { co_return 1; }());
    h.abort();
    co_return co_await h.join();
  }());
  // Either outcome is a race the caller cannot see; what matters is that it ends.
  if (!early) {
    EXPECT_TRUE(early.error().is_cancelled());
  }

  auto late = run([&]() -> asio::awaitable<std::expected<int, JoinError>> {
    auto h = spawn([]() -> asio::awaitable<int> { co_return 2; }());
    // Waiting for the end first makes the abort come too late for certain: the stored 2 must
    // survive it.
    co_await eventually([&] { return h.is_finished(); });
    h.abort();
    co_return co_await h.join();
  }());
  EXPECT_EQ(late.value(), 2);
}

TEST_F(Task, ADroppedHandleLetsTheTaskRunToItsEnd) {
  auto [tx, rx] = oneshot::channel<int>();
  run([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    {
      // The handle goes at the end of this block, long before the 20ms are over. If that aborted
      // the task, its sender would go unused and the receiver below would get no value.
      auto h = spawn([](oneshot::Sender<int> tx) -> asio::awaitable<void> {
        co_await sleep(20ms);
        (void)tx.send(5);
      }(std::move(tx)));
    }
    co_return;
  }());
  EXPECT_EQ(rx.blocking_recv().value(), 5);
}

TEST_F(Task, CancelledReportsAnAbortToTheTaskItself) {
  auto [tx, rx] = oneshot::channel<bool>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto h = spawn(rt(), [](oneshot::Sender<bool> tx, std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
    // The abort arrives as an exception out of the sleep; swallowing it lets the task go on and
    // ask for its own cancellation state.
    try {
      started->store(true);
      co_await sleep(1h);
    } catch (const boost::system::system_error&) {
    }
    (void)tx.send(cancelled(co_await asio::this_coro::cancellation_state));
  }(std::move(tx), started));
  // Aborted before it starts, a task never runs: wait until it waits (a loaded machine may be slow).
  for (int i = 0; i < 5000 && !started->load(); ++i) std::this_thread::sleep_for(1ms);
  // The flag is set just before the sleep begins, so a little more time lets the task park in it.
  std::this_thread::sleep_for(5ms);
  h.abort();
  EXPECT_TRUE(rx.blocking_recv().value());
}

TEST_F(Task, BlockOnGivesTheValueAndRethrowsThePanic) {
  EXPECT_EQ(block_on(rt(), []() -> asio::awaitable<int> { co_return 3; }()), 3);
  EXPECT_THROW(block_on(rt(), []() -> asio::awaitable<int> {
                 // The co_return after the throw is never reached but makes this lambda a
                 // coroutine. Without it the exception would leave the call that builds the
                 // argument, and block_on would never be entered.
                 throw std::out_of_range("x");
                 co_return 0;
               }()),
               std::out_of_range);
}

TEST_F(Task, BlockOnFromAWorkerOfTheSameRuntimeIsRefused) {
  std::string err = run([&]() -> asio::awaitable<std::string> {
    try {
      block_on(rt(), []() -> asio::awaitable<void> { co_return; }());
    } catch (const Panic& p) {
      co_return p.what();
    }
    co_return "not refused";
  }());
  EXPECT_EQ(err, "block_on called from a worker thread of the rt-test runtime; it would deadlock");
}

TEST_F(Task, SpawnOutsideEveryRuntimeIsAPanic) {
  // The fixture's runtime exists but is not entered on this thread, so spawn has no current
  // runtime to use.
  EXPECT_THROW(spawn([]() -> asio::awaitable<void> { co_return; }()), Panic);
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST_F(Task, BlockingWorkRunsOnThePoolAndReportsItsResult) {
  auto names = run([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    std::string worker = this_thread_name();
    std::string pool = co_await spawn_blocking([] { return this_thread_name(); });
    co_return std::pair{worker, pool};
  }());
  EXPECT_EQ(names.first, "rt-test");
  EXPECT_EQ(names.second, "rt-test-blk");

  // The job's exception crosses from the pool thread to the awaiting task and then out of run(),
  // keeping its type.
  EXPECT_THROW(run([]() -> asio::awaitable<void> {
                 co_await spawn_blocking([] { throw std::logic_error("disk"); });
               }()),
               std::logic_error);
}

TEST_F(Task, ManyLongBlockingJobsDoNotStarveAShortOne) {
  // Shared, not on the stack: the pool's threads may look at it after this body returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Frees the 16 jobs however the body is left; without it they would poll for ever and keep their
  // threads.
  struct Release {
    std::shared_ptr<std::atomic<bool>> r;
    ~Release() { *r = true; }
  } release_on_exit{release};
  for (int i = 0; i < 16; ++i)
    rt().post_blocking([release] {
      while (!*release) std::this_thread::sleep_for(1ms);
    });
  // The 16 jobs let go only when this body ends, so the 9 can come only from a thread beyond
  // theirs.
  int v = run([]() -> asio::awaitable<int> { co_return co_await spawn_blocking([] { return 9; }); }());
  EXPECT_EQ(v, 9);
}

TEST_F(Task, WorkerThreadsCarryTheRuntimeName) {
  Runtime named(Runtime::Options{"a-very-long-thread-name", 3});
  EXPECT_EQ(named.worker_count(), 3u);
  std::set<std::string> seen;
  std::mutex m;
  // Twenty rounds give several of the three workers a chance to run one; the set folds equal names
  // together.
  for (int i = 0; i < 20; ++i)
    block_on(named, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(named.is_worker_thread());
      EXPECT_EQ(Runtime::current(), &named);
      std::lock_guard lk(m);
      seen.insert(this_thread_name());
      co_return;
    }());
  // The name is cut to the 15 characters a Linux thread name can hold.
  EXPECT_EQ(seen, std::set<std::string>{"a-very-long-thr"});
}

TEST_F(Task, TheModuleRuntimeIsBuiltOnceWithItsThreadName) {
  Runtime& a = module_runtime();
  EXPECT_EQ(&a, &module_runtime());
  EXPECT_EQ(a.worker_count(), glue_worker_count());
  // hardware_concurrency() may give 0 when the count is unknown, hence the floor of one.
  EXPECT_EQ(host_runtime().worker_count(), std::max(1u, std::thread::hardware_concurrency()));
  // At exactly 15 characters this name still fits uncut.
  EXPECT_EQ(block_on(a, []() -> asio::awaitable<std::string> { co_return this_thread_name(); }()),
            "nuvro-agents-py");
  EXPECT_EQ(block_on(host_runtime(), []() -> asio::awaitable<std::string> {
              co_return this_thread_name();
            }()),
            "nuvro-host");
}

TEST(GlueWorkers, OnePerCoreUnlessTheSettingNamesOneToSixtyFour) {
  const char* saved = std::getenv("NUVRO_GLUE_WORKERS");
  // A copy, because the setenv calls below may invalidate the pointer getenv gave.
  std::string keep = saved ? saved : "";
  const std::size_t cores = available_cores();
  // Out of range means the default, not the nearest bound: 64 is taken, while 65 and 0 both give
  // the core count. The whole text must be a number, so "3x" is not read as 3.
  const std::vector<std::pair<const char*, std::size_t>> cases = {
      {nullptr, cores}, {"1", 1}, {"64", 64}, {"0", cores}, {"65", cores},
      {"x", cores},     {"3x", cores}, {"", cores}, {"-1", cores}};
  for (auto [text, want] : cases) {
    if (text) setenv("NUVRO_GLUE_WORKERS", text, 1);
    else unsetenv("NUVRO_GLUE_WORKERS");
    EXPECT_EQ(glue_worker_count(), want) << (text ? text : "unset");
  }
  // The setting belongs to the whole process, and another test compares the module runtime's size
  // with glue_worker_count(), so the earlier state is put back, unset included.
  if (saved) setenv("NUVRO_GLUE_WORKERS", keep.c_str(), 1);
  else unsetenv("NUVRO_GLUE_WORKERS");
}

TEST(LazyRuntimeCell, AFailedBuildLeavesTheGuardOpenForTheNextCaller) {
  int attempts = 0;
  LazyRuntime cell([&]() -> std::unique_ptr<Runtime> {
    // Only the first attempt throws. The cell must stay empty after it, and the next get() must
    // call the builder again.
    if (++attempts == 1) throw Panic("the lazy-test runtime failed to start: no threads");
    return std::make_unique<Runtime>(Runtime::Options{"lazy-test", 1});
  });
  EXPECT_EQ(cell.peek(), nullptr);
  EXPECT_THROW(cell.get(), Panic);
  EXPECT_EQ(cell.peek(), nullptr);
  Runtime& r = cell.get();
  EXPECT_EQ(&r, &cell.get());
  // One failed build and one good one; the second get() on the built cell adds none.
  EXPECT_EQ(attempts, 2);
  // Concurrent first callers all get the one runtime.
  LazyRuntime shared([&]() { return std::make_unique<Runtime>(Runtime::Options{"lazy-test", 1}); });
  std::vector<std::thread> ts;
  // Sized beforehand, so each thread writes a slot of its own and the vector never reallocates
  // under them.
  std::vector<Runtime*> got(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = &shared.get(); });
  for (auto& t : ts) t.join();
  for (auto* p : got) EXPECT_EQ(p, got[0]);
  delete cell.peek();
  delete shared.peek();
}

TEST_F(Task, ManyTasksOnSeveralThreadsFinishInBoundedTime) {
  constexpr int kTasks = 400, kMsgs = 250;
  long total = run([]() -> asio::awaitable<long> {
    auto [tx, rx] = mpsc::unbounded<int>();
    // The tasks take the mutex and the counter by reference, so this frame has to outlive them;
    // the joins below see to that.
    AsyncMutex mx;
    long guarded = 0;
    std::vector<JoinHandle<void>> hs;
    for (int t = 0; t < kTasks; ++t)
      hs.push_back(spawn([](mpsc::UnboundedSender<int> tx, AsyncMutex& mx, long& guarded) -> asio::awaitable<void> {
        for (int i = 0; i < kMsgs; ++i) {
          (void)tx.send(1);
          // True for i = 0, 50, 100, 150 and 200, so each task takes the lock 250 / 50 = 5 times
          // and the counter must end at 400 * 5 = 2000.
          if (i % 50 == 0) {
            auto g = co_await mx.lock();
            long seen = guarded;
            // Waiting between the read and the write opens a gap on purpose: if the lock did not
            // hold across it, two tasks could read the same count and one increment would be lost.
            co_await sleep(0ms);
            guarded = seen + 1;
          }
        }
      }(tx, mx, guarded)));
    // Drops this frame's own sender. The receive loop ends only when the last sender is gone, so
    // keeping it would leave the loop waiting for ever.
    tx = {};
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    // Joined before `guarded` is read, so no task can still be writing it.
    for (auto& h : hs) EXPECT_TRUE((co_await h.join()).has_value());
    EXPECT_EQ(guarded, kTasks * (kMsgs / 50));
    co_return sum;
  }());
  // One per message: 400 * 250 = 100000, so a lost or doubled message would show in the sum.
  EXPECT_EQ(total, long(kTasks) * kMsgs);
}

}  // namespace
}  // namespace nuvro::rt::testing
