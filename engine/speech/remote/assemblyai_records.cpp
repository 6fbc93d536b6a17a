#include "engine/speech/remote/assemblyai_records.hpp"

#include <limits>

namespace nuvro::speech::assemblyai {

namespace {

constexpr FieldSpec opt(std::string_view name) { return {name, false, true}; }

template <JsonNode J>
ReadResult<std::optional<float>> opt_f32(const J& x) {
  return read_optional(x, [](const J& y) { return read_f32(y); });
}
template <JsonNode J>
ReadResult<std::optional<std::string>> opt_string(const J& x) {
  return read_optional(x, [](const J& y) { return read_string(y); });
}

template <JsonNode J>
ReadResult<AssemblyWord> read_word(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"text"}, {"start"}, {"end"}, opt("confidence"), opt("speaker")};
  static constexpr RecordSpec kSpec{"struct AssemblyWord", kFields};
  AssemblyWord w;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(w.text, read_string(x));
      case 1: return assign(w.start, read_u32(x));
      case 2: return assign(w.end, read_u32(x));
      case 3: return assign(w.confidence, opt_f32(x));
      default: return assign(w.speaker, opt_string(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return w;
}

template <JsonNode J>
ReadResult<std::optional<std::vector<AssemblyWord>>> opt_words(const J& x, ReadMode mode) {
  return read_optional(x, [mode](const J& y) { return read_list(y, [mode](const J& z) { return read_word(z, mode); }); });
}

template <JsonNode J>
ReadResult<Utterance> read_utterance(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"text"},          {"start"},        {"end"},
                                          opt("confidence"), opt("speaker"), opt("words")};
  static constexpr RecordSpec kSpec{"struct Utterance", kFields};
  Utterance u;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(u.text, read_string(x));
      case 1: return assign(u.start, read_u32(x));
      case 2: return assign(u.end, read_u32(x));
      case 3: return assign(u.confidence, opt_f32(x));
      case 4: return assign(u.speaker, opt_string(x));
      default: return assign(u.words, opt_words(x, mode));
    }
  });
  if (!r) return std::unexpected(r.error());
  return u;
}

// A JSON integer within the signed 32-bit range ("i32").
template <JsonNode J>
ReadResult<std::int32_t> read_i32(const J& x) {
  if (x.is_number_unsigned()) {
    const auto u = x.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected(invalid_value(x, "i32"));
    return static_cast<std::int32_t>(u);
  }
  if (x.is_number_integer()) {
    const auto i = x.template get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(invalid_value(x, "i32"));
    return static_cast<std::int32_t>(i);
  }
  return std::unexpected(invalid_type(x, "i32"));
}

template <JsonNode J>
ReadResult<TurnWord> read_turn_word(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"text"}, {"start"}, {"end"}, opt("confidence"), opt("word_is_final")};
  static constexpr RecordSpec kSpec{"struct TurnWord", kFields};
  TurnWord w;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(w.text, read_string(x));
      case 1: return assign(w.start, read_u32(x));
      case 2: return assign(w.end, read_u32(x));
      case 3: return assign(w.confidence, opt_f32(x));
      default: return assign(w.word_is_final, read_optional(x, [](const J& y) { return read_bool(y); }));
    }
  });
  if (!r) return std::unexpected(r.error());
  return w;
}

template <JsonNode J>
ReadResult<TurnMessage> read_turn(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"turn_order"}, {"turn_is_formatted"},         {"end_of_turn"},
                                          {"transcript"}, opt("end_of_turn_confidence"), {"words", false}};
  static constexpr RecordSpec kSpec{"struct TurnMessage", kFields};
  TurnMessage t;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(t.turn_order, read_i32(x));
      case 1: return assign(t.turn_is_formatted, read_bool(x));
      case 2: return assign(t.end_of_turn, read_bool(x));
      case 3: return assign(t.transcript, read_string(x));
      case 4: return assign(t.end_of_turn_confidence, opt_f32(x));
      default: return assign(t.words, read_list(x, [mode](const J& y) { return read_turn_word(y, mode); }));
    }
  });
  if (!r) return std::unexpected(r.error());
  return t;
}

}  // namespace

template <JsonNode J>
ReadResult<StreamingMessage> read_streaming_message(const J& v, ReadMode mode) {
  static constexpr std::string_view kVariants[] = {"Begin", "Turn", "Termination", "Other"};
  static constexpr TaggedSpec kTagged{"type", "internally tagged enum StreamingMessage", kVariants, 3};
  auto tagged = read_tagged(v, kTagged, mode);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const J& rest = tagged->rest;
  constexpr ReadMode kAside = ReadMode::SetAside;
  switch (tagged->variant) {
    case 0: {
      static constexpr FieldSpec kFields[] = {opt("id"), opt("expires_at")};
      static constexpr RecordSpec kSpec{"struct variant StreamingMessage::Begin", kFields};
      StreamingMessage::Begin b;
      auto r = read_record(rest, kSpec, kAside, [&](std::size_t f, const J& x) -> ReadResult<void> {
        if (f == 0) return assign(b.id, opt_string(x));
        return assign(b.expires_at, read_optional(x, [](const J& y) { return read_u64(y); }));
      });
      if (!r) return std::unexpected(r.error());
      return StreamingMessage{b};
    }
    case 1: {
      auto t = read_turn(rest, kAside);
      if (!t) return std::unexpected(std::move(t.error()));
      return StreamingMessage{std::move(*t)};
    }
    case 2: {
      static constexpr FieldSpec kFields[] = {opt("audio_duration_seconds")};
      static constexpr RecordSpec kSpec{"struct variant StreamingMessage::Termination", kFields};
      StreamingMessage::Termination t;
      auto r = read_record(rest, kSpec, kAside,
                           [&](std::size_t, const J& x) { return assign(t.audio_duration_seconds, opt_f32(x)); });
      if (!r) return std::unexpected(r.error());
      return StreamingMessage{t};
    }
    default: return StreamingMessage{StreamingMessage::Other{}};
  }
}

