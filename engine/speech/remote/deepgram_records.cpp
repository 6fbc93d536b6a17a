/*
 * Turns the listen answer and the WebSocket messages into their record structs. Each reader lists
 * its fields in a table; read_record walks the object and calls the reader's lambda with the
 * field's index and value, and nested readers are called from there with the same mode. The first
 * error travels up and the partly filled record is dropped. The readers are templates over the
 * node type, so the same code serves Json and JsonOrdered. WebSocket text goes to the scanner
 * first and to the tree only if that gives up; the listen answer goes straight to the tree.
 */
#include "engine/speech/remote/deepgram_records.hpp"

#include "engine/speech/remote/deepgram_scan.hpp"

namespace nuvro::speech::deepgram {

namespace {

// Optional fields without a default must still be reached by the list form; lists that are
// empty when absent need not.
constexpr FieldSpec opt(std::string_view name) { return {name, false, true}; }
// For a field that may be absent and then keeps the struct's initial value: an Alternative without
// "words" has an empty vector. Unlike opt, its target is not an optional.
constexpr FieldSpec dflt(std::string_view name) { return {name, false, false}; }

template <JsonNode J>
ReadResult<std::optional<float>> opt_f32(const J& x) {
  return read_optional(x, [](const J& y) { return read_f32(y); });
}
// Speaker numbers are stored in a uint8_t, so the usable range is 0 to 255.
template <JsonNode J>
ReadResult<std::optional<std::uint8_t>> opt_u8(const J& x) {
  return read_optional(x, [](const J& y) { return read_u8(y); });
}
template <JsonNode J>
ReadResult<std::optional<std::string>> opt_string(const J& x) {
  return read_optional(x, [](const J& y) { return read_string(y); });
}

// The pattern all record readers here follow: the table gives each field an index, and the switch
// sends that index to a member.
template <JsonNode J>
ReadResult<DgWord> read_word(const J& v, ReadMode mode) {
  // The order here is the switch's numbering. Swapping "start" and "end" in the table alone would
  // still compile, as both are floats, and would silently exchange the times. Names in bare braces
  // are the required fields; the scanner's read_word demands the same three.
  static constexpr FieldSpec kFields[] = {{"word"}, {"start"}, {"end"},
                                          opt("confidence"), opt("speaker"), opt("punctuated_word")};
  static constexpr RecordSpec kSpec{"struct DgWord", kFields};
  DgWord w;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(w.word, read_string(x));
      case 1: return assign(w.start, read_f32(x));
      case 2: return assign(w.end, read_f32(x));
      case 3: return assign(w.confidence, opt_f32(x));
      case 4: return assign(w.speaker, opt_u8(x));
      // Stands for index 5. A field added to the table needs its own case above this one, or its
      // value would be read as the punctuated word.
      default: return assign(w.punctuated_word, opt_string(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return w;
}

template <JsonNode J>
ReadResult<std::vector<DgWord>> read_words(const J& x, ReadMode mode) {
  return read_list(x, [mode](const J& y) { return read_word(y, mode); });
}

// Only the transcript is required.
template <JsonNode J>
ReadResult<Alternative> read_alternative(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"transcript"}, opt("confidence"), dflt("words")};
  static constexpr RecordSpec kSpec{"struct Alternative", kFields};
  Alternative a;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(a.transcript, read_string(x));
      case 1: return assign(a.confidence, opt_f32(x));
      default: return assign(a.words, read_words(x, mode));
    }
  });
  if (!r) return std::unexpected(r.error());
  return a;
}

// Used for both the recorded answer, where channels come as a list, and the live Results message,
// which has a single one.
template <JsonNode J>
ReadResult<Channel> read_channel(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"alternatives"}, opt("detected_language")};
  static constexpr RecordSpec kSpec{"struct Channel", kFields};
  Channel c;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    if (f == 0) return assign(c.alternatives, read_list(x, [mode](const J& y) { return read_alternative(y, mode); }));
    return assign(c.detected_language, opt_string(x));
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

