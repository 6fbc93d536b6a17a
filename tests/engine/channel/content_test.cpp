/*
 * Checks a message content that is a text, an attachment or a list of further contents. Written
 * JSON is compared byte for byte and read back, then the reader is given the wider set of shapes
 * it accepts and the inputs it must refuse with exact messages. The remaining tests cover the
 * views for people: joined text, a shortened summary and a debug form. Contents nest, so reading
 * and the text forms are tried on parts within parts too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/channel/content.hpp"
#include "tests/engine/support/json.hpp"

namespace nuvro::channel {
namespace {

using test_support::parse;

// Leaving out the caption gives an absent one, which is not equal to an empty caption.
MessageContent att(std::string ref, std::string mime, std::optional<std::string> caption = std::nullopt) {
  return MessageContent::attachment(std::move(ref), std::move(mime), std::move(caption));
}

TEST(MessageContentJson, WritesKeysInByteOrderAndLeavesOutAnAbsentCaption) {
  // An absent caption leaves no key at all, not a null, while an empty parts list is still
  // written. Each row is also read back, so the written form has to be one the reader accepts.
  const std::pair<MessageContent, const char*> cases[] = {
      {MessageContent::text("hi"), R"({"kind":"text","text":"hi"})"},
      {att("r", "image/png"), R"({"kind":"attachment","media_ref":"r","mime":"image/png"})"},
      {att("r", "m", "c"), R"({"caption":"c","kind":"attachment","media_ref":"r","mime":"m"})"},
      {MessageContent::mixed({}), R"({"kind":"mixed","parts":[]})"},
      {MessageContent::mixed({MessageContent::text("b"), MessageContent::mixed({MessageContent::text("a")})}),
       R"({"kind":"mixed","parts":[{"kind":"text","text":"b"},{"kind":"mixed","parts":[{"kind":"text","text":"a"}]}]})"},
  };
  for (const auto& [content, text] : cases) {
    EXPECT_EQ(json_dump(content.to_json()), text);
    auto back = MessageContent::from_json(content.to_json());
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, content) << text;
  }
}

struct ReadCase {
  const char* json;
  MessageContent expected;
};

TEST(MessageContentJson, ReadsObjectsListsAndVariantIndexes) {
  // The kind may be a name or an index: 0 for text, 1 for attachment, 2 for mixed. In an object
  // its position does not matter and unknown fields are ignored. In a list the kind comes first
  // and the fields follow by position. A null caption reads as absent, an empty one stays a
  // caption. Each part chooses its own shape, as the last row shows.
  const ReadCase cases[] = {
      {R"({"kind":"text","text":"x","extra":1})", MessageContent::text("x")},
      {R"({"text":"x","kind":0})", MessageContent::text("x")},
      {R"({"kind":1,"media_ref":"r","mime":"m"})", att("r", "m")},
      {R"({"kind":"attachment","media_ref":"r","mime":"m","caption":null})", att("r", "m")},
      {R"({"kind":"attachment","media_ref":"r","mime":"m","caption":""})", att("r", "m", "")},
      {R"(["text","hi"])", MessageContent::text("hi")},
      {R"(["attachment","r","m",null])", att("r", "m")},
      {R"(["attachment","r","m","c"])", att("r", "m", "c")},
      {R"([2,[["text","a"],{"kind":"text","text":"b"}]])",
       MessageContent::mixed({MessageContent::text("a"), MessageContent::text("b")})},
  };
  for (const auto& c : cases) {
    auto r = MessageContent::from_json(parse(c.json));
    ASSERT_TRUE(r) << c.json << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

TEST(MessageContentJson, RefusesWithTheReaderTexts) {
  // Lengths in the list form are counted without the kind, so ["attachment","r","m"] is reported
  // as length 2. That form needs all three fields, and an absent caption must be given as null,
  // whereas an object may leave it out. An error inside a part is passed up unchanged, with no
  // mention of where it occurred.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid type: unit value, expected internally tagged enum MessageContent"},
      {"5", "invalid type: integer `5`, expected internally tagged enum MessageContent"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum MessageContent"},
      {R"({"kind":"TEXT","text":"x"})", "unknown variant `TEXT`, expected one of `text`, `attachment`, `mixed`"},
      {R"({"kind":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"kind":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: unit value, expected variant identifier"},
      {R"({"text":"x"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"text"})", "missing field `text`"},
      {R"({"kind":"attachment","mime":"m"})", "missing field `media_ref`"},
      {R"({"kind":"mixed"})", "missing field `parts`"},
      {R"(["text"])", "invalid length 0, expected struct variant MessageContent::Text with 1 element"},
      {R"(["attachment","r","m"])", "invalid length 2, expected struct variant MessageContent::Attachment with 3 elements"},
      {R"(["mixed"])", "invalid length 0, expected struct variant MessageContent::Mixed with 1 element"},
      {R"({"kind":"text","text":null})", "invalid type: unit value, expected a string"},
      {R"({"kind":"text","text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"attachment","media_ref":"r","mime":"m","caption":true})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"kind":"mixed","parts":{}})", "invalid type: map, expected a sequence"},
      {R"({"kind":"mixed","parts":[{"kind":"text"}]})", "missing field `text`"},
      {R"({"kind":"mixed","parts":[null]})", "invalid type: unit value, expected internally tagged enum MessageContent"},
  };
  for (const auto& [json, message] : cases) {
    auto r = MessageContent::from_json(parse(json));
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().message, message) << json;
  }
}

TEST(MessageContentText, AsTextJoinsNonEmptyPartsAndSummariesNameEmptyContents) {
  // The attachment has no caption and one text is empty; both are skipped before joining, so a
  // single line break separates a and b.
  const MessageContent mixed =
      MessageContent::mixed({MessageContent::text("a"), att("r", "m"), MessageContent::text(""), MessageContent::text("b")});
  EXPECT_EQ(mixed.as_text(), "a\nb");
  EXPECT_EQ(mixed.summary(), "a\nb");
  EXPECT_EQ(att("r", "m", "cap").as_text(), "cap");

  // An empty caption counts as none, and the summary falls back to the media type. An empty text
  // has an empty summary, but a mixed content with nothing to show gets a placeholder, whether it
  // has no parts or only empty ones.
  const std::pair<MessageContent, const char*> summaries[] = {
      {MessageContent::text(""), ""},
      {att("r", "image/png"), "<attachment: image/png>"},
      {att("r", "image/png", ""), "<attachment: image/png>"},
      {MessageContent::mixed({}), "<mixed>"},
      {MessageContent::mixed({MessageContent::text("")}), "<mixed>"},
  };
  for (const auto& [content, summary] : summaries) EXPECT_EQ(content.summary(), summary) << content.debug_text();
}

TEST(MessageContentText, SummaryCutsBeyondEightyBytesToSeventySevenCharacters) {
  // Exactly 80 bytes pass unchanged. At 81, the first 77 characters and three dots make 80 again.
  const std::string eighty(80, 'a');
  EXPECT_EQ(MessageContent::text(eighty).summary(), eighty);
  EXPECT_EQ(MessageContent::text(eighty + "b").summary(), std::string(77, 'a') + "...");

  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "\u20ac";  // three bytes each: 90 bytes, 30 characters
  // The limit counts bytes but the cut counts characters. These 90 bytes are over 80, yet the 30
  // characters are fewer than 77, so nothing is removed and the dots are still added.
  EXPECT_EQ(MessageContent::text(thirty).summary(), thirty + "...");

  std::string many;
  // Two bytes each make 200 bytes. The cut keeps 77 whole characters, or 154 bytes, and so does
  // not split one.
  for (int i = 0; i < 100; ++i) many += "\u00e9";
  std::string cut;
  for (int i = 0; i < 77; ++i) cut += "\u00e9";
  EXPECT_EQ(MessageContent::text(many).summary(), cut + "...");
}

TEST(MessageContentText, DebugFormQuotesStringsAndShowsTheCaptionOption) {
  // The expected texts are raw strings, so each backslash in them is a real character of the
  // output: a line break in the content appears as a backslash and an n. A caption shows as None
  // or Some, which keeps an absent one apart from an empty one.
  const std::pair<MessageContent, const char*> cases[] = {
      {MessageContent::text("abc"), R"(Text { text: "abc" })"},
      {MessageContent::text("a\"b\\\n\t\r"), R"(Text { text: "a\"b\\\n\t\r" })"},
      {att("r", "m"), R"(Attachment { media_ref: "r", mime: "m", caption: None })"},
      {att("r", "m", "cap"), R"(Attachment { media_ref: "r", mime: "m", caption: Some("cap") })"},
      {MessageContent::mixed({}), "Mixed { parts: [] }"},
      {MessageContent::mixed({MessageContent::text("a"), MessageContent::mixed({})}),
       R"(Mixed { parts: [Text { text: "a" }, Mixed { parts: [] }] })"},
  };
  for (const auto& [content, text] : cases) EXPECT_EQ(content.debug_text(), text);
  // The length is passed so that the string keeps its NUL and the b after it; the debug form shows
  // the NUL as a backslash and a zero.
  EXPECT_EQ(MessageContent::text(std::string("a\0b", 3)).debug_text(), R"(Text { text: "a\0b" })");
}

TEST(MessageContent, KindNamesFollowTheVariant) {
  // These are the same names that the JSON form writes under "kind".
  EXPECT_EQ(MessageContent::text("x").kind_name(), "text");
  EXPECT_EQ(att("r", "m").kind_name(), "attachment");
  EXPECT_EQ(MessageContent::mixed({}).kind_name(), "mixed");
}

}  // namespace
}  // namespace nuvro::channel
