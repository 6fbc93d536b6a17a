#pragma once
// Audio from a realtime service: base64 text to an AudioOut event numbered by the session's
// counter. Text that is not base64 gives a chunk without bytes, which still takes its number.
#include <cstdint>
#include <string_view>

#include "engine/tts/records.hpp"

namespace nuvro::tts {

RealtimeEvent audio_out_from_base64(std::string_view data, std::uint64_t& seq);

}  // namespace nuvro::tts
