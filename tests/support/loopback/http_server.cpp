/*
 * Runs a scripted HTTP/1.1 server on a loopback port picked by the system. The constructor opens
 * the listener, starts accept_loop on the first io_context and gives each context its own thread.
 * accept_loop deals connections out to the contexts; session does the TLS handshake if there is
 * one, and serve then loops over the requests, recording each, picking its Reply and sending it.
 * Routes, their counters and the recorded requests are shared with the test's thread under one
 * mutex.
 */
#include "tests/support/loopback/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <thread>

#include "tests/support/loopback/certs.hpp"

namespace nuvro::test_support {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Makes co_await give back the error code in a tuple instead of throwing, so a client that hangs
// up ends a coroutine by a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The comparison is exact and recorded names are lower case, so "content-type" matches and
// "Content-Type" does not. Of repeated headers the first is returned.
std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The answer's bytes before any chunk: status line, headers and, when not chunked, the body.
std::string head_of(const Reply& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(r.status))) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : r.headers) {
    // A length header from the script suppresses the computed one, so a Reply can announce a
    // length other than its body's.
    if (lower(k) == "content-length" || lower(k) == "transfer-encoding") has_length = true;
    out += k + ": " + v + "\r\n";
  }
  if (r.close) out += "connection: close\r\n";
  if (!r.chunks.empty()) {
    out += "transfer-encoding: chunked\r\n\r\n";
  } else {
    if (!has_length) out += "content-length: " + std::to_string(r.body.size()) + "\r\n";
    out += "\r\n" + r.body;
  }
  return out;
}

}  // namespace

struct LoopbackHttp::Impl {
  // One context per server thread, connections dealt out in turn: threads sharing one context
  // hand each readiness event between them, three sleeps per request instead of one.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  // Without a guard, run() would return at once on a context that has no work. With two contexts
  // the second gets its first connection only at the second accept.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle_work;  // until a connection comes
  // Initialized from ios, so it must stay declared after it; contexts() makes at least one entry,
  // which keeps front() valid.
  tcp::acceptor acceptor{*ios.front()};
  std::optional<ssl::context> tls;
  bool handshake = true;
  std::vector<std::thread> threads;
  std::atomic<bool> recording{true};
  mutable std::mutex m;
  std::map<std::string, std::vector<Reply>> routes;
  std::map<std::string, std::size_t> served;
  std::vector<Recorded> recorded;
  std::atomic<std::size_t> accepted{0};

  Reply next_reply(const std::string& path) {
    std::lock_guard lock(m);
    auto it = routes.find(path);
    if (it == routes.end() || it->second.empty()) {
      Reply r;
      r.status = 404;
      r.body = "no route";
      return r;
    }
    // With two replies, successive requests get index 0, 1, 1 and so on. The Reply is returned as
    // a copy, so route() may replace the list while serve is still sending.
    std::size_t& n = served[path];
    const std::size_t i = std::min(n, it->second.size() - 1);
    ++n;
    return it->second[i];
  }

  // Writes no more than budget allows and subtracts what it took. False means a failed write or a
  // cut answer: with a budget of 10, a 25-byte piece sends 10 bytes and returns false, and serve
  // then ends the connection.
  template <class Stream>
  awaitable<bool> send(Stream& s, std::string_view bytes, std::size_t& budget) {
    const std::size_t n = std::min(bytes.size(), budget);
    const auto out = asio::buffer(bytes.data(), n);
    auto [ec, w] = co_await asio::async_write(s, out, kTuple);
    budget -= n;
    co_return !ec && n == bytes.size();
  }

