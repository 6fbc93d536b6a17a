// A forked child: the runtimes its parent built are left alone there, and fresh ones are built
// on first use.
#include "engine/rt/fork.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <thread>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "engine/rt/drive.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/time.hpp"

namespace nuvro::rt::testing {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> after_a_timer() {
  co_await sleep(1ms);
  co_return 7;
}

// Runs `child` in a forked child, bounded by an alarm; true when it gave true.
template <class F>
bool in_child(F child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);  // a child that hangs ends here
    ::_exit(child() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ForkTest, AChildBuildsAFreshRuntimeInPlaceOfItsParentsAndDrivesTasksThere) {
  int builds = 0;
  LazyRuntime cell([&builds] {
    ++builds;
    return std::make_unique<Runtime>(Runtime::Options{.thread_name = "fork-test", .worker_threads = 1});
  });
  Runtime& parents = cell.get();
  ASSERT_EQ(block_on(parents, after_a_timer()), 7);
  ASSERT_EQ(drive(parents, after_a_timer()), 7);
  const std::uint64_t generation = fork_generation();

  EXPECT_TRUE(in_child([&] {
    if (fork_generation() != generation + 1 || cell.peek() != nullptr) return false;
    Runtime& fresh = cell.get();
    const bool ok = &fresh != &parents && cell.peek() == &fresh && builds == 2 &&
                    block_on(fresh, after_a_timer()) == 7 && drive(fresh, after_a_timer()) == 7 &&
                    bridge_runtime().worker_count() > 0;
    // The bridge's fresh workers go idle before the next fork: a thread still starting may hold
    // the sanitizer allocator's lock, which the grandchild would then wait for for ever.
    std::this_thread::sleep_for(50ms);
    // A grandchild does the same again.
    return ok && in_child([&] { return cell.get().worker_count() == 1 && block_on(cell.get(), after_a_timer()) == 7; });
  }));

  EXPECT_EQ(cell.peek(), &parents);
  EXPECT_EQ(builds, 1);
  delete &parents;
}

}  // namespace
}  // namespace nuvro::rt::testing
