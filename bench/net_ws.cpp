// Our WebSocket client against the loopback echo server process: round trips of 3,200-byte
// binary frames (100 ms of 16 kHz PCM) and of 100-byte text frames on one connection, then the
// cost of connect + upgrade, plain (against the process) and TLS (an in-process server with the
// test CA). Prints RESULT lines for net_ws.py: name, per second, median µs, p99 µs.
//
//   net_ws_bench <port> [round trips]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/net/websocket.hpp"
#include "engine/rt/rt.hpp"
#include "tests/support/loopback/certs.hpp"
#include "tests/support/loopback/ws_server.hpp"

using namespace nuvro;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::exit(1);
}

net::WsOptions options() {
  net::WsOptions o;
  o.roots_pem = test_support::test_certs().ca_pem;
  return o;
}

asio::awaitable<net::WsStream> open(std::string url) {
  auto op = net::connect_ws(std::move(url), {}, options());
  auto ws = co_await std::move(op);
  if (!ws) fail("connect", ws.error().text);
  co_return std::move(*ws);
}

asio::awaitable<void> round_trips(std::string url, std::string payload, bool binary, int n, std::vector<double>* lat) {
  auto ws = co_await open(std::move(url));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto send = binary ? ws.send_binary(payload) : ws.send_text(payload);
    auto sent = co_await std::move(send);
    if (!sent) fail("send", sent.error().text);
    auto recv = ws.recv();
    auto got = co_await std::move(recv);
    if (!got) fail("recv", got.error().text);
    if (got->data.size() != payload.size()) fail("recv", "wrong size");
    lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  auto close = ws.close();
  (void)co_await std::move(close);
  auto end = ws.recv();
  (void)co_await std::move(end);
}

asio::awaitable<void> connects(std::string url, int n, std::vector<double>* lat) {
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto ws = co_await open(url);
    lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ws.abort();
  }
}

void report(const char* name, std::vector<double> lat, double secs) {
  std::sort(lat.begin(), lat.end());
  const double med = lat[lat.size() / 2];
  const double p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  std::printf("RESULT %s %.0f %.1f %.1f\n", name, static_cast<double>(lat.size()) / secs, med, p99);
  std::fflush(stdout);
}

template <class F>
void timed(rt::Runtime& r, const char* name, F make) {
  std::vector<double> lat;
  rt::block_on(r, make(&lat, true));  // warm-up
  lat.clear();
  const auto t0 = Clock::now();
  rt::block_on(r, make(&lat, false));
  report(name, std::move(lat), std::chrono::duration<double>(Clock::now() - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: net_ws_bench <port> [round trips]\n");
    return 2;
  }
  const std::string url = "ws://127.0.0.1:" + std::string(argv[1]) + "/bench";
  const int n = argc > 2 ? std::atoi(argv[2]) : 20000;
  rt::Runtime r(rt::Runtime::Options{"bench", 2, "bench-block"});
  const std::string pcm(3200, '\x11');
  const std::string text(100, 't');
  timed(r, "binary3200", [&](std::vector<double>* lat, bool warm) {
    return round_trips(url, pcm, true, warm ? n / 10 : n, lat);
  });
  timed(r, "text100", [&](std::vector<double>* lat, bool warm) {
    return round_trips(url, text, false, warm ? n / 10 : n, lat);
  });
  timed(r, "connect_plain", [&](std::vector<double>* lat, bool warm) { return connects(url, warm ? 20 : 500, lat); });
  test_support::LoopbackWs tls(test_support::LoopbackHttp::Tls::Good);
  tls.set_recording(false);
  tls.script({test_support::WsScript{{test_support::WsStep::stall()}}});
  timed(r, "connect_tls", [&](std::vector<double>* lat, bool warm) {
    return connects(tls.url("/bench"), warm ? 10 : 200, lat);
  });
  return 0;
}
