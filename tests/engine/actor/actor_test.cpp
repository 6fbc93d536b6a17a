#include "actor_fixture.hpp"

namespace nuvro::actor::testing {
namespace {

using Lines = std::vector<std::string>;

TEST_F(ActorTest, ASpawnedActorHandlesToldMessagesInOrderAndAnswersAnAsk) {
  auto ref = spawn_probe("p");
  EXPECT_EQ(ref.path().to_string(), "akka://test/user/p");
  for (int i = 0; i < 100; ++i) ref.tell(Cmd::add(i));
  auto s = get(ref);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seen.size(), 100u);
  EXPECT_TRUE(std::is_sorted(s->seen.begin(), s->seen.end()));
  EXPECT_TRUE(observer_->has("spawned akka://test/user/p akka://test/user test::Probe"));
  EXPECT_EQ(sys_->lookup("p"), ref.path());
}

TEST_F(ActorTest, ATakenNameIsRefusedUntilItsActorHasStopped) {
  auto ref = spawn_probe("p");
  auto again = sys_->spawn(probe_props(journal_), "p", asio::any_io_executor(rt_->executor()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "top-level actor name `p` already taken");
  ref.stop();
  ASSERT_TRUE(eventually([&] { return !sys_->lookup("p"); }));
  EXPECT_TRUE(sys_->spawn(probe_props(journal_), "p", asio::any_io_executor(rt_->executor())));
}

TEST_F(ActorTest, SpawningNeedsARuntime) {
  EXPECT_THROW((void)sys_->spawn(probe_props(journal_), "p"), rt::Panic);
  auto r = run([](ActorSystem& sys, std::shared_ptr<Journal> j) -> asio::awaitable<bool> {
    co_return sys.spawn(probe_props(j), "on-current").has_value();
  }(*sys_, journal_));
  EXPECT_TRUE(r);
}

TEST_F(ActorTest, WithoutAStrategyEveryPanicRestartsFromTheFactoryAndTheMessageIsNotRetried) {
  auto ref = spawn_probe("p");
  ref.tell(Cmd::add(1));
  ref.tell(Cmd::panic(1));
  ref.tell(Cmd::add(2));
  ref.tell(Cmd::panic(2));
  ref.tell(Cmd::add(3));
  auto s = get(ref);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seen, (std::vector<int>{3}));
  EXPECT_EQ(s->incarnation, 3);
  EXPECT_EQ(journal_->snapshot(), (Lines{"pre_start#1", "add 1#1", "pre_restart#1", "post_restart#2",
                                         "add 2#2", "pre_restart#2", "post_restart#3", "add 3#3"}));
  auto errors = cell_events(log::Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "handle panic: boom 1");
  EXPECT_EQ(errors[0].field("path"), "akka://test/user/p");
  EXPECT_EQ(errors[1].message, "handle panic: boom 2");
}

TEST_F(ActorTest, ResumeKeepsTheInstanceAndItsState) {
  auto ref = spawn_probe("p", SupervisorStrategy::unlimited([](const std::string&) { return Directive::Resume; }));
  ref.tell(Cmd::add(1));
  ref.tell(Cmd::panic(0));
  ref.tell(Cmd::add(2));
  auto s = get(ref);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(s->incarnation, 1);
}

TEST_F(ActorTest, TheDeciderSeesThePanicTextOfEachPayloadKind) {
  auto texts = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  auto ref = spawn_probe("p", SupervisorStrategy::unlimited([texts, m](const std::string& t) {
    std::lock_guard lk(*m);
    texts->push_back(t);
    return Directive::Resume;
  }));
  ref.tell(Cmd::panic(5));
  ASSERT_TRUE(get(ref));
  std::lock_guard lk(*m);
  EXPECT_EQ(*texts, (Lines{"boom 5"}));
}

TEST_F(ActorTest, TheLimitedStrategyStopsTheActorOnceItsRetriesAreSpent) {
  struct Case {
    std::uint32_t max;
    int panics_before_stop;
  };
  for (Case c : {Case{0, 1}, Case{3, 4}}) {
    SCOPED_TRACE(c.max);
    capture_.clear();
    std::string name = "limited-" + std::to_string(c.max);
    auto ref = spawn_probe(name, SupervisorStrategy::limited(c.max, std::nullopt, [](const std::string&) {
      return Directive::Restart;
    }));
    for (int i = 0; i < c.panics_before_stop - 1; ++i) ref.tell(Cmd::panic(i));
    ASSERT_TRUE(get(ref)) << "still running before the last allowed panic";
    ref.tell(Cmd::panic(99));
    EXPECT_FALSE(get(ref)) << "stopped: the ask goes unanswered";
    auto warns = cell_events(log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "supervisor max_retries exceeded; escalating (stop)");
    EXPECT_EQ(warns[0].field("retries"), std::to_string(c.max));
    EXPECT_EQ(warns[0].field("max"), std::to_string(c.max));
    EXPECT_EQ(warns[0].field("path"), "akka://test/user/" + name);
    ASSERT_TRUE(eventually([&] { return !sys_->lookup(name); }));
  }
}

TEST(RestartAdmission, CountsOnlyRestartsWithinTheWindowAndKeepsOneExactlyWithinOld) {
  using rt::Clock;
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    std::uint32_t max;
    std::optional<rt::Duration> within;
    std::vector<rt::Duration> earlier;  // offsets of earlier restarts from t0
    rt::Duration now;
    std::optional<std::size_t> refused;  // nullopt: admitted
    std::size_t kept;
  };
  const Case cases[] = {
      {"no earlier restart", 1, 1s, {}, 0s, std::nullopt, 1},
      {"max 0 refuses the first", 0, std::nullopt, {}, 0s, 0u, 0},
      {"no window counts a whole life", 3, std::nullopt, {0s, 10s, 20s}, 100s, 3u, 3},
      {"two restarts two seconds apart", 1, 1s, {0s}, 2s, std::nullopt, 1},
      {"two restarts in the same second", 1, 1s, {0s}, 500ms, 1u, 1},
      {"a stamp exactly `within` old stays", 1, 1s, {0s}, 1s, 1u, 1},
      {"a stamp just older goes", 1, 1s, {0s}, 1s + 1ns, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<Clock::time_point> log;
    for (auto d : c.earlier) log.push_back(t0 + d);
    EXPECT_EQ(detail::admit_restart(log, c.max, c.within, t0 + c.now), c.refused);
    EXPECT_EQ(log.size(), c.kept);
  }
}

TEST_F(ActorTest, AStopDirectiveOrAnUnknownOneStopsWithoutAWarning) {
  for (auto d : {Directive::Stop, static_cast<Directive>(7)}) {
    capture_.clear();
    std::string name = "d" + std::to_string(static_cast<int>(d));
    auto ref = spawn_probe(name, SupervisorStrategy::unlimited([d](const std::string&) { return d; }));
    ref.tell(Cmd::panic(0));
    EXPECT_FALSE(get(ref));
    EXPECT_TRUE(cell_events(log::Level::Warn).empty());
    EXPECT_EQ(cell_events(log::Level::Error).size(), 1u);
  }
}

TEST_F(ActorTest, AStopBehindUserMessagesWaitsForTheRunningHandlerAndGoesBeforeTheNextMessage) {
  auto ref = spawn_probe("p");
  auto [started_tx, started_rx] = rt::oneshot::channel<bool>();
  auto [release_tx, release_rx] = rt::oneshot::channel<bool>();
  Cmd block{Cmd::Op::Block};
  block.started = std::move(started_tx);
  block.release = std::move(release_rx);
  ref.tell(std::move(block));
  ASSERT_TRUE(started_rx.blocking_recv());
  ref.tell(Cmd::add(1));
  ref.stop();
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(journal_->has("post_stop#1")) << "the running handler is not interrupted";
  (void)release_tx.send(true);
  ASSERT_TRUE(eventually([&] { return journal_->has("post_stop#1"); }));
  EXPECT_EQ(journal_->snapshot(), (Lines{"pre_start#1", "block done", "post_stop#1"}));
}

TEST_F(ActorTest, AnActorCanAskItsOwnStopFromAHandler) {
  auto ref = spawn_probe("p");
  ref.tell(Cmd::stop_self());
  ref.tell(Cmd::add(1));
  EXPECT_FALSE(get(ref));
  EXPECT_FALSE(journal_->has("add 1#1"));
}

TEST_F(ActorTest, TheStopSequenceFreesTheNameTellsTheObserverAndDropsQueuedMessages) {
  auto ref = spawn_probe("p");
  ref.stop();
  ASSERT_TRUE(eventually([&] { return observer_->has("stopped akka://test/user/p"); }));
  EXPECT_FALSE(sys_->lookup("p"));
  EXPECT_FALSE(get(ref)) << "a later ask sees its reply channel close";
  EXPECT_TRUE(observer_->has("dead akka://test/user/p - test::Cmd"));
}

TEST_F(ActorTest, TellsAfterTheSystemIsGoneAreDroppedWithoutARecord) {
  auto ref = spawn_probe("p");
  ref.stop();
  ASSERT_TRUE(eventually([&] { return observer_->has("stopped akka://test/user/p"); }));
  sys_.reset();
  std::this_thread::sleep_for(5ms);
  ref.tell(Cmd::add(1));
  std::lock_guard lk(observer_->m);
  for (auto& e : observer_->events) EXPECT_EQ(e.rfind("dead", 0), std::string::npos) << e;
}

TEST_F(ActorTest, DroppingEveryOutsideReferenceDoesNotStopTheActorButTerminateDoes) {
  { auto ref = spawn_probe("p"); }
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sys_->lookup("p"));
  auto waiter = rt::spawn(*rt_, sys_->when_terminated());
  run(sys_->terminate());
  EXPECT_TRUE(sys_->is_terminated());
  EXPECT_TRUE(waiter.blocking_join().has_value());
  ASSERT_TRUE(eventually([&] { return observer_->has("stopped akka://test/user/p"); }));
  EXPECT_TRUE(spawn_probe("after").path().to_string() == "akka://test/user/after");
  run(sys_->when_terminated());  // already terminated: at once
}

