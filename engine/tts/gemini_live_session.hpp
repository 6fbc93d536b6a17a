#pragma once
// A Gemini Live conversation on a connected socket: the setup message first, then what the
// caller pushes; the service's content as realtime events (frames that do not read are ignored).
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/net/websocket.hpp"
#include "engine/tts/engine.hpp"
#include "engine/tts/gemini_live_codec.hpp"

namespace nuvro::tts {

// Starts the session's tasks and queues the setup message before returning. `write_limit`
// bounds one send (tests shorten it).
boost::asio::awaitable<std::unique_ptr<RealtimeSession>> start_gemini_live_session(
    boost::asio::any_io_executor ex, net::WsStream ws, gemini_live::SetupSettings settings,
    std::chrono::milliseconds write_limit = std::chrono::seconds(30));

}  // namespace nuvro::tts
