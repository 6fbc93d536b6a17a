/*
 * Writes text-to-speech records as members of a JSON object, one function per member. A nested
 * value is built completely and attached to `obj` last, so an error on the way returns before
 * `obj` is touched.
 */
#include "engine/tts/record_fields.hpp"

#include <utility>

namespace nuvro::tts {

Result<void> json_field_words(Json& obj, const std::vector<WordTiming>& words) {
  Json list = Json::array();
  for (const WordTiming& w : words) {
    Json o = record_begin();
    if (auto r = json_field_str(o, "text", w.text); !r) return r;
    if (auto r = json_field_u32(o, "start_ms", w.start_ms); !r) return r;
    if (auto r = json_field_u32(o, "end_ms", w.end_ms); !r) return r;
    list.push_back(std::move(o));
  }
  return json_field_value(obj, "words", std::move(list));
}

Result<void> json_field_chunk(Json& obj, const AudioChunk& chunk) {
  // The error is passed on through fail because the value type differs from this function's
  // result.
  auto v = chunk.to_json();
  if (!v) return fail(v.error());
  return json_field_value(obj, "chunk", std::move(*v));
}

Result<void> json_field_voice_library(Json& obj, const VoiceLibrary& library) {
  // Indexed by the numeric value of the kind, so the order must match VoiceLibrary::Kind and a new
  // kind needs a name here.
  static constexpr std::string_view kKinds[] = {"none", "static", "dynamic"};
  Json o = record_begin();
  if (auto r = json_field_str(o, "kind", kKinds[static_cast<std::size_t>(library.kind)]); !r) return r;
  // Voices are written for a static library only; one without voices gives an empty list, not a
  // missing member.
  if (library.kind == VoiceLibrary::Kind::Static) {
    Json voices = Json::array();
    for (const VoiceInfo& v : library.voices) {
      Json one = record_begin();
      if (auto r = json_field_str(one, "id", v.id); !r) return r;
      if (auto r = json_field_str(one, "name", v.name); !r) return r;
      if (auto r = json_field_str(one, "language", v.language); !r) return r;
      if (auto r = json_field_str(one, "gender", voice_gender_name(v.gender)); !r) return r;
      voices.push_back(std::move(one));
    }
    if (auto r = json_field_value(o, "voices", std::move(voices)); !r) return r;
  }
  return json_field_value(obj, "voice_library", std::move(o));
}

Result<void> json_field_voice_cloning(Json& obj, const VoiceCloning& cloning) {
  // The positions here must match VoiceCloning::Kind in the same way.
  static constexpr std::string_view kKinds[] = {"none", "zero_shot", "finetune", "both"};
  Json o = record_begin();
  if (auto r = json_field_str(o, "kind", kKinds[static_cast<std::size_t>(cloning.kind)]); !r) return r;
  // The minimum sample length is written for the kinds that include zero-shot cloning, so "none"
  // and "finetune" carry just the kind.
  if (cloning.kind == VoiceCloning::Kind::ZeroShot || cloning.kind == VoiceCloning::Kind::Both) {
    if (auto r = json_field_f32(o, "min_sample_secs", cloning.min_sample_secs); !r) return r;
  }
  return json_field_value(obj, "voice_cloning", std::move(o));
}

Result<void> json_field_tts_backend(Json& obj, const BackendKind& backend) {
  return json_field_str(obj, "backend", backend.name());
}

}  // namespace nuvro::tts