// Watches a target given at spawn, from its pre_start.
struct Watcher {
  using Message = Cmd;
  std::shared_ptr<Journal> j;
  ActorRef<Cmd> target;
  asio::awaitable<void> pre_start(ActorContext<Cmd>& ctx) {
    ctx.watch(target);
    co_return;
  }
  asio::awaitable<void> handle(Cmd c, ActorContext<Cmd>& ctx) {
    if (c.op == Cmd::Op::Get) (void)c.reply->send(Snapshot{{int(ctx.watching().size())}, 0});
    if (c.op == Cmd::Op::Add) ctx.unwatch(target);
    co_return;
  }
  asio::awaitable<void> on_terminated(ActorContext<Cmd>&, const ActorPath& p) {
    j->add("watcher saw " + p.to_string());
    co_return;
  }
};

TEST_F(ActorTest, AWatcherIsToldOfTheTerminationAndStopsWatching) {
  auto target = spawn_probe("target");
  auto w = sys_->spawn(ActorProps<Watcher>{[j = journal_, target] { return Watcher{j, target}; }},
                       "watcher", asio::any_io_executor(rt_->executor()));
  ASSERT_TRUE(w);
  EXPECT_EQ(get(*w)->seen, (std::vector<int>{1}));
  target.stop();
  ASSERT_TRUE(eventually([&] { return journal_->has("watcher saw akka://test/user/target"); }));
  EXPECT_EQ(get(*w)->seen, (std::vector<int>{0}));
  auto debug = cell_events(log::Level::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message, "watched actor terminated");
  EXPECT_EQ(debug[0].field("self_path"), "akka://test/user/watcher");
  EXPECT_EQ(debug[0].field("watched"), "akka://test/user/target");
}

