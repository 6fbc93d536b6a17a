/*
 * Checks that a coroutine given to net::on_io_thread runs on an I/O thread, hands its result or
 * exception back to the awaiting caller, and is cancelled when that caller is aborted. The fixture
 * tests start from the fixture's runtime, with run() where the result matters and rt::spawn where
 * a handle is needed to abort. The abort tests share atomic flags with the coroutines: they wait
 * for `started`, abort, join, and only then read `unwound`. The last two tests go without the
 * fixture, to watch which runtime a claim gets and to destroy a caller's runtime early.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <vector>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/net/io_thread.hpp"
#include "tests/engine/support/runtime_test.hpp"

using namespace nuvro;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

class IoThreadTest : public test_support::RuntimeTest {
 protected:
  IoThreadTest() : RuntimeTest("io-test", "io-test-bk") {}
};

}  // namespace

TEST_F(IoThreadTest, RunsTheTaskOnTheIoThreadAndResumesTheCallerOnItsOwnRuntime) {
  auto [inner_on_io, caller_back] = run([](rt::Runtime* mine) -> asio::awaitable<std::pair<bool, bool>> {
    auto op = net::on_io_thread([]() -> asio::awaitable<bool> {
      // A wait on the I/O thread resumes there too.
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
      co_return net::on_an_io_thread();
    }());
    const bool on_io = co_await std::move(op);
    co_return std::pair(on_io, mine->is_worker_thread());
  }(&rt()));
  EXPECT_TRUE(inner_on_io);
  EXPECT_TRUE(caller_back);
}

TEST_F(IoThreadTest, ExceptionsReachTheCaller) {
  auto caught = run([]() -> asio::awaitable<bool> {
    auto op = net::on_io_thread([]() -> asio::awaitable<int> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine. Without it the throw would leave the
      // call itself, before on_io_thread was entered.
      co_return 0;
    }());
    try {
      co_await std::move(op);
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "boom";
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);
}

TEST_F(IoThreadTest, AbortingTheCallerCancelsTheWaitOnTheIoThread) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  // The flags go in as parameters, which the coroutine frame copies. Captures would live in the
  // lambda object, which is gone at the end of this statement while the coroutine still runs.
  auto handle = rt::spawn(rt(), [](auto unwound, auto started) -> asio::awaitable<int> {
    auto op = net::on_io_thread([](auto unwound, auto started) -> asio::awaitable<int> {
      struct Mark {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Mark() { flag->store(true); }
      } mark{unwound};
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      // Set only once `mark` exists, so an abort after this point has a frame whose unwinding can
      // be seen.
      started->store(true);
      co_await t.async_wait(asio::use_awaitable);
      co_return 1;
    }(unwound, started));
    co_return co_await std::move(op);
  }(unwound, started));
  for (int i = 0; i < 5000 && !started->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started->load());
  handle.abort();
  auto r = handle.blocking_join();
  EXPECT_FALSE(r.has_value());
  // Read straight after the join: the caller may not count as finished until the coroutine on the
  // I/O thread has been unwound.
  EXPECT_TRUE(unwound->load());
}

TEST_F(IoThreadTest, FromAnIoThreadTheTaskStaysOnItAndAbortingTheCallerStillCancelsIt) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto same_thread = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto handle = rt::spawn(rt(), [](auto unwound, auto same_thread, auto started) -> asio::awaitable<int> {
    auto outer = net::on_io_thread([](auto unwound, auto same_thread, auto started) -> asio::awaitable<int> {
      const auto caller = std::this_thread::get_id();
      auto inner = net::on_io_thread([](auto unwound, auto same_thread, auto started,
                                        std::thread::id caller) -> asio::awaitable<int> {
        struct Mark {
          std::shared_ptr<std::atomic<bool>> flag;
          ~Mark() { flag->store(true); }
        } mark{unwound};
        // Stored before `started`, so the test can read it as soon as it has seen `started`.
        same_thread->store(std::this_thread::get_id() == caller);
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        started->store(true);
        co_await t.async_wait(asio::use_awaitable);
        co_return 1;
      }(unwound, same_thread, started, caller));
      co_return co_await std::move(inner);
    }(unwound, same_thread, started));
    co_return co_await std::move(outer);
  }(unwound, same_thread, started));
  for (int i = 0; i < 5000 && !started->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started->load());
  EXPECT_TRUE(same_thread->load());
  handle.abort();
  auto r = handle.blocking_join();
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(unwound->load());
}

TEST(IoThreadClaimTest, CallsOneAfterAnotherMeetTheSameThreadAndCallsAtOnceSpread) {
  const rt::Runtime* first = nullptr;
  for (int i = 0; i < 4; ++i) {
    net::IoThreadClaim c;
    if (!first) first = &c.runtime();
    EXPECT_EQ(&c.runtime(), first);
  }
  const std::size_t n = net::io_thread_count();
  // Optionals let the claims be held together and let one be dropped on its own later.
  std::vector<std::optional<net::IoThreadClaim>> held(n);
  std::set<const rt::Runtime*> distinct;
  for (auto& c : held) distinct.insert(&c.emplace().runtime());
  EXPECT_EQ(distinct.size(), n);
  // With a single thread `other` below would have to share it, so the inequality could not hold.
  if (n < 2) return;
  // With two threads A and B, `last` is B: `moved` keeps B, so `other` doubles up on A. After the
  // block A still has one claim and B none, so `next` gets B.
  const rt::Runtime* last = &held.back()->runtime();
  {
    // A moved-from claim releases nothing: the thread is still taken.
    net::IoThreadClaim moved(std::move(*held.back()));
    held.back().reset();
    net::IoThreadClaim other;
    EXPECT_NE(&other.runtime(), last);
  }
  // Its call over, that thread has the fewest again.
  net::IoThreadClaim next;
  EXPECT_EQ(&next.runtime(), last);
}

namespace {

// A value whose moved-from husk, destroyed on the I/O thread after the caller has its copy,
// holds that thread for a while: the window in which the caller's runtime goes away.
struct SlowHusk {
  // True in the object that holds the value, false in one that was moved from.
  bool live = true;
  SlowHusk() = default;
  SlowHusk(SlowHusk&& o) noexcept : live(std::exchange(o.live, false)) {}
  SlowHusk& operator=(SlowHusk&& o) noexcept {
    live = std::exchange(o.live, false);
    return *this;
  }
  ~SlowHusk() {
    if (!live && net::on_an_io_thread()) std::this_thread::sleep_for(50ms);
  }
};

}  // namespace

// The I/O thread keeps no copy of the caller's executor once the result is handed over: the
// caller's runtime may be destroyed as soon as the caller has resumed.
TEST(IoThreadShutdownTest, TheCallersRuntimeMayGoAsSoonAsTheCallerHasTheResult) {
  auto caller = std::make_unique<rt::Runtime>(rt::Runtime::Options{"io-gone", 2, "io-gone-bk"});
  auto got = rt::block_on(*caller, []() -> asio::awaitable<bool> {
    SlowHusk h = co_await net::on_io_thread([]() -> asio::awaitable<SlowHusk> { co_return SlowHusk{}; }());
    co_return h.live;
  }());
  EXPECT_TRUE(got);
  // Runs while the husk can still be sleeping its 50 ms on the I/O thread, so anything there that
  // still needed this runtime would outlive it.
  caller.reset();
  std::this_thread::sleep_for(100ms);  // the I/O thread finishes with the call meanwhile
}
