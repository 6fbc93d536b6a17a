/*
 * Runs a scripted WebSocket server on a loopback port, with one io_context on one thread. Each
 * accepted connection takes a script and its own slot in recorded; session does the TLS handshake
 * if there is one, and serve reads the upgrade request, answers it and walks through the script's
 * steps. Scripts and records are shared with the test's thread under one mutex. Two free functions
 * help tests: one builds a frame byte by byte, the other turns recorded frames into short strings.
 */
#include "tests/support/loopback/ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <mutex>
#include <thread>

#include "tests/support/loopback/certs.hpp"

namespace nuvro::test_support {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

struct LoopbackWs::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;
  mutable std::mutex m;
  // Until script() is called, each connection is echoed.
  std::vector<WsScript> scripts{WsScript{{WsStep::echo()}}};
  std::size_t next = 0;
  bool recording = true;
  std::vector<WsRecorded> recorded;

  // Takes an index because a new connection's emplace_back can move the elements of recorded.
  // Callers must not hold m, which cannot be locked twice by one thread. Turning recording off
  // drops frames only; targets and headers are still kept.
  void record_frame(std::size_t i, WsFrame f) {
    std::lock_guard lock(m);
    if (!recording) return;
    recorded[i].frames.push_back(std::move(f));
  }

  // Reads one message; false when the connection ended (a close frame is recorded).
  template <class Ws>
  awaitable<bool> read_one(Ws& ws, std::size_t i, bool echo) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    // Beast reports closed once the peer's close frame has been handled, and reason() then holds
    // its code. Other errors, such as a lost TCP connection, end the reading with nothing
    // recorded.
    if (ec == websocket::error::closed) {
      // A close frame without a code reads as 1005, as RFC 6455 names it.
      const auto code = static_cast<std::uint16_t>(ws.reason().code);
      record_frame(i, {"close", {}, code == 0 ? std::uint16_t{1005} : code});
      co_return false;
    }
    if (ec) co_return false;
    const bool text = ws.got_text();
    std::string data = beast::buffers_to_string(buf.data());
    record_frame(i, {text ? "text" : "binary", data, 0});
    if (echo) {
      // Answers in the kind that came in, text for text and binary for binary.
      ws.text(text);
      const auto out = asio::buffer(data);
      auto [wec, w] = co_await ws.async_write(out, kTuple);
      if (wec) co_return false;
    }
    co_return true;
  }

  template <class Stream>
  awaitable<void> serve(Stream& s, std::size_t i, const WsScript& sc) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The upgrade request is read as plain HTTP first, so it can be recorded or refused;
    // async_accept later gets the parsed request instead of reading one.
    auto [ec, n] = co_await http::async_read(s, buf, req, kTuple);
    if (ec) co_return;
    {
      std::lock_guard lock(m);
      recorded[i].target = std::string(req.target());
      for (const auto& f : req) recorded[i].headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    // The bytes are written as they stand, so refuse must hold a complete HTTP answer.
    if (sc.refuse) {
      const auto out = asio::buffer(*sc.refuse);
      co_await asio::async_write(s, out, kTuple);
      co_return;
    }
    // Holds s by reference, so the Raw and Hangup steps can still reach the stream below the
    // framing.
    websocket::stream<Stream&> ws(s);
    // Beast calls this from within reads, so a ping is recorded only once some step, or the loop
    // after the script, is reading. Close frames arrive here too but are left to read_one.
    ws.control_callback([this, i](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) record_frame(i, {"ping", std::string(payload), 0});
      if (kind == websocket::frame_type::pong) record_frame(i, {"pong", std::string(payload), 0});
    });
    // Allows messages up to 1 GiB, above Beast's default limit; a larger one makes the read fail.
    ws.read_message_max(std::size_t{1} << 30);
    if (!sc.answer_headers.empty()) {
      // Must be set before async_accept, which builds the answer. Of two pairs with the same name
      // the later one wins, because set replaces.
      ws.set_option(websocket::stream_base::decorator([h = sc.answer_headers](websocket::response_type& res) {
        for (const auto& [name, value] : h) res.set(name, value);
      }));
    }
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (const auto& step : sc.steps) {
      switch (step.kind) {
        case WsStep::Kind::SendText:
        case WsStep::Kind::SendBinary: {
          ws.text(step.kind == WsStep::Kind::SendText);
          const auto out = asio::buffer(step.data);
          auto [wec, w] = co_await ws.async_write(out, kTuple);
          if (wec) co_return;
          break;
        }
        case WsStep::Kind::SendPing: {
          const websocket::ping_data none{};
          auto [pec] = co_await ws.async_ping(none, kTuple);
          if (pec) co_return;
          break;
        }
        case WsStep::Kind::Close: {
          const websocket::close_reason why(step.code);
          // Messages that arrive while closing are discarded, not recorded, since the loop below
          // does not use read_one.
          co_await ws.async_close(why, kTuple);
          // Drain until the peer's close arrives.
          for (;;) {
            beast::flat_buffer b;
            auto [rec, r] = co_await ws.async_read(b, kTuple);
            if (rec) break;
          }
          co_return;
        }
        case WsStep::Kind::AwaitFrames:
          // Counts messages, not control frames: with a count of 2, text, ping, text completes the
          // step and leaves three recorded frames.
          for (std::size_t k = 0; k < step.count; ++k) {
            if (!co_await read_one(ws, i, false)) co_return;
          }
          break;
        case WsStep::Kind::Stall:
          // Nothing reads during the wait, and Beast answers pings only from within reads, so the
          // client gets no pong either.
          t.expires_after(std::chrono::hours(1));
          co_await t.async_wait(kTuple);
          co_return;
        case WsStep::Kind::Sleep:
          t.expires_after(step.pause);
          co_await t.async_wait(kTuple);
          break;
        case WsStep::Kind::Answer:
          // Each binary message is answered with step.data as text, and the first text message
          // brings a normal close. Two binary messages and a text one thus give two answers and a
          // close. The messages are not recorded.
          for (;;) {
            beast::flat_buffer b;
            auto [rec, r] = co_await ws.async_read(b, kTuple);
            if (rec) co_return;
            if (ws.got_text()) {
              const websocket::close_reason done(websocket::close_code::normal);
              co_await ws.async_close(done, kTuple);
              co_return;
            }
            ws.text(true);
            const auto out = asio::buffer(step.data);
            auto [wec, w] = co_await ws.async_write(out, kTuple);
            if (wec) co_return;
          }
        case WsStep::Kind::Echo:
          // Runs until the connection ends, so steps placed after an echo are not reached.
          while (co_await read_one(ws, i, true)) {
          }
          co_return;
        case WsStep::Kind::Raw: {
          // Written beneath ws, so no frame header is added: data has to bring its own, as
          // server_frame builds it. With TLS the bytes are still encrypted.
          const auto out = asio::buffer(step.data);
          auto [wec, w] = co_await asio::async_write(s, out, kTuple);
          if (wec) co_return;
          break;
        }
        case WsStep::Kind::Hangup: {
          boost::system::error_code ignored;
          // Closes the TCP socket directly, so the client sees neither a close frame nor a TLS
          // shutdown.
          beast::get_lowest_layer(s).close(ignored);
          co_return;
        }
      }
    }
    // After the script: record what else arrives until the peer closes.
    while (co_await read_one(ws, i, false)) {
    }
  }

  awaitable<void> session(tcp::socket sock) {
    std::size_t i = 0;
    WsScript sc;
    {
      std::lock_guard lock(m);
      i = recorded.size();
      recorded.emplace_back();
      // Slot and script are taken under one lock, which keeps them in the same order. With two
      // scripts, three connections get 0, 1 and 1. The copy lives in this coroutine, so script()
      // can replace the list while serve still refers to it.
      sc = scripts[std::min(next, scripts.size() - 1)];
      ++next;
    }
    // Checked before TLS, so a silent connection gets no handshake either; its slot stays empty.
    if (sc.silent) {
      asio::steady_timer t(sock.get_executor(), std::chrono::hours(1));
      co_await t.async_wait(kTuple);
      co_return;
    }
    if (!tls) {
      co_await serve(sock, i, sc);
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(sock), *tls);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await serve(s, i, sc);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(sock)), asio::detached);
    }
  }
};

