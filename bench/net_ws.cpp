// Our WebSocket client against an echo server process: round trips of 3,200-byte binary frames
// (100 ms of 16 kHz PCM) and of 100-byte text frames on one connection, then the cost of
// connect + upgrade, plain (against the process) and TLS (an in-process server with the test
// CA). The same round trips from a blocking socket that builds and reads its frames by hand are
// the floor ("floor_" rows): what the connection and the server cost with no client in between.
// Prints RESULT lines for net_ws.py: name, per second, median µs, p99 µs.
//
//   net_ws_bench <port> [round trips]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/net/io_thread.hpp"
#include "engine/net/websocket.hpp"
#include "engine/rt/rt.hpp"
#include "tests/support/loopback/certs.hpp"
#include "tests/support/loopback/ws_server.hpp"

using namespace nuvro;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// std::exit ends the process from whichever thread calls this, without unwinding the stack, so
// callers need no error path and a failed case prints no RESULT line.
[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::exit(1);
}

// The test CA goes into the options of plain connections too; the TLS case needs it for the
// in-process server's certificate.
net::WsOptions options() {
  net::WsOptions o;
  o.roots_pem = test_support::test_certs().ca_pem;
  return o;
}

// Connects or ends the process, so a caller that gets a stream back can use it without a check.
asio::awaitable<net::WsStream> open(std::string url) {
  auto op = net::connect_ws(std::move(url), {}, options());
  auto ws = co_await std::move(op);
  if (!ws) fail("connect", ws.error().text);
  co_return std::move(*ws);
}

// (on_io_thread takes a task with a value.)
asio::awaitable<bool> round_trips(std::string url, std::string payload, bool binary, int n, std::vector<double>* lat) {
  auto ws = co_await open(std::move(url));
  for (int i = 0; i < n; ++i) {
    // One sample spans the send and the wait for its echo. Only one message is in flight at a
    // time, so the next reply must belong to this send.
    const auto t0 = Clock::now();
    auto send = binary ? ws.send_binary(payload) : ws.send_text(payload);
    auto sent = co_await std::move(send);
    if (!sent) fail("send", sent.error().text);
    auto recv = ws.recv();
    auto got = co_await std::move(recv);
    if (!got) fail("recv", got.error().text);
    // Only the length is compared, which keeps the check cheap inside the timed span.
    if (got->data.size() != payload.size()) fail("recv", "wrong size");
    lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // All n samples are in lat by now, so the results of the close and of the last receive are
  // dropped. Connecting and closing fall outside the samples but inside the wall time that timed()
  // takes for the rate.
  auto close = ws.close();
  (void)co_await std::move(close);
  auto end = ws.recv();
  (void)co_await std::move(end);
  co_return true;
}

asio::awaitable<void> connects(std::string url, int n, std::vector<double>* lat) {
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto ws = co_await open(url);
    lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // The sample is already stored, so tearing the connection down is not part of it. There is
    // nothing to await here, and the next connect follows at once.
    ws.abort();
  }
}

// Takes its own copy of the samples because it sorts them. The sample must not be empty. With 200
// values the median is lat[100] and p99 is lat[198]; the rate is the count divided by secs, not a
// figure derived from the latencies.
void report(const char* name, std::vector<double> lat, double secs) {
  std::sort(lat.begin(), lat.end());
  const double med = lat[lat.size() / 2];
  const double p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  std::printf("RESULT %s %.0f %.1f %.1f\n", name, static_cast<double>(lat.size()) / secs, med, p99);
  // Output to a pipe is fully buffered, so without the flush the reader would see the rows late.
  std::fflush(stdout);
}

