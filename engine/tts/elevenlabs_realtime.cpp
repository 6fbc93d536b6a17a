#include "engine/tts/elevenlabs.hpp"

namespace nuvro::tts {

// Conversational AI sessions are not built yet.
boost::asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> ElevenLabsRunner::open_realtime(
    RealtimeOptions) const {
  co_return stt_fail(SttError::unsupported("realtime_bidirectional"));
}

}  // namespace nuvro::tts