TEST_F(ActorTest, AnUnwatchedTargetStopsWithoutTellingItsFormerWatcher) {
  auto target = spawn_probe("target");
  auto w = sys_->spawn(ActorProps<Watcher>{[j = journal_, target] { return Watcher{j, target}; }},
                       "watcher", asio::any_io_executor(rt_->executor()));
  get(*w);
  w->tell(Cmd::add(0));  // unwatch
  EXPECT_EQ(get(*w)->seen, (std::vector<int>{0}));
  get(target);  // the Unwatch has been handled before this ask
  target.stop();
  ASSERT_TRUE(eventually([&] { return observer_->has("stopped akka://test/user/target"); }));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(journal_->has("watcher saw akka://test/user/target"));
}

TEST_F(ActorTest, ATerminatedForAnUnwatchedPathStillRunsOnTerminated) {
  auto ref = spawn_probe("p");
  ActorPath stranger = sys_->guardian_path().child("stranger");
  ref.send_system(SystemMessage{sys::Terminated{stranger}});
  get(ref);
  EXPECT_TRUE(journal_->has("terminated akka://test/user/stranger#1"));
  EXPECT_EQ(cell_events(log::Level::Debug).size(), 1u);
}

TEST_F(ActorTest, RestartAndChildFailedSystemMessagesAreHandledInPlace) {
  auto ref = spawn_probe("p");
  ref.tell(Cmd::add(1));
  ref.send_system(SystemMessage{sys::Restart{"asked"}});
  ref.send_system(SystemMessage{sys::ChildFailed{"kid", "it broke"}});
  auto s = get(ref);
  EXPECT_EQ(s->incarnation, 1);  // no new instance
  EXPECT_EQ(s->seen, (std::vector<int>{1}));
  EXPECT_TRUE(journal_->has("pre_restart#1"));
  EXPECT_TRUE(journal_->has("post_restart#1"));
  auto warns = cell_events(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "child failed: it broke");
  EXPECT_EQ(warns[0].field("child"), "kid");
}

