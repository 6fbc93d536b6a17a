// A runtime that goes away with tasks parked on every kind of wait: each parked task is
// resumed with the cancellation, runs its clean-up and is destroyed, even where its own
// frame holds the channel that holds its wake-up.
#include "tests/engine/support/tracked.hpp"

#include "engine/rt/rt.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nuvro::rt::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::LiveCount;
using test_support::Tracked;

// What the parked tasks of one case share: the channel ends they do not own, kept past the
// runtime so that only the runtime's going can release the tasks.
struct Outside {
  std::vector<mpsc::UnboundedSender<int>> unbounded_tx;
  std::vector<mpsc::Sender<int>> bounded_tx;
  std::optional<mpsc::Receiver<int>> bounded_rx;
  std::optional<broadcast::Sender<int>> broadcast_tx;
  std::vector<oneshot::Sender<int>> oneshot_tx;
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> held;
  std::vector<oneshot::Sender<int>> never;
};

struct Counts {
  std::shared_ptr<LiveCount> live = std::make_shared<LiveCount>();
  std::atomic<int> aborted{0};
};

// Awaits `wait` holding a Tracked; counts a resumption with operation_aborted.
asio::awaitable<void> parked([[maybe_unused]] Tracked t, Counts& counts, asio::awaitable<void> wait) {
  try {
    co_await std::move(wait);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) ++counts.aborted;
  }
}

asio::awaitable<void> recv_unbounded(mpsc::Receiver<int> rx) { co_await rx.recv(); }
asio::awaitable<void> recv_bounded(mpsc::Receiver<int> rx) { co_await rx.recv(); }
asio::awaitable<void> send_bounded(mpsc::Sender<int> tx) { co_await tx.send(1); }
asio::awaitable<void> recv_broadcast(broadcast::Receiver<int> rx) { co_await rx.recv(); }
asio::awaitable<void> recv_oneshot(oneshot::Receiver<int> rx) { co_await rx.recv(); }
asio::awaitable<void> lock(AsyncMutex& m) { co_await m.lock(); }
asio::awaitable<void> nap() { co_await sleep(1h); }
asio::awaitable<void> select(mpsc::Receiver<int> a, oneshot::Receiver<int> b) {
  co_await ready_any(1h, a, b);
}
// The joiner owns the handle: a handle must not outlive its runtime.
asio::awaitable<void> join(JoinHandle<int> h) { co_await h.join(); }
asio::awaitable<void> limited(mpsc::Receiver<int> rx) { co_await timeout(1h, recv_unbounded(std::move(rx))); }
// Catches the cancellation and waits again: that wait ends at once, aborted too.
asio::awaitable<void> stubborn(mpsc::Receiver<int> rx) {
  try {
    co_await rx.recv();
  } catch (const boost::system::system_error&) {
  }
  co_await sleep(1h);
}

struct Case {
  const char* name;
  // Builds the wait of one task; may keep channel ends in `out`.
  std::function<asio::awaitable<void>(Outside& out)> wait;
};

