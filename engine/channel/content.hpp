#pragma once
// The body of a channel message: a text, a reference to media with its MIME type and an
// optional caption, or an ordered list of such parts (to any depth). A plain value.
//
// JSON form: {"kind": "text", "text": ...}, {"kind": "attachment", "media_ref", "mime",
// "caption"?}, {"kind": "mixed", "parts": [...]}; also the list form ["text", "hi"].
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"

namespace nuvro::channel {

class MessageContent {
 public:
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Attachment {
    std::string media_ref;
    std::string mime;
    std::optional<std::string> caption;
    bool operator==(const Attachment&) const = default;
  };
  struct Mixed {
    std::vector<MessageContent> parts;
    bool operator==(const Mixed&) const;
  };
  // The variant index is also the index a JSON tag may give.
  enum class Kind : std::uint8_t { Text, Attachment, Mixed };

  MessageContent() : value_(Text{}) {}
  static MessageContent text(std::string text);
  static MessageContent attachment(std::string media_ref, std::string mime,
                                   std::optional<std::string> caption = std::nullopt);
  static MessageContent mixed(std::vector<MessageContent> parts);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // "text", "attachment" or "mixed".
  std::string_view kind_name() const;
  const std::variant<Text, Attachment, Mixed>& value() const { return value_; }

  // The text carried: a text's text, an attachment's caption (or ""), a mixed content's
  // non-empty part texts joined with "\n".
  std::string as_text() const;
  // One line of about 80 bytes: as_text, cut to 77 characters + "..." beyond 80 bytes; an
  // empty text of an attachment is "<attachment: MIME>", of a mixed content "<mixed>".
  std::string summary() const;
  // Debug form: Text { text: "hi" }, Attachment { media_ref: "r", mime: "m", caption: None },
  // Mixed { parts: [...] }.
  std::string debug_text() const;

  Json to_json() const;
  // Reads the object or list form; the failure is the reader's message.
  static ReadResult<MessageContent> from_json(const Json& value);

  bool operator==(const MessageContent&) const;

 private:
  explicit MessageContent(std::variant<Text, Attachment, Mixed> v) : value_(std::move(v)) {}
  std::variant<Text, Attachment, Mixed> value_;
};

}  // namespace nuvro::channel
