#include "engine/tts/gemini_live_session.hpp"

#include <string>
#include <utility>

#include "engine/base/base64.hpp"
#include "engine/tts/capabilities.hpp"
#include "engine/tts/realtime_ws_session.hpp"

namespace nuvro::tts {

namespace asio = boost::asio;

namespace {

class GeminiLiveSession final : public RealtimeWsSession {
 public:
  explicit GeminiLiveSession(RealtimeWs ws) : RealtimeWsSession(std::move(ws), gemini_live_capabilities()) {}

  asio::awaitable<SttResult<void>> push_text(std::string text) override {
    return send(gemini_live::text_message(text));
  }

  asio::awaitable<SttResult<void>> push_audio(SharedBytes audio) override {
    if (!audio || audio->empty()) return nothing();
    return send(gemini_live::audio_message(base64_encode(*audio)));
  }

  // The service finds the end of speech in the audio itself.
  asio::awaitable<SttResult<void>> commit_input() override { return nothing(); }

  asio::awaitable<SttResult<void>> interrupt() override { return send(gemini_live::interrupt_message()); }
};

}  // namespace

asio::awaitable<std::unique_ptr<RealtimeSession>> start_gemini_live_session(asio::any_io_executor ex,
                                                                            net::WsStream ws,
                                                                            gemini_live::SetupSettings settings,
                                                                            std::chrono::milliseconds write_limit) {
  auto seq = std::make_shared<std::uint64_t>(0);
  RealtimeProtocol protocol;
  protocol.name = "gemini live";
  protocol.write_limit = write_limit;
  // A message that does not read is dropped whole, without an item.
  protocol.decode = [seq](const std::string& text) -> std::expected<std::vector<RealtimeEvent>, std::string> {
    auto m = gemini_live::parse_server_message(text);
    if (!m) return std::vector<RealtimeEvent>{};
    return gemini_live::server_events(*m, *seq);
  };
  auto session = std::make_unique<GeminiLiveSession>(RealtimeWs::start(ex, std::move(ws), std::move(protocol)));
  // The queue is empty, so the setup message goes first whatever the caller pushes next; if the
  // service has gone already, the event stream says so.
  auto setup = session->send(gemini_live::setup_message(settings));
  (void)co_await std::move(setup);
  co_return std::unique_ptr<RealtimeSession>(std::move(session));
}

}  // namespace nuvro::tts