LoopbackWs::LoopbackWs(LoopbackHttp::Tls tls) : impl_(std::make_unique<Impl>()) {
  if (tls != LoopbackHttp::Tls::None) {
    const TestCerts& c = test_certs();
    const CertPair& pair = tls == LoopbackHttp::Tls::Good        ? c.good
                           : tls == LoopbackHttp::Tls::WrongName ? c.wrong_name
                                                                 : c.expired;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(pair.cert_pem));
    impl_->tls->use_private_key(asio::buffer(pair.key_pem), ssl::context::pem);
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackWs::~LoopbackWs() {
  // stop() makes run() return even while a session sits in a long wait; without it the join could
  // block.
  impl_->io.stop();
  impl_->thread.join();
}

// Needs at least one script, because session indexes the list for each connection. Open
// connections keep their copies, and earlier records stay.
void LoopbackWs::script(std::vector<WsScript> scripts) {
  std::lock_guard lock(impl_->m);
  impl_->scripts = std::move(scripts);
  impl_->next = 0;
}

std::uint16_t LoopbackWs::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LoopbackWs::url(std::string_view path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void LoopbackWs::set_recording(bool on) {
  std::lock_guard lock(impl_->m);
  impl_->recording = on;
}

std::vector<WsRecorded> LoopbackWs::connections() const {
  std::lock_guard lock(impl_->m);
  // A snapshot: frames the server has not read yet are absent, so a test may have to wait for
  // them.
  return impl_->recorded;
}

// first is written unchanged as the opening byte, so 0x81 starts a final text frame. A nonzero
// announced replaces the payload's size in the header only, which lets a frame promise more bytes
// than follow.
std::string server_frame(unsigned char first, std::string_view payload, std::string_view mask, std::uint64_t announced) {
  const std::uint64_t n = announced > 0 ? announced : payload.size();
  const auto masked = static_cast<unsigned char>(mask.empty() ? 0 : 0x80);
  std::string out(1, static_cast<char>(first));
  // Picks the shortest length form, high byte first: 5 fits in the second byte, 300 becomes 126
  // then 01 2C, and 70000 becomes 127 then eight bytes ending in 01 11 70.
  if (n < 126) {
    out += static_cast<char>(masked | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(masked | 126);
    for (int i = 1; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  } else {
    out += static_cast<char>(masked | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  }
  out += mask;
  const std::size_t head = out.size();
  out += payload;
  // Only the payload is masked; the key before it stays readable. A mask that is not empty must
  // have four bytes, since the index runs from 0 to 3.
  for (std::size_t i = 0; !mask.empty() && i < payload.size(); ++i) out[head + i] = static_cast<char>(out[head + i] ^ mask[i % 4]);
  return out;
}

// Text "hi" becomes "text:hi", and a close without a code becomes "close:1005".
std::vector<std::string> frame_texts(const WsRecorded& r) {
  std::vector<std::string> out;
  for (const auto& f : r.frames)
    out.push_back(f.kind + ":" + (f.kind == "close" ? std::to_string(f.close_code) : f.data));
  return out;
}

}  // namespace nuvro::test_support
