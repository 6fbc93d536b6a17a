/*
 * Turns synthesis records into JSON, gives enum and variant values their text names and counts the
 * characters of a request. Each to_json starts a record, adds its fields through the shared
 * writers and returns the first failure in place of the record. Names come from tables indexed by
 * enum value or variant position, so a table and its type must change together.
 */
#include "engine/tts/records.hpp"

#include "engine/base/record_writer_fields.hpp"

#include <algorithm>
#include <limits>


#include "engine/base/record_writer.hpp"
#include "engine/base/text.hpp"
#include "engine/speech/record_fields.hpp"
#include "engine/tts/record_fields.hpp"

namespace nuvro::tts {

// Each field write below can fail only on a non-object; TRY keeps the failure as the record's.
#define NUVRO_TTS_TRY(expr)                             \
  do {                                                  \
    if (auto _r = (expr); !_r) return fail(_r.error()); \
  } while (0)

namespace {

struct KindNames {
  std::string_view name;
  std::string_view debug;
};

// Rows follow the order of BackendKind::Kind, whose value is the index: Piper is 5 and finds the
// sixth row. Custom is 8, one past the last row, so both readers must handle it before indexing.
constexpr KindNames kBackendNames[] = {
    {"elevenlabs", "ElevenLabs"}, {"openai", "OpenAi"},     {"openai_realtime", "OpenAiRealtime"},
    {"gemini_live", "GeminiLive"}, {"moss_tts", "MossTts"}, {"piper", "Piper"},
    {"kokoro", "Kokoro"},         {"xtts_v2", "XttsV2"},
};

// Clamps where a plain cast would wrap: with a 64-bit size_t, 4294967301 gives 4294967295, not 5.
std::uint32_t saturate_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::string_view BackendKind::name() const {
  // This view points into the object's own string, so it lasts only while the object lives and
  // custom is unchanged; built-in names are static.
  if (kind == Kind::Custom) return custom;
  return kBackendNames[static_cast<std::size_t>(kind)].name;
}

std::string BackendKind::debug_text() const {
  if (kind == Kind::Custom) return "Custom(" + quoted(custom) + ")";
  return std::string(kBackendNames[static_cast<std::size_t>(kind)].debug);
}

std::string_view voice_gender_name(VoiceGender g) {
  // Same order as VoiceGender, since the enumerator is the index: Neutral is 2 and gives
  // "neutral".
  static constexpr std::string_view kNames[] = {"female", "male", "neutral", "unspecified"};
  return kNames[static_cast<std::size_t>(g)];
}

Result<Json> Capabilities::to_json() const {
  Json o = record_begin();
  NUVRO_TTS_TRY(json_field_bool(o, "plain_tts", plain_tts));
  NUVRO_TTS_TRY(json_field_bool(o, "voicegen_from_text", voicegen_from_text));
  NUVRO_TTS_TRY(json_field_voice_cloning(o, voice_cloning));
  // An absent count is passed as an explicit null. Both branches are wrapped in Json because the
  // conditional needs one common type.
  NUVRO_TTS_TRY(json_field_value(o, "dialogue_multispeaker",
                                 dialogue_multispeaker ? Json(*dialogue_multispeaker) : Json(nullptr)));
  NUVRO_TTS_TRY(json_field_bool(o, "sound_effects", sound_effects));
  NUVRO_TTS_TRY(json_field_bool(o, "realtime_bidirectional", realtime_bidirectional));
  NUVRO_TTS_TRY(json_field_bool(o, "streaming_output", streaming_output));
  NUVRO_TTS_TRY(json_field_voice_library(o, voice_library));
  NUVRO_TTS_TRY(json_field_opt_u16(o, "max_concurrent_streams", max_concurrent_streams));
  NUVRO_TTS_TRY(speech::json_field_languages(o, languages));
  NUVRO_TTS_TRY(json_field_bool(o, "style_control", style_control));
  NUVRO_TTS_TRY(json_field_bool(o, "ssml", ssml));
  NUVRO_TTS_TRY(json_field_bool(o, "prosody_control", prosody_control));
  NUVRO_TTS_TRY(json_field_bool(o, "word_timestamps", word_timestamps));
  NUVRO_TTS_TRY(json_field_opt_u32(o, "max_chars_per_request", max_chars_per_request));
  NUVRO_TTS_TRY(json_field_opt_f32(o, "real_time_factor", real_time_factor));
  NUVRO_TTS_TRY(json_field_opt_u16(o, "typical_ttfb_ms", typical_ttfb_ms));
  NUVRO_TTS_TRY(json_field_bool(o, "requires_network", requires_network));
  NUVRO_TTS_TRY(speech::json_field_audio_formats(o, "supported_output_formats", supported_output_formats));
  NUVRO_TTS_TRY(json_field_bool(o, "partial_results", partial_results));
  NUVRO_TTS_TRY(json_field_opt_f32(o, "cost_per_1k_chars_usd", cost_per_1k_chars_usd));
  NUVRO_TTS_TRY(json_field_opt_f32(o, "cost_per_audio_min_usd", cost_per_audio_min_usd));
  return o;
}

const std::string* VoiceRef::library_id() const {
  // The returned pointer borrows from value and dangles once value is reassigned or destroyed; the
  // other three kinds of voice give null.
  const auto* l = std::get_if<Library>(&value);
  return l ? &l->id : nullptr;
}

std::uint32_t SynthesisRequest::character_count() const {
  if (const auto* s = std::get_if<Speech>(&value)) return saturate_u32(utf8_char_count(s->text));
  if (const auto* e = std::get_if<SoundEffect>(&value)) return saturate_u32(utf8_char_count(e->prompt));
  // Dialogue is the remaining alternative. Only the text of each pair counts, not the speaker tag:
  // ("A", "Hi") and ("B", "Yes") give 5. The total is clamped once, after the loop.
  std::size_t n = 0;
  for (const auto& line : std::get<Dialogue>(value).script) n += utf8_char_count(line.second);
  return saturate_u32(n);
}

Result<Json> AudioOutput::to_json() const {
  Json o = record_begin();
  NUVRO_TTS_TRY(json_field_tts_backend(o, backend));
  NUVRO_TTS_TRY(json_field_u32(o, "characters_processed", characters_processed));
  NUVRO_TTS_TRY(json_field_opt_f32(o, "cost_usd", cost_usd));
  NUVRO_TTS_TRY(json_field_f32(o, "duration_secs", duration_secs));
  // Serializing the format yields a value or an error, and the macro can only pass on the error,
  // so the result is checked by hand before its value is moved out.
  auto f = format.serialize();
  if (!f) return fail(f.error());
  NUVRO_TTS_TRY(json_field_value(o, "format", std::move(*f)));
  NUVRO_TTS_TRY(json_field_opt_string(o, "model_id", model_id));
  NUVRO_TTS_TRY(json_field_opt_string(o, "voice_id_used", voice_id_used));
  return o;
}

Result<Json> AudioChunk::to_json() const {
  Json o = record_begin();
  // Starts as an array so that null bytes still write [] rather than null.
  Json list = Json::array();
  if (bytes) {
    list.get_ref<Json::array_t&>().reserve(bytes->size());
    for (std::uint8_t b : *bytes) list.push_back(b);
  }
  NUVRO_TTS_TRY(json_field_value(o, "bytes", std::move(list)));
  NUVRO_TTS_TRY(json_field_bool(o, "is_final", is_final));
  NUVRO_TTS_TRY(json_field_u64(o, "seq", seq));
  NUVRO_TTS_TRY(json_field_words(o, words));
  return o;
}

std::string_view RealtimeEvent::kind() const {
  // Indexed by the variant's position, so the order must match the alternatives of value: Done is
  // at 7 and gives "done".
  static constexpr std::string_view kNames[] = {"audio_out",        "inbound_transcript", "outbound_text",
                                                "outbound_words",   "user_speech_started", "user_speech_ended",
                                                "barge_in",         "done",               "metadata"};
  return kNames[value.index()];
}

Result<Json> RealtimeEvent::to_json() const {
  Json o = record_begin();
  NUVRO_TTS_TRY(json_field_str(o, "kind", kind()));
  // The alternatives without members match no branch, so BargeIn writes only {"kind": "barge_in"}.
  if (const auto* a = std::get_if<AudioOut>(&value)) {
    NUVRO_TTS_TRY(json_field_chunk(o, a->chunk));
  } else if (const auto* in = std::get_if<InboundTranscript>(&value)) {
    NUVRO_TTS_TRY(json_field_str(o, "text", in->text));
    NUVRO_TTS_TRY(json_field_bool(o, "is_final", in->is_final));
  } else if (const auto* out = std::get_if<OutboundText>(&value)) {
    NUVRO_TTS_TRY(json_field_str(o, "text", out->text));
    NUVRO_TTS_TRY(json_field_bool(o, "is_final", out->is_final));
  } else if (const auto* w = std::get_if<OutboundWords>(&value)) {
    NUVRO_TTS_TRY(json_field_words(o, w->words));
  } else if (const auto* m = std::get_if<Metadata>(&value)) {
    // Written after the tag: a member named "kind" replaces it.
    NUVRO_TTS_TRY(json_merge_newtype(o, m->value, "RealtimeEvent::Metadata"));
  }
  return o;
}

#undef NUVRO_TTS_TRY

}  // namespace nuvro::tts