template <JsonNode J>
ReadResult<Utterance> read_utterance(const J& v, ReadMode mode) {
  // The order differs from DgWord's: here indexes 0 and 1 are the times and 2 is the text.
  static constexpr FieldSpec kFields[] = {{"start"},         {"end"},          {"transcript"},
                                          opt("confidence"), opt("speaker"), dflt("words")};
  static constexpr RecordSpec kSpec{"struct Utterance", kFields};
  Utterance u;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(u.start, read_f32(x));
      case 1: return assign(u.end, read_f32(x));
      case 2: return assign(u.transcript, read_string(x));
      case 3: return assign(u.confidence, opt_f32(x));
      case 4: return assign(u.speaker, opt_u8(x));
      default: return assign(u.words, read_words(x, mode));
    }
  });
  if (!r) return std::unexpected(r.error());
  return u;
}

template <JsonNode J>
ReadResult<ListenResults> read_results(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"channels"}, opt("utterances")};
  static constexpr RecordSpec kSpec{"struct ListenResults", kFields};
  ListenResults res;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    if (f == 0) return assign(res.channels, read_list(x, [mode](const J& y) { return read_channel(y, mode); }));
    // The outer optional keeps "no utterances given" apart from an empty list. listen_transcript
    // makes no segments in either case.
    return assign(res.utterances, read_optional(x, [mode](const J& y) {
                    return read_list(y, [mode](const J& z) { return read_utterance(z, mode); });
                  }));
  });
  if (!r) return std::unexpected(r.error());
  return res;
}

