#include "engine/net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "engine/base/text.hpp"
#include "engine/net/detail/tls.hpp"
#include "engine/net/headers.hpp"
#include "engine/net/url.hpp"
#include "engine/rt/time.hpp"

namespace nuvro::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void rethrow_abort(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

std::string recv_text(const boost::system::error_code& ec) { return "ws recv: " + ec.message(); }

}  // namespace

struct WsStream::Impl {
  std::shared_ptr<ssl::context> tls_ctx;  // outlives the TLS stream
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  beast::flat_buffer rbuf;
};

awaitable<NetResult<WsMessage>> WsStream::recv() const {
  auto& im = *impl_;
  im.rbuf.clear();
  boost::system::error_code ec;
  bool text = false;
  if (im.tls) {
    std::tie(ec, std::ignore) = co_await im.tls->async_read(im.rbuf, kTuple);
    text = im.tls->got_text();
  } else {
    std::tie(ec, std::ignore) = co_await im.plain->async_read(im.rbuf, kTuple);
    text = im.plain->got_text();
  }
  const bool open = im.tls ? im.tls->is_open() : im.plain->is_open();
  // After our own finished close Beast refuses further reads as "aborted": the stream is over.
  if (ec == websocket::error::closed || (ec == asio::error::operation_aborted && !open)) {
    co_return WsMessage{WsMessage::Kind::Close, {}};
  }
  if (ec) {
    rethrow_abort(ec);
    co_return transport_fail(recv_text(ec));
  }
  WsMessage m{text ? WsMessage::Kind::Text : WsMessage::Kind::Binary, beast::buffers_to_string(im.rbuf.data())};
  co_return m;
}

namespace {

awaitable<NetResult<void>> send_one(WsStream::Impl& im, std::string data, bool text) {
  boost::system::error_code ec;
  const auto buf = asio::buffer(data);
  if (im.tls) {
    im.tls->text(text);
    std::tie(ec, std::ignore) = co_await im.tls->async_write(buf, kTuple);
  } else {
    im.plain->text(text);
    std::tie(ec, std::ignore) = co_await im.plain->async_write(buf, kTuple);
  }
  if (ec) {
    rethrow_abort(ec);
    co_return transport_fail("ws send: " + ec.message());
  }
  co_return NetResult<void>{};
}

}  // namespace

awaitable<NetResult<void>> WsStream::send_text(std::string text) const { return send_one(*impl_, std::move(text), true); }
awaitable<NetResult<void>> WsStream::send_binary(std::string bytes) const {
  return send_one(*impl_, std::move(bytes), false);
}

awaitable<NetResult<void>> WsStream::close() const {
  auto& im = *impl_;
  boost::system::error_code ec;
  const websocket::close_reason none{};
  if (im.tls) {
    std::tie(ec) = co_await im.tls->async_close(none, kTuple);
  } else {
    std::tie(ec) = co_await im.plain->async_close(none, kTuple);
  }
  if (ec) {
    rethrow_abort(ec);
    co_return transport_fail("ws send: " + ec.message());
  }
  co_return NetResult<void>{};
}

void WsStream::abort() const {
  boost::system::error_code ignored;
  if (impl_->tls) {
    beast::get_lowest_layer(*impl_->tls).socket().close(ignored);
  } else if (impl_->plain) {
    beast::get_lowest_layer(*impl_->plain).socket().close(ignored);
  }
}

namespace {

// The stream-independent part of the upgrade, run on either kind of websocket stream.
template <class Ws>
awaitable<NetResult<void>> upgrade(Ws& ws, const std::string& authority, const std::string& target,
                                   const Headers& headers, std::uint64_t max_message,
                                   std::chrono::milliseconds close_timeout, const std::string& timed_out) {
  ws.read_message_max(static_cast<std::size_t>(max_message));
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& [name, value] : headers) req.set(ascii_lower(name), value);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, authority, target, kTuple);
  if (ec) {
    rethrow_abort(ec);
    if (ec == beast::error::timeout) co_return transport_fail(timed_out);
    if (ec == websocket::error::upgrade_declined && res.result_int() != 101) {
      co_return transport_fail("ws connect: HTTP error: " + std::to_string(res.result_int()) + " " +
                               std::string(http::obsolete_reason(res.result())));
    }
    if (ec.category() == asio::error::get_system_category() || ec == asio::error::eof ||
        ec == http::error::end_of_stream) {
      co_return transport_fail("ws connect: IO error: " + ec.message());
    }
    co_return transport_fail("ws connect: WebSocket protocol error: " + ec.message());
  }
  beast::get_lowest_layer(ws).expires_never();
  // A peer that never answers our close frame (also the one sent after an oversized message)
  // cannot hold the stream open.
  ws.set_option(websocket::stream_base::timeout{close_timeout, websocket::stream_base::none(), false});
  co_return NetResult<void>{};
}

}  // namespace

