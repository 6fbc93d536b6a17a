// Many senders into one mailbox at once, a stop racing them, and a handler that wakes an
// actor which then needs the waker: per-sender order, nothing lost or destroyed twice, no
// stall, on one worker and on several.
#include "tests/engine/actor/actor_fixture.hpp"
#include "tests/engine/support/tracked.hpp"

#include <future>
#include <map>

namespace nuvro::actor::testing {
namespace {

using test_support::LiveCount;
using test_support::Tracked;

struct Numbered {
  int sender = 0;
  int n = 0;
  // Set up: how many to expect in all, and whom to tell once they are in.
  int expect = 0;
  std::optional<rt::oneshot::Sender<std::string>> done;
};

// Checks that each sender's numbers arrive one after another; reports "ok" or the first gap.
struct Checker {
  using Message = Numbered;
  std::map<int, int> next;
  int expect = 0, seen = 0;
  std::string fault;
  std::optional<rt::oneshot::Sender<std::string>> done;

  asio::awaitable<void> handle(Numbered m) {
    if (m.done) {
      expect = m.expect;
      done = std::move(m.done);
      co_return;
    }
    int& want = next[m.sender];
    if (m.n != want && fault.empty())
      fault = "sender " + std::to_string(m.sender) + ": got " + std::to_string(m.n) + ", wanted " +
              std::to_string(want);
    want = m.n + 1;
    if (++seen == expect) (void)done->send(fault.empty() ? "ok" : fault);
  }
};

struct Go {
  int sender = 0;
  int from = 0;
  int count = 0;
  std::optional<ActorRef<Numbered>> to;
};

// Tells its numbers in slices from its handler, telling itself to go on in between.
struct Teller {
  using Message = Go;
  asio::awaitable<void> handle(Go g, ActorContext<Go>& ctx) {
    int end = std::min(g.from + 50, g.count);
    for (int i = g.from; i < end; ++i) g.to->tell(Numbered{g.sender, i});
    if (end < g.count) ctx.self().tell(Go{g.sender, end, g.count, g.to});
    co_return;
  }
};

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

class MailboxTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  MailboxTest()
      : rt_(std::make_unique<rt::Runtime>(rt::Runtime::Options{"mailbox-test", GetParam()})),
        sys_(ActorSystem::create("mb", "akka", std::nullopt, std::nullopt, make_timer_scheduler())),
        ex_(rt_->executor()) {
    log::set_filter("off");
  }
  ~MailboxTest() override {
    rt::block_on(*rt_, sys_->terminate());
    sys_.reset();
    rt_.reset();
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    auto r = rt::block_on(*rt_, rt::timeout(20s, std::move(body)));
    if (!r) throw std::runtime_error("test body timed out");
    return std::move(*r);
  }

  std::unique_ptr<rt::Runtime> rt_;
  std::shared_ptr<ActorSystem> sys_;
  asio::any_io_executor ex_;
};

TEST_P(MailboxTest, EachSendersMessagesArriveInItsOwnOrderWhateverTheOthersDo) {
  constexpr int kThreads = 4, kActors = 4, kEach = 3000;
  auto checker = *sys_->spawn(ActorProps<Checker>{[] { return Checker{}; }}, "checker", ex_);
  auto [tx, rx] = rt::oneshot::channel<std::string>();
  checker.tell(Numbered{0, 0, (kThreads + kActors) * kEach, std::move(tx)});

  std::vector<ActorRef<Go>> tellers;
  for (int a = 0; a < kActors; ++a)
    tellers.push_back(*sys_->spawn(ActorProps<Teller>{[] { return Teller{}; }}, "teller" + std::to_string(a), ex_));
  for (int a = 0; a < kActors; ++a) tellers[a].tell(Go{100 + a, 0, kEach, checker});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([checker, t] {
      for (int i = 0; i < kEach; ++i) checker.tell(Numbered{t, i});
    });
  for (auto& t : threads) t.join();

  auto verdict = run([](rt::oneshot::Receiver<std::string> rx) -> asio::awaitable<std::string> {
    auto r = co_await rx.recv();
    co_return r ? *r : std::string("checker went away");
  }(std::move(rx)));
  EXPECT_EQ(verdict, "ok");
}

struct Payload {
  Tracked t;
};

struct Sink {
  using Message = Payload;
  std::shared_ptr<std::atomic<int>> handled;
  asio::awaitable<void> handle(Payload) {
    ++*handled;
    co_return;
  }
};

struct CountingDeadLetters : DeadLetterObserver {
  std::atomic<int> n{0};
  void record_dead_letter(const ActorPath&, const std::optional<ActorPath>&, std::string_view) override { ++n; }
};

TEST_P(MailboxTest, AStopRacingTheSendersDestroysEveryMessageOnceAndRefusesTheLateOnes) {
  constexpr int kThreads = 4, kEach = 4000;
  auto live = std::make_shared<LiveCount>();
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto dead = std::make_shared<CountingDeadLetters>();
  sys_->set_dead_letter_observer(dead);
  auto sink = *sys_->spawn(ActorProps<Sink>{[handled] { return Sink{handled}; }}, "sink", ex_);
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, sink] {
      for (int i = 0; i < kEach; ++i) {
        sink.tell(Payload{Tracked(live)});
        ++sent;
      }
    });
  while (sent.load() < kThreads * kEach / 2) std::this_thread::yield();
  sink.stop();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(eventually([&] { return !sys_->lookup("sink") && live->alive.load() == 0; }))
      << live->alive.load() << " messages still alive";
  // Once the actor is gone, a tell is refused and reported.
  int before = dead->n.load();
  int late = 0;
  EXPECT_TRUE(eventually([&] {
    ++late;
    sink.tell(Payload{Tracked(live)});
    return dead->n.load() > before;
  }));
  EXPECT_EQ(live->alive.load(), 0);
  EXPECT_LE(handled->load() + dead->n.load(), kThreads * kEach + late);
}

