#pragma once
// The HTTP/1.1 client of the remote engines: one per engine, a cheap handle to a shared pool
// of connections per origin (scheme, host, port), TLS 1.2-1.3 against built-in roots.
//
//   auto client = HttpClient::build({.user_agent = "...", .read_timeout = 60s});
//   auto resp = co_await client->send({.method = "POST", .url = u, .body = json});
//   if (resp && resp->status() == 200) auto body = co_await resp->bytes();
//
// Limits: connect covers resolution, TCP and TLS; read covers each wait for more response
// bytes; request covers everything from sending until the body has been read (RequestLimit::Active:
// only the time spent sending and waiting for bytes). No redirect is
// followed and no proxy variable is read. Plain http goes only to loopback addresses. A
// connection goes back to the pool only once its body has been read to the end, and is taken
// again only on the execution context that opened it: the pool must go before any such context.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/net/error.hpp"
#include "engine/net/url.hpp"

namespace nuvro::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  std::string user_agent;
  std::optional<std::chrono::seconds> connect_timeout;
  std::optional<std::chrono::seconds> read_timeout;
  std::optional<std::chrono::seconds> request_timeout;
  // Cap of a whole-body read; streamed bodies come in bounded pieces and have none.
  std::uint64_t max_body_bytes = std::uint64_t{64} << 20;
  // What is kept of an error status's body (4xx, 5xx) before the connection is dropped.
  std::uint64_t max_error_body_bytes = std::uint64_t{64} << 10;
  std::size_t max_idle_per_origin = 64;
  // PEM roots that replace the built-in ones (tests with their own CA); empty: built-in.
  std::string roots_pem;
};

// How the client's request limit counts: all the time from sending until the body has been read
// (Wall), or only the time spent sending and waiting for bytes (Active), so a reader that takes
// its pieces slowly on purpose is not cut off while stalled or endless bodies still end.
enum class RequestLimit : std::uint8_t { Wall, Active };

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  QueryPairs query;  // added to the URL's query, form-encoded
  Headers headers;   // names are tokens; values tab or 0x20-0xFF but 0x7F
  std::string body;
  RequestLimit limit = RequestLimit::Wall;
};

class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::uint16_t status() const;
  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The whole body; over the cap: Transport "response body exceeds N bytes". For an error
  // status at most the first max_error_body_bytes (then the connection is dropped).
  boost::asio::awaitable<NetResult<std::string>> bytes();
  // The body decoded by the content type's charset (UTF-8 by default, invalid bytes replaced).
  boost::asio::awaitable<NetResult<std::string>> text();
  // The next piece of the body, nullopt at its end.
  boost::asio::awaitable<NetResult<std::optional<std::string>>> next_chunk();

 private:
  std::shared_ptr<Impl> impl_;
};

class HttpClient {
 public:
  struct Impl;
  // Fails with Transport when the TLS context or the roots cannot be set up.
  static NetResult<HttpClient> build(HttpClientOptions options);

  // Sends the request and reads the status line and headers. A 3xx is an answer like others.
  boost::asio::awaitable<NetResult<HttpResponse>> send(HttpRequest request) const;
  const HttpClientOptions& options() const;
  // Idle pooled connections (all origins); for tests.
  std::size_t idle_connections() const;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Decodes `bytes` from `charset` (a content-type parameter; empty means UTF-8) into UTF-8.
std::string decode_charset(std::string_view bytes, std::string_view charset);
// The charset parameter of a content type, lower case; empty when there is none.
std::string content_type_charset(std::string_view content_type);

}  // namespace nuvro::net
