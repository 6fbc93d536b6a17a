#include "actor_fixture.hpp"

namespace nuvro::actor::testing {
namespace {

class Scheduler : public ActorTest {
 protected:
  // Starts a repeating call with no initial delay from a task on the test runtime. The handle
  // comes back through a slot rather than as the task's result: GCC 12 misreads the nested
  // std::expected the timed wait would build around it as used uninitialised.
  template <class Fn>
  Cancellable start_repeating(std::shared_ptr<TimerScheduler> sched, rt::Duration period, Fn fn) {
    auto slot = std::make_shared<std::optional<Cancellable>>();
    run([](std::shared_ptr<TimerScheduler> s, rt::Duration p, Fn f,
           std::shared_ptr<std::optional<Cancellable>> out) -> asio::awaitable<void> {
      out->emplace(s->schedule_repeatedly(0ms, p, std::move(f)));
      co_return;
    }(std::move(sched), period, std::move(fn), slot));
    return std::move(**slot);
  }
};
using Stamps = std::vector<rt::Clock::time_point>;

struct Ticks {
  std::mutex m;
  Stamps at;
  void add() {
    std::lock_guard lk(m);
    at.push_back(rt::Clock::now());
  }
  std::size_t count() {
    std::lock_guard lk(m);
    return at.size();
  }
};

TEST_F(Scheduler, AOneShotRunsAfterItsDelayUnlessCancelledBefore) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto sched = sys_->scheduler();
  run([](std::shared_ptr<TimerScheduler> sched, std::shared_ptr<std::atomic<int>> ran) -> asio::awaitable<void> {
    auto task = [](std::shared_ptr<std::atomic<int>> ran, int v) -> asio::awaitable<void> {
      *ran += v;
      co_return;
    };
    sched->schedule_once(5ms, task(ran, 1));
    auto c = sched->schedule_once(20ms, task(ran, 10));
    c.cancel();
    co_await rt::sleep(40ms);
  }(sched, ran));
  EXPECT_EQ(*ran, 1);
}

TEST_F(Scheduler, ARepeatingCallStartsAfterTheInitialDelayAndKeepsItsRateUntilCancelled) {
  auto ticks = std::make_shared<Ticks>();
  auto sched = sys_->scheduler();
  auto start = rt::Clock::now();
  Cancellable c = start_repeating(sched, 30ms, [ticks] { ticks->add(); });
  ASSERT_TRUE(eventually([&] { return ticks->count() >= 4; }));
  c.cancel();
  std::this_thread::sleep_for(50ms);
  std::size_t n = ticks->count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks->count(), n) << "no call after the cancel";
  std::lock_guard lk(ticks->m);
  EXPECT_LT(ticks->at[0] - start, 25ms) << "an initial delay of zero calls at once";
  // Fixed rate: call k is due k periods after the first due time (not after the first
  // call, which may start late).
  for (std::size_t k = 1; k < 4; ++k) EXPECT_GE(ticks->at[k] - start, k * 30ms);
}

TEST_F(Scheduler, ACallThatOverrunsIsFollowedByTheMissedCallsBackToBack) {
  auto ticks = std::make_shared<Ticks>();
  auto sched = sys_->scheduler();
  Cancellable c = start_repeating(sched, 20ms, [ticks] {
    ticks->add();
    if (ticks->count() == 1) std::this_thread::sleep_for(70ms);
  });
  ASSERT_TRUE(eventually([&] { return ticks->count() >= 5; }));
  c.cancel();
  std::lock_guard lk(ticks->m);
  // Calls 2, 3 and 4 fell due during the first one's 70 ms: they come back to back, not
  // 20 ms apart.
  EXPECT_LT(ticks->at[3] - ticks->at[1], 15ms);
}

TEST_F(Scheduler, AZeroPeriodIsRefusedAtTheCallAndBothCallsNeedARuntime) {
  auto sched = sys_->scheduler();
  std::string refused = run([](std::shared_ptr<TimerScheduler> s) -> asio::awaitable<std::string> {
    try {
      s->schedule_repeatedly(0ms, 0ms, [] {});
    } catch (const rt::Panic& p) {
      co_return p.what();
    }
    co_return "accepted";
  }(sched));
  EXPECT_EQ(refused, "`period` must be non-zero.");
  EXPECT_THROW(sched->schedule_repeatedly(1ms, 1ms, [] {}), rt::Panic);
  EXPECT_THROW(sched->schedule_once(1ms, []() -> asio::awaitable<void> { co_return; }()), rt::Panic);
}

}  // namespace
}  // namespace nuvro::actor::testing
