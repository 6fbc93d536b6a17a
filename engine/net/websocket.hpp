#pragma once
// WebSocket client connections for the streaming engines: `connect_ws` opens ws or wss with the
// caller's extra headers, and the stream allows one read and one write at a time (two tasks).
//
//   auto ws = co_await connect_ws(url, {{"Authorization", "Token " + key}});
//   co_await ws->send_text(json);        auto m = co_await ws->recv();
//
// Every failure is Transport: "ws build request: ...", "ws header name N: ...", "ws header
// value N: ...", "ws connect: ..." (resolution, TCP, TLS, upgrade, or the time limit) and, on
// an open stream, "ws recv: ..." / "ws send: ...". No text holds the query or a header value.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/net/error.hpp"
#include "engine/net/http_client.hpp"

namespace nuvro::net {

// An incoming frame announcing more is refused at its header: "ws recv: Space limit exceeded:
// Frame too long: N > 16777216".
inline constexpr std::uint64_t kWsMaxFrameBytes = std::uint64_t{16} << 20;
// The read's error once our close frame went unanswered for the close time limit.
inline constexpr std::string_view kWsCloseTimedOut = "ws recv: IO error: the service did not answer the close in time";

struct WsOptions {
  // One limit over resolution, TCP, TLS and the upgrade.
  std::chrono::seconds connect_timeout{30};
  std::uint64_t max_message_bytes = std::uint64_t{64} << 20;
  // How long a closing handshake (ours, or the peer's) waits for the other side.
  std::chrono::milliseconds close_timeout{5000};
  std::string roots_pem;  // replaces the built-in TLS roots (tests)
};

struct WsMessage {
  enum class Kind : std::uint8_t { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;
};

class WsStream {
 public:
  struct Impl;
  WsStream() = default;  // no connection; only to be assigned over
  explicit WsStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next text or binary message; Close once the closing handshake has finished (pings are
  // answered and pongs dropped on the way). A protocol violation by the peer fails it at once,
  // without waiting for the peer to end the connection.
  boost::asio::awaitable<NetResult<WsMessage>> recv() const;
  boost::asio::awaitable<NetResult<void>> send_text(std::string text) const;
  boost::asio::awaitable<NetResult<void>> send_binary(std::string bytes) const;
  // The same from shared bytes, kept (not copied) until the send is done.
  boost::asio::awaitable<NetResult<void>> send_binary(std::shared_ptr<const std::vector<std::uint8_t>> bytes) const;
  // Several binary messages, one frame each, in one write; the payloads are read until it is
  // done. What `send_binary` would send for each in turn.
  boost::asio::awaitable<NetResult<void>> send_binaries(std::vector<std::string_view> payloads) const;
  // Sends a close frame without a code (the peer sees 1005) and returns. Reading goes on: what
  // the peer still sends reaches `recv` until its close answer (Close), and a peer that never
  // answers loses the connection after `close_timeout` (`recv` fails with kWsCloseTimedOut).
  // Once closing, a second call does nothing.
  boost::asio::awaitable<NetResult<void>> close() const;
  // Drops the connection without a closing handshake.
  void abort() const;
  // The service's close frame came and was answered (whether it or we began the closing): only
  // its end of TCP is left, which it may hold. From then on sends fail at once ("ws send:
  // Transport endpoint is not connected"), `close` drops the connection, and the connection is
  // dropped anyway after `close_timeout`; `recv` then gives Close.
  bool close_answered() const;
  // While on, each receive acknowledges what came at once. With nothing of ours to carry the
  // acknowledgement the kernel holds it up to 40 ms, and a peer that keeps Nagle's algorithm on
  // holds its next small message until it sees it: a writer with nothing to send turns this on.
  void quick_acks(bool on) const;
  // The connection's `WsOptions::close_timeout`.
  std::chrono::milliseconds close_timeout() const;

 private:
  std::shared_ptr<Impl> impl_;
};

boost::asio::awaitable<NetResult<WsStream>> connect_ws(std::string url, Headers headers, WsOptions options = {});

}  // namespace nuvro::net
