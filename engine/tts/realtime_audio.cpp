/*
 * Decodes one base64 payload into a numbered AudioOut event, using an empty buffer when decoding
 * fails.
 */
#include "engine/tts/realtime_audio.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "engine/base/base64.hpp"

namespace nuvro::tts {

RealtimeEvent audio_out_from_base64(std::string_view data, std::uint64_t& seq) {
  auto bytes = base64_decode(data);
  AudioChunk chunk;
  chunk.bytes = std::make_shared<const std::vector<std::uint8_t>>(bytes ? std::move(*bytes) : std::vector<std::uint8_t>{});
  // The chunk takes the old value: a counter at 0 numbers it 0 and becomes 1.
  chunk.seq = seq++;
  return RealtimeEvent{RealtimeEvent::AudioOut{std::move(chunk)}};
}

}  // namespace nuvro::tts
