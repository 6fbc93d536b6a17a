/*
 * Checks the mpsc, broadcast and oneshot channels together with AsyncMutex, ready_any, timeout and
 * task cancellation. Most tests hand a coroutine to the fixture's run and compare what it returns;
 * others send from plain threads, to cross from outside the runtime. Assigning `{}` to a sender or
 * receiver drops that end, which is how closing is provoked. Short sleeps give a spawned task time
 * to reach its wait before the next step, so the order of waiters rests on them.
 */
#include "rt_fixture.hpp"

#include "engine/base/log.hpp"
#include "engine/rt/broadcast_next.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nuvro::rt::testing {
namespace {

using Mpsc = RtTest;
using Bounded = RtTest;
using Broadcast = RtTest;
using Oneshot = RtTest;

TEST_F(Mpsc, ValuesArriveInSendOrderAndTheEndComesAfterTheLastSender) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = mpsc::unbounded<int>();
    auto tx2 = tx;
    for (int i = 0; i < 5; ++i) (void)tx.send(i);
    // Only one of two senders goes here, so the channel stays open and the send through tx2 still
    // arrives.
    tx = {};
    (void)tx2.send(5);
    // Takes 0 out ahead of the loop, which is why the collected values start at 1.
    EXPECT_EQ(rx.try_recv().value(), 0);
    // The loop below ends only when recv reports the end, so the last sender has to be gone before
    // it starts.
    tx2 = {};
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(Mpsc, ASendToAGoneReceiverGivesTheValueBack) {
  auto [tx, rx] = mpsc::unbounded<std::string>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  // From here a send has nobody to reach, and the refused string must come back inside the error.
  rx = {};
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("lost");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value, "lost");
}

TEST_F(Mpsc, DroppingTheReceiverDestroysQueuedValuesAtOnce) {
  auto item = std::make_shared<int>(1);
  auto [tx, rx] = mpsc::unbounded<std::shared_ptr<int>>();
  (void)tx.send(item);
  (void)tx.send(item);
  // One reference is the test's own and two are the queued copies.
  EXPECT_EQ(item.use_count(), 3);
  { auto gone = std::move(rx); }
  // The count falls from 3 to 1 only if both queued copies were destroyed along with the receiver;
  // tx still lives, so the sender's end cannot have done it.
  EXPECT_EQ(item.use_count(), 1);  // while a sender is still alive
}

TEST_F(Mpsc, ForeignThreadsSendAndEachSendersOrderHolds) {
  constexpr int kThreads = 6, kEach = 20000;
  auto [tx, rx] = mpsc::unbounded<std::pair<int, int>>();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([tx, t]() mutable {
      for (int i = 0; i < kEach; ++i) (void)tx.send({t, i});
    });
  // Each thread owns a copy of the sender that goes when the thread finishes. The test's own must
  // go too, or the receive loop would wait forever after the last value.
  tx = {};
  bool ordered = run([](mpsc::Receiver<std::pair<int, int>>& rx) -> asio::awaitable<bool> {
    // Holds, per thread, the number expected next. Values of different threads may interleave
    // freely; only the order within one thread is checked.
    std::vector<int> next(kThreads, 0);
    int n = 0;
    bool ok = true;
    while (auto v = co_await rx.recv()) {
      ok = ok && v->second == next[v->first];
      next[v->first] = v->second + 1;
      ++n;
    }
    // The count of 6 * 20000 = 120000 also catches values lost at the end of a thread's run, which
    // the order check alone would not notice.
    co_return ok && n == kThreads * kEach;
  }(rx));
  for (auto& t : ts) t.join();
  EXPECT_TRUE(ordered);
}

