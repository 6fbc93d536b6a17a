// Driving a task on the calling thread with a runtime entered.
#include "rt_fixture.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include "engine/rt/drive.hpp"

namespace nuvro::rt::testing {
namespace {

using Drive = RtTest;

struct Seen {
  std::thread::id task;
  std::thread::id child;
  bool child_on_worker = false;
  bool runtime_entered = false;
};

asio::awaitable<bool> child_step(Runtime* expected) {
  co_await sleep(1ms);  // a timer of the child: it runs on a worker too
  co_return Runtime::current() == expected && expected->is_worker_thread();
}

asio::awaitable<Seen> parent_step(Runtime* rt) {
  Seen s;
  s.task = std::this_thread::get_id();
  s.runtime_entered = Runtime::current() == rt && !rt->is_worker_thread();
  auto handle = spawn(child_step(rt));  // no executor: the entered runtime
  auto joined = co_await handle.join();
  s.child_on_worker = joined.has_value() && *joined;
  s.child = std::this_thread::get_id();  // the parent resumes here after the wait
  co_return s;
}

TEST_F(Drive, TheTaskRunsOnTheCallerAndWhatItSpawnsOnTheWorkers) {
  Runtime* rt_ptr = &rt();
  const Seen s = drive(rt(), parent_step(rt_ptr));
  EXPECT_EQ(s.task, std::this_thread::get_id());
  EXPECT_EQ(s.child, std::this_thread::get_id());
  EXPECT_TRUE(s.runtime_entered);
  EXPECT_TRUE(s.child_on_worker);
  // The caller's own runtime comes back afterwards.
  EXPECT_EQ(Runtime::current(), nullptr);
}

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<void> nothing() { co_return; }
asio::awaitable<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST_F(Drive, GivesTheValueAndRethrowsThePanic) {
  EXPECT_EQ(drive(rt(), answer()), 42);
  drive(rt(), nothing());
  EXPECT_THROW(drive(rt(), throws()), std::runtime_error);
}

asio::awaitable<std::string> refused_on_worker(Runtime* rt) {
  try {
    (void)drive(*rt, answer());
  } catch (const Panic& p) {
    co_return std::string(p.what());
  }
  co_return std::string();
}

TEST_F(Drive, IsRefusedOnAWorkerOfTheSameRuntime) {
  const std::string text = run(refused_on_worker(&rt()));
  EXPECT_NE(text.find("deadlock"), std::string::npos) << text;
}

}  // namespace
}  // namespace nuvro::rt::testing
