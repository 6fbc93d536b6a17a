#include "rt_fixture.hpp"

#include "engine/rt/ticket_gate.hpp"

namespace nuvro::rt::testing {
namespace {

using Gate = RtTest;

TEST_F(Gate, TryEnterGrantsOnlyWhenNoTicketIsOut) {
  run([]() -> asio::awaitable<void> {
    TicketGate g;
    {
      auto pass = g.try_enter();
      EXPECT_TRUE(pass);
      EXPECT_FALSE(g.try_enter());  // held
    }
    {
      auto t = g.ticket();
      EXPECT_FALSE(g.try_enter());  // a ticket taken before it keeps its turn
      auto pass = co_await g.enter(std::move(t));
      EXPECT_FALSE(g.try_enter());
    }
    {
      auto early = g.ticket();
      auto late = g.ticket();
      { auto dropped = std::move(late); }  // given up while the earlier one is out
      EXPECT_FALSE(g.try_enter());
    }
    EXPECT_TRUE(g.try_enter());  // every ticket gone: free again
    // A pass from try_enter hands the turn on to the next ticket.
    auto pass = g.try_enter();
    auto next = g.ticket();
    pass->leave();
    auto entered = co_await g.enter(std::move(next));
    (void)entered;
  }());
}

}  // namespace
}  // namespace nuvro::rt::testing
