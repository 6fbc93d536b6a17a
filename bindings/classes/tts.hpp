/*
 * Ties engine types of the speech output side to Python classes at compile time: each struct
 * passes itself, a ClassId and the C++ value type to PyClass, and declares a static define that
 * receives the TypeDef to fill in. The structs hold no data of their own, so what a Python object
 * carries is settled by the third template argument.
 */
#pragma once
// The classes of the `tts` submodule for the binding files that take or hand out engines (the
// test seams among them).
#include "bindings/catalogue/pyclass.hpp"
#include "engine/tts/engine.hpp"
#include "engine/tts/records.hpp"
#include "engine/tts/slot.hpp"

namespace nuvro::py {

// The Tts prefix keeps this name apart from SttCapabilitiesClass in the same namespace, so one
// source file can include both headers.
struct TtsCapabilitiesClass : PyClass<TtsCapabilitiesClass, ClassId::tts_Capabilities, tts::Capabilities> {
  static void define(TypeDef& t);
};
struct VoiceRefClass : PyClass<VoiceRefClass, ClassId::tts_VoiceRef, tts::VoiceRef> {
  static void define(TypeDef& t);
};
struct SynthesisRequestClass : PyClass<SynthesisRequestClass, ClassId::tts_SynthesisRequest, tts::SynthesisRequest> {
  static void define(TypeDef& t);
};
struct AudioOutputClass : PyClass<AudioOutputClass, ClassId::tts_AudioOutput, tts::AudioOutput> {
  static void define(TypeDef& t);
};
struct AudioChunkClass : PyClass<AudioChunkClass, ClassId::tts_AudioChunk, tts::AudioChunk> {
  static void define(TypeDef& t);
};
struct RealtimeEventClass : PyClass<RealtimeEventClass, ClassId::tts_RealtimeEvent, tts::RealtimeEvent> {
  static void define(TypeDef& t);
};
struct SynthesisStreamClass : PyClass<SynthesisStreamClass, ClassId::tts_SynthesisStream, tts::StreamSlotHandle> {
  static void define(TypeDef& t);
};
// Carries a ChunkReaderHandle, not the StreamSlotHandle of SynthesisStreamClass, so code that
// extracts one cannot take the other's value type.
struct AudioChunkIterClass : PyClass<AudioChunkIterClass, ClassId::tts_AudioChunkIter, tts::ChunkReaderHandle> {
  static void define(TypeDef& t);
};
struct RealtimeSessionClass : PyClass<RealtimeSessionClass, ClassId::tts_RealtimeSession, tts::SessionSlotHandle> {
  static void define(TypeDef& t);
};
// As with the chunk iterator, the reader handle is a separate type from the session's
// SessionSlotHandle.
struct RealtimeEventIterClass
    : PyClass<RealtimeEventIterClass, ClassId::tts_RealtimeEventIter, tts::EventReaderHandle> {
  static void define(TypeDef& t);
};
struct TextToSpeechClass : PyClass<TextToSpeechClass, ClassId::tts_TextToSpeech, tts::TextToSpeechHandle> {
  static void define(TypeDef& t);
};

}  // namespace nuvro::py
