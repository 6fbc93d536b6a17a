/*
 * Writes speech values as members of a JSON record. A nested value is built as a separate object
 * or array first and attached to the caller's object only once it is complete, so a failing part
 * never leaves a half-built member behind. Failures travel back as Result values, and the first
 * one ends the write. Control passes both ways between here and the records: their serializers
 * call these writers, and the segment and audio format writers call the records' own serialize.
 */
#include "engine/speech/record_fields.hpp"

#include <utility>

namespace nuvro::speech {

namespace {

// With scored false the "confidence" key is left out altogether, even when the word carries a
// value. Errors are rewrapped with fail because the writers return Result<void> and this returns
// Result<Json>.
Result<Json> word_json(const Word& w, bool scored) {
  Json o = record_begin();
  if (auto r = json_field_str(o, "text", w.text); !r) return fail(r.error());
  if (auto r = json_field_u32(o, "start_ms", w.start_ms); !r) return fail(r.error());
  if (auto r = json_field_u32(o, "end_ms", w.end_ms); !r) return fail(r.error());
  if (scored) {
    if (auto r = json_field_opt_f32(o, "confidence", w.confidence); !r) return fail(r.error());
  }
  return o;
}

Result<void> words_field(Json& obj, const std::vector<Word>& words, bool scored) {
  Json list = Json::array();
  for (const Word& w : words) {
    // The first word that fails ends the list, and the words already built are dropped with it.
    auto one = word_json(w, scored);
    if (!one) return fail(one.error());
    list.push_back(std::move(*one));
  }
  return json_field_value(obj, "words", std::move(list));
}

}  // namespace

Result<Json> speaker_json(const Speaker& speaker) {
  Json o = record_begin();
  if (auto r = json_field_id_u8(o, speaker.id); !r) return fail(r.error());
  if (auto r = json_field_opt_string(o, "label", speaker.label); !r) return fail(r.error());
  return o;
}

Result<void> json_field_segment(Json& obj, const Segment& segment) {
  auto v = segment.serialize();
  if (!v) return fail(v.error());
  return json_field_value(obj, "segment", std::move(*v));
}

Result<void> json_field_speaker(Json& obj, const std::optional<Speaker>& speaker) {
  if (!speaker) return json_field_value(obj, "speaker", nullptr);
  return json_field_speaker_ref(obj, "speaker", *speaker);
}

// The key is a parameter, so a segment's optional speaker and a speaker turn event share one
// object layout.
Result<void> json_field_speaker_ref(Json& obj, std::string_view key, const Speaker& speaker) {
  auto v = speaker_json(speaker);
  if (!v) return fail(v.error());
  return json_field_value(obj, key, std::move(*v));
}

Result<void> json_field_speaker_labels(Json& obj, const std::map<std::uint8_t, std::string>& labels) {
  Json o = record_begin();
  for (const auto& [id, label] : labels) {
    // The id widens to int in std::to_string, so 10 becomes the text "10" and not a control
    // character. Map keys are unique, so no label overwrites another.
    if (auto r = json_field_str(o, std::to_string(id), label); !r) return r;
  }
  return json_field_value(obj, "speaker_labels", std::move(o));
}

Result<void> json_field_words(Json& obj, const std::vector<Word>& words) { return words_field(obj, words, false); }

Result<void> json_field_scored_words(Json& obj, const std::vector<Word>& words) {
  return words_field(obj, words, true);
}

Result<void> json_field_audio_formats(Json& obj, std::string_view key, const std::vector<AudioFormat>& formats) {
  Json list = Json::array();
  for (const AudioFormat& f : formats) {
    auto one = f.serialize();
    if (!one) return fail(one.error());
    list.push_back(std::move(*one));
  }
  return json_field_value(obj, key, std::move(list));
}

Result<void> json_field_languages(Json& obj, const LanguageSupport& languages) {
  Json o = record_begin();
  if (auto r = json_field_str(o, "kind", languages.all ? "all" : "subset"); !r) return r;
  // Codes held by a selection with all set are ignored, not written.
  if (!languages.all) {
    if (auto r = json_field_string_list(o, "codes", languages.codes); !r) return r;
  }
  return json_field_value(obj, "languages", std::move(o));
}

Result<void> json_field_stt_backend(Json& obj, const BackendKind& backend) {
  return json_field_str(obj, "backend", backend.name());
}

Result<void> json_field_sample(Json& obj, SampleFormat sample) {
  return json_field_str(obj, "sample", sample_format_name(sample));
}

// Widening from 16 to 32 bits keeps each channel count exact.
Result<void> json_field_channels(Json& obj, std::uint16_t channels) { return json_field_u32(obj, "channels", channels); }

Result<void> json_field_id_u8(Json& obj, std::uint8_t id) { return json_field_u32(obj, "id", id); }

Result<void> json_field_status(Json& obj, bool is_final) {
  return json_field_str(obj, "status", is_final ? "final" : "partial");
}

}  // namespace nuvro::speech
