// The HTTP client's request rate against the loopback server process: POST 4 KiB, read 1 KiB of
// JSON, sequentially on one connection and with 64 requests in flight; then the cost of a new
// TLS connection (in-process TLS server with a test CA). Prints RESULT lines for net_http.py.
// Each worker runs its requests on a network I/O thread, where the engines run theirs: on a
// runtime of several workers each socket completion would pass between its threads.
//
//   net_http_bench <port> [requests]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/net/http_client.hpp"
#include "engine/net/io_thread.hpp"
#include "engine/rt/rt.hpp"
#include "tests/support/loopback/certs.hpp"
#include "tests/support/loopback/http_server.hpp"

using namespace nuvro;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Returns n: a task run on an I/O thread hands back a value.
asio::awaitable<int> worker(net::HttpClient c, std::string url, std::string body, int n,
                            std::vector<double>* lat) {
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    net::HttpRequest req{.method = "POST", .url = url, .headers = {{"content-type", "application/json"}}, .body = body};
    auto resp = co_await c.send(std::move(req));
    if (!resp) {
      std::fprintf(stderr, "send: %s\n", resp.error().text.c_str());
      std::exit(1);
    }
    auto got = co_await resp->bytes();
    if (!got || got->size() != 1024) {
      std::fprintf(stderr, "body failed\n");
      std::exit(1);
    }
    lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return n;
}

asio::awaitable<void> fan_out(net::HttpClient c, std::string url, std::string body, int total, int inflight,
                              std::vector<std::vector<double>>* lats) {
  std::vector<rt::JoinHandle<int>> hs;
  auto& r = *rt::Runtime::current();
  for (int k = 0; k < inflight; ++k) {
    auto& lat = (*lats)[static_cast<std::size_t>(k)];
    hs.push_back(rt::spawn(r, net::on_io_thread(worker(c, url, body, total / inflight, &lat))));
  }
  for (auto& h : hs) {
    auto j = h.join();
    co_await std::move(j);
  }
}

void report(const char* name, std::vector<double> lat, double secs) {
  std::sort(lat.begin(), lat.end());
  const double med = lat[lat.size() / 2];
  const double p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  std::printf("RESULT %s %.0f %.1f %.1f\n", name, static_cast<double>(lat.size()) / secs, med, p99);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: net_http_bench <port> [requests]\n");
    return 2;
  }
  const std::string url = "http://127.0.0.1:" + std::string(argv[1]) + "/bench";
  const int n = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::string body(4096, 'b');
  rt::Runtime r(rt::Runtime::Options{"bench", 2, "bench-block"});
  auto client = net::HttpClient::build({.user_agent = "bench"}).value();
  for (const int inflight : {1, 64}) {
    std::vector<std::vector<double>> lats(static_cast<std::size_t>(inflight));
    rt::block_on(r, fan_out(client, url, body, std::max(n / 10, inflight), inflight, &lats));  // warm-up
    for (auto& l : lats) l.clear();
    const auto t0 = Clock::now();
    rt::block_on(r, fan_out(client, url, body, n, inflight, &lats));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& l : lats) all.insert(all.end(), l.begin(), l.end());
    report(inflight == 1 ? "sequential" : "inflight64", std::move(all), secs);
  }
  // A new TLS connection each time: a fresh client (empty pool) per request.
  test_support::LoopbackHttp tls(test_support::LoopbackHttp::Tls::Good);
  tls.route("/bench", test_support::Reply{.body = std::string(1024, 'j')});
  std::vector<double> lat;
  const auto t0 = Clock::now();
  for (int i = 0; i < 200; ++i) {
    auto fresh = net::HttpClient::build({.user_agent = "bench", .roots_pem = test_support::test_certs().ca_pem}).value();
    std::vector<double> one;
    rt::block_on(r, net::on_io_thread(worker(fresh, tls.url("/bench"), body, 1, &one)));
    lat.push_back(one[0]);
  }
  report("tls_new_connection", std::move(lat), std::chrono::duration<double>(Clock::now() - t0).count());
  return 0;
}