TEST_F(Bounded, ASendWaitsForRoomAndWaitingSendersGoInArrivalOrder) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = mpsc::bounded<int>(2);
    EXPECT_TRUE(tx.try_send(0).has_value());
    EXPECT_TRUE(tx.try_send(1).has_value());
    // 0 and 1 fill the capacity of 2, so a third value is refused at once instead of waiting.
    auto full = tx.try_send(9);
    EXPECT_EQ(full.error().kind, TrySendError<int>::Kind::Full);
    std::vector<JoinHandle<void>> hs;
    for (int i = 2; i < 5; ++i) {
      // The sender and number are parameters, not captures: parameters are copied into the
      // coroutine's frame, while the lambda object is a temporary that is gone before the task
      // resumes.
      hs.push_back(spawn([](mpsc::Sender<int> tx, int i) -> asio::awaitable<void> {
        EXPECT_TRUE((co_await tx.send(i)).has_value());
      }(tx, i)));
      co_await sleep(5ms);  // lets sender i queue up before sender i+1
    }
    // Three senders are waiting by now, yet their values do not count towards the size.
    EXPECT_EQ(rx.size(), 2u);
    // The waiting tasks hold their own copies, so the channel closes only after 2, 3 and 4 have
    // gone in and those tasks have ended.
    tx = {};
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    for (auto& h : hs) co_await h.join();
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(Bounded, AWaitingSendGetsItsValueBackWhenTheReceiverGoes) {
  auto r = run([]() -> asio::awaitable<std::expected<void, SendError<int>>> {
    auto [tx, rx] = mpsc::bounded<int>(1);
    (void)tx.try_send(1);
    auto h = spawn([](mpsc::Sender<int> tx) -> asio::awaitable<std::expected<void, SendError<int>>> {
      co_return co_await tx.send(2);
    }(tx));
    // Lets the spawned send find the channel full and start waiting before the receiver is
    // dropped.
    co_await sleep(5ms);
    rx = {};
    // The join has a result of its own around that of the task; value() takes off the outer one
    // and leaves what the send returned.
    co_return (co_await h.join()).value();
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value, 2);
}

TEST_F(Broadcast, EveryReceiverSeesEveryValueSentAfterItSubscribed) {
  run([]() -> asio::awaitable<void> {
    auto [tx, a] = broadcast::channel<int>(8);
    // A successful send returns the number of receivers it reached: 1 with only `a`, then 2 once
    // `b` has subscribed.
    EXPECT_EQ(tx.send(1).value(), 1u);
    auto b = tx.subscribe();
    EXPECT_EQ(tx.send(2).value(), 2u);
    EXPECT_EQ((co_await a.recv()).value(), 1);
    EXPECT_EQ((co_await a.recv()).value(), 2);
    // The first value `b` gets is 2, since 1 was sent before it subscribed.
    EXPECT_EQ((co_await b.recv()).value(), 2);
    tx = {};
    EXPECT_EQ((co_await a.recv()).error().kind, broadcast::RecvError::Kind::Closed);
  }());
}

TEST_F(Broadcast, ASlowReceiverLosesTheOldestAndIsToldHowMany) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = broadcast::channel<int>(2);
    for (int i = 0; i < 5; ++i) (void)tx.send(i);
    tx = {};
    auto lag = co_await rx.recv();
    // Five values went into a channel that keeps two, so 0, 1 and 2 were lost and the first read
    // reports a lag of 3 instead of a value.
    EXPECT_EQ(lag.error(), (broadcast::RecvError{broadcast::RecvError::Kind::Lagged, 3}));
    // The values still kept are read after the close.
    EXPECT_EQ((co_await rx.recv()).value(), 3);
    EXPECT_EQ((co_await rx.recv()).value(), 4);
    EXPECT_EQ((co_await rx.recv()).error().kind, broadcast::RecvError::Kind::Closed);
  }());
}

