#pragma once
// A live remote recognition session over the WebSocket session core: the engine gives its
// name (for "<name>: stream closed"), its capability record and its codec (closing messages,
// the decoder of the service's messages into events).
//
//   auto s = co_await remote::open_ws_session("deepgram", caps, url, headers, ws_options, codec);
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/net/ws_session.hpp"
#include "engine/speech/engine.hpp"

namespace nuvro::speech::remote {

using WsCodec = net::WsSessionCodec<StreamItem>;

// Appends one event. GCC 12 takes the moved-from temporary of an event that holds JSON for
// uninitialized storage: the warning is kept to this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class E>
[[gnu::noinline]] void add_event(std::vector<StreamEvent>& out, E event) {
  out.emplace_back(decltype(StreamEvent::value)(std::in_place_type<E>, std::move(event)));
}
#pragma GCC diagnostic pop

// The error item of a decoder or read failure: Transport with the text as it is.
StreamItem transport_item(std::string text);

boost::asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_ws_session(
    std::string name, const Capabilities& caps, std::string url, net::Headers headers, net::WsOptions options,
    WsCodec codec);

}  // namespace nuvro::speech::remote
