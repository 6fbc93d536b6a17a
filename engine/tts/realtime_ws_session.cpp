/*
 * Forwards a session's sends and its close to the RealtimeWs it owns, which does the queueing.
 */
#include "engine/tts/realtime_ws_session.hpp"

#include <utility>

namespace nuvro::tts {

namespace asio = boost::asio;

// Reports success in every case, since the underlying close has no result to pass on.
asio::awaitable<SttResult<void>> RealtimeWsSession::close() {
  auto closing = ws_.close();
  co_await std::move(closing);
  co_return SttResult<void>{};
}

asio::awaitable<SttResult<void>> RealtimeWsSession::send(std::string message) {
  auto sending = ws_.send_text(std::move(message));
  auto sent = co_await std::move(sending);
  co_return sent;
}

asio::awaitable<SttResult<void>> RealtimeWsSession::send_pair(std::string first, std::string second) {
  auto sending = send(std::move(first));
  auto sent = co_await std::move(sending);
  // The first error is returned and the second message dropped; if only the second fails, the
  // first stays queued.
  if (!sent) co_return sent;
  auto then = send(std::move(second));
  auto rest = co_await std::move(then);
  co_return rest;
}

asio::awaitable<SttResult<void>> RealtimeWsSession::nothing() { co_return SttResult<void>{}; }

}  // namespace nuvro::tts