TEST(RuntimeShutdown, EveryParkedTaskIsResumedWithTheCancellationAndDestroyed) {
  const std::vector<Case> cases = {
      {"mpsc unbounded recv",
       [](Outside& o) {
         auto [tx, rx] = mpsc::unbounded<int>();
         o.unbounded_tx.push_back(tx);
         return recv_unbounded(std::move(rx));
       }},
      {"mpsc bounded recv",
       [](Outside& o) {
         auto [tx, rx] = mpsc::bounded<int>(1);
         o.bounded_tx.push_back(tx);
         return recv_bounded(std::move(rx));
       }},
      {"mpsc bounded send",
       [](Outside& o) {
         if (!o.bounded_rx) {
           auto [tx, rx] = mpsc::bounded<int>(1);
           (void)tx.try_send(0);
           o.bounded_tx.push_back(tx);
           o.bounded_rx = std::move(rx);
         }
         return send_bounded(o.bounded_tx.front());
       }},
      {"broadcast recv",
       [](Outside& o) {
         if (!o.broadcast_tx) o.broadcast_tx = broadcast::channel<int>(4).first;
         return recv_broadcast(o.broadcast_tx->subscribe());
       }},
      {"oneshot recv",
       [](Outside& o) {
         auto [tx, rx] = oneshot::channel<int>();
         o.oneshot_tx.push_back(std::move(tx));
         return recv_oneshot(std::move(rx));
       }},
      {"mutex lock",
       [](Outside& o) {
         if (!o.held) o.held = o.mutex.try_lock();
         return lock(o.mutex);
       }},
      {"sleep", [](Outside&) { return nap(); }},
      {"ready_any",
       [](Outside& o) {
         auto [tx, rx] = mpsc::unbounded<int>();
         auto [otx, orx] = oneshot::channel<int>();
         o.unbounded_tx.push_back(tx);
         o.oneshot_tx.push_back(std::move(otx));
         return select(std::move(rx), std::move(orx));
       }},
      {"timeout around a recv",
       [](Outside& o) {
         auto [tx, rx] = mpsc::unbounded<int>();
         o.unbounded_tx.push_back(tx);
         return limited(std::move(rx));
       }},
      {"join of a parked task",
       [](Outside& o) {
         auto [tx, rx] = oneshot::channel<int>();
         o.never.push_back(std::move(tx));
         return join(spawn([](oneshot::Receiver<int> rx) -> asio::awaitable<int> {
           co_return (co_await rx.recv()).value_or(0);
         }(std::move(rx))));
       }},
      {"waits again after the cancellation",
       [](Outside& o) {
         auto [tx, rx] = mpsc::unbounded<int>();
         o.unbounded_tx.push_back(tx);
         return stubborn(std::move(rx));
       }},
  };
  constexpr int kTasks = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counts counts;
    Outside outside;
    {
      Runtime runtime(Runtime::Options{"rt-shutdown", 2});
      block_on(runtime, [](const Case& c, Counts& counts, Outside& o) -> asio::awaitable<void> {
        for (int i = 0; i < kTasks; ++i)
          std::move(spawn(parked(Tracked(counts.live), counts, c.wait(o)))).detach();
        co_await sleep(5ms);
      }(c, counts, outside));
      EXPECT_EQ(counts.live->alive, kTasks) << "all parked before the runtime goes";
    }
    EXPECT_EQ(counts.live->alive, 0);
    EXPECT_EQ(counts.aborted, kTasks);
  }
}

TEST(RuntimeShutdown, ATaskSpawnedWhileTheRuntimeGoesIsCancelledToo) {
  Counts counts;
  auto [tx, rx] = mpsc::unbounded<int>();
  {
    Runtime runtime(Runtime::Options{"rt-shutdown", 1});
    auto h = spawn(runtime, [](mpsc::Receiver<int> rx, Counts& counts) -> asio::awaitable<void> {
      Tracked t(counts.live);
      try {
        co_await rx.recv();
      } catch (const boost::system::system_error&) {
        // Clean-up that starts another task: it must not be left parked either.
        auto [tx2, rx2] = mpsc::unbounded<int>();
        std::move(spawn(parked(Tracked(counts.live), counts, recv_unbounded(std::move(rx2))))).detach();
        tx2 = {};
        std::move(spawn(parked(Tracked(counts.live), counts, nap()))).detach();
      }
    }(std::move(rx), counts));
    std::move(h).detach();
    block_on(runtime, sleep(5ms));
  }
  EXPECT_EQ(counts.live->alive, 0);
  EXPECT_EQ(counts.aborted, 1);  // the nap; the recv saw its channel end
}

// A thread outside the runtime that is handing it a completion (the gate held: the post and its
// copies of the runtime's executors) holds the runtime's going until it is done. Without the wait
// the context, and the strand service under the poster's last strand copy, go first.
TEST(RuntimeShutdown, WaitsForACompletionAnotherThreadIsPosting) {
  auto runtime = std::make_unique<Runtime>(Runtime::Options{"rt-shutdown", 1});
  std::atomic<bool> in_gate{false};
  std::atomic<bool> posted{false};
  // Every strand copy lives in the poster and goes before its gate (a plain context executor
  // holds nothing).
  std::thread poster([&, ex = runtime->executor()] {
    detail::ForeignPostGuard gate(&asio::query(ex, asio::execution::context));
    in_gate = true;
    {
      auto strand = asio::make_strand(ex);
      auto handler = asio::bind_executor(strand, [] {});
      std::this_thread::sleep_for(50ms);
      asio::post(std::move(handler));
    }
    posted = true;
  });
  while (!in_gate) std::this_thread::yield();
  runtime.reset();
  EXPECT_TRUE(posted.load());
  poster.join();
}

// From the runtime's own worker no gate is taken: a completion posted there cannot race the
// runtime's going, and a task that goes away is no reason to wait.
TEST(RuntimeShutdown, ItsOwnWorkersPostWithoutTheGate) {
  Runtime runtime(Runtime::Options{"rt-shutdown", 1});
  auto own = block_on(runtime, []() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    co_return detail::is_own_worker(&asio::query(ex, asio::execution::context));
  }());
  EXPECT_TRUE(own);
  EXPECT_FALSE(detail::is_own_worker(&runtime.context()));  // this thread is not a worker
}

}  // namespace
}  // namespace nuvro::rt::testing
