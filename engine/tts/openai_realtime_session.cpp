/*
 * Turns the caller's pushes into client messages and wires the protocol decoder to the shared
 * socket session. Starting builds the protocol, starts the socket tasks with it, queues the
 * settings and returns the session as a RealtimeSession. Incoming text goes the other way: it
 * passes through decode_items, whose items come out of the event stream.
 */
#include "engine/tts/openai_realtime_session.hpp"

#include <string>
#include <utility>

#include "engine/base/base64.hpp"
#include "engine/tts/capabilities.hpp"
#include "engine/tts/realtime_ws_session.hpp"

namespace nuvro::tts {

namespace asio = boost::asio;

namespace {

class OpenAiRealtimeSession final : public RealtimeWsSession {
 public:
  explicit OpenAiRealtimeSession(RealtimeWs ws)
      : RealtimeWsSession(std::move(ws), openai_realtime_capabilities()) {}

  // The item alone asks for no answer, so response.create follows it, unless the item could not be
  // queued.
  asio::awaitable<SttResult<void>> push_text(std::string text) override {
    return send_pair(openai_realtime::item_create(text), openai_realtime::response_create());
  }

  asio::awaitable<SttResult<void>> push_audio(SharedBytes audio) override {
    // No audio is a success that sends nothing, so an empty append never goes out.
    if (!audio || audio->empty()) return nothing();
    return send(openai_realtime::audio_append(base64_encode(*audio)));
  }

  asio::awaitable<SttResult<void>> commit_input() override {
    return send_pair(openai_realtime::audio_commit(), openai_realtime::response_create());
  }

  asio::awaitable<SttResult<void>> interrupt() override { return send(openai_realtime::response_cancel()); }
};

}  // namespace

asio::awaitable<std::unique_ptr<RealtimeSession>> start_openai_realtime_session(
    asio::any_io_executor ex, net::WsStream ws, openai_realtime::SessionSettings settings,
    std::chrono::milliseconds write_limit) {
  // Shared because std::function needs a copyable callable and the count has to go on from message
  // to message; each session starts at 0.
  auto seq = std::make_shared<std::uint64_t>(0);
  RealtimeProtocol protocol;
  protocol.name = "openai realtime";
  protocol.write_limit = write_limit;
  // Set in place of `decode`, since a service error is an error item and not an event. A parse
  // failure returns the bare text; RealtimeWs puts "openai realtime parse: " before it.
  protocol.decode_items = [seq](const std::string& text) -> std::expected<std::vector<RealtimeItem>, std::string> {
    auto e = openai_realtime::parse_server_event(text);
    if (!e) return std::unexpected(e.error().text());
    std::vector<RealtimeItem> out;
    if (auto item = openai_realtime::server_item(*e, *seq)) out.push_back(std::move(*item));
    return out;
  };
  auto session =
      std::make_unique<OpenAiRealtimeSession>(RealtimeWs::start(ex, std::move(ws), std::move(protocol)));
  // The queue is empty, so session.update goes first whatever the caller pushes next; if the
  // service has gone already, the event stream says so.
  auto update = session->send(openai_realtime::session_update(settings));
  (void)co_await std::move(update);
  co_return std::unique_ptr<RealtimeSession>(std::move(session));
}

}  // namespace nuvro::tts