template <JsonNode J>
ReadResult<Metadata> read_metadata(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {opt("duration"), opt("model_info")};
  static constexpr RecordSpec kSpec{"struct Metadata", kFields};
  Metadata m;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    if (f == 0) return assign(m.duration, opt_f32(x));
    // The result type is spelled out so that model_info is stored as Json whichever node type is
    // being read.
    return assign(m.model_info, read_optional(x, [](const J& y) { return ReadResult<Json>(read_any(y)); }));
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

template <JsonNode J>
ReadResult<std::optional<bool>> opt_bool(const J& x) {
  return read_optional(x, [](const J& y) { return read_bool(y); });
}

// The channel, start and duration are required, while the two flags may be missing. The scanner's
// mask for this message must name the same three fields.
template <JsonNode J>
ReadResult<ResultsMessage> read_results_message(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"channel"}, opt("is_final"), opt("speech_final"), {"start"}, {"duration"}};
  static constexpr RecordSpec kSpec{"struct ResultsMessage", kFields};
  ResultsMessage m;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    switch (f) {
      case 0: return assign(m.channel, read_channel(x, mode));
      case 1: return assign(m.is_final, opt_bool(x));
      case 2: return assign(m.speech_final, opt_bool(x));
      case 3: return assign(m.start, read_f32(x));
      default: return assign(m.duration, read_f32(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

// Both fields are optional, so a message with nothing but its tag still reads as a
// MetadataMessage.
template <JsonNode J>
ReadResult<MetadataMessage> read_metadata_message(const J& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {opt("request_id"), opt("model_info")};
  static constexpr RecordSpec kSpec{"struct MetadataMessage", kFields};
  MetadataMessage m;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    if (f == 0) return assign(m.request_id, opt_string(x));
    return assign(m.model_info, read_optional(x, [](const J& y) { return ReadResult<Json>(read_any(y)); }));
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

// A record of one optional seconds field ("timestamp", "last_word_end").
template <JsonNode J>
ReadResult<std::optional<float>> read_one_time(const J& v, ReadMode mode, const RecordSpec& spec) {
  std::optional<float> t;
  // The index is ignored, so this works only for a spec with exactly one field.
  auto r = read_record(v, spec, mode, [&](std::size_t, const J& x) { return assign(t, opt_f32(x)); });
  if (!r) return std::unexpected(r.error());
  return t;
}

// The position in this list is the case number in ws_message_of, and the scanner's variant_of
// returns the same numbers. A new message type must be added in all three places.
constexpr std::string_view kWsVariants[] = {"Results", "Metadata", "SpeechStarted", "UtteranceEnd", "Other"};
// The 4 is the index of "Other", the variant taken for a tag that is not in the list, so new kinds
// of message do not fail the read.
constexpr TaggedSpec kWsTagged{"type", "internally tagged enum WsMessage", kWsVariants, 4};

// Takes the tagged value by value, so `rest` stays valid while the payload is read. An error from
// reading the tag passes straight through.
template <JsonNode J>
ReadResult<WsMessage> ws_message_of(ReadResult<TaggedValue<J>> tagged) {
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const J& rest = tagged->rest;
  // Payloads are read in this mode whatever mode the tag was read in, since their members have
  // already been split off from it.
  constexpr ReadMode kAside = ReadMode::SetAside;
  switch (tagged->variant) {
    case 0: {
      auto m = read_results_message(rest, kAside);
      if (!m) return std::unexpected(std::move(m.error()));
      return WsMessage{std::move(*m)};
    }
    case 1: {
      auto m = read_metadata_message(rest, kAside);
      if (!m) return std::unexpected(std::move(m.error()));
      return WsMessage{std::move(*m)};
    }
    case 2: {
      // Each of these two cases has its own one-field table, so read_one_time can serve both and
      // still look for a different name.
      static constexpr FieldSpec kFields[] = {opt("timestamp")};
      static constexpr RecordSpec kSpec{"struct SpeechStartedMessage", kFields};
      auto t = read_one_time(rest, kAside, kSpec);
      if (!t) return std::unexpected(std::move(t.error()));
      return WsMessage{SpeechStartedMessage{*t}};
    }
    case 3: {
      static constexpr FieldSpec kFields[] = {opt("last_word_end")};
      static constexpr RecordSpec kSpec{"struct UtteranceEndMessage", kFields};
      auto t = read_one_time(rest, kAside, kSpec);
      if (!t) return std::unexpected(std::move(t.error()));
      return WsMessage{UtteranceEndMessage{*t}};
    }
    // The remaining members are dropped without being checked against any record.
    default: return WsMessage{WsMessage::Other{}};
  }
}

}  // namespace

template <JsonNode J>
ReadResult<WsMessage> read_ws_message(const J& v, ReadMode mode) {
  // Works on a tree the caller keeps, so it reads through a const reference; parse_ws_message_tree
  // uses take_tagged on a tree it may empty.
  return ws_message_of<J>(read_tagged(v, kWsTagged, mode));
}

// The template's body is visible only in this source file, so the two node types are instantiated
// here; without these lines, callers elsewhere would fail to link.
template ReadResult<WsMessage> read_ws_message(const Json&, ReadMode);
template ReadResult<WsMessage> read_ws_message(const JsonOrdered&, ReadMode);

std::expected<WsMessage, JsonError> parse_ws_message(std::string_view text) {
  // An empty result from the scanner means only that it gave up, not that the message is bad. The
  // tree reader then starts again from the whole text and decides.
  if (auto m = scan_ws_message(text)) return std::move(*m);
  return parse_ws_message_tree(text);
}

std::expected<WsMessage, JsonError> parse_ws_message_tree(std::string_view text) {
  // Read once: the members move into the message instead of being copied.
  return read_json_text_taking<WsMessage>(
      text, [](JsonOrdered& v) { return ws_message_of<JsonOrdered>(take_tagged(v, kWsTagged, ReadMode::Text)); });
}

template <JsonNode J>
ReadResult<ListenResponse> read_listen_response(const J& v, ReadMode mode) {
  // Both fields are optional, so "{}" is a valid answer; listen_transcript turns it into a
  // transcript without text.
  static constexpr FieldSpec kFields[] = {opt("results"), opt("metadata")};
  static constexpr RecordSpec kSpec{"struct ListenResponse", kFields};
  ListenResponse out;
  auto r = read_record(v, kSpec, mode, [&](std::size_t f, const J& x) -> ReadResult<void> {
    if (f == 0) return assign(out.results, read_optional(x, [mode](const J& y) { return read_results(y, mode); }));
    return assign(out.metadata, read_optional(x, [mode](const J& y) { return read_metadata(y, mode); }));
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

template ReadResult<ListenResponse> read_listen_response(const Json&, ReadMode);
template ReadResult<ListenResponse> read_listen_response(const JsonOrdered&, ReadMode);

std::expected<ListenResponse, JsonError> parse_listen_response(std::string_view text) {
  return read_json_text<ListenResponse>(
      text, [](const JsonOrdered& v) { return read_listen_response(v, ReadMode::Text); });
}

}  // namespace nuvro::speech::deepgram