  template <class Stream>
  awaitable<void> serve(Stream& s, std::size_t conn_no) {
    // Room up front: the buffer's reads are as large as its free space, at least 512 bytes, so an
    // empty one takes a 16 KiB upload in 32 reads.
    beast::flat_buffer buf;
    buf.reserve(64 * 1024);
    for (;;) {
      // A parser handles one message, so each request gets a new one. buf stays outside the loop
      // because a read may already have taken in the start of the next request.
      http::request_parser<http::string_body> p;
      p.body_limit(std::uint64_t{1} << 30);
      p.header_limit(std::uint32_t{1} << 20);  // long query strings
      auto [ec, n] = co_await http::async_read(s, buf, p, kTuple);
      if (ec) co_return;
      auto& req = p.get();
      Recorded rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      rec.connection = conn_no;
      // Taken before rec is moved from. "/a?x=1" gives "/a"; without a query, find returns npos
      // and the whole target is kept.
      const std::string path = rec.target.substr(0, rec.target.find('?'));
      if (recording.load(std::memory_order_relaxed)) {
        std::lock_guard lock(m);
        // Recording comes before the reply is sent, so a client that has its answer will find its
        // request in requests().
        recorded.push_back(std::move(rec));
      }
      Reply r = next_reply(path);
      asio::steady_timer t(co_await asio::this_coro::executor);
      if (r.silence) {
        // The wait holds the connection open and unanswered. It does not delay the destructor,
        // since stop() ends run() without waiting for timers.
        t.expires_after(std::chrono::hours(1));
        co_await t.async_wait(kTuple);
        co_return;
      }
      if (r.delay.count() > 0) {
        t.expires_after(r.delay);
        co_await t.async_wait(kTuple);
      }
      // One budget spans the whole answer: head, body and chunks, with the chunk framing counted
      // too.
      std::size_t budget = r.stop_after.value_or(SIZE_MAX);
      const std::string head = r.raw ? *r.raw : head_of(r);
      if (r.raw && r.raw_piece > 0) {
        // Ten raw bytes with a raw_piece of 4 go out as 4, 4 and 2, with chunk_delay before the
        // second and third writes.
        for (std::size_t at = 0; at < head.size(); at += r.raw_piece) {
          if (at > 0 && r.chunk_delay.count() > 0) {
            t.expires_after(r.chunk_delay);
            co_await t.async_wait(kTuple);
          }
          if (!co_await send(s, std::string_view(head).substr(at, r.raw_piece), budget)) co_return;
        }
      } else if (!co_await send(s, head, budget)) {
        co_return;
      }
      if (!r.raw) {
        for (const auto& c : r.chunks) {
          if (r.chunk_delay.count() > 0) {
            t.expires_after(r.chunk_delay);
            co_await t.async_wait(kTuple);
          }
          char size[32];
          // The size line is hexadecimal: a 26-byte chunk is preceded by "1a". Size 0 marks the
          // end of the body, so chunks should not contain empty strings.
          std::snprintf(size, sizeof size, "%zx\r\n", c.size());
          const std::string framed = size + c + "\r\n";
          if (!co_await send(s, framed, budget)) co_return;
        }
        const std::string_view last = "0\r\n\r\n";
        if (!r.chunks.empty() && !co_await send(s, last, budget)) co_return;
      }
      // Otherwise the loop reads the next request on the same connection.
      if (r.close || r.drop || r.raw || !req.keep_alive()) co_return;
    }
  }

  awaitable<void> session(tcp::socket sock) {
    const std::size_t conn_no = ++accepted;
    boost::system::error_code nodelay_ec;
    // Without this, small writes could be held back and merged, blurring the pauses between
    // chunks.
    sock.set_option(tcp::no_delay(true), nodelay_ec);
    if (!tls) {
      co_await serve(sock, conn_no);
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    // Reached only with TLS: a plain server has already been served above, so there the flag has
    // no effect.
    if (!handshake) {
      asio::steady_timer t(sock.get_executor(), std::chrono::hours(1));
      co_await t.async_wait(kTuple);
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(sock), *tls);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await serve(s, conn_no);
    boost::system::error_code ignored;
    s.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  static std::vector<std::unique_ptr<asio::io_context>> contexts(unsigned n) {
    std::vector<std::unique_ptr<asio::io_context>> out(std::max(n, 1U));
    for (auto& io : out) io = std::make_unique<asio::io_context>();
    return out;
  }

  explicit Impl(unsigned threads) : ios(contexts(threads)) {
    for (auto& io : ios) idle_work.push_back(asio::make_work_guard(*io));
  }

  awaitable<void> accept_loop() {
    for (std::size_t next = 0;; ++next) {
      // With two contexts, connections go to 0, 1, 0, 1. The socket is accepted directly into
      // home, whose single thread then runs the whole session.
      asio::io_context& home = *ios[next % ios.size()];
      auto [ec, sock] = co_await acceptor.async_accept(home, kTuple);
      if (ec) co_return;
      asio::co_spawn(home, session(std::move(sock)), asio::detached);
    }
  }
};

LoopbackHttp::LoopbackHttp(Tls tls, bool handshake, unsigned threads) : impl_(std::make_unique<Impl>(threads)) {
  impl_->handshake = handshake;
  if (tls != Tls::None) {
    const TestCerts& c = test_certs();
    const CertPair& pair = tls == Tls::Good ? c.good : tls == Tls::WrongName ? c.wrong_name : c.expired;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(pair.cert_pem));
    impl_->tls->use_private_key(asio::buffer(pair.key_pem), ssl::context::pem);
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The socket is already listening here, so port() and url() work once the constructor returns,
  // and early clients wait in the backlog.
  asio::co_spawn(*impl_->ios.front(), impl_->accept_loop(), asio::detached);
  for (auto& io : impl_->ios) impl_->threads.emplace_back([&ctx = *io] { ctx.run(); });
}

LoopbackHttp::~LoopbackHttp() {
  // The guards and the accept loop would keep run() going, so the contexts are stopped before the
  // joins. The threads must end before impl_ is destroyed, because the coroutines use its members.
  for (auto& io : impl_->ios) io->stop();
  for (auto& t : impl_->threads) t.join();
}

void LoopbackHttp::set_recording(bool on) { impl_->recording = on; }

void LoopbackHttp::route(std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->m);
  impl_->routes[path] = std::move(replies);
  // A replaced route starts again at its first reply.
  impl_->served[path] = 0;
}

std::uint16_t LoopbackHttp::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LoopbackHttp::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<Recorded> LoopbackHttp::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->recorded;
}

std::size_t LoopbackHttp::connections() const { return impl_->accepted.load(); }

}  // namespace nuvro::test_support