// Reads that must not wait: what recv would give when it is there now, nothing while the channel
// is empty, and the end once the senders are gone and what was kept is read (a lag is skipped).
TEST_F(RtTest, ReadsWithoutWaitingGiveAValueTheEndOrNothing) {
  using Next = std::optional<std::optional<int>>;
  auto [mtx, mrx] = mpsc::unbounded<int>();
  auto [btx, brx] = broadcast::channel<int>(2);
  auto mpsc_next = [&rx = mrx] { return mpsc::try_next(rx); };
  auto broadcast_next = [&rx = brx] { return broadcast::try_next_skipping_lag(rx); };
  // An empty outer optional means nothing to read yet. Next(std::in_place) is a filled outer one
  // around an empty inner one, which stands for the end.
  EXPECT_EQ(mpsc_next(), Next());
  EXPECT_EQ(broadcast_next(), Next());
  for (int i = 0; i < 5; ++i) {
    (void)mtx.send(i);
    (void)btx.send(i);
  }
  mtx = {};
  btx = {};
  std::vector<Next> m, b;
  // One read more than the five values, so that the sixth shows the end.
  for (int i = 0; i < 6; ++i) m.push_back(mpsc_next());
  // The broadcast channel keeps only 3 and 4; the helper passes over the lag, so three reads give
  // both values and then the end.
  for (int i = 0; i < 3; ++i) b.push_back(broadcast_next());
  EXPECT_EQ(m, (std::vector<Next>{Next(0), Next(1), Next(2), Next(3), Next(4), Next(std::in_place)}));
  EXPECT_EQ(b, (std::vector<Next>{Next(3), Next(4), Next(std::in_place)}));
}

// A named channel logs each lag once, when the receiver meets it; a reader that keeps up, or a
// channel without a name, logs nothing.
TEST_F(Broadcast, ALagIsLoggedOncePerEpisodeWithTheStreamAndHowManyWereSkipped) {
  struct Case {
    const char* what;
    broadcast::Name name;
    std::vector<int> sends;  // values sent before each round of reading everything
    std::vector<std::string> warned;  // "stream skipped" per warning
  };
  // The channel below keeps 4 values: a round of 10 skips 6, a round of 7 skips 3, and rounds of 3
  // or 4 skip none and so must not warn.
  const std::vector<Case> cases = {
      {"keeps up", {"nuvro_test::bus", "TestStream"}, {4, 4, 4}, {}},
      {"one episode", {"nuvro_test::bus", "TestStream"}, {10}, {"TestStream 6"}},
      {"two episodes", {"nuvro_test::bus", "TestStream"}, {10, 3, 7}, {"TestStream 6", "TestStream 3"}},
      {"unnamed", {}, {10}, {}},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the warnings of one case out of the next.
    log::Capture capture(log::Level::Warn);
    run([&]() -> asio::awaitable<void> {
      auto [tx, rx] = broadcast::channel<int>(4, c.name);
      int next = 0;
      for (int n : c.sends) {
        for (int i = 0; i < n; ++i) (void)tx.send(next++);
        // Only Empty ends the round; a lag error is passed over and reading goes on. The sender is
        // alive throughout, so the loop cannot meet a close, on which it would spin forever.
        for (;;) {
          auto r = rx.try_recv();
          if (!r && r.error().kind == broadcast::TryRecvError::Kind::Empty) break;
        }
      }
      co_return;
    }());
    std::vector<std::string> warned;
    for (const log::Event& e : capture.events()) {
      EXPECT_EQ(e.target, "nuvro_test::bus") << c.what;
      EXPECT_EQ(e.field("capacity"), "4") << c.what;
      warned.push_back(e.field("stream").value_or("?") + " " + e.field("skipped").value_or("?"));
    }
    EXPECT_EQ(warned, c.warned) << c.what;
  }
}

TEST_F(Broadcast, ASendWithoutReceiversGivesTheValueBack) {
  auto [tx, rx] = broadcast::channel<int>(1);
  rx = {};
  EXPECT_EQ(tx.send(7).error().value, 7);
  // Losing its last receiver does not finish the channel: a new one can subscribe, and it does not
  // see the refused 7.
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error().kind, broadcast::TryRecvError::Kind::Empty);
}

