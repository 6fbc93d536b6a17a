#pragma once
// The capability records of the nine synthesis engines: constants shared by every instance of
// an engine, its streams and its sessions.
#include "engine/tts/records.hpp"

namespace nuvro::tts {

const Capabilities& mock_capabilities();
const Capabilities& xtts_capabilities();
const Capabilities& piper_capabilities();
const Capabilities& moss_capabilities();
const Capabilities& kokoro_capabilities();
const Capabilities& openai_capabilities();
const Capabilities& elevenlabs_capabilities();
const Capabilities& gemini_live_capabilities();
const Capabilities& openai_realtime_capabilities();

}  // namespace nuvro::tts
