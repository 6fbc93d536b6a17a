#pragma once
// An OpenAI Realtime conversation on a connected socket: session.update first, then what the
// caller pushes; server events as realtime events, parse failures and service errors as items.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/net/websocket.hpp"
#include "engine/tts/engine.hpp"
#include "engine/tts/openai_realtime_codec.hpp"

namespace nuvro::tts {

// Starts the session's tasks and queues session.update before returning. `write_limit` bounds
// one send (tests shorten it).
boost::asio::awaitable<std::unique_ptr<RealtimeSession>> start_openai_realtime_session(
    boost::asio::any_io_executor ex, net::WsStream ws, openai_realtime::SessionSettings settings,
    std::chrono::milliseconds write_limit = std::chrono::seconds(30));

}  // namespace nuvro::tts
