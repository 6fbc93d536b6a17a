/*
 * Turns the JSON answers of the AssemblyAI service into records and writes the transcript request.
 * The parse functions for the REST answers first scan the text directly and build a JSON tree only
 * when the scan declines; streaming messages go straight to the tree. Scan and tree reader share
 * one field table per record, and a field's position in that table is the index their switches
 * assign by, so a table and its switches must change together. A declined scan reports no reason:
 * the tree reader starts again from the whole text, and its record or failure is what the caller
 * gets.
 */
#include "engine/speech/remote/assemblyai_records.hpp"

#include <limits>
#include <span>

#include "engine/base/json_scan.hpp"

namespace nuvro::speech::assemblyai {

namespace {

// Marks a member that may be missing without failing the record. Fields declared through it are
// stored in a std::optional, so an absent one stays distinct from an empty string or a zero.
constexpr FieldSpec opt(std::string_view name) { return {name, false, true}; }

template <JsonNode J>
ReadResult<std::optional<float>> opt_f32(const J& x) {
  return read_optional(x, [](const J& y) { return read_f32(y); });
}
template <JsonNode J>
ReadResult<std::optional<std::string>> opt_string(const J& x) {
  return read_optional(x, [](const J& y) { return read_string(y); });
}

// The order is a contract with read_word and scan_word: index 3 is confidence, and their default
// branch takes index 4, speaker. A sixth field added here without its own case would also reach
// that default and be stored as the speaker.
constexpr FieldSpec kWordFields[] = {{"text"}, {"start"}, {"end"}, opt("confidence"), opt("speaker")};
constexpr FieldSpec kUtteranceFields[] = {{"text"},          {"start"},        {"end"},
                                          opt("confidence"), opt("speaker"), opt("words")};
constexpr FieldSpec kResultFields[] = {{"id"},          {"status"},           opt("text"),
                                       opt("audio_duration"), opt("language_code"), opt("words"),
                                       opt("utterances"),     opt("error"),         opt("speech_model")};
constexpr FieldSpec kUploadFields[] = {{"upload_url"}};
constexpr FieldSpec kStubFields[] = {{"id"}, {"status"}};

// read_record calls the lambda with a field's index in kWordFields and its value, and assign
// either stores the value or passes the reader's error on. The word is filled in place but
// returned only after the whole record succeeded, so a half-read word never leaves this function.
// The other record readers work the same way.
template <JsonNode J>
ReadResult<AssemblyWord> read_word(const J& v, ReadMode mode) {
  static constexpr RecordSpec kSpec{"struct AssemblyWord", kWordFields};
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

// The caller's mode is handed down to the nested words, so an utterance and its words are read
// under the same rules.
template <JsonNode J>
ReadResult<Utterance> read_utterance(const J& v, ReadMode mode) {
  static constexpr RecordSpec kSpec{"struct Utterance", kUtteranceFields};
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
  // Unsigned values are tested first because is_number_integer also holds for them. Taken through
  // the signed branch, 18446744073709551615 would wrap to -1 and pass the range check; here it is
  // compared as unsigned with 2147483647 and refused.
  if (x.is_number_unsigned()) {
    const auto u = x.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected(invalid_value(x, "i32"));
    return static_cast<std::int32_t>(u);
  }
  // Negative numbers from parsed text arrive here: -2147483648 is the lowest accepted, and
  // -2147483649 fails as an invalid value.
  if (x.is_number_integer()) {
    const auto i = x.template get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(invalid_value(x, "i32"));
    return static_cast<std::int32_t>(i);
  }
  // A number written with a fraction, such as 1.0, is held as floating point and so fails for its
  // type, not for its range.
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
  // Unlike the other optional members, words is not declared through opt: it may be absent, which
  // leaves the vector empty, but when present it is read as a plain list with no std::optional
  // around it.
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

// Works in two steps: read_tagged takes "type" and yields an index into kVariants plus the
// remaining members, then the switch reads those members for that variant. The case numbers follow
// the order of kVariants, and the 3 in kTagged is the index of "Other", so reordering the names
// means changing both.
template <JsonNode J>
ReadResult<StreamingMessage> read_streaming_message(const J& v, ReadMode mode) {
  static constexpr std::string_view kVariants[] = {"Begin", "Turn", "Termination", "Other"};
  static constexpr TaggedSpec kTagged{"type", "internally tagged enum StreamingMessage", kVariants, 3};
  auto tagged = read_tagged(v, kTagged, mode);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const J& rest = tagged->rest;
  // The caller's mode governs only the read_tagged step; the members left after it are read with
  // SetAside whatever mode was passed in.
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

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here. A further JSON node type needs its own line, here and in the REST
// list below.
template ReadResult<StreamingMessage> read_streaming_message(const Json&, ReadMode);
template ReadResult<StreamingMessage> read_streaming_message(const JsonOrdered&, ReadMode);

template <JsonNode J>
ReadResult<UploadResponse> read_upload_response(const J& v, ReadMode mode) {
  static constexpr RecordSpec kSpec{"struct UploadResponse", kUploadFields};
  UploadResponse u;
  auto r = read_record(v, kSpec, mode, [&](std::size_t, const J& x) { return assign(u.upload_url, read_string(x)); });
  if (!r) return std::unexpected(r.error());
  return u;
}

template <JsonNode J>
ReadResult<TranscriptStub> read_transcript_stub(const J& v, ReadMode mode) {
  static constexpr RecordSpec kSpec{"struct TranscriptStub", kStubFields};
  TranscriptStub s;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) {
    // With just two fields in kStubFields, the index picks between them: 0 is id, and 1 is status.
    return f == 0 ? assign(s.id, read_string(x)) : assign(s.status, read_string(x));
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

template <JsonNode J>
ReadResult<TranscriptResult> read_transcript_result(const J& v, ReadMode mode) {
  static constexpr RecordSpec kSpec{"struct TranscriptResult", kResultFields};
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
        // Three layers are unwrapped here: the optional member, the list inside it, and each
        // utterance. Every layer captures mode so that it reaches the words nested in an
        // utterance.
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

namespace {

// The answers read straight from their text, without a tree: only what the cursor fully
// understands is taken (objects for records, each known member once, values of the types
// asked); anything else is handed to the tree reader, whose result and failure texts stand.
std::size_t member_index(std::span<const FieldSpec> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == key) return i;
  // One past the last index stands for an unknown key; scan_record tests for exactly this value.
  return fields.size();
}

// Bit i of seen stands for fields[i]. For kWordFields the required bits are 0 to 2: text, start
// and end give 7 and pass, while a word without end gives 3 and fails. With a 32-bit mask, a table
// may hold at most 32 fields.
bool required_seen(std::span<const FieldSpec> fields, std::uint32_t seen) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !(seen & (std::uint32_t{1} << i))) return false;
  return true;
}

// Reads a record's members with `field(index)`, unknown ones skipped.
template <class F>
bool scan_record(JsonScanner& s, std::span<const FieldSpec> fields, F&& field) {
  std::uint32_t seen = 0;
  const bool ok = s.each_member([&](std::string_view key) {
    const std::size_t i = member_index(fields, key);
    // The value of an unknown member still has to be consumed, or the cursor would not stand at
    // the next member.
    if (i == fields.size()) return s.skip_value();
    // first_time comes before field, so a repeated known member stops the scan before its second
    // value can overwrite the first. What a duplicate means is then left to the tree reader.
    return first_time(seen, i) && field(i);
  });
  return ok && required_seen(fields, seen);
}

// A list, or null for none.
template <class T, class F>
bool scan_opt_list(JsonScanner& s, std::optional<std::vector<T>>& out, F&& item) {
  // Null returns without touching out, which stays nullopt in a freshly made record, whereas an
  // empty array reaches emplace and gives a list of no items.
  if (s.null_if_next()) return true;
  auto& list = out.emplace();
  // Each item is created in the list first and then filled through a reference, which is valid
  // only until the next emplace_back. A failure midway leaves a partial list behind, so a caller
  // must drop the whole record when this returns false.
  return s.each_item([&] { return item(list.emplace_back()); });
}

// A JSON integer from 0 to 2^32-1 only.
bool scan_u32(JsonScanner& s, std::uint32_t& out) {
  // Read into 64 bits and bounded before narrowing, so the cast cannot lose anything: 4294967295
  // is kept, and 4294967296 declines the scan.
  std::uint64_t n = 0;
  if (!s.uint_at_most(std::numeric_limits<std::uint32_t>::max(), n)) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

// Must assign the same field for each index as read_word does; otherwise the same answer would
// give different words depending on whether the scan or the tree read it.
bool scan_word(JsonScanner& s, AssemblyWord& w) {
  return scan_record(s, kWordFields, [&](std::size_t f) {
    switch (f) {
      case 0: return s.string(w.text);
      case 1: return scan_u32(s, w.start);
      case 2: return scan_u32(s, w.end);
      case 3: return s.opt_f32(w.confidence);
      default: return s.opt_string(w.speaker);
    }
  });
}

bool scan_words(JsonScanner& s, std::optional<std::vector<AssemblyWord>>& out) {
  return scan_opt_list(s, out, [&](AssemblyWord& w) { return scan_word(s, w); });
}

// The counterpart of read_utterance, under the same rule of matching indexes. Its words go through
// scan_words, so one bad word anywhere declines the scan of the whole transcript.
bool scan_utterance(JsonScanner& s, Utterance& u) {
  return scan_record(s, kUtteranceFields, [&](std::size_t f) {
    switch (f) {
      case 0: return s.string(u.text);
      case 1: return scan_u32(s, u.start);
      case 2: return scan_u32(s, u.end);
      case 3: return s.opt_f32(u.confidence);
      case 4: return s.opt_string(u.speaker);
      default: return scan_words(s, u.words);
    }
  });
}

}  // namespace

// Fills a local record and hands it out only when the whole text was understood. A job that is
// still running needs nothing beyond id and status here, since the other fields in kResultFields
// are optional.
std::optional<TranscriptResult> scan_transcript_result(std::string_view text) {
  JsonScanner s(text);
  TranscriptResult t;
  const bool ok = scan_record(s, kResultFields, [&](std::size_t f) {
    switch (f) {
      case 0: return s.string(t.id);
      case 1: return s.string(t.status);
      case 2: return s.opt_string(t.text);
      case 3: return s.opt_f32(t.audio_duration);
      case 4: return s.opt_string(t.language_code);
      case 5: return scan_words(s, t.words);
      case 6: return scan_opt_list(s, t.utterances, [&](Utterance& u) { return scan_utterance(s, u); });
      case 7: return s.opt_string(t.error);
      default: return s.opt_string(t.speech_model);
    }
  });
  // A complete record is not enough: anything the cursor still finds after it declines the scan,
  // so the tree reader decides about trailing text.
  if (!ok || !s.at_end()) return std::nullopt;
  return t;
}

std::optional<UploadResponse> scan_upload_response(std::string_view text) {
  JsonScanner s(text);
  UploadResponse u;
  if (!scan_record(s, kUploadFields, [&](std::size_t) { return s.string(u.upload_url); }) || !s.at_end())
    return std::nullopt;
  return u;
}

std::optional<TranscriptStub> scan_transcript_stub(std::string_view text) {
  JsonScanner s(text);
  TranscriptStub t;
  // A single lambda serves both fields, since id and status are plain required strings; the index
  // only chooses the target.
  if (!scan_record(s, kStubFields, [&](std::size_t f) { return s.string(f == 0 ? t.id : t.status); }) ||
      !s.at_end())
    return std::nullopt;
  return t;
}

std::expected<UploadResponse, JsonError> parse_upload_response(std::string_view text) {
  if (auto scanned = scan_upload_response(text)) return std::move(*scanned);
  return read_json_text<UploadResponse>(text,
                                        [](const JsonOrdered& v) { return read_upload_response(v, ReadMode::Text); });
}
std::expected<TranscriptStub, JsonError> parse_transcript_stub(std::string_view text) {
  if (auto scanned = scan_transcript_stub(text)) return std::move(*scanned);
  return read_json_text<TranscriptStub>(text,
                                        [](const JsonOrdered& v) { return read_transcript_stub(v, ReadMode::Text); });
}
std::expected<TranscriptResult, JsonError> parse_transcript_result(std::string_view text) {
  if (auto scanned = scan_transcript_result(text)) return std::move(*scanned);
  return read_json_text<TranscriptResult>(
      text, [](const JsonOrdered& v) { return read_transcript_result(v, ReadMode::Text); });
}

std::expected<StreamingMessage, JsonError> parse_streaming_message(std::string_view text) {
  return read_json_text<StreamingMessage>(
      text, [](const JsonOrdered& v) { return read_streaming_message(v, ReadMode::Text); });
}

std::string write_transcript_request(const TranscriptRequest& r) {
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? JsonOrdered(*s) : JsonOrdered(nullptr); };
  // An ordered object writes its members in the order they are assigned below, where a plain Json
  // would sort them by name. A request for "u" with no model or language and the default flags
  // gives
  // {"audio_url":"u","speech_model":null,"language_code":null,"speaker_labels":false,"punctuate":true,"format_text":true}.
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
  // Only an absent error gets the fixed text; one that is present but empty is returned as it is.
  return error ? *error : std::string("assembly transcript failed");
}

}  // namespace nuvro::speech::assemblyai