TEST_F(Oneshot, TheValueOrTheCloseReachesTheReceiver) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = oneshot::channel<int>();
    auto h = spawn([](oneshot::Sender<int> tx) -> asio::awaitable<void> {
      co_await sleep(2ms);
      // The task owns the sender and keeps using it after the first send, to show that a second
      // value is refused.
      EXPECT_TRUE(tx.send(4).has_value());
      EXPECT_FALSE(tx.send(5).has_value());  // spent
    }(std::move(tx)));
    EXPECT_EQ((co_await rx.recv()).value(), 4);
    auto [tx2, rx2] = oneshot::channel<int>();
    // Dropping the sender without sending must wake the receiver with an error, not leave it
    // waiting.
    tx2 = {};
    EXPECT_FALSE((co_await rx2.recv()).has_value());
    co_await h.join();
  }());
}

TEST_F(Oneshot, AForeignThreadFulfilsWhatATaskAwaits) {
  auto [tx, rx] = oneshot::channel<std::string>();
  std::thread t([tx = std::move(tx)]() mutable {
    // Gives the coroutine time to be waiting already, so that the value has to wake it from a
    // thread outside the runtime.
    std::this_thread::sleep_for(5ms);
    (void)tx.send("from outside");
  });
  auto v = run([](oneshot::Receiver<std::string>& rx) -> asio::awaitable<std::string> {
    co_return (co_await rx.recv()).value();
  }(rx));
  t.join();
  EXPECT_EQ(v, "from outside");
  auto [tx2, rx2] = oneshot::channel<int>();
  rx2 = {};
  EXPECT_TRUE(tx2.is_closed());
  // Here the error is the refused value itself, with no wrapper around it as in the mpsc and
  // broadcast sends.
  EXPECT_EQ(tx2.send(1).error(), 1);
}

// A watch that missed the value or the close would hold the test for its whole (long) time.
TEST_F(Oneshot, AWatchEndsWithTheValueOrTheCloseAndElseGivesUpWhenItsTimeIsOver) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_FALSE(rx.ready_within(1us));
  (void)tx.send(3);
  // Even with no time to wait, the watch looks once and finds the value; the try_recv that follows
  // shows that looking did not take it.
  EXPECT_TRUE(rx.ready_within(0ns));
  EXPECT_EQ(rx.try_recv().value(), 3);
  auto [tx2, rx2] = oneshot::channel<int>();
  tx2 = {};
  // A close counts as ready too, since there is nothing more to wait for.
  EXPECT_TRUE(rx2.ready_within(0ns));
  if (!spinning_pays()) GTEST_SKIP() << "one CPU: a watch only looks once";
  for (bool send : {true, false}) {
    auto [tx3, rx3] = oneshot::channel<int>();
    // The sender moves into the thread; when `send` is false it is destroyed unused as the thread
    // ends, and that is the close the watch must notice.
    std::thread t([tx3 = std::move(tx3), send]() mutable {
      std::this_thread::sleep_for(2ms);
      if (send) (void)tx3.send(5);
    });
    EXPECT_TRUE(rx3.ready_within(60s)) << send;
    t.join();
    EXPECT_EQ(rx3.try_recv().has_value(), send);
  }
}

