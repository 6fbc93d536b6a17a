// Actor runtime throughput: tells between pairs of actors and ask round trips.
// Build with -DNUVRO_BUILD_BENCH=ON; run build/dev/bench/actor_bench [messages] [rounds] [only] [side],
// where `only` (tells, tells1, tells4, tells16, asks, asks1, asks2 or asksN) runs some of the
// figures, e.g. under a profiler, and `side` (ours or caf) runs that side alone.
// Prints each figure as the median of the rounds (with the lowest and highest), and the
// hardware and build it ran on. Workers: one per CPU the process may run on (its affinity mask).
// When CAF is found at configure time (Debian's libcaf-dev, installed by hand with apt for this
// benchmark only; nothing else needs it), each figure is followed by CAF's on the same pattern,
// its rounds taken in turn with ours, and the last line gives the standing goal (asks on one
// worker at least CAF's) as met or not.
#include "engine/actor/actor.hpp"
#include "engine/rt/rt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sched.h>

#ifdef NUVRO_BENCH_WITH_CAF
#include <caf/all.hpp>
#endif

namespace na = nuvro::actor;
namespace rt = nuvro::rt;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct CountMsg {
  std::uint64_t expect = 0;                       // set up a round: how many to count
  std::optional<rt::oneshot::Sender<bool>> done;  // told when the count is reached
};

struct Counter {
  using Message = CountMsg;
  std::uint64_t expect = 0, seen = 0;
  std::optional<rt::oneshot::Sender<bool>> done;
  asio::awaitable<void> handle(CountMsg m) {
    if (m.done) {
      expect = m.expect;
      seen = 0;
      done = std::move(m.done);
      co_return;
    }
    if (++seen == expect) (void)done->send(true);
    co_return;
  }
};

struct GoMsg {
  std::uint64_t n = 0;
  std::optional<na::ActorRef<CountMsg>> target;
};

// Sends in slices of kSlice, telling itself to go on, so the counter runs in between (or
// beside it, on another worker) instead of after one burst of millions of messages.
struct Producer {
  using Message = GoMsg;
  static constexpr std::uint64_t kSlice = 1024;
  asio::awaitable<void> handle(GoMsg m, na::ActorContext<GoMsg>& ctx) {
    std::uint64_t k = std::min(m.n, kSlice);
    for (std::uint64_t i = 0; i < k; ++i) m.target->tell(CountMsg{});
    if (m.n > k) ctx.self().tell(GoMsg{m.n - k, m.target});
    co_return;
  }
};

struct EchoMsg {
  std::uint64_t v = 0;
  rt::oneshot::Sender<std::uint64_t> reply;
};

struct Echo {
  using Message = EchoMsg;
  asio::awaitable<void> handle(EchoMsg m) {
    (void)m.reply.send(m.v);
    co_return;
  }
};

struct Figure {
  double median, low, high;
};

Figure summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

struct Setup {
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<na::ActorSystem> sys;
  asio::any_io_executor ex;

  explicit Setup(std::size_t workers)
      : runtime(std::make_unique<rt::Runtime>(rt::Runtime::Options{"bench", workers})),
        sys(na::ActorSystem::create("bench", "akka", std::nullopt, std::nullopt,
                                    na::make_timer_scheduler())),
        ex(runtime->executor()) {}
  ~Setup() {
    rt::block_on(*runtime, sys->terminate());
    sys.reset();
    runtime.reset();
  }
};

