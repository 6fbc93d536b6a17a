/*
 * Sends HTTP/1.1 requests over pooled or new connections and streams the answers back. send()
 * checks the request, takes an idle connection or opens one, writes, and reads heads until the
 * final one. The response then owns the connection, and the body is pulled through next(), whether
 * chunk by chunk or whole. At the end of the body a connection that may be kept goes back to the
 * pool; after a failure it is closed. The pool is guarded by a mutex, but a response has no lock
 * and needs one reader at a time.
 */
#include "engine/net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <unicode/ucnv.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>

#include "engine/base/text.hpp"
#include "engine/net/detail/response_reader.hpp"
#include "engine/net/detail/tls.hpp"
#include "engine/net/headers.hpp"
#include "engine/rt/fork.hpp"
#include "engine/rt/time.hpp"

namespace nuvro::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
// Completions come back as a tuple with the error code first instead of throwing, so each call
// site decides what a failure means.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A cancelled task unwinds as everywhere in the engine; other failures become values.
void rethrow_abort(const boost::system::error_code& ec) {
  // Has to run before an error is turned into a value, or a cancelled task would carry on as if
  // the peer had failed.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

std::string secs(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

constexpr std::size_t kReadRoom = 16 * 1024;

// Which deadline the socket timer was armed with. The stream reports the same timeout error for
// all of them, so this is what selects the message.
enum class Limit : std::uint8_t { None, Connect, Read, Request };

// One connection: open_conn sets either `plain` or `tls`, never both. Bytes received past a head
// wait in `buffer` for the body reads.
struct Conn {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<ssl::stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> scratch;  // body bytes land here, one piece at a time
  // Set when taken from the pool; only such a connection earns a second attempt in send().
  bool reused = false;

  // Deadlines belong to the TCP stream, under TLS as well, so callers arm them the same way for
  // both kinds.
  beast::tcp_stream& lowest() { return tls ? tls->next_layer() : *plain; }
};

}  // namespace

// The idle connections of one client in one process.
struct IdlePool {
  // Recorded at creation; a different current value means the pool was inherited across a fork.
  std::uint64_t generation = rt::fork_generation();
  std::mutex m;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
};

struct HttpClient::Impl {
  HttpClientOptions opts;
  std::shared_ptr<ssl::context> tls;
  // Swapped atomically rather than under the pool's mutex: a parent's thread may have held that
  // mutex at the fork, and in the child nobody would release it.
  std::atomic<IdlePool*> pool{new IdlePool};

  ~Impl() {
    IdlePool* p = pool.load();
    // An inherited pool is left undeleted, since deleting it would destroy the parent's
    // connections held in it.
    if (p->generation == rt::fork_generation()) delete p;
  }

  // A client a forked child inherited leaves its parent's pool alone and starts an empty one:
  // those sockets belong to the parent's I/O threads (gone here) and are the parent's own
  // connections, so they are neither used nor closed.
  IdlePool& current() {
    IdlePool* p = pool.load(std::memory_order_acquire);
    if (p->generation == rt::fork_generation()) return *p;
    auto fresh = std::make_unique<IdlePool>();
    // When the exchange fails, `p` is loaded with the winner's pool and `fresh` frees the unused
    // one.
    if (pool.compare_exchange_strong(p, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    return *p;  // another thread of this process replaced it first
  }

  std::unique_ptr<Conn> take(const std::string& origin) {
    IdlePool& p = current();
    std::lock_guard lock(p.m);
    auto it = p.idle.find(origin);
    if (it == p.idle.end() || it->second.empty()) return nullptr;
    // Takes the connection returned last, the one idle for the shortest time and so the least
    // likely to have been closed by the server.
    auto c = std::move(it->second.back());
    it->second.pop_back();
    c->reused = true;
    return c;
  }
  void put(const std::string& origin, std::unique_ptr<Conn> c) {
    IdlePool& p = current();
    std::lock_guard lock(p.m);
    auto& list = p.idle[origin];
    // With the list full, `c` is not moved and is closed when this call ends. A limit of 0 turns
    // pooling off.
    if (list.size() < opts.max_idle_per_origin) list.push_back(std::move(c));
  }
  std::size_t idle_count() {
    IdlePool& p = current();
    std::lock_guard lock(p.m);
    std::size_t n = 0;
    for (const auto& [k, v] : p.idle) n += v.size();
    return n;
  }
};

struct HttpResponse::Impl {
  // Keeps the options and the pool alive for as long as the response is read, even if the client
  // object is gone.
  std::shared_ptr<HttpClient::Impl> client;
  std::string origin;
  // Null once the body has ended or a read has failed; status and headers stay readable because
  // they live in `parser`.
  std::unique_ptr<Conn> conn;
  std::optional<detail::ResponseParser> parser;  // one per head: interim answers come first
  std::optional<Clock::time_point> request_deadline;
  // RequestLimit::Active: what is left of the request limit, spent only while sending or reading.
  std::optional<Clock::duration> active_left;
  Clock::time_point read_began;
  std::string piece;
  bool finished = false;  // the body has been read to its end
  std::optional<NetError> failed;

  // Arms the socket for one wait for response bytes; returns which limit applies.
  Limit arm_read() {
    const auto& o = client->opts;
    std::optional<Clock::time_point> at;
    Limit which = Limit::None;
    // The deadline is set anew from the remaining budget at each read, so pauses between reads
    // cost nothing: with 28 s left, a read of 3 s leaves 25 s, however long the caller then waits.
    if (active_left) {
      read_began = Clock::now();
      request_deadline = read_began + *active_left;
    }
    if (o.read_timeout) {
      at = Clock::now() + *o.read_timeout;
      which = Limit::Read;
    }
    // The earlier deadline wins, and a tie goes to the request limit. With a read timeout of 10 s
    // and 4 s left for the request, the timer is set to 4 s and reported as the request's.
    if (request_deadline && (!at || *request_deadline <= *at)) {
      at = request_deadline;
      which = Limit::Request;
    }
    if (at) {
      conn->lowest().expires_at(*at);
    } else {
      // Clears the deadline an earlier operation may have left on the stream.
      conn->lowest().expires_never();
    }
    return which;
  }

  // `which` must be what arm_read returned for the wait that timed out: the option read here is
  // then known to be set.
  NetError timeout_error(Limit which) const {
    const auto& o = client->opts;
    if (which == Limit::Request) return NetError::transport("request timed out after " + secs(*o.request_timeout));
    return NetError::transport("read timed out after " + secs(*o.read_timeout));
  }

  // One read from the socket into the parser; the body bytes it gave land in `piece`.
  awaitable<NetResult<std::size_t>> read_once(bool into_piece) {
    if (into_piece) {
      if (!conn->scratch) conn->scratch = std::make_unique_for_overwrite<char[]>(detail::kPieceSize);
      parser->get().body().data = conn->scratch.get();
      parser->get().body().size = detail::kPieceSize;
    }
    const Limit which = arm_read();
    boost::system::error_code ec;
    std::size_t n = 0;
    if (conn->tls) {
      std::tie(ec, n) = co_await http::async_read_some(*conn->tls, conn->buffer, *parser, kTuple);
    } else {
      std::tie(ec, n) = co_await http::async_read_some(*conn->plain, conn->buffer, *parser, kTuple);
    }
    spent();
    if (into_piece) {
      // The parser lowers `size` by what it wrote, so the difference is the body bytes received:
      // 65536 - 64536 gives a piece of 1000.
      piece.assign(conn->scratch.get(), detail::kPieceSize - parser->get().body().size);
      parser->get().body().data = nullptr;
      parser->get().body().size = 0;
    }
    // Only says that the scratch space is full. The piece is good, and the next read goes on with
    // fresh room.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      rethrow_abort(ec);
      // After a failed read the position within the answer is unknown, so the connection can never
      // go back to the pool.
      conn.reset();
      if (ec == beast::error::timeout) co_return net_fail(timeout_error(which));
      co_return transport_fail(detail::read_error_text(ec));
    }
    co_return n;
  }

  // Counts the read that just ended against an active-time limit.
  void spent() {
    if (!active_left) return;
    // Stops at zero instead of going negative; the next arm_read then sets a deadline that has
    // already come.
    const auto used = Clock::now() - read_began;
    *active_left = used >= *active_left ? Clock::duration::zero() : *active_left - used;
  }

  // Ends the response once the parser has the whole message, which keep_alive() needs for its
  // answer. A connection that cannot be kept is closed by the reset; after put() the pointer is
  // already null.
  void done() {
    finished = true;
    if (conn && parser->keep_alive()) {
      conn->lowest().expires_never();
      client->put(origin, std::move(conn));
    }
    conn.reset();
  }

  // Gives the next piece of the body, an empty optional at its end, or the error.
  awaitable<NetResult<std::optional<std::string>>> next() {
    // A failure is final: `conn` is gone by then, so another read would go through a null pointer.
    if (failed) co_return net_fail(*failed);
    while (!finished) {
      if (parser->is_done()) {
        done();
        break;
      }
      auto r = co_await read_once(true);
      if (!r) {
        failed = r.error();
        co_return net_fail(r.error());
      }
      // Done together with the last piece, so the connection is free for others without one more
      // call by the reader.
      if (parser->is_done()) done();
      // A read may bring only chunk framing and no body bytes. The loop then reads on, so an empty
      // string is never handed out.
      if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
    }
    co_return std::optional<std::string>();
  }
};

std::uint16_t HttpResponse::status() const { return static_cast<std::uint16_t>(impl_->parser->get().result_int()); }

// The name is matched without regard to case; of several fields with the same name the first is
// returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const auto& h = impl_->parser->get();
  auto it = h.find(beast::string_view(name.data(), name.size()));
  if (it == h.end()) return std::nullopt;
  return std::string(it->value());
}

awaitable<NetResult<std::optional<std::string>>> HttpResponse::next_chunk() { return impl_->next(); }

// Collects what is left of the body under the cap for its status. A chunked answer declares no
// length, so there the cap is caught only while adding.
awaitable<NetResult<std::string>> HttpResponse::bytes() {
  const auto& o = impl_->client->opts;
  detail::BodyCap cap(o.max_body_bytes, o.max_error_body_bytes, status() >= 400);
  if (auto len = impl_->parser->content_length()) {
    if (auto ok = cap.check_declared(*len); !ok) {
      // Closes the connection instead of draining an oversized body, and records the error so
      // later calls repeat it rather than read from a null connection.
      impl_->conn.reset();
      impl_->failed = ok.error();
      co_return net_fail(ok.error());
    }
  }
  std::string body;
  for (;;) {
    auto r = co_await impl_->next();
    if (!r) co_return net_fail(r.error());
    if (!*r) break;
    auto more = cap.add(body, **r);
    if (!more) {
      impl_->conn.reset();
      impl_->failed = more.error();
      co_return net_fail(more.error());
    }
    if (!*more) {
      // An error body at its cap: the rest is not worth reading, so the connection goes.
      impl_->conn.reset();
      // Later calls then see a normal end of body, since the shortened error text is a success.
      impl_->finished = true;
      break;
    }
  }
  co_return body;
}

// Without a content type, or without a charset in it, the name is empty and the bytes are taken as
// UTF-8. An unusable charset is no error either; failures come only from reading the body.
awaitable<NetResult<std::string>> HttpResponse::text() {
  auto raw = co_await bytes();
  if (!raw) co_return raw;
  const auto ct = header("content-type");
  co_return decode_charset(*raw, ct ? content_type_charset(*ct) : std::string());
}

namespace {

// Resolves, connects and, for https, shakes hands, all under one deadline: with a limit of 10 s, a
// lookup of 4 s leaves 6 s for the rest. The connection comes back with no timer armed.
awaitable<NetResult<std::unique_ptr<Conn>>> open_conn(const HttpClient::Impl& client, const Url& url) {
  const auto& o = client.opts;
  const std::optional<Clock::time_point> deadline =
      o.connect_timeout ? std::optional(Clock::now() + *o.connect_timeout) : std::nullopt;
  const auto connect_timed_out = [&] {
    return NetError::transport("connect timed out after " + secs(*o.connect_timeout));
  };
  auto exec = co_await asio::this_coro::executor;
  tcp::resolver resolver(exec);
  std::tuple<boost::system::error_code, tcp::resolver::results_type> resolved;
  const std::string service = std::to_string(url.port);
  auto job = resolver.async_resolve(url.host, service, kTuple);
  if (deadline) {
    const auto left = *deadline - Clock::now();
    // The socket timer does not cover the lookup, so it gets the remaining time from outside. An
    // empty result means the time ran out.
    auto limited_job = rt::timeout(left, std::move(job));
    auto limited = co_await std::move(limited_job);
    if (!limited) co_return net_fail(connect_timed_out());
    resolved = std::move(*limited);
  } else {
    resolved = co_await std::move(job);
  }
  auto& [rec, results] = resolved;
  if (rec) {
    rethrow_abort(rec);
    co_return transport_fail("resolve: " + rec.message());
  }
  // send() has checked the host as written; this checks what it resolved to. One address outside
  // loopback refuses them all, because the connect below may try any entry in the list.
  if (!url.secure()) {
    for (const auto& entry : results) {
      if (!is_loopback_host(entry.endpoint().address().to_string())) {
        co_return transport_fail("plain http is allowed only to a loopback host");
      }
    }
  }
  auto conn = std::make_unique<Conn>();
  // Each read asks the socket for the buffer's free room (at least 512 bytes): room for a whole
  // typical answer saves a system call and a timer re-arm per 512 bytes.
  conn->buffer.reserve(kReadRoom);
  conn->buffer.max_size(detail::kBufferLimit);
  if (url.secure()) {
    conn->tls = std::make_unique<ssl::stream<beast::tcp_stream>>(exec, *client.tls);
    // Must come before the handshake: the server name travels in its first message, and the peer
    // check has to be in place when the certificate arrives.
    if (auto ok = detail::prepare_tls_peer(conn->tls->native_handle(), url.host, url.host_is_ip); !ok) {
      co_return net_fail(ok.error());
    }
  } else {
    conn->plain = std::make_unique<beast::tcp_stream>(exec);
  }
  auto& stream = conn->lowest();
  // Stays armed through the TLS handshake too, until expires_never() below.
  if (deadline) stream.expires_at(*deadline);
  auto [cec, ep] = co_await stream.async_connect(results, kTuple);
  if (cec) {
    rethrow_abort(cec);
    if (cec == beast::error::timeout) co_return net_fail(connect_timed_out());
    co_return transport_fail("connect: " + cec.message());
  }
  // Small writes go out at once instead of waiting for the peer to acknowledge earlier ones.
  stream.socket().set_option(tcp::no_delay(true));
  if (conn->tls) {
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      rethrow_abort(hec);
      if (hec == beast::error::timeout) co_return net_fail(connect_timed_out());
      co_return transport_fail("TLS handshake: " + detail::tls_handshake_failure(conn->tls->native_handle(), hec));
    }
  }
  stream.expires_never();
  co_return conn;
}

// Bytes of a head, kept in the connection's buffer until the head is whole.
awaitable<std::tuple<boost::system::error_code, std::size_t>> read_raw(Conn& c, asio::mutable_buffer room) {
  if (c.tls) co_return co_await c.tls->async_read_some(room, kTuple);
  co_return co_await c.plain->async_read_some(room, kTuple);
}

// The forms in which a server's closing of an idle connection can show up at the next write or
// read. It says nothing by itself: callers also ask whether the connection was reused.
bool is_stale_close(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

}  // namespace

// The TLS context is made once here and used for every https connection of the client, so bad
// roots fail the build and not the first request.
NetResult<HttpClient> HttpClient::build(HttpClientOptions options) {
  auto ctx = detail::make_tls_context(options.roots_pem);
  if (!ctx) return net_fail(ctx.error());
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(options);
  impl->tls = std::move(*ctx);
  return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->opts; }

std::size_t HttpClient::idle_connections() const { return impl_->idle_count(); }

awaitable<NetResult<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // The query is joined before parsing, so the checks below see the URL that is really requested.
  const std::string full = append_query(request.url, request.query);
  auto url = parse_url(full);
  if (!url) co_return net_fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") co_return transport_fail("URL scheme not supported");
  if (!url->secure() && !is_loopback_host(url->host)) {
    co_return transport_fail("plain http is allowed only to a loopback host");
  }
  // The method is written into the request line, so it follows the token rule of header names: no
  // space, CR or LF can get in.
  if (!is_header_name(request.method)) co_return transport_fail("invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (auto ok = check_header(name, value); !ok) co_return net_fail(ok.error());
  }

  http::request<http::string_body> req;
  req.version(11);
  const http::verb verb = http::string_to_verb(request.method);
  // The lookup is exact, so "get" in lower case is unknown as well and is sent as written.
  if (verb == http::verb::unknown) {
    req.method_string(request.method);
  } else {
    req.method(verb);
  }
  req.target(url->target);
  req.set(http::field::host, url->authority);
  req.set(http::field::user_agent, impl_->opts.user_agent);
  // set() replaces, so a caller's header overrides the host or user agent above, and the last of
  // two with the same name wins.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  const bool has_body = !request.body.empty() || verb == http::verb::post || verb == http::verb::put ||
                        verb == http::verb::patch;
  req.body() = std::move(request.body);
  // Gives an empty POST or PUT its Content-Length of 0. It runs after the caller's headers, so the
  // length of the actual body replaces one given there.
  if (has_body) req.prepare_payload();

  // Pooled per execution context too: a connection's completions run where it was opened, so
  // one handed to a task on another context would cost a cross-context hop per read.
  auto here = co_await asio::this_coro::executor;
  const void* home = &asio::query(here, asio::execution::context);
  const std::string origin = fmt::format("{}://{}:{}@{}", url->scheme, url->host, url->port, home);
  const auto& o = impl_->opts;
  std::unique_ptr<Conn> conn = impl_->take(origin);
  // Two rounds at most, since both retries need attempt 0. `conn` is null on the second, so it
  // opens a new connection instead of trying another idle one that may be just as stale.
  for (int attempt = 0;; ++attempt) {
    if (!conn) {
      auto opened = co_await open_conn(*impl_, *url);
      if (!opened) co_return net_fail(opened.error());
      conn = std::move(*opened);
    }
    auto resp = std::make_shared<HttpResponse::Impl>();
    resp->client = impl_;
    resp->origin = origin;
    // Counted from here, with the connection already open, and afresh for a second attempt;
    // connecting has its own limit.
    if (o.request_timeout) resp->request_deadline = Clock::now() + *o.request_timeout;
    const bool active = o.request_timeout && request.limit == RequestLimit::Active;
    resp->parser.emplace();
    detail::configure(*resp->parser);
    // An answer to HEAD may declare a length but has no body; without this the parser would wait
    // for one.
    if (verb == http::verb::head) resp->parser->skip(true);

    if (resp->request_deadline) {
      conn->lowest().expires_at(*resp->request_deadline);
    } else {
      conn->lowest().expires_never();
    }
    boost::system::error_code wec;
    if (conn->tls) {
      std::tie(wec, std::ignore) = co_await http::async_write(*conn->tls, req, kTuple);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(*conn->plain, req, kTuple);
    }
    if (wec) {
      rethrow_abort(wec);
      // Read before the reset below destroys the connection it asks about.
      const bool retry = conn->reused && attempt == 0 && is_stale_close(wec);
      conn.reset();
      if (retry) continue;
      if (wec == beast::error::timeout) {
        co_return transport_fail("request timed out after " + secs(*o.request_timeout));
      }
      co_return transport_fail("send: " + wec.message());
    }
    if (active) {
      // Sending counts as active time: what it left of the limit is the budget for the reads.
      const auto left = *resp->request_deadline - Clock::now();
      resp->active_left = left > Clock::duration::zero() ? left : Clock::duration::zero();
    }
    const bool reused = conn->reused;
    resp->conn = std::move(conn);
    // Status line and headers, passing over interim (1xx) answers; a pooled connection the
    // server closed before answering gets one more try on a fresh one.
    bool got_bytes = false;
    bool stale = false;
    NetResult<void> head{};
    // Lives across the interim heads, so that all heads of one answer share a single header limit.
    detail::HeadScan scan;
    for (;;) {
      auto& buf = resp->conn->buffer;
      // Feeds before reading: the bytes behind an interim head may already hold the final one, and
      // a read would then wait for data that need not come.
      const auto fed =
          detail::feed_head(*resp->parser, scan, {static_cast<const char*>(buf.data().data()), buf.size()});
      if (fed.fed) {
        buf.consume(fed.used);
        if (fed.ec || !fed.refused.empty()) {
          head = transport_fail(fed.ec ? fed.ec.message() : std::move(fed.refused));
          break;
        }
        if (!fed.interim) break;
        // A parser takes a single message, so the next head needs a new one, with the skip for
        // HEAD set again. After a 25-byte "100 Continue" head its limit is 65536 - 25 = 65511.
        resp->parser.emplace();
        detail::configure(*resp->parser, scan.room);
        if (verb == http::verb::head) resp->parser->skip(true);
        continue;
      }
      const Limit which = resp->arm_read();
      auto reading = read_raw(*resp->conn, buf.prepare(beast::read_size(buf, detail::kPieceSize)));
      auto [ec, n] = co_await std::move(reading);
      resp->spent();
      buf.commit(n);
      if (n > 0) got_bytes = true;
      if (ec) {
        rethrow_abort(ec);
        // A single byte received shows that the server had begun to answer, so the request is not
        // sent again.
        if (reused && attempt == 0 && !got_bytes && is_stale_close(ec)) {
          stale = true;
          head = transport_fail(std::string(detail::kClosedBeforeResponse));
        } else if (ec == beast::error::timeout) {
          head = net_fail(resp->timeout_error(which));
        } else if (ec == asio::error::eof) {
          head = transport_fail(std::string(detail::kClosedBeforeResponse));
        } else {
          head = transport_fail(ec.message());
        }
        break;
      }
    }
    if (!head) {
      resp->conn.reset();
      // `conn` was moved into the response, so the next round finds it null and opens a fresh
      // connection.
      if (stale) continue;
      co_return net_fail(head.error());
    }
    // No body buffer yet: a header-only read must not swallow body bytes into nowhere.
    resp->parser->get().body().data = nullptr;
    resp->parser->get().body().size = 0;
    // An answer without a body, such as 204 or one to HEAD, is complete already and frees its
    // connection before the caller sees it.
    if (resp->parser->is_done()) resp->done();
    co_return HttpResponse(std::move(resp));
  }
}

