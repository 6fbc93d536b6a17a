/*
 * Builds the client's JSON messages and turns the service's messages into realtime events. The
 * readers nest as the JSON does: envelope, server content, model turn, part, inline data. Each
 * lists its fields in a table and gives read_record a callback that receives the index of the
 * field found. An error at any depth is returned through every level above it, so
 * parse_server_message yields a full envelope or none. server_events then flattens the envelope,
 * numbering audio from a counter the caller keeps between messages.
 */
#include "engine/tts/gemini_live_codec.hpp"

#include <utility>

#include "engine/tts/realtime_audio.hpp"

namespace nuvro::tts::gemini_live {

namespace {

// Server objects are read as objects only.
constexpr bool kObjectsOnly = false;

// The array that both the system instruction and a user turn carry: the text hi gives
// [{"text":"hi"}].
Json text_parts(std::string_view text) {
  Json part = Json::object();
  part["text"] = std::string(text);
  return Json::array({std::move(part)});
}

// Both members are required, unlike those marked false in the other tables, so data without a
// mimeType fails the whole message.
template <JsonNode J>
ReadResult<InlineData> read_inline_data(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"mimeType"}, {"data"}};
  static constexpr RecordSpec kSpec{"struct InlineData", kFields, kObjectsOnly};
  InlineData d;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
    return field == 0 ? assign(d.mime_type, read_string(x)) : assign(d.data, read_string(x));
  });
  if (!r) return std::unexpected(r.error());
  return d;
}

// A part with neither member is valid and gives no event; one with both gives audio and then text.
template <JsonNode J>
ReadResult<Part> read_part(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"inlineData", false}, {"text", false}};
  static constexpr RecordSpec kSpec{"struct Part", kFields, kObjectsOnly};
  Part p;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
    if (field == 0) return assign(p.inline_data, read_optional(x, [&](const J& y) { return read_inline_data(y, mode); }));
    return assign(p.text, read_optional(x, [](const J& y) { return read_string(y); }));
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

// `modelTurn`: its parts; an absent `parts` is none, null is a wrong type.
template <JsonNode J>
ReadResult<std::vector<Part>> read_model_turn(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"parts", false}};
  static constexpr RecordSpec kSpec{"struct ModelTurn", kFields, kObjectsOnly};
  std::vector<Part> parts;
  auto r = read_record(v, kSpec, mode, [&](std::size_t, const J& x) -> ReadResult<void> {
    return assign(parts, read_list(x, [&](const J& y) { return read_part(y, mode); }));
  });
  if (!r) return std::unexpected(r.error());
  return parts;
}

// The text is required: a transcription object without it is an error, not an empty transcript.
template <JsonNode J>
ReadResult<std::string> read_transcription(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"text"}};
  static constexpr RecordSpec kSpec{"struct TranscriptionPart", kFields, kObjectsOnly};
  std::string text;
  auto r = read_record(v, kSpec, mode,
                       [&](std::size_t, const J& x) -> ReadResult<void> { return assign(text, read_string(x)); });
  if (!r) return std::unexpected(r.error());
  return text;
}

// turnComplete is read although server_events makes no event from it, so a value of the wrong type
// there still drops the message.
template <JsonNode J>
ReadResult<ServerContent> read_server_content(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"modelTurn", false},    {"inputTranscription", false},
                                          {"outputTranscription", false}, {"turnComplete", false},
                                          {"interrupted", false}};
  static constexpr RecordSpec kSpec{"struct ServerContent", kFields, kObjectsOnly};
  ServerContent c;
  auto transcription = [&](const J& y) { return read_transcription(y, mode); };
  auto boolean = [](const J& y) { return read_bool(y); };
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
    // The cases follow the order of kFields, so the two must change together. Swapping the two
    // transcription entries in the table alone would still compile, yet report the user's words as
    // the model's.
    switch (field) {
      case 0: return assign(c.model_turn, read_optional(x, [&](const J& y) { return read_model_turn(y, mode); }));
      case 1: return assign(c.input_transcription, read_optional(x, transcription));
      case 2: return assign(c.output_transcription, read_optional(x, transcription));
      case 3: return assign(c.turn_complete, read_optional(x, boolean));
      default: return assign(c.interrupted, read_optional(x, boolean));
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

}  // namespace

