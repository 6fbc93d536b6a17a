/*
 * Builds the JSON text of client messages and turns server messages into typed events. A server
 * message goes through parse_server_event to read_server_event, which picks a variant by its type
 * and reads the remaining members into a struct; server_item then maps that struct to at most one
 * stream item. Types that are not listed become Other and put nothing on the stream. The only
 * state is the audio sequence counter, which the caller owns and passes to server_item.
 */
#include "engine/tts/openai_realtime_codec.hpp"

#include <utility>

#include "engine/tts/realtime_audio.hpp"

namespace nuvro::tts::openai_realtime {

namespace {

constexpr std::string_view kEventName = "internally tagged enum ServerEvent";

// The position of a name here is the case number in read_server_event, so both must change
// together: "response.done" is at 6 and is read by case 6.
constexpr std::string_view kTypes[] = {
    "response.audio.delta",
    "response.audio_transcript.delta",
    "conversation.item.input_audio_transcription.completed",
    "input_audio_buffer.speech_started",
    "input_audio_buffer.speech_stopped",
    "response.cancelled",
    "response.done",
    "response.audio.done",
    "error",
    "other",  // never matched: the catch-all
};
// The last argument is the index of the catch-all: ten names give 9, so an unlisted type such as
// "session.created" ends in the default branch.
constexpr TaggedSpec kTagged{"type", kEventName, kTypes, std::size(kTypes) - 1};

std::string typed(std::string_view type) {
  Json m = Json::object();
  m["type"] = std::string(type);
  return json_dump(m);
}

template <JsonNode J>
auto optional_text() {
  return [](const J& x) { return read_optional(x, [](const J& y) { return read_string(y); }); };
}

// A variant of an optional id member and, when `text_member` is given, a required text one.
template <class T, JsonNode J>
ReadResult<T> read_id_text(const J& rest, std::string_view name_text, std::string_view id_member,
                           std::string_view text_member, std::optional<std::string> T::*id,
                           std::string T::*text) {
  // Both specs are filled in, but only the first is used when `text` is null, so the callback
  // never reaches the null pointer. `spec` views this array and must not outlive the call.
  const FieldSpec fields[] = {{id_member, false}, {text_member}};
  const RecordSpec spec{name_text, std::span(fields, text ? 2 : 1), false};
  T out;
  auto r = read_record(rest, spec, ReadMode::SetAside, [&](std::size_t field, const J& x) -> ReadResult<void> {
    if (field == 0) return assign(out.*id, optional_text<J>()(x));
    return assign(out.*text, read_string(x));
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// The message is required and the code optional, so an error event without a message fails to
// parse instead of reaching the stream as a service error.
template <JsonNode J>
ReadResult<ErrorBody> read_error_body(const J& v) {
  static constexpr FieldSpec kFields[] = {{"message"}, {"code", false}};
  static constexpr RecordSpec kSpec{"struct ErrorBody", kFields, false};
  ErrorBody b;
  auto r = read_record(v, kSpec, ReadMode::SetAside, [&](std::size_t field, const J& x) -> ReadResult<void> {
    if (field == 0) return assign(b.message, read_string(x));
    return assign(b.code, optional_text<J>()(x));
  });
  if (!r) return std::unexpected(r.error());
  return b;
}

// Lifts the result for one struct into the variant and passes an error through, so a case can
// return in one expression.
template <class T>
ReadResult<ServerEvent> widen(ReadResult<T>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return ServerEvent{std::move(*r)};
}

}  // namespace

// The nested object is created by the first write to it. With the voice "alloy", both default
// modalities and no instructions the text is
// {"session":{"instructions":"","modalities":["audio","text"],"voice":"alloy"},"type":"session.update"}.
std::string session_update(const SessionSettings& s) {
  Json m = Json::object();
  m["type"] = "session.update";
  m["session"]["voice"] = s.voice;
  m["session"]["modalities"] = s.modalities;
  m["session"]["instructions"] = s.instructions.value_or(std::string());
  return json_dump(m);
}

std::string audio_append(std::string_view audio_b64) {
  Json m = Json::object();
  m["type"] = "input_audio_buffer.append";
  m["audio"] = std::string(audio_b64);
  return json_dump(m);
}

std::string audio_commit() { return typed("input_audio_buffer.commit"); }
std::string response_create() { return typed("response.create"); }
std::string response_cancel() { return typed("response.cancel"); }

// Wraps the text as a user message with a single content part. This only adds to the conversation;
// the session sends response.create after it to ask for an answer.
std::string item_create(std::string_view text) {
  Json content = Json::object();
  content["type"] = "input_text";
  content["text"] = std::string(text);
  Json m = Json::object();
  m["type"] = "conversation.item.create";
  m["item"]["type"] = "message";
  m["item"]["role"] = "user";
  m["item"]["content"] = Json::array({std::move(content)});
  return json_dump(m);
}

template <JsonNode J>
ReadResult<ServerEvent> read_server_event(const J& v, ReadMode mode) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, kEventName));
  auto tagged = read_tagged(v, kTagged, mode);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const J& rest = tagged->rest;
  switch (tagged->variant) {
    case 0:
      return widen(read_id_text<AudioDelta>(rest, "struct variant ServerEvent::AudioDelta", "response_id", "delta",
                                            &AudioDelta::response_id, &AudioDelta::delta));
    case 1:
      return widen(read_id_text<AudioTranscriptDelta>(rest, "struct variant ServerEvent::AudioTranscriptDelta",
                                                      "response_id", "delta", &AudioTranscriptDelta::response_id,
                                                      &AudioTranscriptDelta::delta));
    case 2:
      return widen(read_id_text<InputTranscriptCompleted>(
          rest, "struct variant ServerEvent::InputTranscriptCompleted", "item_id", "transcript",
          &InputTranscriptCompleted::item_id, &InputTranscriptCompleted::transcript));
    case 3:
      // No text member: the empty name and the null pointer make read_id_text read the id alone.
      return widen(read_id_text<SpeechStarted>(rest, "struct variant ServerEvent::SpeechStarted", "item_id", {},
                                               &SpeechStarted::item_id, nullptr));
    case 4:
      return widen(read_id_text<SpeechStopped>(rest, "struct variant ServerEvent::SpeechStopped", "item_id", {},
                                               &SpeechStopped::item_id, nullptr));
    case 5:
      return widen(read_id_text<ResponseCancelled>(rest, "struct variant ServerEvent::ResponseCancelled",
                                                   "response_id", {}, &ResponseCancelled::response_id, nullptr));
    case 6: {
      static constexpr FieldSpec kFields[] = {{"response", false}};
      static constexpr RecordSpec kSpec{"struct variant ServerEvent::ResponseDone", kFields, false};
      ResponseDone d;
      auto r = read_record(rest, kSpec, ReadMode::SetAside, [&](std::size_t, const J& x) -> ReadResult<void> {
        // A null response is left unset, the same as a missing one; anything else is kept as JSON
        // without checking its shape.
        if (!x.is_null()) d.response = read_any(x);
        return {};
      });
      if (!r) return std::unexpected(r.error());
      return ServerEvent{std::move(d)};
    }
    case 7:
      return widen(read_id_text<AudioDone>(rest, "struct variant ServerEvent::AudioDone", "response_id", {},
                                           &AudioDone::response_id, nullptr));
    case 8: {
      static constexpr FieldSpec kFields[] = {{"error"}};
      static constexpr RecordSpec kSpec{"struct variant ServerEvent::Error", kFields, false};
      Error e;
      auto r = read_record(rest, kSpec, ReadMode::SetAside,
                           [&](std::size_t, const J& x) -> ReadResult<void> { return assign(e.error, read_error_body(x)); });
      if (!r) return std::unexpected(r.error());
      return ServerEvent{std::move(e)};
    }
    default: return ServerEvent{Other{}};
  }
}

// The template body lives in this source file, so other files can link only against the node types
// instantiated here; a further one needs its own line.
template ReadResult<ServerEvent> read_server_event<Json>(const Json&, ReadMode);
template ReadResult<ServerEvent> read_server_event<JsonOrdered>(const JsonOrdered&, ReadMode);

std::expected<ServerEvent, JsonError> parse_server_event(std::string_view text) {
  return read_json_text<ServerEvent>(text,
                                     [](const JsonOrdered& v) { return read_server_event(v, ReadMode::Text); });
}

// ResponseDone, AudioDone and Other give nothing, and the ids and the error code are dropped. Only
// audio touches `seq`: with it at 4, an audio event is numbered 4 and leaves 5, while a transcript
// leaves it alone.
std::optional<RealtimeItem> server_item(const ServerEvent& e, std::uint64_t& seq) {
  if (const auto* audio = std::get_if<AudioDelta>(&e)) return RealtimeItem{audio_out_from_base64(audio->delta, seq)};
  if (const auto* t = std::get_if<AudioTranscriptDelta>(&e))
    return RealtimeItem{RealtimeEvent{RealtimeEvent::OutboundText{t->delta, false}}};
  if (const auto* t = std::get_if<InputTranscriptCompleted>(&e))
    return RealtimeItem{RealtimeEvent{RealtimeEvent::InboundTranscript{t->transcript, true}}};
  if (std::holds_alternative<SpeechStarted>(e)) return RealtimeItem{RealtimeEvent{RealtimeEvent::UserSpeechStarted{}}};
  if (std::holds_alternative<SpeechStopped>(e)) return RealtimeItem{RealtimeEvent{RealtimeEvent::UserSpeechEnded{}}};
  if (std::holds_alternative<ResponseCancelled>(e)) return RealtimeItem{RealtimeEvent{RealtimeEvent::BargeIn{}}};
  if (const auto* err = std::get_if<Error>(&e))
    return RealtimeItem{std::unexpected(SttError::backend_rejected(0, "openai realtime: " + err->error.message))};
  return std::nullopt;
}

}  // namespace nuvro::tts::openai_realtime
