#pragma once
// What the realtime synthesis engines add to the WebSocket session core (net::WsSession): the
// protocol's name in every error text, a `closed` flag that refuses pushes after `close`, and an
// event stream of realtime items that ends with exactly one Done.
//
//   RealtimeProtocol p{"convai", decode};
//   auto ws = RealtimeWs::start(ex, std::move(stream), std::move(p));
//   co_await ws.send_text(json);                         // "convai: stream closed" once closed
//   co_await ws.close();                                 // the close frame after what is queued
//   auto events = ws.events();                           // once; ..., Done, end
//
// Errors on the stream: "<name> recv: <client text>" for a failed read (then Done), "<name>
// parse: <decoder text>" for a text message that did not decode (reading goes on). Done comes
// when both socket tasks have ended: the service closed, a read failed, or our close was
// answered (or timed out). Dropping the object closes like `close`; the tasks run to their end.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/net/websocket.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::tts {

struct RealtimeProtocol {
  // Leads the error texts, e.g. "convai", "gemini live".
  std::string name;
  // One text message to its events (maybe none), or the decoder's error text. Called by the
  // reader only, one message at a time, so it may keep state (a sequence counter).
  std::function<std::expected<std::vector<RealtimeEvent>, std::string>(const std::string&)> decode;
  // In place of `decode`, for a protocol whose messages may also carry the service's own errors:
  // one text message to its items, errors among them, under the same rules.
  std::function<std::expected<std::vector<RealtimeItem>, std::string>(const std::string&)> decode_items;
  // How long one send may take before the connection is dropped (tests shorten it).
  std::chrono::milliseconds write_limit = std::chrono::seconds(30);
};

class RealtimeWs {
 public:
  RealtimeWs();
  RealtimeWs(RealtimeWs&&) noexcept;
  RealtimeWs& operator=(RealtimeWs&&) noexcept;
  ~RealtimeWs();

  static RealtimeWs start(const boost::asio::any_io_executor& ex, net::WsStream ws, RealtimeProtocol protocol);

  // Queues one text message, waiting for room. Transport "<name>: stream closed" once `close` ran
  // or the writer has ended.
  boost::asio::awaitable<SttResult<void>> send_text(std::string message);
  // The first call sets `closed` and queues the close request behind what is queued; later
  // calls do nothing. Never fails.
  boost::asio::awaitable<void> close();
  bool closed() const;
  // "<name>: stream closed"
  SttError stream_closed() const;

  RealtimeEventStreamHandle events();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvro::tts
