/*
 * Opens a realtime session by passing the runner's config and the caller's options to open_convai.
 */
#include "engine/tts/convai.hpp"
#include "engine/tts/elevenlabs.hpp"

namespace nuvro::tts {

boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> ElevenLabsRunner::open_realtime(
    RealtimeOptions options) const {
  auto opening = open_convai(config_, std::move(options));
  co_return co_await std::move(opening);
}

}  // namespace nuvro::tts
