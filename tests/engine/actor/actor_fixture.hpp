#pragma once
// A runtime, an actor system and a probe actor that writes what happens to it into a
// shared journal, with switches to make its factory or a hook panic.
#include "engine/actor/actor.hpp"
#include "engine/base/log.hpp"
#include "engine/rt/rt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nuvro::actor::testing {

using namespace std::chrono_literals;

struct Journal {
  mutable std::mutex m;
  std::vector<std::string> lines;
  std::set<std::string> panic_in;  // "factory", "pre_start", "post_stop", ...
  std::atomic<int> builds{0};

  void add(std::string s) {
    std::lock_guard lk(m);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lk(m);
    return lines;
  }
  bool has(const std::string& s) const {
    auto l = snapshot();
    return std::find(l.begin(), l.end(), s) != l.end();
  }
  bool has_prefix(const std::string& s) const {
    auto l = snapshot();
    return std::any_of(l.begin(), l.end(), [&](const std::string& x) { return x.rfind(s, 0) == 0; });
  }
  bool should_panic(const std::string& where) const {
    std::lock_guard lk(m);
    return panic_in.contains(where);
  }
};

struct Snapshot {
  std::vector<int> seen;
  int incarnation = 0;
};

struct Cmd {
  enum class Op { Add, Panic, Get, Block, StopSelf };
  Op op = Op::Add;
  int value = 0;
  std::optional<rt::oneshot::Sender<Snapshot>> reply;
  std::optional<rt::oneshot::Sender<bool>> started;   // Block: says it is running
  std::optional<rt::oneshot::Receiver<bool>> release;  // Block: waits for this

  static Cmd add(int v) { return Cmd{Op::Add, v}; }
  static Cmd panic(int v) { return Cmd{Op::Panic, v}; }
  static Cmd stop_self() { return Cmd{Op::StopSelf}; }
  static constexpr std::string_view type_name = "test::Cmd";
};

class Probe {
 public:
  using Message = Cmd;
  static constexpr std::string_view type_name = "test::Probe";

  Probe(std::shared_ptr<Journal> j, int incarnation) : j_(std::move(j)), n_(incarnation) {}

  asio::awaitable<void> handle(Cmd c, ActorContext<Cmd>& ctx) {
    switch (c.op) {
      case Cmd::Op::Add:
        seen_.push_back(c.value);
        j_->add("add " + std::to_string(c.value) + "#" + std::to_string(n_));
        break;
      case Cmd::Op::Panic:
        throw std::runtime_error("boom " + std::to_string(c.value));
      case Cmd::Op::Get:
        (void)c.reply->send(Snapshot{seen_, n_});
        break;
      case Cmd::Op::Block:
        (void)c.started->send(true);
        (void)co_await c.release->recv();
        j_->add("block done");
        break;
      case Cmd::Op::StopSelf:
        ctx.stop();
        break;
    }
    co_return;
  }
  asio::awaitable<void> pre_start(ActorContext<Cmd>&) { co_await hook("pre_start"); }
  asio::awaitable<void> post_stop(ActorContext<Cmd>&) { co_await hook("post_stop"); }
  asio::awaitable<void> pre_restart(ActorContext<Cmd>&) { co_await hook("pre_restart"); }
  asio::awaitable<void> post_restart(ActorContext<Cmd>&) { co_await hook("post_restart"); }
  asio::awaitable<void> on_terminated(ActorContext<Cmd>&, const ActorPath& p) {
    j_->add("terminated " + p.to_string() + "#" + std::to_string(n_));
    co_return;
  }

 private:
  asio::awaitable<void> hook(const std::string& name) {
    j_->add(name + "#" + std::to_string(n_));
    if (j_->should_panic(name)) throw rt::Panic("probe", name, "hook failed");
    co_return;
  }
  std::shared_ptr<Journal> j_;
  int n_;
  std::vector<int> seen_;
};

inline ActorProps<Probe> probe_props(std::shared_ptr<Journal> j,
                                     std::optional<SupervisorStrategy> s = std::nullopt) {
  return ActorProps<Probe>{[j] {
                             int n = ++j->builds;
                             if (j->should_panic("factory")) throw std::runtime_error("no instance");
                             return Probe(j, n);
                           },
                           std::move(s)};
}

struct RecordingObserver : DeadLetterObserver, LifecycleObserver {
  std::mutex m;
  std::vector<std::string> events;
  void record_dead_letter(const ActorPath& to, const std::optional<ActorPath>& from,
                          std::string_view type) override {
    std::lock_guard lk(m);
    events.push_back("dead " + to.to_string() + " " + (from ? from->to_string() : "-") + " " +
                     std::string(type));
  }
  void actor_spawned(const ActorPath& p, const ActorPath& parent, std::string_view type) override {
    std::lock_guard lk(m);
    events.push_back("spawned " + p.to_string() + " " + parent.to_string() + " " + std::string(type));
  }
  void actor_stopped(const ActorPath& p) override {
    std::lock_guard lk(m);
    events.push_back("stopped " + p.to_string());
  }
  bool has(const std::string& s) {
    std::lock_guard lk(m);
    return std::find(events.begin(), events.end(), s) != events.end();
  }
};

class ActorTest : public ::testing::Test {
 protected:
  ActorTest()
      : rt_(std::make_unique<rt::Runtime>(rt::Runtime::Options{"actor-test", 4})),
        sys_(ActorSystem::create("test", "akka", std::nullopt, std::nullopt, make_timer_scheduler())),
        journal_(std::make_shared<Journal>()),
        observer_(std::make_shared<RecordingObserver>()) {
    log::set_filter("off");  // the capture still sees every event; keep the output clean
    sys_->set_dead_letter_observer(observer_);
    sys_->set_lifecycle_observer(observer_);
  }

  // Runs `body` on the runtime, failing the test instead of hanging after 10 s.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto r = rt::block_on(*rt_, rt::timeout(10s, std::move(body)));
    if (!r) throw std::runtime_error("test body timed out");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  ActorRef<Cmd> spawn_probe(const std::string& name, std::optional<SupervisorStrategy> s = std::nullopt) {
    auto r = sys_->spawn(probe_props(journal_, std::move(s)), name,
                         asio::any_io_executor(rt_->executor()));
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  }

  // Asks for the probe's state; nullopt when the ask went unanswered.
  std::optional<Snapshot> get(const ActorRef<Cmd>& ref) {
    return run(ref.ask<Snapshot>([](rt::oneshot::Sender<Snapshot> tx) {
      Cmd c{Cmd::Op::Get};
      c.reply = std::move(tx);
      return c;
    }));
  }

  // Waits (up to 5 s) until `pred` holds.
  template <class Pred>
  static bool eventually(Pred pred) {
    for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
  }

  std::vector<log::Event> cell_events(log::Level level) const {
    std::vector<log::Event> out;
    for (auto& e : capture_.events_for(kCellTarget))
      if (e.level == level) out.push_back(e);
    return out;
  }

  log::Capture capture_{log::Level::Debug};
  std::unique_ptr<rt::Runtime> rt_;
  std::shared_ptr<ActorSystem> sys_;
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<RecordingObserver> observer_;
};

}  // namespace nuvro::actor::testing