// Messages per second over `pairs` producer -> counter pairs, each pair carrying `n`; one
// round per call.
class Tells {
 public:
  Tells(std::size_t workers, int pairs, std::uint64_t n) : s_(workers), pairs_(pairs), n_(n) {
    for (int p = 0; p < pairs; ++p) {
      counters_.push_back(*s_.sys->spawn(na::ActorProps<Counter>{[] { return Counter{}; }},
                                         fmt::format("counter{}", p), s_.ex));
      producers_.push_back(*s_.sys->spawn(na::ActorProps<Producer>{[] { return Producer{}; }},
                                          fmt::format("producer{}", p), s_.ex));
    }
  }
  double round() {
    std::vector<rt::oneshot::Receiver<bool>> done;
    for (int p = 0; p < pairs_; ++p) {
      auto [tx, rx] = rt::oneshot::channel<bool>();
      counters_[p].tell(CountMsg{n_, std::move(tx)});
      done.push_back(std::move(rx));
    }
    auto t0 = Clock::now();
    for (int p = 0; p < pairs_; ++p) producers_[p].tell(GoMsg{n_, counters_[p]});
    for (auto& rx : done) (void)rx.blocking_recv();
    return double(n_) * pairs_ / std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  Setup s_;
  int pairs_;
  std::uint64_t n_;
  std::vector<na::ActorRef<CountMsg>> counters_;
  std::vector<na::ActorRef<GoMsg>> producers_;
};

// Ask round trips per second from one task to one echo actor; one round per call.
class Asks {
 public:
  Asks(std::size_t workers, std::uint64_t n)
      : s_(workers), n_(n), echo_(*s_.sys->spawn(na::ActorProps<Echo>{[] { return Echo{}; }}, "echo", s_.ex)) {}
  double round() {
    return rt::block_on(
        *s_.runtime,
        [](na::ActorRef<EchoMsg> echo, std::uint64_t n) -> asio::awaitable<double> {
          auto t0 = Clock::now();
          for (std::uint64_t i = 0; i < n; ++i) {
            auto v = co_await echo.ask<std::uint64_t>(
                [i](rt::oneshot::Sender<std::uint64_t> tx) { return EchoMsg{i, std::move(tx)}; });
            if (!v || *v != i) throw std::runtime_error("lost reply");
          }
          co_return double(n) / std::chrono::duration<double>(Clock::now() - t0).count();
        }(echo_, n_));
  }

