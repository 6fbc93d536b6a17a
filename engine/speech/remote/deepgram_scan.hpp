#pragma once
// The listen WebSocket's messages read in one pass over their text, without building a tree:
// the session reads one per audio chunk, and the tree was most of that work.
#include <optional>
#include <string_view>

#include "engine/speech/remote/deepgram_records.hpp"

namespace nuvro::speech::deepgram {

// The message the text holds, exactly as the tree reader would give it; nullopt where the text
// is anything but a plain well-formed message (then only the tree reader can say what is wrong,
// or read a form this pass does not take on, such as a record given as a list).
std::optional<WsMessage> scan_ws_message(std::string_view text);

}  // namespace nuvro::speech::deepgram
