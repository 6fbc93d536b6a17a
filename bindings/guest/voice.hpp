#pragma once
// Registered Python objects as voice-activity detectors (kind "vad") and diarizers (kind
// "diarizer"). Which object answers: the target when it has the method; else, when the target is
// callable, the instance it makes, made once per adapter and kept; else the target itself, whose
// missing attribute is the failure. Every failure is SttError Internal: "py vad: ...",
// "py vad result: ...", "py diarizer: ...", "py diarizer await: ...", "py diarizer result: ..." (the phonemizer alike).
#include <memory>

#include "bindings/frame/py_refs.hpp"
#include "bindings/guest/call.hpp"
#include "engine/speech/diarize.hpp"
#include "engine/tts/phonemizer.hpp"

namespace nuvro::py {

// Lock held; nullptr with the KeyError set when nothing is registered under the key.
std::unique_ptr<speech::Vad> make_guest_vad(std::string_view key);
speech::DiarizerHandle make_guest_diarizer(std::string_view key);
tts::PhonemizerHandle make_guest_phonemizer(std::string_view key);

}  // namespace nuvro::py