struct Ask {
  int v = 0;
  rt::oneshot::Sender<int> reply;
};

struct Work {
  int v = 0;
  std::optional<ActorRef<Ask>> back;
  int expect = 0;
  std::optional<rt::oneshot::Sender<std::string>> done;
};

// Asks back the actor whose handler woke it, before its own handler can finish.
struct AskBack {
  using Message = Work;
  int expect = 0, seen = 0;
  std::string fault;
  std::optional<rt::oneshot::Sender<std::string>> done;
  asio::awaitable<void> handle(Work w) {
    if (w.done) {
      expect = w.expect;
      done = std::move(w.done);
      co_return;
    }
    auto r = co_await w.back->ask<int>([v = w.v](rt::oneshot::Sender<int> tx) { return Ask{v, std::move(tx)}; });
    if ((!r || *r != 2 * w.v) && fault.empty()) fault = "bad answer for " + std::to_string(w.v);
    if (++seen == expect) (void)done->send(fault.empty() ? "ok" : fault);
  }
};

struct Kick {
  int count = 0;
  std::optional<ActorRef<Work>> to;
  std::optional<ActorRef<Ask>> self_ask;
};

// Both kinds of message on one actor: it tells the other actor from one handler and
// answers that actor's asks in the next.
struct Both {
  using Message = std::variant<Kick, Ask>;
  asio::awaitable<void> handle(Message m) {
    if (auto* k = std::get_if<Kick>(&m)) {
      for (int i = 0; i < k->count; ++i) k->to->tell(Work{i, k->self_ask});
    } else {
      auto& a = std::get<Ask>(m);
      (void)a.reply.send(a.v * 2);
    }
    co_return;
  }
};

TEST_P(MailboxTest, AnActorWokenByAHandlerCanAskItsWakerBackWithoutAStall) {
  constexpr int kCount = 500;
  auto asker = *sys_->spawn(ActorProps<AskBack>{[] { return AskBack{}; }}, "asker", ex_);
  auto both = *sys_->spawn(ActorProps<Both>{[] { return Both{}; }}, "both", ex_);
  // The asker asks `both` through an adapter that wraps each ask into both's own message.
  struct Forward : AdapterTarget<std::variant<Kick, Ask>> {
    ActorRef<std::variant<Kick, Ask>> to;
    explicit Forward(ActorRef<std::variant<Kick, Ask>> t) : to(std::move(t)) {}
    void deliver(std::variant<Kick, Ask> m) override { to.tell(std::move(m)); }
    void deliver_system(SystemMessage m) override { to.send_system(std::move(m)); }
  };
  auto asks = ActorRef<Ask>::adapter<std::variant<Kick, Ask>>(
      both.path(), std::make_shared<Forward>(both),
      [](Ask a, std::optional<ActorRef<Ask>>) { return std::variant<Kick, Ask>(std::move(a)); });
  auto [tx, rx] = rt::oneshot::channel<std::string>();
  asker.tell(Work{0, std::nullopt, kCount, std::move(tx)});
  both.tell(Kick{kCount, asker, asks});
  auto verdict = run([](rt::oneshot::Receiver<std::string> rx) -> asio::awaitable<std::string> {
    auto r = co_await rx.recv();
    co_return r ? *r : std::string("asker went away");
  }(std::move(rx)));
  EXPECT_EQ(verdict, "ok");
}

