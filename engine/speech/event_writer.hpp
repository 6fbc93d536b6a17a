/*
 * Writes one event as its kind name followed by the fields of the variant alternative it holds.
 * The record type is a template parameter, and the json_field functions called on it do the
 * writing. The first failure ends the write and is returned, leaving the fields already written in
 * the record, so a caller should discard the record on error, as SttHarnessEvent::to_json does.
 */
#pragma once
// The fields of a speech-harness event, written into any record kind that has the field writers
// of engine/base/record_writer.hpp: the engine's JSON object (SttHarnessEvent::to_json), or a
// binding's own.
#include <variant>

#include "engine/base/record_writer.hpp"
#include "engine/speech/harness.hpp"
#include "engine/speech/record_fields.hpp"

namespace nuvro::speech {

// Returns from the enclosing function on failure. The do/while makes a use one statement and keeps
// _r local to it, so uses can follow one another.
#define NUVRO_EVT_TRY(expr)                             \
  do {                                                  \
    if (auto _r = (expr); !_r) return fail(_r.error()); \
  } while (0)

template <class Record>
Result<void> write_stt_event(Record& o, const SttHarnessEvent& e) {
  const auto& value = e.value;
  NUVRO_EVT_TRY(json_field_str(o, "kind", e.kind()));
  if (const auto* s = std::get_if<SttHarnessEvent::Started>(&value)) {
    NUVRO_EVT_TRY(json_field_str(o, "backend", s->backend));
    NUVRO_EVT_TRY(json_field_str(o, "diarization", s->diarization));
  } else if (const auto* p = std::get_if<SttHarnessEvent::Partial>(&value)) {
    NUVRO_EVT_TRY(json_field_str(o, "text", p->text));
    NUVRO_EVT_TRY(json_field_u32(o, "start_ms", p->start_ms));
    NUVRO_EVT_TRY(json_field_u32(o, "end_ms", p->end_ms));
  } else if (const auto* c = std::get_if<SttHarnessEvent::UtteranceCommitted>(&value)) {
    // The turn is built as a complete value first, so a turn that fails to convert adds no "turn"
    // field.
    auto turn = c->turn.to_json();
    if (!turn) return fail(turn.error());
    NUVRO_EVT_TRY(json_field_value(o, "turn", std::move(*turn)));
  } else if (const auto* sc = std::get_if<SttHarnessEvent::SpeakerChanged>(&value)) {
    NUVRO_EVT_TRY(json_field_speaker_ref(o, "speaker", sc->speaker));
    NUVRO_EVT_TRY(json_field_u32(o, "at_ms", sc->at_ms));
  } else if (const auto* u = std::get_if<SttHarnessEvent::UtteranceEnd>(&value)) {
    NUVRO_EVT_TRY(json_field_u32(o, "at_ms", u->at_ms));
  } else if (const auto* m = std::get_if<SttHarnessEvent::Metadata>(&value)) {
    NUVRO_EVT_TRY(json_field_value(o, "data", m->data));
  } else if (const auto* w = std::get_if<SttHarnessEvent::DiarizationWarning>(&value)) {
    NUVRO_EVT_TRY(json_field_str(o, "detail", w->detail));
  } else if (const auto* f = std::get_if<SttHarnessEvent::Finished>(&value)) {
    NUVRO_EVT_TRY(json_field_str(o, "reason", f->reason));
    NUVRO_EVT_TRY(json_field_u64(o, "turn_count", f->turn_count));
    NUVRO_EVT_TRY(json_field_f32(o, "total_audio_secs", f->total_audio_secs));
  } else {
    // Whatever no branch above matched is taken to be an Error. A new alternative needs its own
    // branch before this one, or std::get throws std::bad_variant_access.
    NUVRO_EVT_TRY(json_field_str(o, "detail", std::get<SttHarnessEvent::Error>(value).detail));
  }
  return {};
}

#undef NUVRO_EVT_TRY

}  // namespace nuvro::speech
