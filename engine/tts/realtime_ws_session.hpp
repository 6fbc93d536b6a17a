#pragma once
// The part of a realtime session that every engine over RealtimeWs shares: its capability
// record, queueing client messages, closing and the event stream. Engines add the pushes.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/tts/engine.hpp"
#include "engine/tts/realtime_session.hpp"

namespace nuvro::tts {

class RealtimeWsSession : public RealtimeSession {
 public:
  RealtimeWsSession(RealtimeWs ws, const Capabilities& caps) : ws_(std::move(ws)), caps_(caps) {}

  const Capabilities& capabilities() const override { return caps_; }
  boost::asio::awaitable<SttResult<void>> close() override;
  RealtimeEventStreamHandle events() override { return ws_.events(); }

  // Queues one client message.
  boost::asio::awaitable<SttResult<void>> send(std::string message);
  // Two client messages; the second only when the first was queued.
  boost::asio::awaitable<SttResult<void>> send_pair(std::string first, std::string second);
  // A call that sends nothing and succeeds.
  static boost::asio::awaitable<SttResult<void>> nothing();

 private:
  RealtimeWs ws_;
  const Capabilities& caps_;
};

}  // namespace nuvro::tts