// With model M, voice V, modality AUDIO and no instructions this gives
// {"setup":{"generation_config":{"response_modalities":["AUDIO"],"speech_config":{"voice_config":{"prebuilt_voice_config":{"voice_name":"V"}}}},"model":"M"}}.
// An empty model or voice is sent as it stands.
std::string setup_message(const SetupSettings& s) {
  Json voice = Json::object();
  voice["prebuilt_voice_config"]["voice_name"] = s.voice;
  Json generation = Json::object();
  generation["response_modalities"] = s.modalities;
  generation["speech_config"]["voice_config"] = std::move(voice);
  Json setup = Json::object();
  setup["model"] = s.model;
  setup["generation_config"] = std::move(generation);
  if (s.instructions) setup["system_instruction"]["parts"] = text_parts(*s.instructions);
  Json m = Json::object();
  m["setup"] = std::move(setup);
  return json_dump(m);
}

// The fixed mime type declares 16 kHz PCM; nothing here checks or resamples the bytes, so the
// caller must push audio at that rate.
std::string audio_message(std::string_view audio_b64) {
  Json chunk = Json::object();
  chunk["data"] = std::string(audio_b64);
  chunk["mime_type"] = std::string(kAudioMime);
  Json m = Json::object();
  m["realtime_input"]["media_chunks"] = Json::array({std::move(chunk)});
  return json_dump(m);
}

// Each call makes one complete user turn, so a sentence pushed in two pieces arrives as two turns.
std::string text_message(std::string_view text) {
  Json turn = Json::object();
  turn["parts"] = text_parts(text);
  turn["role"] = "user";
  Json m = Json::object();
  m["client_content"]["turn_complete"] = true;
  m["client_content"]["turns"] = Json::array({std::move(turn)});
  return json_dump(m);
}

// The same shape as text_message but with no turn in it. The explicit empty array keeps the turns
// member in the message as [].
std::string interrupt_message() {
  Json m = Json::object();
  m["client_content"]["turn_complete"] = true;
  m["client_content"]["turns"] = Json::array();
  return json_dump(m);
}

// An object without serverContent is valid: it reads as an empty envelope, from which
// server_events makes nothing.
template <JsonNode J>
ReadResult<ServerEnvelope> read_server_envelope(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"serverContent", false}};
  static constexpr RecordSpec kSpec{"struct ServerEnvelope", kFields, kObjectsOnly};
  ServerEnvelope e;
  auto r = read_record(v, kSpec, mode, [&](std::size_t, const J& x) -> ReadResult<void> {
    return assign(e.server_content, read_optional(x, [&](const J& y) { return read_server_content(y, mode); }));
  });
  if (!r) return std::unexpected(r.error());
  return e;
}

// The template's body is in this file alone, so the JSON types other files may use are
// instantiated here; a call with a further type would not link.
template ReadResult<ServerEnvelope> read_server_envelope<Json>(const Json&, ReadMode);
template ReadResult<ServerEnvelope> read_server_envelope<JsonOrdered>(const JsonOrdered&, ReadMode);

std::expected<ServerEnvelope, JsonError> parse_server_message(std::string_view text) {
  return read_json_text<ServerEnvelope>(
      text, [](const JsonOrdered& v) { return read_server_envelope(v, ReadMode::Text); });
}

std::vector<RealtimeEvent> server_events(const ServerEnvelope& m, std::uint64_t& seq) {
  std::vector<RealtimeEvent> out;
  if (!m.server_content) return out;
  const ServerContent& c = *m.server_content;
  if (c.model_turn) {
    for (const Part& p : *c.model_turn) {
      // Inline data of another type, such as image/png, is passed over before the counter is
      // touched, so it leaves no gap in the audio numbering.
      if (p.inline_data && p.inline_data->mime_type.starts_with("audio/"))
        out.push_back(audio_out_from_base64(p.inline_data->data, seq));
      // Part text and the output transcript become the same kind of event, told apart by the flag:
      // false here, true for the transcript.
      if (p.text) out.emplace_back(RealtimeEvent::OutboundText{*p.text, false});
    }
  }
  if (c.input_transcription) out.emplace_back(RealtimeEvent::InboundTranscript{*c.input_transcription, true});
  if (c.output_transcription) out.emplace_back(RealtimeEvent::OutboundText{*c.output_transcription, true});
  // An absent interrupted counts as false. The barge-in comes last, so a reader meets any audio of
  // the same message before it.
  if (c.interrupted.value_or(false)) out.emplace_back(RealtimeEvent::BargeIn{});
  return out;
}

}  // namespace nuvro::tts::gemini_live