awaitable<NetResult<WsStream>> connect_ws(std::string url, Headers headers, WsOptions options) {
  // 1. The request.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return transport_fail("ws build request: HTTP format error: " + parsed.error().message());
  if (!parsed->has_authority()) co_return transport_fail("ws build request: URL error: No host name in the URL");
  if (parsed->host_address().empty()) {
    co_return transport_fail("ws build request: URL error: URL contains empty host name");
  }
  for (const auto& [name, value] : headers) {
    if (!is_header_name(name)) co_return transport_fail("ws header name " + name + ": invalid HTTP header name");
    if (!is_header_value(value)) {
      co_return transport_fail("ws header value " + name + ": failed to parse header value");
    }
  }
  auto u = parse_url(url);
  if (!u) co_return transport_fail("ws build request: URL error: " + u.error().text);
  if (u->scheme != "ws" && u->scheme != "wss") co_return transport_fail("ws connect: URL error: URL scheme not supported");
  if (!u->secure() && !is_loopback_host(u->host)) {
    co_return transport_fail("ws connect: URL error: ws is allowed only to a loopback host");
  }

  // 2. Resolution, TCP and TLS, under one deadline with the upgrade.
  const auto deadline = Clock::now() + options.connect_timeout;
  const std::string timed_out = "ws connect: IO error: timed out after " +
                                std::to_string(options.connect_timeout.count()) + " s";
  auto exec = co_await asio::this_coro::executor;
  tcp::resolver resolver(exec);
  const std::string service = std::to_string(u->port);
  auto job = resolver.async_resolve(u->host, service, kTuple);
  auto limited_job = rt::timeout(deadline - Clock::now(), std::move(job));
  auto limited = co_await std::move(limited_job);
  if (!limited) co_return transport_fail(timed_out);
  auto& [rec, results] = *limited;
  if (rec || results.empty()) {
    if (rec) rethrow_abort(rec);
    if (!rec || rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again) {
      co_return transport_fail("ws connect: IO error: could not resolve to any address");
    }
    co_return transport_fail("ws connect: IO error: " + rec.message());
  }
  if (!u->secure()) {
    for (const auto& entry : results) {
      if (!is_loopback_host(entry.endpoint().address().to_string())) {
        co_return transport_fail("ws connect: URL error: ws is allowed only to a loopback host");
      }
    }
  }
  auto impl = std::make_shared<WsStream::Impl>();
  if (u->secure()) {
    auto ctx = detail::make_tls_context(options.roots_pem, /*fresh_store=*/true);
    if (!ctx) co_return transport_fail("ws connect: IO error: " + ctx.error().text);
    impl->tls_ctx = std::move(*ctx);
    impl->tls = std::make_unique<TlsWs>(exec, *impl->tls_ctx);
    if (auto ok = detail::prepare_tls_peer(impl->tls->next_layer().native_handle(), u->host, u->host_is_ip); !ok) {
      co_return transport_fail("ws connect: TLS error: Invalid DNS name");
    }
  } else {
    impl->plain = std::make_unique<PlainWs>(exec);
  }
  beast::tcp_stream& lowest = impl->tls ? beast::get_lowest_layer(*impl->tls) : beast::get_lowest_layer(*impl->plain);
  lowest.expires_at(deadline);
  auto [cec, ep] = co_await lowest.async_connect(results, kTuple);
  if (cec) {
    rethrow_abort(cec);
    if (cec == beast::error::timeout) co_return transport_fail(timed_out);
    co_return transport_fail("ws connect: IO error: " + cec.message());
  }
  if (impl->tls) {
    auto [hec] = co_await impl->tls->next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      rethrow_abort(hec);
      if (hec == beast::error::timeout) co_return transport_fail(timed_out);
      co_return transport_fail("ws connect: IO error: " + hec.message());
    }
  }

  // 3. The upgrade.
  NetResult<void> up;
  if (impl->tls) {
    up = co_await upgrade(*impl->tls, u->authority, u->target, headers, options.max_message_bytes,
                         options.close_timeout, timed_out);
  } else {
    up = co_await upgrade(*impl->plain, u->authority, u->target, headers, options.max_message_bytes,
                         options.close_timeout, timed_out);
  }
  if (!up) co_return net_fail(up.error());
  co_return WsStream(std::move(impl));
}

}  // namespace nuvro::net
