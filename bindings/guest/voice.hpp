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

// Calls `method` with `args` (a tuple; nullptr passes its error on) on the object that answers
// it, as above (call_guest_method). The result, or nullptr with the error set. Lock held.
Ref call_voice_guest(GuestTarget& target, const char* method, PyObject* args);
// SttError Internal: `prefix` followed by the current Python error's display (lock held; an
// error must be set).
speech::SttError voice_guest_failure(const char* prefix);

// Lock held; nullptr with the KeyError set when nothing is registered under the key.
std::unique_ptr<speech::Vad> make_guest_vad(std::string_view key);
speech::DiarizerHandle make_guest_diarizer(std::string_view key);
tts::PhonemizerHandle make_guest_phonemizer(std::string_view key);

}  // namespace nuvro::py
