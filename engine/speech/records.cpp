/*
 * Turns the speech records into JSON and their enumerators into the names used there. Each
 * serializer starts an object, adds one member at a time and returns the first failure in place of
 * the object. Larger records are built from smaller ones: a transcript serializes its segments,
 * and a segment writes its words and speaker through the shared field writers. The name functions
 * return views, which point at literals except where a backend carries a custom name.
 */
#include "engine/speech/records.hpp"

#include "engine/base/record_writer_fields.hpp"

#include <utility>

#include "engine/speech/record_fields.hpp"

namespace nuvro::speech {

// Each field write below can fail only on a non-object; TRY keeps the failure as the record's.
#define NUVRO_SPEECH_TRY(expr)              \
  do {                                      \
    if (auto _r = (expr); !_r) return fail(_r.error()); \
  } while (0)

// For a custom backend the view points into this object's own string, so it is valid only while
// the object lives and the string is unchanged. Copy the text before keeping the name of a
// temporary BackendKind.
std::string_view BackendKind::name() const {
  switch (kind) {
    case Kind::OpenAi: return "openai";
    case Kind::Deepgram: return "deepgram";
    case Kind::AssemblyAi: return "assemblyai";
    case Kind::WhisperLocal: return "whisper_local";
    case Kind::Custom: return custom;
  }
  // Reached only when kind holds a number outside the enumerators, for example after a cast. The
  // switches here have no default label, so a compiler can warn when a new enumerator has no case.
  return custom;
}

std::string_view transport_kind_name(TransportKind k) {
  switch (k) {
    case TransportKind::Rest: return "rest";
    case TransportKind::WebSocket: return "websocket";
    case TransportKind::LocalModel: return "local_model";
    case TransportKind::Hybrid: return "hybrid";
  }
  return "rest";
}

std::string_view sample_format_name(SampleFormat s) {
  switch (s) {
    case SampleFormat::I16: return "i16";
    case SampleFormat::I32: return "i32";
    case SampleFormat::F32: return "f32";
  }
  return "i16";
}

std::string_view AudioFormat::name() const {
  // Indexed by the numeric value of Kind, so the names must stay in the enum's order: Flac is 3
  // and kNames[3] is "flac". An enumerator added without a name here would be reported as "wav" if
  // it came last.
  static constexpr std::string_view kNames[] = {"pcm", "wav", "mp3", "flac", "ogg",
                                                "opus", "webm", "mp4", "aac", "mulaw"};
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "wav";
}

Result<Json> AudioFormat::serialize() const {
  Json o = record_begin();
  NUVRO_SPEECH_TRY(json_field_str(o, "kind", name()));
  // A rate stored on any other kind is not written, because only raw PCM and mu-law take their
  // rate from this record. For example, a Wav format with sample_rate 16000 gives just {"kind":
  // "wav"}.
  if (kind == Kind::Pcm || kind == Kind::Mulaw) NUVRO_SPEECH_TRY(json_field_u32(o, "sample_rate", sample_rate));
  if (kind == Kind::Pcm) {
    NUVRO_SPEECH_TRY(json_field_channels(o, channels));
    NUVRO_SPEECH_TRY(json_field_sample(o, sample));
  }
  return o;
}

AudioInput AudioInput::bytes(std::vector<std::uint8_t> data, AudioFormat format) {
  // The vector is moved into the shared buffer, so the audio itself is not copied. The call then
  // resolves to the overload that takes SharedBytes.
  return bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(data)), format);
}

std::string_view diarization_support_name(DiarizationSupport d) {
  switch (d) {
    case DiarizationSupport::None: return "none";
    case DiarizationSupport::SpeakerCount: return "speaker_count";
    case DiarizationSupport::NamedSpeakers: return "named_speakers";
  }
  return "none";
}

// Spells the enumerators as they appear in code. The JSON form uses diarization_support_name
// instead, so the two spellings must not be swapped.
std::string_view diarization_support_display(DiarizationSupport d) {
  switch (d) {
    case DiarizationSupport::None: return "None";
    case DiarizationSupport::SpeakerCount: return "SpeakerCount";
    case DiarizationSupport::NamedSpeakers: return "NamedSpeakers";
  }
  return "None";
}

