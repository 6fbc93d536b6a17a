// The WebSocket client stream after a good upgrade, fed arbitrary server bytes over loopback:
// every input ends in messages, then a Close or a recv error; no message passes the limit, and
// the connection never yields more messages than the bytes could frame.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <memory>
#include <string>

#include "engine/net/websocket.hpp"
#include "engine/rt/rt.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::uint64_t kLimit = 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers one upgrade properly, then sends `bytes` and ends its side; drains what the client sends.
asio::awaitable<void> serve(tcp::acceptor& acc, std::string bytes) {
  auto [aec, sock] = co_await acc.async_accept(kTuple);
  if (aec) co_return;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(sock, buf, req, kTuple);
  if (rec) co_return;
  beast::websocket::detail::sec_ws_accept_type accept;
  beast::websocket::detail::make_sec_ws_accept(accept, req[http::field::sec_websocket_key]);
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n" + bytes;
  const auto data = asio::buffer(out);
  (void)co_await asio::async_write(sock, data, kTuple);
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  char sink[4096];
  for (;;) {
    auto [ec, got] = co_await sock.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
}

asio::awaitable<void> serve_owned(std::shared_ptr<tcp::acceptor> acc, std::string bytes) {
  co_await serve(*acc, std::move(bytes));
}

struct Run {
  std::size_t messages = 0;
  std::size_t largest = 0;
  bool ended = false;
};

asio::awaitable<Run> client(std::string url) {
  Run run;
  net::WsOptions o;
  o.max_message_bytes = kLimit;
  o.connect_timeout = std::chrono::seconds(10);
  o.close_timeout = std::chrono::milliseconds(500);
  auto op = net::connect_ws(std::move(url), {}, o);
  auto ws = co_await std::move(op);
  check(ws.has_value(), "the upgrade itself is good");
  for (std::size_t guard = 0; guard < (std::size_t{1} << 20); ++guard) {
    auto r = ws->recv();
    auto m = co_await std::move(r);
    if (!m) {
      check(m.error().text.starts_with("ws recv: "), "a failed read is a recv error");
      run.ended = true;
      break;
    }
    if (m->kind == net::WsMessage::Kind::Close) {
      run.ended = true;
      break;
    }
    ++run.messages;
    run.largest = std::max(run.largest, m->data.size());
  }
  ws->abort();
  co_return run;
}

rt::Runtime& runtime() {
  static auto* r = new rt::Runtime(rt::Runtime::Options{"fuzz-ws", 2, "fuzz-ws-blocking"});
  return *r;
}

}  // namespace

NUVRO_FUZZ_TARGET(ws_stream) {
  auto& rt = runtime();
  auto acc = std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(acc->local_endpoint().port()) + "/";
  auto server = rt::spawn(rt, serve_owned(acc, std::string(fuzz::as_text(data, size))));
  const Run run = rt::block_on(rt, client(url));
  (void)server.blocking_join();
  check(run.ended, "every input ends in a Close or a recv error");
  check(run.largest <= kLimit, "no message passes the limit");
  check(run.messages <= size / 2, "each message takes at least a frame header");
  return 0;
}
