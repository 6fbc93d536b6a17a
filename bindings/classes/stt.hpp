#pragma once
// The classes of the `stt` submodule for the binding files that take or hand out engines and
// sessions (the test seams build engines of their own).
#include "bindings/catalogue/pyclass.hpp"
#include "engine/speech/engine.hpp"
#include "engine/speech/records.hpp"
#include "engine/speech/session_slot.hpp"

namespace nuvro::py {

struct SttCapabilitiesClass : PyClass<SttCapabilitiesClass, ClassId::stt_Capabilities, speech::Capabilities> {
  static void define(TypeDef& t);
};
struct AudioInputClass : PyClass<AudioInputClass, ClassId::stt_AudioInput, speech::AudioInput> {
  static void define(TypeDef& t);
};
struct TranscriptClass : PyClass<TranscriptClass, ClassId::stt_Transcript, speech::Transcript> {
  static void define(TypeDef& t);
};
struct StreamEventClass : PyClass<StreamEventClass, ClassId::stt_StreamEvent, speech::StreamEvent> {
  static void define(TypeDef& t);
};
struct StreamingSessionClass
    : PyClass<StreamingSessionClass, ClassId::stt_StreamingSession, speech::SessionSlotHandle> {
  static void define(TypeDef& t);
};
struct StreamEventIterClass
    : PyClass<StreamEventIterClass, ClassId::stt_StreamEventIter, speech::SessionSlotHandle> {
  static void define(TypeDef& t);
};
struct SpeechToTextClass : PyClass<SpeechToTextClass, ClassId::stt_SpeechToText, speech::SpeechToTextHandle> {
  static void define(TypeDef& t);
};

}  // namespace nuvro::py