// Every wait of the toolkit, cancelled by aborting the task that waits: the task must
// end as cancelled, and the primitive must still work for the next waiter.
TEST_F(RtTest, EveryAwaitableResumesWithOperationAbortedWhenItsTaskIsAborted) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>()> wait;  // a wait that would never end
    std::function<asio::awaitable<void>()> after;  // the primitive still works
  };
  auto [utx, urx] = mpsc::unbounded<int>();
  // Capacity 1 is filled with 0 further on, so the send of 1 in the table has to wait.
  auto [btx, brx] = mpsc::bounded<int>(1);
  (void)btx.try_send(0);
  auto [ctx, crx] = broadcast::channel<int>(4);
  auto [otx, orx] = oneshot::channel<int>();
  AsyncMutex mx;
  auto held = mx.try_lock();
  auto [j_tx, j_rx] = oneshot::channel<int>();
  // A task for the join case to wait on; it ends only once j_tx sends.
  auto forever = spawn(rt(), [](oneshot::Receiver<int> rx) -> asio::awaitable<int> {
    co_return (co_await rx.recv()).value_or(0);
  }(std::move(j_rx)));

  // These coroutine lambdas may capture, because the table keeps the lambda objects alive while
  // their coroutines are suspended, and the primitives captured by reference are declared before
  // it.
  std::vector<Case> cases;
  cases.push_back({"mpsc recv", [&]() -> asio::awaitable<void> { co_await urx.recv(); },
                   [&]() -> asio::awaitable<void> {
                     (void)utx.send(1);
                     EXPECT_EQ(*(co_await urx.recv()), 1);
                   }});
  cases.push_back({"bounded send", [&]() -> asio::awaitable<void> { co_await btx.send(1); },
                   [&]() -> asio::awaitable<void> {
                     // Taking 0 makes room. Had the aborted send stayed queued, its 1 could now
                     // enter and the next read would not find the channel empty.
                     EXPECT_EQ(*(co_await brx.recv()), 0);
                     EXPECT_EQ(brx.try_recv().error(), TryRecvError::Empty);  // 1 never entered
                   }});
  cases.push_back({"broadcast recv", [&]() -> asio::awaitable<void> { co_await crx.recv(); },
                   [&]() -> asio::awaitable<void> {
                     (void)ctx.send(3);
                     EXPECT_EQ((co_await crx.recv()).value(), 3);
                   }});
  cases.push_back({"oneshot recv", [&]() -> asio::awaitable<void> { co_await orx.recv(); },
                   [&]() -> asio::awaitable<void> {
                     (void)otx.send(8);
                     EXPECT_EQ((co_await orx.recv()).value(), 8);
                   }});
  cases.push_back({"mutex lock", [&]() -> asio::awaitable<void> { co_await mx.lock(); },
                   [&]() -> asio::awaitable<void> {
                     // Releases the lock taken before the table was built. A cancelled waiter
                     // still in the queue would be given it, and the lock call below would hang.
                     held.reset();
                     auto g = co_await mx.lock();
                     EXPECT_TRUE(g);
                   }});
  cases.push_back({"sleep", []() -> asio::awaitable<void> { co_await sleep(1h); },
                   []() -> asio::awaitable<void> { co_await sleep(1ms); }});
  // Aborting the task that joins must leave the joined one running, so `forever` can still deliver
  // its 6 afterwards.
  cases.push_back({"join", [&]() -> asio::awaitable<void> { co_await forever.join(); },
                   [&]() -> asio::awaitable<void> {
                     (void)j_tx.send(6);
                     EXPECT_EQ((co_await forever.join()).value(), 6);
                   }});
  // Relies on the order of the cases: the earlier ones have read back what they sent to urx and
  // crx, so both are empty but open and the wait has no reason to end.
  cases.push_back({"ready_any",
                   [&]() -> asio::awaitable<void> { co_await ready_any(std::nullopt, urx, crx); },
                   []() -> asio::awaitable<void> { co_return; }});
  cases.push_back({"spawn_blocking",
                   []() -> asio::awaitable<void> {
                     // The blocking call lasts 50ms and the abort comes after about 10ms, so it
                     // strikes while the task is still waiting for the result.
                     co_await spawn_blocking([] { std::this_thread::sleep_for(50ms); });
                   },
                   []() -> asio::awaitable<void> { co_return; }});
  cases.push_back({"timeout", []() -> asio::awaitable<void> { co_await timeout(1h, sleep(1h)); },
                   []() -> asio::awaitable<void> { co_return; }});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = spawn(rt(), c.wait());
    // Time for the task to reach its wait, so that the abort interrupts the wait and not a task
    // that has yet to start.
    std::this_thread::sleep_for(10ms);
    h.abort();
    auto r = h.blocking_join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().display();
    // Runs only after the join has shown the cancelled task to be over, so nothing of the old wait
    // competes with the new one.
    run(c.after());
  }
}

