/*
 * Drives the event bus with recording subscribers and compares what they received: delivery order,
 * the fields an emit fills in, and the effect of a subscriber that emits, subscribes, throws or
 * goes away during a delivery. Several cases share a recorder whose lines, such as "A:1", name the
 * subscriber and the event together, so one vector comparison checks both who was called and in
 * what order. The threaded cases record into plain vectors without a lock of their own and so
 * depend on the bus to run its callbacks one at a time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/clock.hpp"
#include "engine/observe/bus.hpp"

namespace nuvro::observe {
namespace {

// Records, per subscriber name, the tool ids of the events it received.
struct Log {
  // Guards the appends; the tests read lines directly, once their emits have returned.
  std::mutex m;
  std::vector<std::string> lines;
  // The returned callable keeps a pointer to this Log, so the Log must outlive the last emit on
  // that bus. std::get throws for an event of another kind, so these buses may carry only
  // ToolInvoked.
  Subscriber subscriber(std::string name) {
    return [this, name](const Event& e) {
      std::lock_guard lk(m);
      lines.push_back(name + ":" + std::get<ToolInvoked>(e.event).tool_id);
    };
  }
};

ToolInvoked tool(std::string id) { return ToolInvoked{std::move(id), 0, 0, true}; }

TEST(EventBus, EmittingWithoutSubscribersDoesNothingObservable) {
  EventBus bus;
  bus.emit(tool("x"));
  EXPECT_EQ(bus.subscriber_count(), 0u);
}

TEST(EventBus, SubscribersAreCalledInSubscriptionOrderAndOnlyForLaterEvents) {
  EventBus bus;
  Log log;
  bus.subscribe(log.subscriber("A"));
  bus.emit(tool("1"));
  bus.subscribe(log.subscriber("B"));
  bus.emit(tool("2"));
  // B joins between the two emits, so there is no "B:1", and event 2 reaches A before B.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"A:1", "A:2", "B:2"}));
}

TEST(EventBus, CopiesOfTheHandleShareOneSubscriberList) {
  EventBus bus;
  EventBus copy = bus;
  Log log;
  // Subscribing through the copy and emitting through the first handle fails if copying a bus also
  // copied its list.
  copy.subscribe(log.subscriber("A"));
  bus.emit(tool("1"));
  EXPECT_TRUE(copy.same_bus(bus));
  EXPECT_FALSE(EventBus().same_bus(bus));
  EXPECT_EQ(log.lines, std::vector<std::string>{"A:1"});
}

TEST(EventBus, EmitStampsTheTimeAndSetsNoIdsOrTags) {
  EventBus bus;
  std::vector<Event> seen;
  bus.subscribe([&](const Event& e) { seen.push_back(e); });
  // Two clock readings bracket the emits; the bounds are inclusive because all of it may fall
  // within one millisecond.
  const std::int64_t before = now_ms_signed();
  bus.emit(tool("1"));
  bus.emit_in_run(tool("2"), "run-1", std::nullopt);
  bus.emit_in_run(tool("3"), "run-2", "run-1");
  const std::int64_t after = now_ms_signed();
  ASSERT_EQ(seen.size(), 3u);
  for (const Event& e : seen) {
    EXPECT_GE(e.timestamp_ms, before);
    EXPECT_LE(e.timestamp_ms, after);
    EXPECT_FALSE(e.correlation_id);
    EXPECT_TRUE(e.tags.empty());
  }
  EXPECT_EQ(seen[0].run_id, std::nullopt);
  EXPECT_EQ(seen[0].parent_run_id, std::nullopt);
  EXPECT_EQ(seen[1].run_id, "run-1");
  EXPECT_EQ(seen[1].parent_run_id, std::nullopt);
  EXPECT_EQ(seen[2].run_id, "run-2");
  EXPECT_EQ(seen[2].parent_run_id, "run-1");
}

TEST(EventBus, ASubscriberThatEmitsOntoItsOwnBusGetsTheEventDeliveredAfterTheCurrentOne) {
  EventBus bus;
  Log log;
  bus.subscribe(log.subscriber("A"));
  // The nested emit comes when "outer" has reached A but not yet C. Immediate delivery would put
  // "A:inner" before "C:outer". The id test keeps the inner event from emitting again without end.
  bus.subscribe([&](const Event& e) {
    if (std::get<ToolInvoked>(e.event).tool_id == "outer") bus.emit(tool("inner"));
  });
  bus.subscribe(log.subscriber("C"));
  bus.emit(tool("outer"));
  // Everything is delivered before the outer emit returns, one event at a time.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"A:outer", "C:outer", "A:inner", "C:inner"}));
}

TEST(EventBus, ASubscriberThatSubscribesDuringDeliveryAddsOneThatSeesOnlyLaterEvents) {
  EventBus bus;
  Log log;
  bool added = false;
  bus.subscribe([&](const Event&) {
    // Without the flag, event 2 would add another 65 subscribers, among them a second "late".
    if (!added) {
      added = true;
      // Asked from inside a delivery, so the count must be available without waiting for that
      // delivery to end.
      EXPECT_EQ(bus.subscriber_count(), 1u);
      // Many appends, so that a container that moves its elements would move this one.
      for (int i = 0; i < 64; ++i) bus.subscribe([](const Event&) {});
      bus.subscribe(log.subscriber("late"));
    }
  });
  bus.emit(tool("1"));
  bus.emit(tool("2"));
  EXPECT_EQ(log.lines, std::vector<std::string>{"late:2"});
}

TEST(EventBus, AThrowingSubscriberStopsThatDeliveryAndLeavesTheBusUsable) {
  EventBus bus;
  Log log;
  bool boom = true;
  bus.subscribe(log.subscriber("A"));
  bus.subscribe([&](const Event& e) {
    if (boom) {
      bus.emit(tool("queued"));  // dropped with the failed delivery
      throw std::runtime_error("boom");
    }
    (void)e;
  });
  bus.subscribe(log.subscriber("C"));
  EXPECT_THROW(bus.emit(tool("1")), std::runtime_error);
  boom = false;
  bus.emit(tool("2"));  // would deadlock if the mutex had stayed locked
  // "A:1" was recorded before the throw, "C:1" is missing because the exception ended that
  // delivery, and no line for "queued" shows that the waiting event was not carried over into the
  // next emit.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"A:1", "A:2", "C:2"}));
}

TEST(EventBus, ConcurrentEmitsAreDeliveredOneAtATimeInTheSameOrderToEverySubscriber) {
  EventBus bus;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> a, b;  // guarded by the bus's own serialisation
  auto record = [&](std::vector<std::string>& into) {
    return [&](const Event& e) {
      // fetch_add returns the value before the addition, so anything but 0 means another callback
      // was still running.
      if (inside.fetch_add(1) != 0) overlapped = true;
      into.push_back(std::get<ToolInvoked>(e.event).tool_id);
      inside.fetch_sub(1);
    };
  };
  bus.subscribe(record(a));
  bus.subscribe(record(b));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) bus.emit(tool(std::to_string(t) + "-" + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  // 4 threads times 500 emits. The interleaving of the threads is left open; what must hold is
  // that both subscribers saw the same one.
  EXPECT_EQ(a.size(), 2000u);
  EXPECT_EQ(a, b);
}

TEST(EventBus, AnEmitFromAnotherThreadWaitsForTheDeliveryInProgress) {
  EventBus bus;
  std::vector<std::string> seen;
  std::atomic<bool> started{false};
  bus.subscribe([&](const Event& e) {
    const std::string id = std::get<ToolInvoked>(e.event).tool_id;
    seen.push_back(id + "<");
    if (id == "slow") {
      // Set from inside the callback, so the main thread emits only once this delivery is under
      // way. The sleep then keeps it open, and an overlap would show as "fast<" before "slow>".
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    seen.push_back(id + ">");
  });
  std::thread slow([&] { bus.emit(tool("slow")); });
  while (!started) std::this_thread::yield();
  bus.emit(tool("fast"));  // not treated as re-entrant: it blocks until "slow" is done
  slow.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"slow<", "slow>", "fast<", "fast>"}));
}

TEST(EventBus, ATransientSubscriberIsDroppedAfterTheDeliveryThatFindsItGone) {
  EventBus bus;
  Log log;
  bool alive = true;
  int calls = 0;
  bus.subscribe(log.subscriber("A"));
  bus.subscribe_transient([&](const Event&) {
    ++calls;
    // True keeps the subscription; false marks it as gone.
    return alive;
  });
  bus.subscribe(log.subscriber("B"));
  bus.emit(tool("1"));
  alive = false;
  bus.emit(tool("2"));  // finds it gone: the subscribers after it still run
  EXPECT_EQ(bus.subscriber_count(), 2u);
  bus.emit(tool("3"));
  // Called for events 1 and 2; the false returned for 2 removed it, so event 3 no longer reaches
  // it.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"A:1", "B:1", "A:2", "B:2", "A:3", "B:3"}));
}

}  // namespace
}  // namespace nuvro::observe
