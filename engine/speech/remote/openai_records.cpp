/*
 * Turns the JSON of OpenAI's transcription answers and error bodies into typed records. The two
 * parse functions read text into an ordered JSON tree and pass it to the matching read template,
 * which reads nested segments, words or error bodies through the helpers in the unnamed namespace.
 * The record readers pair a field table with a callback that assigns the value, and a failure in a
 * nested record is returned as the error of the whole read.
 */
#include "engine/speech/remote/openai_records.hpp"

namespace nuvro::speech::openai {

namespace {

// opt is used for the fields held as std::optional, dflt for the two lists, which are empty
// vectors until a value is assigned.
constexpr FieldSpec opt(std::string_view name) { return {name, false, true}; }
constexpr FieldSpec dflt(std::string_view name) { return {name, false, false}; }

template <JsonNode J>
ReadResult<std::optional<float>> opt_f32(const J& x) {
  return read_optional(x, [](const J& y) { return read_f32(y); });
}

// f is the position in kFields, so table and switch must change together: putting "end" before
// "start" in the table alone would swap the two times without a compile error. The default case
// takes the last field, here avg_logprob.
template <JsonNode J>
ReadResult<VerboseSegment> read_segment(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"text"}, {"start"}, {"end"}, opt("avg_logprob")};
  static constexpr RecordSpec kSpec{"struct VerboseSegment", kFields};
  VerboseSegment s;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(s.text, read_string(x));
      case 1: return assign(s.start, read_f32(x));
      case 2: return assign(s.end, read_f32(x));
      default: return assign(s.avg_logprob, opt_f32(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

template <JsonNode J>
ReadResult<VerboseWord> read_word(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"word"}, {"start"}, {"end"}};
  static constexpr RecordSpec kSpec{"struct VerboseWord", kFields};
  VerboseWord w;
  // The default case is the word's end, so a fourth field would need a case of its own.
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(w.word, read_string(x));
      case 1: return assign(w.start, read_f32(x));
      default: return assign(w.end, read_f32(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return w;
}

// With a single field the index carries nothing, so the lambda ignores it. Both error shapes use
// this reader, one on the inner object and one on the whole body.
template <JsonNode J>
ReadResult<std::string> read_body(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"message"}};
  static constexpr RecordSpec kSpec{"struct ApiErrorBody", kFields};
  std::string m;
  auto r = read_record(v, kSpec, mode, [&](std::size_t, const J& x) { return assign(m, read_string(x)); });
  if (!r) return std::unexpected(r.error());
  return m;
}

}  // namespace

template <JsonNode J>
ReadResult<VerboseTranscription> read_verbose_transcription(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"text"}, opt("language"), opt("duration"), dflt("segments"), dflt("words")};
  static constexpr RecordSpec kSpec{"struct VerboseTranscription", kFields};
  VerboseTranscription t;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(t.text, read_string(x));
      case 1: return assign(t.language, read_optional(x, [](const J& y) { return read_string(y); }));
      case 2: return assign(t.duration, opt_f32(x));
      // The lambdas capture mode so that nested records are read under the same mode as the outer
      // one.
      case 3: return assign(t.segments, read_list(x, [mode](const J& y) { return read_segment(y, mode); }));
      default: return assign(t.words, read_list(x, [mode](const J& y) { return read_word(y, mode); }));
    }
  });
  if (!r) return std::unexpected(r.error());
  return t;
}

// Offers two readers to read_untagged, the wrapped shape first. {"error":{"message":"x"}} gives
// message x with wrapped true, {"message":"x"} the same message with wrapped false. The mode
// parameter is unnamed because the readers take theirs as an argument of their own.
template <JsonNode J>
ReadResult<ApiError> read_api_error(const J& v, ReadMode) {
  auto wrapped = [](const J& x, ReadMode m) -> ReadResult<ApiError> {
    static constexpr FieldSpec kFields[] = {{"error"}};
    static constexpr RecordSpec kSpec{"struct Wrapped", kFields};
    ApiError e{.wrapped = true};
    auto r = read_record(x, kSpec, m, [&](std::size_t, const J& y) { return assign(e.message, read_body(y, m)); });
    if (!r) return std::unexpected(r.error());
    return e;
  };
  auto bare = [](const J& x, ReadMode m) -> ReadResult<ApiError> {
    auto b = read_body(x, m);
    if (!b) return std::unexpected(b.error());
    return ApiError{std::move(*b), false};
  };
  return read_untagged<ApiError>(v, "ApiError", wrapped, bare);
}

// The template bodies are in this source file, so other files can link only against these two node
// types; a further type needs its own lines here.
template ReadResult<VerboseTranscription> read_verbose_transcription(const Json&, ReadMode);
template ReadResult<VerboseTranscription> read_verbose_transcription(const JsonOrdered&, ReadMode);
template ReadResult<ApiError> read_api_error(const Json&, ReadMode);
template ReadResult<ApiError> read_api_error(const JsonOrdered&, ReadMode);

std::expected<VerboseTranscription, JsonError> parse_verbose_transcription(std::string_view text) {
  return read_json_text<VerboseTranscription>(
      text, [](const JsonOrdered& v) { return read_verbose_transcription(v, ReadMode::Text); });
}
std::expected<ApiError, JsonError> parse_api_error(std::string_view text) {
  return read_json_text<ApiError>(text, [](const JsonOrdered& v) { return read_api_error(v, ReadMode::Text); });
}

}  // namespace nuvro::speech::openai