TEST_F(RtTest, ReadyAnyNamesAReadyReceiverOrTheTimeout) {
  run([]() -> asio::awaitable<void> {
    auto [atx, arx] = mpsc::unbounded<int>();
    auto [btx, brx] = mpsc::unbounded<int>();
    // The result is the index of a ready receiver; with two receivers, 2 is one past the last and
    // means the time ran out.
    EXPECT_EQ(co_await ready_any(5ms, arx, brx), 2u);
    (void)btx.send(1);
    EXPECT_EQ(co_await ready_any(std::nullopt, arx, brx), 1u);
    auto h = spawn([](mpsc::UnboundedSender<int> tx) -> asio::awaitable<void> {
      co_await sleep(5ms);
      (void)tx.send(2);
    }(atx));
    // Empties brx, so that only arx can become ready in the next wait.
    EXPECT_EQ(brx.try_recv().value(), 1);
    EXPECT_EQ(co_await ready_any(1s, arx, brx), 0u);
    EXPECT_EQ(arx.try_recv().value(), 2);  // readiness took nothing
    co_await h.join();
  }());
}

TEST_F(RtTest, MutexWaitersGetTheLockInTheOrderTheyAsked) {
  auto order = run([]() -> asio::awaitable<std::vector<int>> {
    AsyncMutex mx;
    std::vector<int> order;
    auto first = co_await mx.lock();
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 6; ++i) {
      hs.push_back(spawn([](AsyncMutex& mx, std::vector<int>& order, int i) -> asio::awaitable<void> {
        auto g = co_await mx.lock();
        // The tasks append while holding the lock, so the vector records the order in which the
        // lock was granted.
        order.push_back(i);
        co_await sleep(0ms);
      }(mx, order, i)));
      // Lets waiter i join the queue before waiter i+1 is spawned.
      co_await sleep(3ms);
    }
    EXPECT_FALSE(mx.try_lock().has_value());  // waiters queue: no barging
    first.unlock();
    for (auto& h : hs) co_await h.join();
    // Each guard goes with its task, so after the joins nobody holds the lock.
    EXPECT_FALSE(mx.is_locked());
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(RtTest, ACancelledMutexWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  run([]() -> asio::awaitable<void> {
    AsyncMutex mx;
    auto g = co_await mx.lock();
    auto quitter = spawn([](AsyncMutex& mx) -> asio::awaitable<void> { co_await mx.lock(); }(mx));
    co_await sleep(3ms);
    auto next = spawn([](AsyncMutex& mx) -> asio::awaitable<bool> {
      auto g = co_await mx.lock();
      co_return bool(g);
    }(mx));
    co_await sleep(3ms);
    // The quitter stands ahead of `next` in the queue. Were it left there, the unlock would pass
    // the lock to a dead waiter and `next` would never finish.
    quitter.abort();
    EXPECT_TRUE((co_await quitter.join()).error().is_cancelled());
    g.unlock();
    EXPECT_TRUE((co_await next.join()).value());
  }());
}

TEST_F(RtTest, TimeoutGivesTheValueInTimeOrElapsedAfterCancellingTheBody) {
  run([]() -> asio::awaitable<void> {
    auto fast = co_await timeout(1s, []() -> asio::awaitable<int> {
      co_await sleep(1ms);
      co_return 5;
    }());
    EXPECT_EQ(fast.value(), 5);
    // Lives outside the body and is set by its handler. Reading it right after the timeout returns
    // shows that the body was unwound by then, not merely left behind.
    bool unwound = false;
    auto slow = co_await timeout(5ms, [](bool& unwound) -> asio::awaitable<int> {
      try {
        co_await sleep(1h);
      } catch (const boost::system::system_error&) {
        unwound = true;
        // Passed on so that the body ends as cancelled instead of returning 0.
        throw;
      }
      co_return 0;
    }(unwound));
    EXPECT_FALSE(slow.has_value());
    EXPECT_TRUE(unwound);
    bool threw = false;
    try {
      // An exception from the body itself must come through the timeout unchanged, not be turned
      // into an elapsed result.
      co_await timeout(1h, []() -> asio::awaitable<void> {
        co_await sleep(1ms);
        throw std::runtime_error("inner");
      }());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }());
}

}  // namespace
}  // namespace nuvro::rt::testing