// Returns the name in lower case, without quotes or further parameters: text/html;
// Charset="ISO-8859-1"; x=1 gives iso-8859-1.
std::string content_type_charset(std::string_view content_type) {
  const std::string lower = ascii_lower(content_type);
  const auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  std::string_view v = std::string_view(lower).substr(pos + 8);
  v = v.substr(0, v.find(';'));
  v = trim_white_space(v);
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
  const auto lossy_utf8 = [](std::string_view in) {
    if (is_valid_utf8(in)) return std::string(in);
    std::string out;
    out.reserve(in.size());
    for (std::size_t pos = 0; pos < in.size();) append_utf8(out, decode_utf8(in, pos));
    return out;
  };
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return lossy_utf8(bytes);
  // ICU wants a NUL-terminated name, which a view does not promise.
  const std::string from(charset);
  UErrorCode err = U_ZERO_ERROR;
  // A first pass without a target only measures: ICU returns the length needed and sets the
  // overflow error, which is therefore let through below. The Latin-1 byte 0xE9 needs 2. An
  // unknown charset fails here, and the bytes are read as UTF-8.
  const int32_t need = ucnv_convert("UTF-8", from.c_str(), nullptr, 0, bytes.data(),
                                    static_cast<int32_t>(bytes.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return lossy_utf8(bytes);
  std::string out(static_cast<std::size_t>(need), '\0');
  // ICU calls return at once when handed an error that is already set, so the overflow from
  // measuring must be cleared.
  err = U_ZERO_ERROR;
  ucnv_convert("UTF-8", from.c_str(), out.data(), need, bytes.data(), static_cast<int32_t>(bytes.size()), &err);
  // The output is filled exactly, with no room for a NUL; ICU reports that as a warning, which is
  // not a failure here.
  if (U_FAILURE(err)) return lossy_utf8(bytes);
  return out;
}

}  // namespace nuvro::net
