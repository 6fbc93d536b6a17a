// An actor system and its runtime dropped with actors idle, busy and stopping: every actor
// runs its stop sequence (post_stop), and instances, queued messages and parked asks are all
// destroyed.
#include "tests/engine/support/tracked.hpp"

#include "engine/actor/actor.hpp"
#include "engine/base/log.hpp"
#include "engine/rt/rt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nuvro::actor::testing {
namespace {

using namespace std::chrono_literals;
using test_support::LiveCount;
using test_support::Tracked;

struct StopLines {
  std::mutex m;
  std::vector<std::string> v;
  void add(std::string s) {
    std::lock_guard lk(m);
    v.push_back(std::move(s));
  }
  bool has(const std::string& s) {
    std::lock_guard lk(m);
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

struct Msg {
  bool block = false;                           // the handler parks for good
  std::optional<Tracked> payload;               // counts a message left in the mailbox
  std::optional<rt::oneshot::Sender<bool>> started;
  std::optional<rt::oneshot::Sender<int>> reply;
};

// Parks in its handler on a Block message, and in post_stop when named "stopping".
struct Holder {
  using Message = Msg;
  Tracked alive;
  std::shared_ptr<StopLines> lines;
  std::string name;

  asio::awaitable<void> handle(Msg m) {
    if (m.started) (void)m.started->send(true);
    if (m.block) co_await rt::sleep(1h);
    if (m.reply) (void)m.reply->send(1);
  }
  asio::awaitable<void> post_stop(ActorContext<Msg>&) {
    lines->add("post_stop " + name);
    if (name == "stopping") co_await rt::sleep(1h);
  }
};

TEST(ActorShutdown, DroppingTheSystemAndItsRuntimeStopsEveryActorAndFreesEverything) {
  log::set_filter("off");
  for (bool system_first : {true, false}) {
    SCOPED_TRACE(system_first ? "system dropped first" : "runtime dropped first");
    auto live = std::make_shared<LiveCount>();
    auto lines = std::make_shared<StopLines>();
    {
      auto runtime = std::make_unique<rt::Runtime>(rt::Runtime::Options{"actor-down", 2});
      auto sys = ActorSystem::create("down", "akka", std::nullopt, std::nullopt, make_timer_scheduler());
      auto ex = asio::any_io_executor(runtime->executor());
      auto spawn = [&](const std::string& name) {
        return *sys->spawn(ActorProps<Holder>{[=] { return Holder{Tracked(live), lines, name}; }}, name, ex);
      };
      auto idle = spawn("idle");
      auto busy = spawn("busy");
      auto stopping = spawn("stopping");

      auto [started_tx, started_rx] = rt::oneshot::channel<bool>();
      busy.tell(Msg{true, std::nullopt, std::move(started_tx)});
      ASSERT_TRUE(started_rx.blocking_recv().value());
      busy.tell(Msg{false, Tracked(live)});  // stays queued behind the parked handler
      // An ask parked on the busy actor's reply.
      std::move(rt::spawn(*runtime, busy.ask<int>([](rt::oneshot::Sender<int> tx) {
        return Msg{false, std::nullopt, std::nullopt, std::move(tx)};
      }))).detach();
      // A child parked in its mailbox, stopped through its parent.
      struct Parent {
        using Message = Msg;
        std::shared_ptr<LiveCount> live;
        std::shared_ptr<StopLines> lines;
        asio::awaitable<void> pre_start(ActorContext<Msg>& ctx) {
          (void)ctx.spawn_child(ActorProps<Holder>{[l = live, j = lines] { return Holder{Tracked(l), j, "child"}; }},
                                "child");
          co_return;
        }
        asio::awaitable<void> handle(Msg) { co_return; }
      };
      (void)sys->spawn(ActorProps<Parent>{[=] { return Parent{live, lines}; }}, "parent", ex);

      stopping.stop();
      for (int i = 0; i < 5000 && !lines->has("post_stop stopping"); ++i) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(lines->has("post_stop stopping"));
      for (int i = 0; i < 5000 && live->alive < 5; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(live->alive, 5) << "four instances and the queued message";

      if (system_first) {
        sys.reset();
        runtime.reset();
      } else {
        runtime.reset();
        sys.reset();
      }
    }
    EXPECT_EQ(live->alive, 0);
    for (const char* name : {"idle", "busy", "stopping", "child"})
      EXPECT_TRUE(lines->has(std::string("post_stop ") + name)) << name;
  }
}

}  // namespace
}  // namespace nuvro::actor::testing
