/*
 * Defines the fixed messages for stream and session slots that are empty or were filled before a
 * fork.
 */
#include "engine/tts/slot.hpp"

namespace nuvro::tts {

const std::string_view kStreamClosed = "SynthesisStream was consumed or closed";
const std::string_view kSessionClosed = "RealtimeSession was consumed or closed";
const std::string_view kStreamBeforeFork = "synthesis stream opened before fork";
const std::string_view kSessionBeforeFork = "realtime session opened before fork";

}  // namespace nuvro::tts