struct Parent {
  using Message = Cmd;
  std::shared_ptr<Journal> j;
  asio::awaitable<void> pre_start(ActorContext<Cmd>& ctx) {
    auto kid = ctx.spawn_child(probe_props(j), "kid");
    j->add(kid ? kid->path().to_string() : kid.error().text());
    auto twin = ctx.spawn_child(probe_props(j), "kid");
    j->add(twin ? "twin" : twin.error().text());
    co_return;
  }
  asio::awaitable<void> handle(Cmd c) {
    if (c.reply) (void)c.reply->send(Snapshot{});
    co_return;
  }
};

TEST_F(ActorTest, StoppingAParentStopsItsChildren) {
  auto p = sys_->spawn(ActorProps<Parent>{[j = journal_] { return Parent{j}; }}, "parent",
                       asio::any_io_executor(rt_->executor()));
  ASSERT_TRUE(get(*p));
  EXPECT_TRUE(journal_->has("akka://test/user/parent/kid"));
  EXPECT_TRUE(journal_->has("child actor name `kid` already taken"));
  p->stop();
  ASSERT_TRUE(eventually([&] { return observer_->has("stopped akka://test/user/parent/kid"); }));
  EXPECT_TRUE(journal_->has("post_stop#1"));
  EXPECT_TRUE(observer_->has("spawned akka://test/user/parent/kid akka://test/user/parent test::Probe"));
}

// Faults the cell itself mends: a panic outside the handler must not leave the actor dead
// with its name registered and its watchers untold.
TEST_F(ActorTest, APanicInTheFactoryAHookOrTheDeciderRunsTheStopSequence) {
  struct Case {
    const char* where;
    bool post_stop_runs;
    bool watcher_told;  // the Watch was handled before the fault
  };
  for (Case c : {Case{"factory", false, false}, Case{"pre_start", true, false},
                 Case{"post_restart", true, true}, Case{"decider", true, true},
                 Case{"post_stop", true, true}}) {
    SCOPED_TRACE(c.where);
    auto j = std::make_shared<Journal>();
    j->panic_in.insert(c.where);
    capture_.clear();
    std::optional<SupervisorStrategy> s;
    if (std::string(c.where) == "decider")
      s = SupervisorStrategy::unlimited([](const std::string&) -> Directive { throw std::logic_error("decider broke"); });
    std::string name = std::string("faulty-") + c.where;
    auto watcher = spawn_probe(std::string("w-") + c.where);
    auto ref = sys_->spawn(probe_props(j, s), name, asio::any_io_executor(rt_->executor()));
    ASSERT_TRUE(ref);
    ref->send_system(SystemMessage{sys::Watch{watcher.as_watcher()}});
    ref->tell(Cmd::panic(0));  // reaches the decider and the restart hooks
    // A Stop would go before the queued panic; only post_stop needs one.
    if (std::string(c.where) == "post_stop") {
      ASSERT_TRUE(get(*ref));
      ref->stop();
    }
    ASSERT_TRUE(eventually([&] { return !sys_->lookup(name); })) << "the name is freed";
    EXPECT_TRUE(eventually([&] { return observer_->has("stopped akka://test/user/" + name); }));
    EXPECT_EQ(j->has("post_stop#1") || j->has("post_stop#2"), c.post_stop_runs);
    if (c.watcher_told) {
      EXPECT_TRUE(eventually([&] { return journal_->has_prefix("terminated akka://test/user/" + name + "#"); }));
    }
    auto errors = cell_events(log::Level::Error);
    EXPECT_FALSE(errors.empty());
    bool logged = std::any_of(errors.begin(), errors.end(), [&](const log::Event& e) {
      return e.message.find("actor panic outside the handler") != std::string::npos ||
             e.message.rfind("post_stop panic", 0) == 0;
    });
    EXPECT_TRUE(logged);
  }
}