struct Loop {
  std::optional<ActorRef<Payload>> to;
};

// Wakes its sink from every handler and goes on forever, until told to quit.
struct Looper {
  using Message = Loop;
  std::shared_ptr<LiveCount> live;
  std::shared_ptr<std::atomic<bool>> quit;
  asio::awaitable<void> handle(Loop l, ActorContext<Loop>& ctx) {
    for (int i = 0; i < 10; ++i) l.to->tell(Payload{Tracked(live)});
    if (!quit->load()) ctx.self().tell(std::move(l));
    co_return;
  }
};

// On one worker, a pair that never runs out of work still leaves room for everything else.
TEST(MailboxFairness, APairTakingTurnsForeverStillLetsOtherTasksRun) {
  log::set_filter("off");
  auto runtime = std::make_unique<rt::Runtime>(rt::Runtime::Options{"mb-fair", 1});
  auto sys = ActorSystem::create("fair", "akka", std::nullopt, std::nullopt, make_timer_scheduler());
  asio::any_io_executor ex(runtime->executor());
  auto live = std::make_shared<LiveCount>();
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto quit = std::make_shared<std::atomic<bool>>(false);
  auto sink = *sys->spawn(ActorProps<Sink>{[handled] { return Sink{handled}; }}, "sink", ex);
  auto looper = *sys->spawn(ActorProps<Looper>{[=] { return Looper{live, quit}; }}, "looper", ex);
  looper.tell(Loop{sink});
  ASSERT_TRUE(eventually([&] { return handled->load() > 10000; }));
  // Waited for from here: a starved worker would fire no timer either.
  auto ran = std::make_shared<std::promise<void>>();
  auto other = ran->get_future();
  std::move(rt::spawn(*runtime, [](std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
    p->set_value();
    co_return;
  }(ran))).detach();
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
  quit->store(true);
  rt::block_on(*runtime, sys->terminate());
  sys.reset();
  runtime.reset();
  EXPECT_EQ(live->alive.load(), 0);
}

// The actor woken lives on another runtime, whose only worker is held until the waker's next
// message: the waker must go on without waiting for it.
TEST(MailboxAcrossRuntimes, AHandlerWakingAnActorOnAnotherRuntimeGoesOnWithoutIt) {
  struct Step {
    std::optional<ActorRef<Cmd>> wake;       // tell this one
    std::optional<std::promise<void>> free;  // then, next message: let the other runtime go
  };
  struct Waker {
    using Message = Step;
    asio::awaitable<void> handle(Step s) {
      if (s.wake) s.wake->tell(Cmd::add(1));
      if (s.free) s.free->set_value();
      co_return;
    }
  };
  log::set_filter("off");
  auto home = std::make_unique<rt::Runtime>(rt::Runtime::Options{"mb-home", 1});
  auto away = std::make_unique<rt::Runtime>(rt::Runtime::Options{"mb-away", 1});
  auto sys = ActorSystem::create("across", "akka", std::nullopt, std::nullopt, make_timer_scheduler());
  auto journal = std::make_shared<Journal>();
  auto probe = *sys->spawn(probe_props(journal), "probe", asio::any_io_executor(away->executor()));
  ASSERT_TRUE(eventually([&] { return journal->has("pre_start#1"); }));
  auto waker = *sys->spawn(ActorProps<Waker>{[] { return Waker{}; }}, "waker", asio::any_io_executor(home->executor()));
  std::promise<void> gate;
  auto held = gate.get_future();
  asio::post(away->executor(), [&held] { held.wait_for(10s); });
  waker.tell(Step{probe, std::nullopt});
  waker.tell(Step{std::nullopt, std::move(gate)});
  // The other runtime is held for up to 10 s; the waker's second message frees it well before.
  EXPECT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return journal->has("add 1#1"); }));
  rt::block_on(*home, sys->terminate());
  sys.reset();
  away.reset();
  home.reset();
}

INSTANTIATE_TEST_SUITE_P(Workers, MailboxTest, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "workers"; });

}  // namespace
}  // namespace nuvro::actor::testing