// The floor client: one send per frame, masked with a fresh key, and blocking receives until
// the answer is whole.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("floor connect", std::strerror(errno));
    // Turns Nagle's algorithm off, so a small frame leaves at once instead of waiting for an
    // acknowledgement of earlier data.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string req = "GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    send_all(req.data(), req.size());
    std::string head;
    // Reads one byte at a time so that nothing after the blank line is consumed; a larger read
    // could swallow the start of a frame, which round_trip would then miss.
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) fail("floor upgrade", "connection ended");
      head.push_back(c);
    }
    // The first 12 characters hold the version and the status code; for any status but 101 the
    // whole response head is printed.
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) fail("floor upgrade", head);
  }
  ~RawClient() { ::close(fd_); }
  // The object owns fd_, and a copy would close the same descriptor twice.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // One message out and its echo back: the echo's payload size.
  std::size_t round_trip(const std::string& payload, bool binary) {
    // Payloads must stay below 65,536 bytes, as only the 7-bit and 16-bit length forms are
    // written. 14 bytes is the largest header a masked frame can have (2 + 8 + 4). The buffer
    // keeps its capacity, so repeated rounds of one size do not allocate.
    const std::size_t n = payload.size();
    out_.resize(14 + n);
    std::size_t h = 0;
    // The top bit marks a complete message in one frame; the low bits are the opcode, 2 for binary
    // and 1 for text.
    out_[h++] = static_cast<unsigned char>(binary ? 0x82 : 0x81);
    // The 0x80 bit says the payload is masked, as client frames must be. 100 bytes gives the
    // single byte 0xE4; 3,200 bytes gives 0xFE followed by 0x0C 0x80, high byte first.
    if (n < 126) {
      out_[h++] = static_cast<unsigned char>(0x80 | n);
    } else {
      out_[h++] = 0x80 | 126;
      out_[h++] = static_cast<unsigned char>(n >> 8);
      out_[h++] = static_cast<unsigned char>(n);
    }
    // One step of a linear congruential generator, wrapping modulo 2^64. The mask is taken from
    // bytes 4 to 7, the upper half on a little-endian machine, because the low bits of such a
    // generator repeat after short periods.
    key_ = key_ * 6364136223846793005ULL + 1442695040888963407ULL;
    unsigned char key[4];
    std::memcpy(key, reinterpret_cast<const unsigned char*>(&key_) + 4, 4);
    std::memcpy(&out_[h], key, 4);
    h += 4;
    for (std::size_t i = 0; i < n; ++i) out_[h + i] = static_cast<unsigned char>(payload[i]) ^ key[i & 3];
    // Header and payload go out in one buffer, so the frame is not split over two calls.
    send_all(out_.data(), h + n);
    unsigned char head[10];
    recv_all(head, 2);
    // Server frames carry no mask, so the payload follows the length directly. Bytes 0x0C 0x80
    // after a 126 give 12 * 256 + 128 = 3200.
    std::size_t len = head[1] & 0x7F;
    if (len == 126) {
      recv_all(head + 2, 2);
      len = (std::size_t{head[2]} << 8) | head[3];
    } else if (len == 127) {
      fail("floor recv", "unexpected frame size");
    }
    in_.resize(len);
    recv_all(in_.data(), len);
    return len;
  }

 private:
  // send may accept only part of the data, so the loop moves on by what was taken until nothing is
  // left.
  void send_all(const void* p, std::size_t n) {
    const auto* at = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t w = ::send(fd_, at, n, 0);
      if (w <= 0) fail("floor send", std::strerror(errno));
      at += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  // Blocks until exactly n bytes have arrived; a stream socket may deliver a frame in pieces. With
  // n == 0 it returns without touching the socket.
  void recv_all(unsigned char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) fail("floor recv", "connection ended");
      p += r;
      n -= static_cast<std::size_t>(r);
    }
  }

  int fd_;
  // The fixed start value gives every client the same sequence of masks, so runs are repeatable.
  std::uint64_t key_ = 0x9E3779B97F4A7C15ULL;
  std::vector<unsigned char> out_;
  std::vector<unsigned char> in_;
};

// Runs on the calling thread with no runtime involved. Warm-up and timed rounds share one
// connection, which is opened before the clock starts.
void floor_timed(int port, const char* name, const std::string& payload, bool binary, int n) {
  RawClient c(port);
  std::vector<double> lat;
  for (int i = 0; i < n / 10; ++i) c.round_trip(payload, binary);  // warm-up
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    if (c.round_trip(payload, binary) != payload.size()) fail("floor recv", "wrong size");
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  report(name, std::move(lat), std::chrono::duration<double>(Clock::now() - t0).count());
}

// make(lat, warm) returns the awaitable to run. It is called twice, so round_trips opens a
// separate connection for the warm-up. The tasks write through a pointer to the local lat, so each
// must have ended when block_on returns.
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
  // A text frame must hold valid UTF-8, which plain ASCII satisfies.
  const std::string text(100, 't');
  // On an I/O thread, where the engine runs every live session.
  timed(r, "binary3200", [&](std::vector<double>* lat, bool warm) {
    return net::on_io_thread(round_trips(url, pcm, true, warm ? n / 10 : n, lat));
  });
  timed(r, "text100", [&](std::vector<double>* lat, bool warm) {
    return net::on_io_thread(round_trips(url, text, false, warm ? n / 10 : n, lat));
  });
  // The floor rows use the same payloads and round count as the client rows, so they can be
  // compared directly.
  floor_timed(std::atoi(argv[1]), "floor_binary3200", pcm, true, n);
  floor_timed(std::atoi(argv[1]), "floor_text100", text, false, n);
  // Connection counts are fixed and do not follow n. connects yields no value, so it runs directly
  // on the runtime and not through on_io_thread.
  timed(r, "connect_plain", [&](std::vector<double>* lat, bool warm) { return connects(url, warm ? 20 : 500, lat); });
  test_support::LoopbackWs tls(test_support::LoopbackHttp::Tls::Good);
  tls.set_recording(false);
  // connects never sends a message, so this server needs no echo step.
  tls.script({test_support::WsScript{{test_support::WsStep::stall()}}});
  timed(r, "connect_tls", [&](std::vector<double>* lat, bool warm) {
    return connects(tls.url("/bench"), warm ? 10 : 200, lat);
  });
  return 0;
}
