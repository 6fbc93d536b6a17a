/*
 * Reads a WebSocket message straight from its text without building a tree for the whole. It finds
 * the tag, then fills the matching record member by member as the cursor moves. The scanner is
 * passed by reference and shared by all readers, so a callback must consume exactly its member's
 * value before it returns true. Each record keeps a `seen` mask, used to refuse a repeated member
 * and to check the required ones. Any trouble ends in an empty result with no reason given, and
 * parse_ws_message then turns to the tree reader.
 */
#include "engine/speech/remote/deepgram_scan.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "engine/base/json_scan.hpp"

namespace nuvro::speech::deepgram {

namespace {

using Step = JsonScanner::Step;

// Reads each item of an array into a new element of `out`.
template <class T, class F>
bool each_item(JsonScanner& s, std::vector<T>& out, F&& item) {
  out.clear();
  // The element is added first and filled in place. The reference given to `item` holds only until
  // the next element is added, when the vector may move.
  return s.each_item([&] { return item(out.emplace_back()); });
}

// A JSON integer from 0 to 255 only.
bool opt_u8(JsonScanner& s, std::optional<std::uint8_t>& out) {
  if (s.null_if_next()) return true;
  std::uint64_t n = 0;
  // 255 passes; 256 does not, and the whole scan gives up.
  if (!s.uint_at_most(std::numeric_limits<std::uint8_t>::max(), n)) return false;
  out = static_cast<std::uint8_t>(n);
  return true;
}

bool opt_bool(JsonScanner& s, std::optional<bool>& out) {
  if (s.null_if_next()) return true;
  return s.boolean(out.emplace());
}

// Bits 0 to 2 are the required word, start and end. A word lacking its start reaches the end with
// 0b101 and is refused, even if the optional bits are set.
bool read_word(JsonScanner& s, DgWord& w) {
  std::uint32_t seen = 0;
  const bool ok = s.each_member([&](std::string_view k) {
    if (k == "word") return first_time(seen, 0) && s.string(w.word);
    if (k == "start") return first_time(seen, 1) && s.f32(w.start);
    if (k == "end") return first_time(seen, 2) && s.f32(w.end);
    if (k == "confidence") return first_time(seen, 3) && s.opt_f32(w.confidence);
    if (k == "speaker") return first_time(seen, 4) && opt_u8(s, w.speaker);
    if (k == "punctuated_word") return first_time(seen, 5) && s.opt_string(w.punctuated_word);
    // An unknown member is allowed, but its value must still be passed over or the cursor would be
    // left in front of it.
    return s.skip_value();
  });
  return ok && (seen & 0b111) == 0b111;
}

bool read_alternative(JsonScanner& s, Alternative& a) {
  std::uint32_t seen = 0;
  const bool ok = s.each_member([&](std::string_view k) {
    if (k == "transcript") return first_time(seen, 0) && s.string(a.transcript);
    if (k == "confidence") return first_time(seen, 1) && s.opt_f32(a.confidence);
    if (k == "words") return first_time(seen, 2) && each_item(s, a.words, [&](DgWord& w) { return read_word(s, w); });
    return s.skip_value();
  });
  return ok && (seen & 1) != 0;
}

bool read_channel(JsonScanner& s, Channel& c) {
  std::uint32_t seen = 0;
  const bool ok = s.each_member([&](std::string_view k) {
    if (k == "alternatives")
      return first_time(seen, 0) && each_item(s, c.alternatives, [&](Alternative& a) { return read_alternative(s, a); });
    if (k == "detected_language") return first_time(seen, 1) && s.opt_string(c.detected_language);
    return s.skip_value();
  });
  return ok && (seen & 1) != 0;
}

// Any value, as the tree reader's sorted copy of it.
bool opt_any(JsonScanner& s, std::optional<Json>& out) {
  if (s.null_if_next()) return true;
  s.peek_value();
  // Notes where the value begins, lets skip_value find its end, and parses just that slice into a
  // Json.
  const std::size_t start = s.pos();
  if (!s.skip_value()) return false;
  auto v = json_parse(s.text().substr(start, s.pos() - start));
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// The numbers follow the order of kWsVariants in the tree reader; both must agree, or the two
// paths would give different messages for the same text.
std::size_t variant_of(std::string_view tag) {
  if (tag == "Results") return 0;
  if (tag == "Metadata") return 1;
  if (tag == "SpeechStarted") return 2;
  if (tag == "UtteranceEnd") return 3;
  return 4;  // "Other" and every name the service may add
}

// The members beside the tag, each given to `field`, then the end of the text. `tag_read` says
// whether the tag was already read (a second one fails); otherwise it is met and passed over.
template <class F>
bool message_members(JsonScanner& s, bool first, bool tag_read, F&& field) {
  // When the tag was not read yet, the caller has already found its value with the probe, so here
  // it only needs skipping. at_end refuses text after the closing brace.
  return s.members(first,
                     [&](std::string_view k) {
                       if (k != "type") return field(k);
                       if (tag_read) return false;
                       tag_read = true;
                       return s.skip_value();
                     }) &&
         s.at_end();
}

}  // namespace

std::optional<WsMessage> scan_ws_message(std::string_view text) {
  JsonScanner s(text);
  if (!s.enter_object()) return std::nullopt;
  std::string tag;
  bool first = true;
  bool tag_read = false;
  {
    // The service sends the tag first; a message with it elsewhere is looked through once for
    // it, then read from the start.
    JsonScanner probe = s;
    bool probe_first = true;
    std::string_view key;
    if (probe.next_member(probe_first, key) == Step::Item && key == "type") {
      if (!probe.string(tag)) return std::nullopt;
      // The main scanner takes over the probe's position just past the tag, so the next member is
      // no longer the first.
      s = std::move(probe);
      first = false;
      tag_read = true;
    } else {
      // The probe has already consumed a key, so it is set back to just inside the brace. `s`
      // itself stays there for the second pass.
      probe = s;
      bool found = false;
      const bool ok = probe.members(true, [&](std::string_view k) {
        if (k != "type") return probe.skip_value();
        if (found) return false;
        found = true;
        return probe.string(tag);
      });
      // Requires exactly one tag and a well-formed text to its end before the second pass starts.
      if (!ok || !found || !probe.at_end()) return std::nullopt;
    }
  }
  const auto skip = [&](std::string_view) { return s.skip_value(); };
  switch (variant_of(tag)) {
    case 0: {
      ResultsMessage m;
      std::uint32_t seen = 0;
      const bool ok = message_members(s, first, tag_read, [&](std::string_view k) {
        if (k == "channel") return first_time(seen, 0) && read_channel(s, m.channel);
        if (k == "is_final") return first_time(seen, 1) && opt_bool(s, m.is_final);
        if (k == "speech_final") return first_time(seen, 2) && opt_bool(s, m.speech_final);
        if (k == "start") return first_time(seen, 3) && s.f32(m.start);
        if (k == "duration") return first_time(seen, 4) && s.f32(m.duration);
        return s.skip_value();
      });
      // The mask is bits 0, 3 and 4: channel, start and duration. A message without is_final or
      // speech_final gives 0b11001 and passes; one without a duration gives at most 0b01111 and is
      // refused.
      if (!ok || (seen & 0b11001) != 0b11001) return std::nullopt;
      return WsMessage{std::move(m)};
    }
    case 1: {
      MetadataMessage m;
      std::uint32_t seen = 0;
      const bool ok = message_members(s, first, tag_read, [&](std::string_view k) {
        if (k == "request_id") return first_time(seen, 0) && s.opt_string(m.request_id);
        if (k == "model_info") return first_time(seen, 1) && opt_any(s, m.model_info);
        return s.skip_value();
      });
      if (!ok) return std::nullopt;
      return WsMessage{std::move(m)};
    }
    case 2:
    case 3: {
      // The two messages differ only in this name and in the type built at the end. A missing time
      // leaves `t` empty and is accepted.
      const std::string_view name = variant_of(tag) == 2 ? "timestamp" : "last_word_end";
      std::optional<float> t;
      std::uint32_t seen = 0;
      const bool ok = message_members(s, first, tag_read, [&](std::string_view k) {
        if (k == name) return first_time(seen, 0) && s.opt_f32(t);
        return s.skip_value();
      });
      if (!ok) return std::nullopt;
      if (variant_of(tag) == 2) return WsMessage{SpeechStartedMessage{t}};
      return WsMessage{UtteranceEndMessage{t}};
    }
    default:
      // Even a message of no known type is walked to its end, so malformed text is not accepted as
      // Other.
      if (!message_members(s, first, tag_read, skip)) return std::nullopt;
      return WsMessage{WsMessage::Other{}};
  }
}

}  // namespace nuvro::speech::deepgram
