// A worker that polls for a while after its last handler before it sleeps.
#include "engine/rt/rt.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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

std::unique_ptr<Runtime> spinning(std::chrono::microseconds spin) {
  Runtime::Options o{.thread_name = "spin-test", .worker_threads = 1, .blocking_thread_name = "spin-test-bk"};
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

// Run in a process of its own, bound to one CPU before anything asks how many it has: there a
// poll after the last handler would only keep the thread it waits for off that CPU.
TEST(SpinningWorkerDeathTest, OnOneCpuTheWorkerSleepsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) std::_Exit(2);
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(2);
        auto rt = spinning(10s);
        const pid_t tid = worker_tid(*rt);
        bool slept = false;
        for (int i = 0; i < 100 && !slept; ++i) {
          std::this_thread::sleep_for(10ms);
          slept = thread_state(tid) == 'S';
        }
        std::_Exit(slept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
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

}  // namespace
}  // namespace nuvro::rt::testing