 private:
  Setup s_;
  std::uint64_t n_;
  na::ActorRef<EchoMsg> echo_;
};

#ifdef NUVRO_BENCH_WITH_CAF
// The same patterns on CAF: a producer telling a counter in slices, telling itself to go on; an
// event-based asker awaiting each reply of an echo before the next request.
namespace cafb {

using count_atom = caf::atom_constant<caf::atom("count")>;
using setup_atom = caf::atom_constant<caf::atom("setup")>;
using go_atom = caf::atom_constant<caf::atom("go")>;
using done_atom = caf::atom_constant<caf::atom("done")>;

struct CounterState {
  std::uint64_t expect = 0, seen = 0;
  caf::actor notify;
};

caf::behavior counter(caf::stateful_actor<CounterState>* self) {
  return {
      [=](setup_atom, std::uint64_t expect, caf::actor notify) {
        self->state.expect = expect;
        self->state.seen = 0;
        self->state.notify = std::move(notify);
      },
      [=](count_atom) {
        if (++self->state.seen == self->state.expect) self->send(self->state.notify, done_atom::value);
      },
  };
}

caf::behavior producer(caf::event_based_actor* self) {
  return {
      [=](go_atom, std::uint64_t n, caf::actor target) {
        std::uint64_t k = std::min(n, Producer::kSlice);
        for (std::uint64_t i = 0; i < k; ++i) self->send(target, count_atom::value);
        if (n > k) self->send(self, go_atom::value, n - k, target);
      },
  };
}

caf::behavior echo(caf::event_based_actor*) {
  return {[](std::uint64_t v) { return v; }};
}

struct AskerState {
  std::uint64_t i = 0, n = 0;
  caf::actor echo, notify;
};

void ask_next(caf::stateful_actor<AskerState>* self) {
  auto& st = self->state;
  if (st.i == st.n) {
    self->send(st.notify, done_atom::value);
    return;
  }
  const std::uint64_t i = st.i;
  self->request(st.echo, caf::infinite, i).then([=](std::uint64_t v) {
    if (v != i) throw std::runtime_error("lost reply");
    ++self->state.i;
    ask_next(self);
  });
}

caf::behavior asker(caf::stateful_actor<AskerState>* self) {
  return {
      [=](go_atom, std::uint64_t n, caf::actor echo, caf::actor notify) {
        self->state = AskerState{0, n, std::move(echo), std::move(notify)};
        ask_next(self);
      },
  };
}

struct System {
  caf::actor_system_config cfg;
  std::unique_ptr<caf::actor_system> sys;
  explicit System(std::size_t workers) {
    cfg.set("scheduler.max-threads", workers);
    sys = std::make_unique<caf::actor_system>(cfg);
  }
};

class Tells {
 public:
  Tells(std::size_t workers, int pairs, std::uint64_t n) : s_(workers), waiter_(*s_.sys), n_(n) {
    for (int p = 0; p < pairs; ++p) {
      counters_.push_back(s_.sys->spawn(counter));
      producers_.push_back(s_.sys->spawn(producer));
    }
  }
  ~Tells() {
    for (auto& a : counters_) caf::anon_send_exit(a, caf::exit_reason::user_shutdown);
    for (auto& a : producers_) caf::anon_send_exit(a, caf::exit_reason::user_shutdown);
  }
  double round() {
    for (auto& c : counters_) waiter_->send(c, setup_atom::value, n_, caf::actor_cast<caf::actor>(waiter_));
    auto t0 = Clock::now();
    for (std::size_t p = 0; p < producers_.size(); ++p) waiter_->send(producers_[p], go_atom::value, n_, counters_[p]);
    for (std::size_t p = 0; p < producers_.size(); ++p) waiter_->receive([](done_atom) {});
    return double(n_) * double(producers_.size()) / std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  System s_;
  caf::scoped_actor waiter_;
  std::uint64_t n_;
  std::vector<caf::actor> counters_, producers_;
};

class Asks {
 public:
  Asks(std::size_t workers, std::uint64_t n)
      : s_(workers), waiter_(*s_.sys), n_(n), echo_(s_.sys->spawn(echo)), asker_(s_.sys->spawn(asker)) {}
  ~Asks() {
    caf::anon_send_exit(echo_, caf::exit_reason::user_shutdown);
    caf::anon_send_exit(asker_, caf::exit_reason::user_shutdown);
  }
  double round() {
    auto t0 = Clock::now();
    waiter_->send(asker_, go_atom::value, n_, echo_, caf::actor_cast<caf::actor>(waiter_));
    waiter_->receive([](done_atom) {});
    return double(n_) / std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  System s_;
  caf::scoped_actor waiter_;
  std::uint64_t n_;
  caf::actor echo_, asker_;
};

}  // namespace cafb
#endif

// CPUs this process may run on.
std::size_t allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return std::size_t(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Rounds of ours and of the peer taken in turn, so a change in the machine's load meets both.
struct Pair {
  Figure ours, peer, ratio;  // ratio: of each round's pair
  bool has_peer = true;
};

// `side`: "ours" or "caf" runs that one alone (for counting its instructions, say).
std::string side;

template <class Ours, class Peer>
Pair interleaved(Ours& ours, Peer* peer, int rounds) {
  std::vector<double> a, b, r;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(side == "caf" ? 0.0 : ours.round());
    if (peer && side != "ours") {
      b.push_back(peer->round());
      r.push_back(a.back() / b.back());
    }
  }
  if (b.empty()) return {summarise(a), {}, {}, false};
  if (side == "caf") return {{}, summarise(b), {}, true};
  return {summarise(a), summarise(b), summarise(r), true};
}

std::string ratio_text(const Pair& p) {
  if (!side.empty()) return "";
  return fmt::format("; ours / CAF {:.2f} [{:.2f}, {:.2f}]", p.ratio.median, p.ratio.low, p.ratio.high);
}

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t ask_n = std::max<std::uint64_t>(n / 20, 1);
  // "tells", "tells1", "tells4", "tells16", "asks", "asks1", "asks2", "asksN" (N: the CPUs allowed)
  const std::string only = argc > 3 ? argv[3] : "";
  side = argc > 4 ? argv[4] : "";
  auto wanted = [&](std::string_view kind, std::size_t count) {
    if (only.empty()) return true;
    if (!only.starts_with(kind)) return false;
    return only.size() == kind.size() || only.substr(kind.size()) == std::to_string(count) ||
           (only.substr(kind.size()) == "N" && kind == "asks" && count > 2);
  };

