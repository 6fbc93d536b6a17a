#include "engine/speech/remote/deepgram_scan.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "engine/base/json_scan.hpp"

namespace nuvro::speech::deepgram {

namespace {

using Step = JsonScanner::Step;

// Calls `field(key)` for each member of the object just entered; it reads the member's value.
template <class F>
bool each_member(JsonScanner& s, bool first, F&& field) {
  std::string_view key;
  for (;;) {
    switch (s.next_member(first, key)) {
      case Step::End: return true;
      case Step::Fail: return false;
      case Step::Item:
        if (!field(key)) return false;
    }
  }
}

// Reads each item of an array into a new element of `out`.
template <class T, class F>
bool each_item(JsonScanner& s, std::vector<T>& out, F&& item) {
  if (!s.enter_array()) return false;
  out.clear();
  bool first = true;
  for (;;) {
    switch (s.next_item(first)) {
      case Step::End: return true;
      case Step::Fail: return false;
      case Step::Item:
        if (!item(out.emplace_back())) return false;
    }
  }
}

// A field met for the first time; the tree reader reports a repeated one.
bool once(std::uint32_t& seen, unsigned field) {
  const std::uint32_t bit = 1U << field;
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

// Any number, converted through double as the tree reader does.
bool f32(JsonScanner& s, float& out) {
  JsonScanNumber n;
  if (!s.number(n)) return false;
  out = static_cast<float>(n.as_double());
  return true;
}

bool opt_f32(JsonScanner& s, std::optional<float>& out) {
  if (s.null_if_next()) return true;
  float f = 0;
  if (!f32(s, f)) return false;
  out = f;
  return true;
}

// A JSON integer from 0 to 255 only.
bool opt_u8(JsonScanner& s, std::optional<std::uint8_t>& out) {
  if (s.null_if_next()) return true;
  JsonScanNumber n;
  if (!s.number(n) || n.kind != JsonScanNumber::Kind::Unsigned || n.u > std::numeric_limits<std::uint8_t>::max())
    return false;
  out = static_cast<std::uint8_t>(n.u);
  return true;
}

bool opt_string(JsonScanner& s, std::optional<std::string>& out) {
  if (s.null_if_next()) return true;
  return s.string(out.emplace());
}

bool opt_bool(JsonScanner& s, std::optional<bool>& out) {
  if (s.null_if_next()) return true;
  return s.boolean(out.emplace());
}

bool read_word(JsonScanner& s, DgWord& w) {
  if (!s.enter_object()) return false;
  std::uint32_t seen = 0;
  const bool ok = each_member(s, true, [&](std::string_view k) {
    if (k == "word") return once(seen, 0) && s.string(w.word);
    if (k == "start") return once(seen, 1) && f32(s, w.start);
    if (k == "end") return once(seen, 2) && f32(s, w.end);
    if (k == "confidence") return once(seen, 3) && opt_f32(s, w.confidence);
    if (k == "speaker") return once(seen, 4) && opt_u8(s, w.speaker);
    if (k == "punctuated_word") return once(seen, 5) && opt_string(s, w.punctuated_word);
    return s.skip_value();
  });
  return ok && (seen & 0b111) == 0b111;
}

bool read_alternative(JsonScanner& s, Alternative& a) {
  if (!s.enter_object()) return false;
  std::uint32_t seen = 0;
  const bool ok = each_member(s, true, [&](std::string_view k) {
    if (k == "transcript") return once(seen, 0) && s.string(a.transcript);
    if (k == "confidence") return once(seen, 1) && opt_f32(s, a.confidence);
    if (k == "words") return once(seen, 2) && each_item(s, a.words, [&](DgWord& w) { return read_word(s, w); });
    return s.skip_value();
  });
  return ok && (seen & 1) != 0;
}

bool read_channel(JsonScanner& s, Channel& c) {
  if (!s.enter_object()) return false;
  std::uint32_t seen = 0;
  const bool ok = each_member(s, true, [&](std::string_view k) {
    if (k == "alternatives")
      return once(seen, 0) && each_item(s, c.alternatives, [&](Alternative& a) { return read_alternative(s, a); });
    if (k == "detected_language") return once(seen, 1) && opt_string(s, c.detected_language);
    return s.skip_value();
  });
  return ok && (seen & 1) != 0;
}

// Any value, as the tree reader's sorted copy of it.
bool opt_any(JsonScanner& s, std::optional<Json>& out) {
  if (s.null_if_next()) return true;
  s.peek_value();
  const std::size_t start = s.pos();
  if (!s.skip_value()) return false;
  auto v = json_parse(s.text().substr(start, s.pos() - start));
  if (!v) return false;
  out = std::move(*v);
  return true;
}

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
  return each_member(s, first,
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
      s = std::move(probe);
      first = false;
      tag_read = true;
    } else {
      probe = s;
      bool found = false;
      const bool ok = each_member(probe, true, [&](std::string_view k) {
        if (k != "type") return probe.skip_value();
        if (found) return false;
        found = true;
        return probe.string(tag);
      });
      if (!ok || !found || !probe.at_end()) return std::nullopt;
    }
  }
  const auto skip = [&](std::string_view) { return s.skip_value(); };
  switch (variant_of(tag)) {
    case 0: {
      ResultsMessage m;
      std::uint32_t seen = 0;
      const bool ok = message_members(s, first, tag_read, [&](std::string_view k) {
        if (k == "channel") return once(seen, 0) && read_channel(s, m.channel);
        if (k == "is_final") return once(seen, 1) && opt_bool(s, m.is_final);
        if (k == "speech_final") return once(seen, 2) && opt_bool(s, m.speech_final);
        if (k == "start") return once(seen, 3) && f32(s, m.start);
        if (k == "duration") return once(seen, 4) && f32(s, m.duration);
        return s.skip_value();
      });
      if (!ok || (seen & 0b11001) != 0b11001) return std::nullopt;
      return WsMessage{std::move(m)};
    }
    case 1: {
      MetadataMessage m;
      std::uint32_t seen = 0;
      const bool ok = message_members(s, first, tag_read, [&](std::string_view k) {
        if (k == "request_id") return once(seen, 0) && opt_string(s, m.request_id);
        if (k == "model_info") return once(seen, 1) && opt_any(s, m.model_info);
        return s.skip_value();
      });
      if (!ok) return std::nullopt;
      return WsMessage{std::move(m)};
    }
    case 2:
    case 3: {
      const std::string_view name = variant_of(tag) == 2 ? "timestamp" : "last_word_end";
      std::optional<float> t;
      std::uint32_t seen = 0;
      const bool ok = message_members(s, first, tag_read, [&](std::string_view k) {
        if (k == name) return once(seen, 0) && opt_f32(s, t);
        return s.skip_value();
      });
      if (!ok) return std::nullopt;
      if (variant_of(tag) == 2) return WsMessage{SpeechStartedMessage{t}};
      return WsMessage{UtteranceEndMessage{t}};
    }
    default:
      if (!message_members(s, first, tag_read, skip)) return std::nullopt;
      return WsMessage{WsMessage::Other{}};
  }
}

}  // namespace nuvro::speech::deepgram
