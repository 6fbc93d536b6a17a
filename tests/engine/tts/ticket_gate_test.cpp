/*
 * Checks that a TicketGate admits waiters in the order their tickets were taken. The one test
 * takes five tickets up front, drops one, lets another time out while it waits and enters the rest
 * out of order through enter_and_note, which records each id once admitted.
 */
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rt/rt.hpp"
#include "engine/rt/ticket_gate.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::rt {
namespace {

using namespace std::chrono_literals;

class TicketGateTest : public test_support::RuntimeTest {
 protected:
  TicketGateTest() : RuntimeTest("gate-test", "gate-block") {}
};

// `pass` lives until the coroutine ends, so the turn is held across the sleep.
asio::awaitable<void> enter_and_note(TicketGate* g, TicketGate::Ticket t, int id, std::vector<int>* order) {
  auto pass = co_await g->enter(std::move(t));
  order->push_back(id);
  co_await rt::sleep(1ms);
}

// Entries follow the tickets, not the order the waits start; a ticket dropped unused and a
// cancelled wait give their turns up.
TEST_F(TicketGateTest, TurnsFollowTicketsAndUnusedOnesStepAside) {
  run([]() -> asio::awaitable<void> {
    TicketGate g;
    std::vector<int> order;
    std::vector<TicketGate::Ticket> tickets;
    for (int i = 0; i < 5; ++i) tickets.push_back(g.ticket());
    {
      auto dropped = std::move(tickets[1]);  // never enters
    }
    // Ticket 4 starts waiting first and still has to come last.
    auto late = rt::spawn(enter_and_note(&g, std::move(tickets[4]), 4, &order));
    auto wait = rt::timeout(5ms, g.enter(std::move(tickets[2])));
    auto cancelled = co_await std::move(wait);
    EXPECT_FALSE(cancelled);  // ticket 0 still holds its turn back
    auto mid = rt::spawn(enter_and_note(&g, std::move(tickets[3]), 3, &order));
    co_await rt::sleep(5ms);
    EXPECT_TRUE(order.empty());
    auto first = rt::spawn(enter_and_note(&g, std::move(tickets[0]), 0, &order));
    EXPECT_TRUE(co_await first.join());
    EXPECT_TRUE(co_await mid.join());
    EXPECT_TRUE(co_await late.join());
    EXPECT_EQ(order, (std::vector<int>{0, 3, 4}));
    // A new ticket gets through within the second only if none of the five earlier ones still
    // blocks the gate.
    auto enter = rt::timeout(1s, g.enter(g.ticket()));
    auto again = co_await std::move(enter);
    EXPECT_TRUE(again);
  }());
}

}  // namespace
}  // namespace nuvro::rt