  const std::size_t cpus = allowed_cpus();
  fmt::print("actor_bench: {} hardware threads, {} allowed, g++ {}.{}, {} rounds, ours and CAF's taken in turn; "
             "median [low, high]\n",
             std::thread::hardware_concurrency(), cpus, __GNUC__, __GNUC_MINOR__, rounds);
  for (int pairs : {1, 4, 16}) {
    if (!wanted("tells", std::size_t(pairs))) continue;
    // Each pair carries the same count, so the total grows with the pairs.
    std::uint64_t per_pair = pairs == 1 ? n : n / 4;
    Tells ours(cpus, pairs, per_pair);
#ifdef NUVRO_BENCH_WITH_CAF
    cafb::Tells peer(cpus, pairs, per_pair);
    Pair p = interleaved(ours, &peer, rounds);
#else
    Pair p = interleaved(ours, static_cast<Tells*>(nullptr), rounds);
#endif
    if (side != "caf")
      fmt::print("tells, {:2} pair(s), {} workers: {:7.2f} M msgs/s [{:.2f}, {:.2f}] ({} msgs/pair/round, slices of {})\n",
               pairs, cpus, p.ours.median / 1e6, p.ours.low / 1e6, p.ours.high / 1e6, per_pair, Producer::kSlice);
#ifdef NUVRO_BENCH_WITH_CAF
    if (!p.has_peer) continue;
    fmt::print("  CAF {}.{}.{},     {} workers: {:7.2f} M msgs/s [{:.2f}, {:.2f}]{}\n",
               CAF_MAJOR_VERSION, CAF_MINOR_VERSION, CAF_PATCH_VERSION, cpus, p.peer.median / 1e6,
               p.peer.low / 1e6, p.peer.high / 1e6, ratio_text(p));
#endif
  }
  std::optional<Pair> one_worker;
  for (std::size_t workers : {std::size_t(1), std::size_t(2), cpus}) {
    if (!wanted("asks", workers)) continue;
    Asks ours(workers, ask_n);
#ifdef NUVRO_BENCH_WITH_CAF
    cafb::Asks peer(workers, ask_n);
    Pair p = interleaved(ours, &peer, rounds);
#else
    Pair p = interleaved(ours, static_cast<Asks*>(nullptr), rounds);
#endif
    if (side != "caf")
      fmt::print("asks, one task to one echo, {} worker(s): {:7.0f} k/s [{:.0f}, {:.0f}] ({} asks/round)\n",
               workers, p.ours.median / 1e3, p.ours.low / 1e3, p.ours.high / 1e3, ask_n);
#ifdef NUVRO_BENCH_WITH_CAF
    if (!p.has_peer) continue;
    fmt::print("  CAF {}.{}.{}, event-based asker, {} worker(s): {:7.0f} k/s [{:.0f}, {:.0f}]{}\n",
               CAF_MAJOR_VERSION, CAF_MINOR_VERSION, CAF_PATCH_VERSION, workers, p.peer.median / 1e3,
               p.peer.low / 1e3, p.peer.high / 1e3, ratio_text(p));
    if (workers == 1 && side.empty()) one_worker = p;
#endif
  }
  // The standing goal: the median of the per-round ratios, with their range.
  if (one_worker)
    fmt::print("goal: actor asks on one worker >= 1x CAF: {:.2f}x [{:.2f}, {:.2f}], {}\n", one_worker->ratio.median,
               one_worker->ratio.low, one_worker->ratio.high, one_worker->ratio.median >= 1.0 ? "met" : "not met");
  else if (wanted("asks", 1) && side.empty())
    fmt::print("goal: actor asks on one worker >= 1x CAF: not measured (CAF not found at configure time)\n");
  return 0;
}
