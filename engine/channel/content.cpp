#include "engine/channel/content.hpp"

#include <utility>

#include "engine/base/overload.hpp"
#include "engine/base/text.hpp"

namespace nuvro::channel {

namespace {

constexpr std::size_t kSummaryBytes = 80;
constexpr std::size_t kSummaryChars = 77;

void append_debug(std::string& out, const MessageContent& c) {
  std::visit(Overload{
                 [&](const MessageContent::Text& t) {
                   out += "Text { text: ";
                   append_quoted(out, t.text);
                   out += " }";
                 },
                 [&](const MessageContent::Attachment& a) {
                   out += "Attachment { media_ref: ";
                   append_quoted(out, a.media_ref);
                   out += ", mime: ";
                   append_quoted(out, a.mime);
                   out += ", caption: ";
                   if (a.caption) {
                     out += "Some(";
                     append_quoted(out, *a.caption);
                     out += ')';
                   } else {
                     out += "None";
                   }
                   out += " }";
                 },
                 [&](const MessageContent::Mixed& m) {
                   out += "Mixed { parts: [";
                   for (std::size_t i = 0; i < m.parts.size(); ++i) {
                     if (i) out += ", ";
                     append_debug(out, m.parts[i]);
                   }
                   out += "] }";
                 },
             },
             c.value());
}

constexpr std::string_view kVariants[] = {"text", "attachment", "mixed"};
constexpr TaggedSpec kTagged{"kind", "internally tagged enum MessageContent", kVariants};
constexpr FieldSpec kTextFields[] = {{"text"}};
constexpr RecordSpec kTextSpec{"struct variant MessageContent::Text", kTextFields};
// The caption may be null or left out of an object, but a list must still reach it.
constexpr FieldSpec kAttachmentFields[] = {{"media_ref"}, {"mime"}, {"caption", false, true}};
constexpr RecordSpec kAttachmentSpec{"struct variant MessageContent::Attachment", kAttachmentFields};
constexpr FieldSpec kMixedFields[] = {{"parts"}};
constexpr RecordSpec kMixedSpec{"struct variant MessageContent::Mixed", kMixedFields};

ReadResult<MessageContent> read_content(const Json& v) {
  auto tagged = read_tagged(v, kTagged, ReadMode::SetAside);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const Json& rest = tagged->rest;
  switch (static_cast<MessageContent::Kind>(tagged->variant)) {
    case MessageContent::Kind::Text: {
      std::string text;
      auto r = read_record(rest, kTextSpec, ReadMode::SetAside,
                           [&](std::size_t, const Json& x) { return assign(text, read_string(x)); });
      if (!r) return std::unexpected(std::move(r.error()));
      return MessageContent::text(std::move(text));
    }
    case MessageContent::Kind::Attachment: {
      std::string media_ref, mime;
      std::optional<std::string> caption;
      auto r = read_record(rest, kAttachmentSpec, ReadMode::SetAside,
                           [&](std::size_t field, const Json& x) -> ReadResult<void> {
                             switch (field) {
                               case 0: return assign(media_ref, read_string(x));
                               case 1: return assign(mime, read_string(x));
                               default:
                                 return assign(caption, read_optional(x, [](const Json& s) { return read_string(s); }));
                             }
                           });
      if (!r) return std::unexpected(std::move(r.error()));
      return MessageContent::attachment(std::move(media_ref), std::move(mime), std::move(caption));
    }
    case MessageContent::Kind::Mixed: {
      std::vector<MessageContent> parts;
      auto r = read_record(rest, kMixedSpec, ReadMode::SetAside, [&](std::size_t, const Json& x) {
        return assign(parts, read_list(x, [](const Json& p) { return read_content(p); }));
      });
      if (!r) return std::unexpected(std::move(r.error()));
      return MessageContent::mixed(std::move(parts));
    }
  }
  return std::unexpected(RecordReadError{"unreachable variant"});
}

}  // namespace

bool MessageContent::Mixed::operator==(const Mixed&) const = default;
bool MessageContent::operator==(const MessageContent&) const = default;

MessageContent MessageContent::text(std::string text) { return MessageContent(Text{std::move(text)}); }

MessageContent MessageContent::attachment(std::string media_ref, std::string mime, std::optional<std::string> caption) {
  return MessageContent(Attachment{std::move(media_ref), std::move(mime), std::move(caption)});
}

MessageContent MessageContent::mixed(std::vector<MessageContent> parts) { return MessageContent(Mixed{std::move(parts)}); }

std::string_view MessageContent::kind_name() const { return kVariants[value_.index()]; }

std::string MessageContent::as_text() const {
  return std::visit(Overload{
                        [](const Text& t) { return t.text; },
                        [](const Attachment& a) { return a.caption.value_or(std::string()); },
                        [](const Mixed& m) {
                          std::string out;
                          for (const auto& p : m.parts) {
                            std::string piece = p.as_text();
                            if (piece.empty()) continue;
                            if (!out.empty()) out += '\n';
                            out += piece;
                          }
                          return out;
                        },
                    },
                    value_);
}

std::string MessageContent::summary() const {
  std::string text = as_text();
  if (text.empty()) {
    switch (kind()) {
      case Kind::Text: return {};
      case Kind::Attachment: return "<attachment: " + std::get<Attachment>(value_).mime + ">";
      case Kind::Mixed: return "<mixed>";
    }
  }
  if (text.size() <= kSummaryBytes) return text;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kSummaryChars && pos < text.size(); ++n) decode_utf8(text, pos);
  text.resize(pos);
  text += "...";
  return text;
}

std::string MessageContent::debug_text() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

// Built once per message: members go in in key order behind an end hint.
Json MessageContent::to_json() const {
  Json::object_t o;
  const auto put = [&o](const char* key, Json value) { o.emplace_hint(o.end(), key, std::move(value)); };
  std::visit(Overload{
                 [&](const Text& t) {
                   put("kind", Json(kind_name()));
                   put("text", Json(t.text));
                 },
                 [&](const Attachment& a) {
                   if (a.caption) put("caption", Json(*a.caption));
                   put("kind", Json(kind_name()));
                   put("media_ref", Json(a.media_ref));
                   put("mime", Json(a.mime));
                 },
                 [&](const Mixed& m) {
                   Json parts = Json::array();
                   for (const auto& p : m.parts) parts.push_back(p.to_json());
                   put("kind", Json(kind_name()));
                   put("parts", std::move(parts));
                 },
             },
             value_);
  return Json(std::move(o));
}

ReadResult<MessageContent> MessageContent::from_json(const Json& value) {
  NullAsUnitValue unit_value;
  return read_content(value);
}

}  // namespace nuvro::channel