// Members are listed by hand, so a new field of Capabilities stays out of the JSON until a line is
// added here. The order of the writes does not matter to readers, since the keys are sorted.
Result<Json> Capabilities::to_json() const {
  Json o = record_begin();
  NUVRO_SPEECH_TRY(json_field_bool(o, "batch", batch));
  NUVRO_SPEECH_TRY(json_field_bool(o, "streaming_push", streaming_push));
  NUVRO_SPEECH_TRY(json_field_bool(o, "realtime_microphone", realtime_microphone));
  NUVRO_SPEECH_TRY(json_field_str(o, "diarization", diarization_support_name(diarization)));
  NUVRO_SPEECH_TRY(json_field_bool(o, "word_timestamps", word_timestamps));
  NUVRO_SPEECH_TRY(json_field_bool(o, "utterance_timestamps", utterance_timestamps));
  NUVRO_SPEECH_TRY(json_field_bool(o, "language_detection", language_detection));
  NUVRO_SPEECH_TRY(json_field_languages(o, languages));
  NUVRO_SPEECH_TRY(json_field_bool(o, "punctuation", punctuation));
  NUVRO_SPEECH_TRY(json_field_bool(o, "profanity_filter", profanity_filter));
  NUVRO_SPEECH_TRY(json_field_opt_u32(o, "max_audio_secs", max_audio_secs));
  NUVRO_SPEECH_TRY(json_field_opt_u16(o, "max_concurrent_streams", max_concurrent_streams));
  NUVRO_SPEECH_TRY(json_field_opt_f32(o, "real_time_factor", real_time_factor));
  NUVRO_SPEECH_TRY(json_field_bool(o, "requires_network", requires_network));
  NUVRO_SPEECH_TRY(json_field_audio_formats(o, "supported_audio_formats", supported_audio_formats));
  NUVRO_SPEECH_TRY(json_field_opt_u32(o, "min_chunk_ms", min_chunk_ms));
  NUVRO_SPEECH_TRY(json_field_bool(o, "partial_results", partial_results));
  NUVRO_SPEECH_TRY(json_field_bool(o, "redaction", redaction));
  NUVRO_SPEECH_TRY(json_field_bool(o, "vad_endpointing", vad_endpointing));
  NUVRO_SPEECH_TRY(json_field_bool(o, "custom_vocabulary", custom_vocabulary));
  NUVRO_SPEECH_TRY(json_field_opt_f32(o, "cost_per_audio_min_usd", cost_per_audio_min_usd));
  return o;
}

Result<Json> Segment::serialize() const {
  Json o = record_begin();
  NUVRO_SPEECH_TRY(json_field_str(o, "text", text));
  NUVRO_SPEECH_TRY(json_field_u32(o, "start_ms", start_ms));
  NUVRO_SPEECH_TRY(json_field_u32(o, "end_ms", end_ms));
  // Uses the scored form, so a word without a confidence still shows that key.
  NUVRO_SPEECH_TRY(json_field_scored_words(o, words));
  NUVRO_SPEECH_TRY(json_field_speaker(o, speaker));
  NUVRO_SPEECH_TRY(json_field_opt_f32(o, "confidence", confidence));
  return o;
}

Result<Json> Transcript::to_json() const {
  Json o = record_begin();
  NUVRO_SPEECH_TRY(json_field_str(o, "text", text));
  NUVRO_SPEECH_TRY(json_field_opt_string(o, "language", language));
  // Without segments the array stays empty, and "segments" is still written as [].
  Json list = Json::array();
  for (const Segment& s : segments) {
    auto one = s.serialize();
    // One segment that fails makes the whole transcript fail; no shortened list is returned.
    if (!one) return fail(one.error());
    list.push_back(std::move(*one));
  }
  NUVRO_SPEECH_TRY(json_field_value(o, "segments", std::move(list)));
  NUVRO_SPEECH_TRY(json_field_f32(o, "duration_secs", duration_secs));
  NUVRO_SPEECH_TRY(json_field_stt_backend(o, backend));
  NUVRO_SPEECH_TRY(json_field_opt_string(o, "model_id", model_id));
  NUVRO_SPEECH_TRY(json_field_opt_f32(o, "cost_usd", cost_usd));
  return o;
}

// Looks the name up by the position of the held alternative, so this list must match the variant
// in length and order. A Final event has index 1 and gives "final".
std::string_view StreamEvent::kind() const {
  static constexpr std::string_view kNames[] = {"partial", "final", "speaker_turn", "utterance_end", "metadata"};
  return kNames[value.index()];
}

Result<Json> StreamEvent::to_json() const {
  Json o = record_begin();
  NUVRO_SPEECH_TRY(json_field_str(o, "kind", kind()));
  // Exactly one branch runs. A new alternative needs its own branch ahead of the last else, where
  // std::get<Metadata> throws std::bad_variant_access for any other type.
  if (const auto* p = std::get_if<Partial>(&value)) {
    NUVRO_SPEECH_TRY(json_field_str(o, "text", p->text));
    NUVRO_SPEECH_TRY(json_field_u32(o, "start_ms", p->start_ms));
    NUVRO_SPEECH_TRY(json_field_u32(o, "end_ms", p->end_ms));
    NUVRO_SPEECH_TRY(json_field_scored_words(o, p->words));
  } else if (const auto* f = std::get_if<Final>(&value)) {
    // A final result is nested under "segment", while a partial one puts its text, times and words
    // directly on the event.
    NUVRO_SPEECH_TRY(json_field_segment(o, f->segment));
  } else if (const auto* t = std::get_if<SpeakerTurn>(&value)) {
    NUVRO_SPEECH_TRY(json_field_speaker_ref(o, "speaker", t->speaker));
    NUVRO_SPEECH_TRY(json_field_u32(o, "at_ms", t->at_ms));
  } else if (const auto* u = std::get_if<UtteranceEnd>(&value)) {
    NUVRO_SPEECH_TRY(json_field_u32(o, "at_ms", u->at_ms));
  } else {
    // The merge can replace the tag written above, which is why it is written again afterwards.
    // Metadata {"kind": "x", "n": 1} ends up as {"kind": "metadata", "n": 1}.
    NUVRO_SPEECH_TRY(json_merge_newtype(o, std::get<Metadata>(value).value, "StreamEvent::Metadata"));
    // The tag stays the event's own, whatever the service sent under "kind".
    NUVRO_SPEECH_TRY(json_field_str(o, "kind", kind()));
  }
  return o;
}

#undef NUVRO_SPEECH_TRY

}  // namespace nuvro::speech