template ReadResult<StreamingMessage> read_streaming_message(const Json&, ReadMode);
template ReadResult<StreamingMessage> read_streaming_message(const JsonOrdered&, ReadMode);

template <JsonNode J>
ReadResult<UploadResponse> read_upload_response(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"upload_url"}};
  static constexpr RecordSpec kSpec{"struct UploadResponse", kFields};
  UploadResponse u;
  auto r = read_record(v, kSpec, mode, [&](std::size_t, const J& x) { return assign(u.upload_url, read_string(x)); });
  if (!r) return std::unexpected(r.error());
  return u;
}

template <JsonNode J>
ReadResult<TranscriptStub> read_transcript_stub(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"id"}, {"status"}};
  static constexpr RecordSpec kSpec{"struct TranscriptStub", kFields};
  TranscriptStub s;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) {
    return f == 0 ? assign(s.id, read_string(x)) : assign(s.status, read_string(x));
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

template <JsonNode J>
ReadResult<TranscriptResult> read_transcript_result(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"id"},          {"status"},           opt("text"),
                                          opt("audio_duration"), opt("language_code"), opt("words"),
                                          opt("utterances"),     opt("error"),         opt("speech_model")};
  static constexpr RecordSpec kSpec{"struct TranscriptResult", kFields};
  TranscriptResult t;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(t.id, read_string(x));
      case 1: return assign(t.status, read_string(x));
      case 2: return assign(t.text, opt_string(x));
      case 3: return assign(t.audio_duration, opt_f32(x));
      case 4: return assign(t.language_code, opt_string(x));
      case 5: return assign(t.words, opt_words(x, mode));
      case 6:
        return assign(t.utterances, read_optional(x, [mode](const J& y) {
                        return read_list(y, [mode](const J& z) { return read_utterance(z, mode); });
                      }));
      case 7: return assign(t.error, opt_string(x));
      default: return assign(t.speech_model, opt_string(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return t;
}

template ReadResult<UploadResponse> read_upload_response(const Json&, ReadMode);
template ReadResult<UploadResponse> read_upload_response(const JsonOrdered&, ReadMode);
template ReadResult<TranscriptStub> read_transcript_stub(const Json&, ReadMode);
template ReadResult<TranscriptStub> read_transcript_stub(const JsonOrdered&, ReadMode);
template ReadResult<TranscriptResult> read_transcript_result(const Json&, ReadMode);
template ReadResult<TranscriptResult> read_transcript_result(const JsonOrdered&, ReadMode);

std::expected<UploadResponse, JsonError> parse_upload_response(std::string_view text) {
  return read_json_text<UploadResponse>(text,
                                        [](const JsonOrdered& v) { return read_upload_response(v, ReadMode::Text); });
}
std::expected<TranscriptStub, JsonError> parse_transcript_stub(std::string_view text) {
  return read_json_text<TranscriptStub>(text,
                                        [](const JsonOrdered& v) { return read_transcript_stub(v, ReadMode::Text); });
}
std::expected<TranscriptResult, JsonError> parse_transcript_result(std::string_view text) {
  return read_json_text<TranscriptResult>(
      text, [](const JsonOrdered& v) { return read_transcript_result(v, ReadMode::Text); });
}

std::expected<StreamingMessage, JsonError> parse_streaming_message(std::string_view text) {
  return read_json_text<StreamingMessage>(
      text, [](const JsonOrdered& v) { return read_streaming_message(v, ReadMode::Text); });
}

std::string write_transcript_request(const TranscriptRequest& r) {
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? JsonOrdered(*s) : JsonOrdered(nullptr); };
  JsonOrdered o = JsonOrdered::object();
  o["audio_url"] = r.audio_url;
  o["speech_model"] = text_or_null(r.speech_model);
  o["language_code"] = text_or_null(r.language_code);
  o["speaker_labels"] = r.speaker_labels;
  o["punctuate"] = r.punctuate;
  o["format_text"] = r.format_text;
  return json_dump(o);
}

std::string failed_transcript_text(const std::optional<std::string>& error) {
  return error ? *error : std::string("assembly transcript failed");
}

}  // namespace nuvro::speech::assemblyai