TEST_F(ActorTest, AReceiveTimeoutKeepsTheActorWorking) {
  struct Idle {
    using Message = Cmd;
    asio::awaitable<void> pre_start(ActorContext<Cmd>& ctx) {
      ctx.set_receive_timeout(2ms);
      co_return;
    }
    asio::awaitable<void> handle(Cmd c) {
      if (c.reply) (void)c.reply->send(Snapshot{{7}, 0});
      co_return;
    }
  };
  auto ref = sys_->spawn(ActorProps<Idle>{[] { return Idle{}; }}, "idle", asio::any_io_executor(rt_->executor()));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(get(*ref)->seen, (std::vector<int>{7}));
}

// An actor that watches its mailbox before it parks, for longer than the area's time limit: a
// message, a stop or an asker's answer that the watch held up hangs the test, which then fails.
struct WatchingProbe : Probe {
  using Probe::Probe;
  static constexpr std::chrono::microseconds receive_spin = std::chrono::minutes(10);
};

TEST_F(ActorTest, AnActorWatchingItsMailboxTakesWhatArrivesMeanwhileAndStops) {
  if (!rt::spinning_pays()) GTEST_SKIP() << "one CPU: the actor parks at once";
  auto ref = sys_->spawn(ActorProps<WatchingProbe>{[j = journal_] { return WatchingProbe(j, ++j->builds); }}, "w",
                         asio::any_io_executor(rt_->executor()));
  ASSERT_TRUE(ref);
  struct StopAtEnd {
    ActorRef<Cmd> r;
    ~StopAtEnd() { r.stop(); }  // a failed check must not leave the worker watching
  } stop_at_end{*ref};
  // The asks run on the actor's runtime: each answer queues its asker's next step behind the
  // actor's own turn on its worker.
  for (int i = 0; i < 3; ++i) {
    ref->tell(Cmd::add(i));
    auto s = get(*ref);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seen.size(), std::size_t(i + 1));
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([r = *ref] {
      for (int i = 0; i < 500; ++i) r.tell(Cmd::add(i));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(get(*ref)->seen.size(), 1003u);
  ref->stop();
  ASSERT_TRUE(eventually([&] { return journal_->has("post_stop#1"); }));
  EXPECT_FALSE(get(*ref));
}

TEST_F(ActorTest, ManySendersOnForeignThreadsReachOneActor) {
  auto ref = spawn_probe("p");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([ref] {
      for (int i = 0; i < 2000; ++i) ref.tell(Cmd::add(i));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(get(ref)->seen.size(), 8000u);
}

// On one worker: an actor woken by a handler runs before its waker's next message, not after
// the waker's whole run of queued messages.
TEST(ActorWake, AnActorWokenByAHandlerRunsBeforeTheWakersNextMessage) {
  struct Forward {
    int n = 0;
    std::optional<ActorRef<Cmd>> to;
    std::optional<rt::oneshot::Receiver<bool>> gate;  // waits for this first
  };
  struct Relay {
    using Message = Forward;
    std::shared_ptr<Journal> j;
    asio::awaitable<void> handle(Forward f) {
      if (f.gate) {
        (void)co_await f.gate->recv();
        co_return;
      }
      j->add("relay " + std::to_string(f.n));
      f.to->tell(Cmd::add(f.n));
    }
  };
  log::set_filter("off");
  auto runtime = std::make_unique<rt::Runtime>(rt::Runtime::Options{"actor-wake", 1});
  auto sys = ActorSystem::create("wake", "akka", std::nullopt, std::nullopt, make_timer_scheduler());
  auto journal = std::make_shared<Journal>();
  asio::any_io_executor ex(runtime->executor());
  auto relay = sys->spawn(ActorProps<Relay>{[journal] { return Relay{journal}; }}, "relay", ex);
  ASSERT_TRUE(relay);
  auto [open_tx, open_rx] = rt::oneshot::channel<bool>();
  relay->tell(Forward{0, std::nullopt, std::move(open_rx)});
  auto probe = sys->spawn(probe_props(journal), "probe", ex);
  ASSERT_TRUE(probe);
  for (int i = 0; i < 200 && !journal->has("pre_start#1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The probe waits for mail; the relay holds both messages before it handles either.
  relay->tell(Forward{1, *probe, std::nullopt});
  relay->tell(Forward{2, *probe, std::nullopt});
  (void)open_tx.send(true);
  for (int i = 0; i < 200 && !journal->has("add 2#1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(journal->snapshot(),
            (std::vector<std::string>{"pre_start#1", "relay 1", "add 1#1", "relay 2", "add 2#1"}));
  rt::block_on(*runtime, sys->terminate());
  sys.reset();
  runtime.reset();
}

}  // namespace
}  // namespace nuvro::actor::testing
