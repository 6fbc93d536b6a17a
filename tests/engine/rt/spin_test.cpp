// A worker that polls for a while after its last handler before it sleeps.
#include "engine/rt/rt.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nuvro::rt::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::unique_ptr<Runtime> spinning(std::chrono::microseconds spin, std::size_t workers = 1) {
  Runtime::Options o{.thread_name = "spin-test", .worker_threads = workers, .blocking_thread_name = "spin-test-bk"};
  o.spin_before_sleep = spin;
  return std::make_unique<Runtime>(std::move(o));
}

// The worker's thread id, from a job run on it.
pid_t worker_tid(Runtime& rt) {
  std::promise<pid_t> tid;
  asio::post(rt.executor(), [&] { tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
  return tid.get_future().get();
}

// The scheduler state letter of a thread of this process ('R' running, 'S' sleeping, ...).
char thread_state(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(SpinningWorkerTest, RunsWorkAndTimersAndSleepsOnceIdle) {
  auto rt = spinning(200us);
  const pid_t tid = worker_tid(*rt);
  std::promise<void> fired;
  asio::steady_timer t(rt->executor(), 5ms);
  t.async_wait([&](const boost::system::error_code&) { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  // Idle, it must end up blocked in the kernel rather than polling on.
  bool slept = false;
  for (int i = 0; i < 500 && !slept; ++i) {
    std::this_thread::sleep_for(10ms);
    slept = thread_state(tid) == 'S';
  }
  EXPECT_TRUE(slept);
  // And it still wakes for new work.
  EXPECT_EQ(worker_tid(*rt), tid);
}

TEST(SpinningWorkerTest, AThrowingHandlerLeavesTheWorkerRunning) {
  auto rt = spinning(1ms);
  asio::post(rt->executor(), [] { throw std::runtime_error("boom"); });
  std::promise<void> ran;
  asio::post(rt->executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(SpinningWorkerTest, GoesWhileItIsStillPolling) {
  // A long window: the runtime is destroyed while its worker is within it.
  auto rt = spinning(10s);
  worker_tid(*rt);
  std::atomic<bool> done{false};
  std::thread destroyer([&] {
    rt.reset();
    done = true;
  });
  destroyer.join();
  EXPECT_TRUE(done);
}

// With several workers one polls at a time; the others must still take work that the polling one
// cannot: here a job that waits for a second job to run, which only another worker can run.
TEST(SpinningWorkerTest, WithSeveralWorkersTheOthersStillTakeWorkAndAllSleepOnceIdle) {
  auto rt = spinning(10ms, 2);
  std::promise<pid_t> first_tid, second_tid;
  std::promise<void> second_ran;
  auto ran = second_ran.get_future().share();
  asio::post(rt->executor(), [&, ran] {
    first_tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    ran.wait_for(10s);
  });
  asio::post(rt->executor(), [&] {
    second_tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    second_ran.set_value();
  });
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  const pid_t a = first_tid.get_future().get(), b = second_tid.get_future().get();
  EXPECT_NE(a, b);
  bool slept = false;
  for (int i = 0; i < 500 && !slept; ++i) {
    std::this_thread::sleep_for(10ms);
    slept = thread_state(a) == 'S' && thread_state(b) == 'S';
  }
  EXPECT_TRUE(slept);
  // Rounds of work after idling: every job runs, whichever worker polls.
  for (int round = 0; round < 50; ++round) {
    std::promise<void> done;
    asio::post(rt->executor(), [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace nuvro::rt::testing
