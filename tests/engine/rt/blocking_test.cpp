// Blocking sections: a worker blocked in one is stood in for by a spare thread, so the rest of its
// runtime's work goes on; spares leave afterwards, and no more than the cap live at once.
#include "engine/rt/blocking.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/rt/lanes.hpp"
#include "engine/rt/runtime.hpp"

namespace nuvro::rt::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::unique_ptr<Runtime> one_worker(bool spares = true) {
  Runtime::Options o{.thread_name = "blk-test", .worker_threads = 1, .blocking_thread_name = "blk-test-bk"};
  o.spare_when_blocked = spares;
  return std::make_unique<Runtime>(std::move(o));
}

bool settles(const std::shared_future<void>& f, std::chrono::milliseconds within = 10s) {
  return f.wait_for(within) == std::future_status::ready;
}

// Blocks the only worker of `rt` in a section until `released` is ready, and waits until the section
// is old enough to count as blocked.
void block_the_worker(Runtime& rt, std::shared_future<void> released) {
  asio::post(rt.context(), [released] {
    BlockingSection blocking;
    (void)settles(released);
  });
  std::this_thread::sleep_for(20ms);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// How the other work reaches the runtime whose only worker blocks: `ran` is called by that work.
struct OtherWork {
  const char* name;
  // Called on the worker, inside its handler: before the section opens, or inside it.
  bool from_the_blocked_handler;
  bool inside_the_section;
  std::function<void(Runtime&, std::function<void()> ran)> start;
};

void post_it(Runtime& rt, std::function<void()> ran) { asio::post(rt.context(), std::move(ran)); }
void defer_it(Runtime& rt, std::function<void()> ran) { asio::defer(rt.context(), std::move(ran)); }
void timer_it(Runtime& rt, std::function<void()> ran) {
  auto t = std::make_shared<asio::steady_timer>(rt.context(), 20ms);
  t->async_wait([t, ran = std::move(ran)](const boost::system::error_code&) { ran(); });
}

class BlockedWorkerTest : public ::testing::TestWithParam<OtherWork> {};

TEST_P(BlockedWorkerTest, OtherWorkRunsWhileTheOnlyWorkerBlocksInASection) {
  const OtherWork& w = GetParam();
  auto rt = one_worker();
  std::promise<void> other_ran, release;
  std::shared_future<void> other = other_ran.get_future().share(), released = release.get_future().share();
  std::promise<void> blocked_done;
  auto ran = [&other_ran] { other_ran.set_value(); };
  asio::post(rt->context(), [&, released] {
    if (w.from_the_blocked_handler && !w.inside_the_section) w.start(*rt, ran);
    {
      BlockingSection blocking;
      if (w.from_the_blocked_handler && w.inside_the_section) w.start(*rt, ran);
      (void)settles(released);
    }
    blocked_done.set_value();
  });
  if (!w.from_the_blocked_handler) {
    std::this_thread::sleep_for(20ms);  // the worker is blocked by now
    w.start(*rt, ran);
  }
  EXPECT_TRUE(settles(other)) << w.name << " did not run while the worker blocked";
  release.set_value();
  EXPECT_TRUE(settles(blocked_done.get_future().share()));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BlockedWorkerTest,
    ::testing::Values(OtherWork{"a post from another thread", false, false, post_it},
                      OtherWork{"a timer set from another thread", false, false, timer_it},
                      OtherWork{"a post the handler made before its section", true, false, post_it},
                      OtherWork{"a continuation the handler deferred before its section", true, false, defer_it},
                      OtherWork{"a post made inside the section", true, true, post_it},
                      OtherWork{"a continuation deferred inside the section", true, true, defer_it},
                      OtherWork{"a timer set inside the section", true, true, timer_it}),
    [](const auto& info) {
      std::string s = info.param.name;
      for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return s;
    });

TEST(BlockingSectionTest, WithoutSparesAWorkerBlockedInASectionHoldsUpItsRuntime) {
  // The same runtime without the option: what the spares change.
  auto rt = one_worker(false);
  std::promise<void> other_ran, release;
  auto released = release.get_future().share();
  block_the_worker(*rt, released);
  asio::post(rt->context(), [&] { other_ran.set_value(); });
  auto other = other_ran.get_future().share();
  EXPECT_FALSE(settles(other, 100ms));
  release.set_value();
  EXPECT_TRUE(settles(other));  // once the worker is free again
}

TEST(BlockingSectionTest, SparesLeaveOnceTheBlockingEndsAndAreNeverMoreThanTheCap) {
  // Those of earlier tests go first: a spare waiting for work would be taken again.
  ASSERT_TRUE(eventually([] { return spare_threads() == 0; }));
  const std::size_t before = 0;
  const std::size_t cap = detail::set_spare_cap(2);
  {
    auto rt = one_worker();
    std::atomic<int> running{0}, finished{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    for (int i = 0; i < 6; ++i) {
      asio::post(rt->context(), [&, released] {
        running.fetch_add(1);
        BlockingSection blocking;
        (void)settles(released);
        finished.fetch_add(1);
      });
    }
    // The worker and two spares block; the rest waits for one of them.
    EXPECT_TRUE(eventually([&] { return running.load() == 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(running.load(), 3);
    EXPECT_EQ(spare_threads(), before + 2);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return finished.load() == 6; }));
    // Let go of, the spares wait a while for other work, then end.
    EXPECT_TRUE(eventually([&] { return spare_threads() == before; }));
  }
  detail::set_spare_cap(cap);
}

TEST(BlockingSectionTest, TimersDueAfterASpareLeftStillFire) {
  // The spare may leave while it is the thread that waits on the reactor, with the worker asleep.
  auto rt = one_worker();
  for (int round = 0; round < 5; ++round) {
    std::promise<void> fired;
    asio::steady_timer timer(rt->context(), 200ms);
    timer.async_wait([&](const boost::system::error_code&) { fired.set_value(); });
    std::promise<void> blocked_done;
    asio::post(rt->context(), [&] {
      BlockingSection blocking;
      std::this_thread::sleep_for(30ms);
      blocked_done.set_value();
    });
    ASSERT_TRUE(settles(blocked_done.get_future().share()));
    EXPECT_TRUE(settles(fired.get_future().share(), 5s)) << "round " << round;
  }
}

TEST(BlockingSectionTest, ARuntimeGoesWhileASpareStandsInThere) {
  auto rt = one_worker();
  std::promise<void> other_ran, release;
  auto released = release.get_future().share();
  block_the_worker(*rt, released);
  asio::post(rt->context(), [&] { other_ran.set_value(); });
  ASSERT_TRUE(settles(other_ran.get_future().share()));
  release.set_value();
  rt.reset();  // waits for the spare to leave
}

TEST(BlockingSectionTest, ASpareStandsInForALaneAsItsWorker) {
  LaneSet lanes(1, Runtime::Options{.thread_name = "blk-lane", .spare_when_blocked = true});
  Runtime& lane = lanes.next();
  std::promise<void> release;
  auto released = release.get_future().share();
  block_the_worker(lane, released);
  std::promise<bool> seen;
  asio::post(lane.context(), [&] {
    seen.set_value(lanes.here() == &lane && Runtime::current() == &lane && lane.is_worker_thread());
  });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  release.set_value();
}

TEST(BlockingSectionTest, AForkedChildStandsInForItsOwnRuntimes) {
  {
    // The parent's monitor and a spare of its own are running at the fork.
    auto rt = one_worker();
    std::promise<void> other_ran, release;
    auto released = release.get_future().share();
    block_the_worker(*rt, released);
    asio::post(rt->context(), [&] { other_ran.set_value(); });
    ASSERT_TRUE(settles(other_ran.get_future().share()));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(30);  // a child that hangs ends here
      bool ok = spare_threads() == 0;
      {
        auto fresh = one_worker();
        std::promise<void> ran, let_go;
        auto child_released = let_go.get_future().share();
        block_the_worker(*fresh, child_released);
        asio::post(fresh->context(), [&] { ran.set_value(); });
        ok = ok && settles(ran.get_future().share());
        let_go.set_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    release.set_value();
  }
}

}  // namespace
}  // namespace nuvro::rt::testing
