// Channel harness throughput, engine alone: N messages pushed at once into an in-memory provider,
// spread over 1 or 100 opened threads, each answered by a C++ callable that upper-cases "user",
// timed until the last reply is stored. Build with -DNUVRO_BUILD_BENCH=ON; run
// build/dev/bench/channel_bench [messages] [rounds]. Prints messages per second as the median
// of the rounds (with the lowest and highest).
#include "engine/channel/harness.hpp"
#include "engine/rt/rt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ch = nuvro::channel;
namespace rt = nuvro::rt;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A plain function: it finishes where it is called, as a plain Python function target does,
// and reads its input where the harness keeps it.
class Shout final : public ch::BorrowingCallable {
 public:
  // The three call forms all go through upper, so the reply is the same whichever one the harness
  // picks. This one only reads the borrowed input; the result is a new value that keeps no
  // reference to it.
  std::optional<nuvro::agent::CallNow> call_borrowed(const nuvro::Json& in, const nuvro::agent::CallContext&) const override {
    return nuvro::agent::CallNow(nuvro::agent::CallResult(upper(in)));
  }
  nuvro::agent::CallOp call(nuvro::Json in, nuvro::agent::CallContext) const override {
    return nuvro::agent::ready(upper(in));
  }
  nuvro::agent::CallNow call_now(nuvro::Json in, nuvro::agent::CallContext, nuvro::agent::NowOptions) const override {
    return nuvro::agent::CallResult(upper(in));
  }
  std::string_view label() const override { return "shout"; }

 private:
  // Needs a string under "user". It changes a copy, leaving the caller's input as it was. Digits
  // pass through unchanged, so "m12" becomes "M12", the form one_round waits for.
  static nuvro::Json upper(const nuvro::Json& in) {
    std::string t = in["user"].get<std::string>();
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return nuvro::Json(std::move(t));
  }
};

// Pushes n messages round-robin over the threads, then polls for the reply to the last one. Both n
// and threads must be at least 1. The harness is held by reference, so the caller must keep it
// alive until this coroutine ends.
asio::awaitable<double> one_round(ch::ChannelHarness& h, std::shared_ptr<ch::InMemoryProvider> p, int n, int threads) {
  // The last index picks both the thread and the text to wait for: with 20000 messages over 100
  // threads, 19999 % 100 gives peer "u99" and the reply "M19999".
  const std::string last = ch::thread_id_of("mem", "u" + std::to_string((n - 1) % threads));
  const std::string want = "M" + std::to_string(n - 1);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string peer = "u" + std::to_string(i % threads);
    (void)p->push_inbound(ch::InboundMessage{"mem", ch::thread_id_of("mem", peer), peer, "p" + std::to_string(i),
                                             ch::MessageContent::text("m" + std::to_string(i)), nullptr,
                                             nuvro::UtcDateTime::now()});
  }
  // A failed or empty listing counts as not there yet and is tried again. The pause between polls
  // lets the workers run, and can add about its own length to the measured time.
  for (;;) {
    auto op = h.list_messages(last, 1);
    auto got = co_await std::move(op);
    if (got && !got->empty() && got->back().direction == ch::Direction::Outbound &&
        got->back().content.as_text() == want)
      break;
    co_await rt::sleep(std::chrono::microseconds(200));
  }
  co_return n / std::chrono::duration<double>(Clock::now() - start).count();
}

asio::awaitable<double> round_with(rt::Runtime& runtime, int n, int threads) {
  // A new harness and provider for each round, because every round waits for the same text and a
  // reply stored earlier would end the wait at once.
  auto h = std::make_shared<ch::ChannelHarness>(ch::ChannelHarnessConfig{}, runtime);
  auto p = std::make_shared<ch::InMemoryProvider>("mem", ch::ChannelCapabilities::text_only());
  auto attach = h->attach(ch::ChannelRecord{"mem", std::nullopt, ch::ChannelKind::memory(), nullptr,
                                            ch::ChannelCapabilities::text_only()},
                          p);
  (void)co_await std::move(attach);
  nuvro::agent::CallableRef target = std::make_shared<Shout>();
  // The threads are opened before one_round starts its clock, so this setup stays out of the
  // figure.
  for (int t = 0; t < threads; ++t) {
    auto open = h->open_thread("mem", "u" + std::to_string(t), ch::ThreadTarget::of_callable(target));
    (void)co_await std::move(open);
  }
  auto run = one_round(*h, p, n, threads);
  double rate = co_await std::move(run);
  // The rate is already computed here, so shutting down costs the figure nothing.
  auto stop = h->shutdown();
  (void)co_await std::move(stop);
  co_return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t workers = std::getenv("CHAN_BENCH_WORKERS") ? std::strtoul(std::getenv("CHAN_BENCH_WORKERS"), nullptr, 10) : 2;
  rt::Runtime runtime(rt::Runtime::Options{"chan-bench", workers, "chan-bench-b"});
  fmt::print("{} hardware threads, {} workers; {} messages, median of {} rounds (min-max), messages/s\n",
             std::thread::hardware_concurrency(), workers, n, rounds);
  for (int threads : {1, 100}) {
    std::vector<double> rates;
    for (int r = 0; r < rounds; ++r) rates.push_back(rt::block_on(runtime, round_with(runtime, n, threads)));
    // Sorting puts the median at size / 2, the third of 5 rounds or the upper middle one of an
    // even count, and the extremes at the ends. There must be at least one round.
    std::sort(rates.begin(), rates.end());
    fmt::print("  {:3d} threads  engine harness  {:10.0f} ({:.0f}-{:.0f})\n", threads, rates[rates.size() / 2],
               rates.front(), rates.back());
  }
}
