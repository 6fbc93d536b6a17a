// Actor runtime throughput: tells between two actors and ask round trips.
// Build with -DNUVRO_BUILD_BENCH=ON; run build/dev/bench/actor_bench [messages] [rounds].
// Prints each figure as the median of the rounds, with the hardware and build it ran on.
#include "engine/actor/actor.hpp"
#include "engine/rt/rt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace na = nuvro::actor;
namespace rt = nuvro::rt;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct CountMsg {
  std::uint64_t expect = 0;                            // set up a round: how many to count
  std::optional<rt::oneshot::Sender<bool>> done;       // told when the count is reached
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

struct Producer {
  using Message = GoMsg;
  asio::awaitable<void> handle(GoMsg m) {
    for (std::uint64_t i = 0; i < m.n; ++i) m.target->tell(CountMsg{});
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4'000'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t asks = n / 20;

  rt::Runtime runtime(rt::Runtime::Options{"bench", 0});
  auto sys = na::ActorSystem::create("bench", "akka", std::nullopt, std::nullopt,
                                     na::make_timer_scheduler());
  auto ex = asio::any_io_executor(runtime.executor());
  auto counter = *sys->spawn(na::ActorProps<Counter>{[] { return Counter{}; }}, "counter", ex);
  auto producer = *sys->spawn(na::ActorProps<Producer>{[] { return Producer{}; }}, "producer", ex);
  auto echo = *sys->spawn(na::ActorProps<Echo>{[] { return Echo{}; }}, "echo", ex);

  std::vector<double> tells, round_trips;
  for (int r = 0; r < rounds; ++r) {
    auto [tx, rx] = rt::oneshot::channel<bool>();
    counter.tell(CountMsg{n, std::move(tx)});
    auto t0 = Clock::now();
    producer.tell(GoMsg{n, counter});
    (void)rx.blocking_recv();
    tells.push_back(double(n) / std::chrono::duration<double>(Clock::now() - t0).count());

    double rate = rt::block_on(runtime, [](na::ActorRef<EchoMsg> echo, std::uint64_t asks) -> asio::awaitable<double> {
      auto t0 = Clock::now();
      for (std::uint64_t i = 0; i < asks; ++i) {
        auto v = co_await echo.ask<std::uint64_t>([i](rt::oneshot::Sender<std::uint64_t> tx) {
          return EchoMsg{i, std::move(tx)};
        });
        if (!v || *v != i) throw std::runtime_error("lost reply");
      }
      co_return double(asks) / std::chrono::duration<double>(Clock::now() - t0).count();
    }(echo, asks));
    round_trips.push_back(rate);
  }

  fmt::print("actor_bench: {} hardware threads, {} runtime workers, g++ {}.{}, {} rounds\n",
             std::thread::hardware_concurrency(), runtime.worker_count(), __GNUC__,
             __GNUC_MINOR__, rounds);
  fmt::print("tell, one producer actor to one counter actor: {:.2f} M msgs/s (median, {} msgs/round)\n",
             median(tells) / 1e6, n);
  fmt::print("ask round trips, one task to one echo actor:   {:.0f} k/s (median, {} asks/round)\n",
             median(round_trips) / 1e3, asks);
  rt::block_on(runtime, sys->terminate());
  return 0;
}
