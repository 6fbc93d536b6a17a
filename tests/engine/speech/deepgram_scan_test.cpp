/*
 * Feeds the same message texts to a one-pass reader, scan_ws_message, and to a tree reader,
 * parse_ws_message_tree, and demands that they agree wherever the first gives a message. show
 * turns a message into one line with floats spelled out by their bits, outcome does the same for a
 * result that may be an error, and the test compares those lines. The scanner may decline a text,
 * so the table also records which texts it must take itself. A final test checks one message field
 * by field against literal values, so the readers can't pass by being wrong in the same way.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/speech/remote/deepgram_scan.hpp"

using namespace nuvro;
using namespace nuvro::speech::deepgram;

namespace {

// Every value of a message, floats by their bits (so -0 and 0, or two roundings, differ).
std::string bits(float f) { return fmt::format("{}#{:08x}", f, std::bit_cast<std::uint32_t>(f)); }
// A missing value prints as a lone dash, which no float can produce, as those carry a # and eight
// hex digits.
std::string bits(const std::optional<float>& f) { return f ? bits(*f) : "-"; }
// The quotes keep a string holding just a dash apart from a missing one.
std::string text(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }

// The comparison of the two readers sees just what is printed here, so a field added to a message
// type has to be added here as well, or a difference in it goes unnoticed. get_if returns null for
// the kinds the variant doesn't hold, so one branch runs, and each starts its line with its own
// letter.
std::string show(const WsMessage& m) {
  std::string out;
  if (auto* r = std::get_if<ResultsMessage>(&m.value)) {
    // to_string turns the bools into 1 or 0 and a dash stands for absent, so false and missing
    // differ.
    out = fmt::format("R start={} dur={} final={} speech_final={} lang={}", bits(r->start), bits(r->duration),
                      r->is_final ? std::to_string(*r->is_final) : "-",
                      r->speech_final ? std::to_string(*r->speech_final) : "-", text(r->channel.detected_language));
    for (const auto& a : r->channel.alternatives) {
      out += fmt::format(" | \"{}\" c={}", a.transcript, bits(a.confidence));
      for (const auto& w : a.words)
        out += fmt::format(" [\"{}\" {} {} c={} s={} p={}]", w.word, bits(w.start), bits(w.end), bits(w.confidence),
                           w.speaker ? std::to_string(*w.speaker) : "-", text(w.punctuated_word));
    }
  } else if (auto* md = std::get_if<MetadataMessage>(&m.value)) {
    // model_info is free-form JSON compared through its dump, so the readers must also agree on
    // such things as a repeated key: the table has {"a":1,"a":2}.
    out = fmt::format("M id={} info={}", text(md->request_id), md->model_info ? json_dump(*md->model_info) : "-");
  } else if (auto* s = std::get_if<SpeechStartedMessage>(&m.value)) {
    out = "S " + bits(s->timestamp);
  } else if (auto* u = std::get_if<UtteranceEndMessage>(&m.value)) {
    out = "U " + bits(u->last_word_end);
  } else {
    // Reached for a message of a type the readers don't know; nothing of its content is printed.
    out = "O";
  }
  return out;
}

// The error prefix can't be mistaken for a message, since show starts with a capital letter.
std::string outcome(const std::expected<WsMessage, JsonError>& r) { return r ? show(*r) : "error: " + r.error().text(); }

// nested(2) is [[]]. Placed inside a message object it adds n levels to that object's one, so the
// table's nested(126) reaches depth 127, which is scanned, and nested(127) reaches 128, which
// isn't.
std::string nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

// The two pieces join into one array. 0.05, 0.1, 0.97 and 0.99 have no exact binary form, so
// reading them tests the rounding.
constexpr const char* kWords =
    R"([{"word":"hello","start":0.0,"end":0.05,"confidence":0.99,"punctuated_word":"Hello","speaker":0},)"
    R"({"word":"there","start":0.05,"end":0.1,"confidence":0.97,"punctuated_word":"there.","speaker":1}])";

// extra is spliced in after the channel object closes and before the message does, so it must be
// empty or begin with a comma.
std::string results(const std::string& words, const std::string& extra = "") {
  return R"({"type":"Results","channel_index":[0,1],"duration":0.1,"start":1.25,"is_final":true,"speech_final":false,)"
         R"("channel":{"alternatives":[{"transcript":"hello there","confidence":0.98,"words":)" +
         words + "}]}" + extra + "}";
}

// A results message with one word: `field` set to `value` (JSON text), the other needed fields plain.
std::string word_with(const std::string& field, const std::string& value) {
  // field is left out of the plain set and written last: overriding start gives
  // {"word":"w","end":2,"start":1e2}, while an optional field such as speaker follows all three.
  std::string w = "{";
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"word", "\"w\""}, {"start", "1"}, {"end", "2"}})
    if (k != field) w += "\"" + k + "\":" + v + ",";
  // value goes in unquoted and unchecked, so a case can pass malformed numbers or add a second
  // member: 0.5,"confidence":0.5 gives the word a repeated confidence.
  w += "\"" + field + "\":" + value + "}";
  return R"({"type":"Results","start":0,"duration":1,"channel":{"alternatives":[{"transcript":"t","words":[)" + w +
         "]}]}}";
}

// A false scanned says nothing of whether the text is valid: the tree reader may accept it or
// report an error.
struct Case {
  std::string text;
  // Whether the one-pass reader takes the text itself rather than leaving it to the tree.
  bool scanned;
};

}  // namespace

// For every text the one-pass reader either gives exactly the tree reader's message or leaves
// the text to it; the plain messages the service sends are taken in one pass.
TEST(DeepgramScan, AgreesWithTheTreeReader) {
  // 1e39 overflows a float but fits a double and is scanned; 1e400 fits neither and is left.
  // 1152921573326323713 is 2^60 + 2^36 + 1. Floats just above 2^60 are 2^37 apart, so it lies just
  // past a midpoint and must round up; doubles there are 256 apart, so going through one drops the
  // final 1, leaves the exact midpoint and rounds to even, down to 2^60. For the u8 speaker, 255
  // is the largest value scanned, and 256, -0 and 1e0 are left to the tree.
  std::vector<Case> cases = {
      // What the service sends.
      {results(kWords, R"(,"metadata":{"request_id":"r","model_info":{"name":"general","version":"x"}},"from_finalize":false)"),
       true},
      {results("[]"), true},
      {results(R"([{"word":"a","start":1,"end":2,"confidence":null,"speaker":null,"punctuated_word":null}])"), true},
      {R"({"type":"Results","start":0,"duration":0,"is_final":null,"speech_final":null,)"
       R"("channel":{"alternatives":[{"transcript":"","confidence":null}],"detected_language":null}})",
       true},
      {R"({"type":"Results","start":0,"duration":0,"channel":{"alternatives":[],"detected_language":"de"}})", true},
      {R"({"type":"Results","start":0,"duration":0,"channel":{"alternatives":[{"transcript":"a"},{"transcript":"b"}]}})",
       true},
      {R"({"type":"Metadata","request_id":"abc","model_info":{"name":"n","x":[1,-2,3.5,{"b":null,"a":true}]},"sha256":"q"})",
       true},
      {R"({"type":"Metadata","model_info":{"a":1,"a":2}})", true},
      {R"({"type":"Metadata","model_info":"plain","request_id":null})", true},
      {R"({"type":"Metadata","model_info":null})", true},
      {R"({"type":"Metadata"})", true},
      {R"({"type":"UtteranceEnd","channel":[0,1],"last_word_end":2.09})", true},
      {R"({"type":"UtteranceEnd"})", true},
      {R"({"type":"UtteranceEnd","last_word_end":null})", true},
      {R"({"type":"SpeechStarted","channel":[0],"timestamp":0.5})", true},
      {R"({"type":"SpeechStarted","last_word_end":"not read here"})", true},
      // Unknown types, whatever comes with them.
      {R"({"type":"results","channel":5})", true},
      {R"({"type":"Other","x":{"y":[true,false,null]}})", true},
      {R"({"type":"Error","description":"x","variant":"y"})", true},
      {R"({"type":""})", true},
      // Other orders, the tag anywhere, whitespace everywhere.
      {R"({"start":1,"duration":2,"channel":{"alternatives":[]},"type":"Results"})", true},
      {R"({"last_word_end":3,"type":"UtteranceEnd","x":1})", true},
      {" \t\r\n{ \"type\" : \"Results\" , \"start\" : 1 , \"duration\" : 2 , \"channel\" : { \"alternatives\" : [ ] } } \n",
       true},
      {R"({"channel":{"alternatives":[]},"type":"Results"})", false},
      {R"({"x":1})", false},
      {R"({"x":1,"type":"Results","type":"Results"})", false},
      // Escapes and unicode, in values and in keys.
      {results(R"([{"word":"a\"b\\c\/d\b\f\n\r\tz","start":1,"end":2}])"), true},
      {results(R"([{"word":"\u00e9\u65e5\ud83d\ude00\u0041\u0000","start":1,"end":2}])"), true},
      {results(R"([{"\u0077ord":"escaped key","start":1,"end":2}])"), true},
      {R"({"typ\u0065":"Metadata","request_id":"k"})", true},
      {results(R"([{"word":"héllo 日本 😀","start":1,"end":2}])"), true},
      {results(R"([{"word":"\ud800","start":1,"end":2}])"), false},
      {results(R"([{"word":"\udc00","start":1,"end":2}])"), false},
      {results(R"([{"word":"\ud800\u0041","start":1,"end":2}])"), false},
      {results(R"([{"word":"\ud800x","start":1,"end":2}])"), false},
      {results(R"([{"word":"\u12g4","start":1,"end":2}])"), false},
      {results(R"([{"word":"\x","start":1,"end":2}])"), false},
      {results("[{\"word\":\"a\xff\",\"start\":1,\"end\":2}]"), false},
      {results("[{\"word\":\"\xc3\",\"start\":1,\"end\":2}]"), false},
      {results("[{\"word\":\"\xed\xa0\x80\",\"start\":1,\"end\":2}]"), false},
      {results("[{\"word\":\"\xc0\xaf\",\"start\":1,\"end\":2}]"), false},
      {results("[{\"word\":\"\xc3\\u00a9\",\"start\":1,\"end\":2}]"), false},
      {results("[{\"word\":\"a\x01\",\"start\":1,\"end\":2}]"), false},
      {"{\"type\":\"Other\",\"k\xff\":1}", false},
      // Numbers of every shape, for f32 and for u8 fields.
      {word_with("start", "1e2"), true},
      {word_with("start", "-0.0"), true},
      {word_with("start", "-0"), true},
      {word_with("start", "1E-2"), true},
      {word_with("start", "1.5e+3"), true},
      {word_with("start", "0.1"), true},
      {word_with("start", "-7"), true},
      {word_with("start", "16777217"), true},
      {word_with("start", "9007199254740993"), true},
      // Rounded to double first, this lands on a float midpoint and rounds down; straight to float it rounds up.
      {word_with("start", "1152921573326323713"), true},
      {word_with("start", "18446744073709551615"), true},
      {word_with("start", "18446744073709551616"), true},
      {word_with("start", "-9223372036854775808"), true},
      {word_with("start", "-9223372036854775809"), true},
      {word_with("start", "123456789012345678901234567890"), true},
      {word_with("start", "1e39"), true},
      {word_with("start", "1e400"), false},
      {word_with("start", "1e-400"), false},
      {word_with("start", "1e999999999999"), false},
      {word_with("start", "0e999999999999"), false},
      {word_with("start", "01"), false},
      {word_with("start", "1."), false},
      {word_with("start", ".5"), false},
      {word_with("start", "1e"), false},
      {word_with("start", "+1"), false},
      {word_with("start", "-"), false},
      {word_with("start", "\"1\""), false},
      {word_with("start", "null"), false},
      {word_with("speaker", "0"), true},
      {word_with("speaker", "255"), true},
      {word_with("speaker", "256"), false},
      {word_with("speaker", "-1"), false},
      {word_with("speaker", "-0"), false},
      {word_with("speaker", "1.5"), false},
      {word_with("speaker", "1e0"), false},
      {word_with("speaker", "18446744073709551616"), false},
      {word_with("speaker", "true"), false},
      {word_with("confidence", "\"high\""), false},
      {word_with("punctuated_word", "5"), false},
      {word_with("word", "null"), false},
      // Nulls and wrong types where a value is needed.
      {R"({"type":"Results","start":0,"duration":0,"channel":{"alternatives":[{"transcript":"t","words":null}]}})",
       false},
      {R"({"type":"Results","start":0,"duration":0,"channel":{"alternatives":null}})", false},
      {R"({"type":"Results","start":0,"duration":0,"channel":null})", false},
      {R"({"type":"Results","start":0,"duration":0,"is_final":"yes","channel":{"alternatives":[]}})", false},
      {R"({"type":"Results","start":0,"duration":0,"is_final":1,"channel":{"alternatives":[]}})", false},
      {R"({"type":"Results","start":0,"duration":0,"channel":{"alternatives":[{"transcript":5}]}})", false},
      {R"({"type":"Metadata","request_id":7})", false},
      {R"({"type":"UtteranceEnd","last_word_end":true})", false},
      // Fields missing.
      {R"({"type":"Results","duration":0,"channel":{"alternatives":[]}})", false},
      {R"({"type":"Results","start":0,"channel":{"alternatives":[]}})", false},
      {R"({"type":"Results","start":0,"duration":0})", false},
      {R"({"type":"Results","start":0,"duration":0,"channel":{}})", false},
      {R"({"type":"Results","start":0,"duration":0,"channel":{"alternatives":[{}]}})", false},
      {R"({"type":"Results","start":0,"duration":0,"channel":{"alternatives":[{"transcript":"t","words":[{"word":"w","start":1}]}]}})",
       false},
      // Repeated members: known fields and the tag fail, unknown ones are passed over.
      {R"({"type":"Results","type":"Results","start":0,"duration":0,"channel":{"alternatives":[]}})", false},
      {R"({"type":"Results","start":0,"start":0,"duration":0,"channel":{"alternatives":[]}})", false},
      {R"({"type":"Results","x":0,"x":0,"start":0,"duration":0,"channel":{"alternatives":[],"q":1,"q":2}})", true},
      {word_with("confidence", "0.5,\"confidence\":0.5"), false},
      {R"({"type":"UtteranceEnd","last_word_end":1,"last_word_end":null})", false},
      {R"({"type":"Metadata","model_info":{},"model_info":{}})", false},
      // The tag missing, not a string, or the message not an object.
      {R"({})", false},
      {R"({"type":3})", false},
      {R"({"type":null})", false},
      {R"({"type":["Results"]})", false},
      {R"({"x":1,"type":{}})", false},
      {R"("Results")", false},
      {R"(7)", false},
      {R"([])", false},
      {R"(["Other"])", false},
      {R"(["UtteranceEnd",1.5])", false},
      {R"(["Results",{"alternatives":[]}])", false},
      // Records given as lists, which only the tree reader takes.
      {R"({"type":"Results","start":0,"duration":0,"channel":[[["hi",0.5]]]})", false},
      {R"({"type":"Results","start":0,"duration":0,"channel":{"alternatives":[["hi",null,[["w",1,2,null,null,null]]]]}})",
       false},
      // Broken text, trailing text, nesting.
      {"not json", false},
      {"", false},
      {R"({"type":"Results",})", false},
      {R"({"type":"Other","x":[1,]})", false},
      {R"({"type":"Other","x":[,1]})", false},
      {R"({"type":"Other","x":[1 2]})", false},
      {R"({"type":"Other",,"x":1})", false},
      {R"({"type":"Other" "x":1})", false},
      {R"({"type":"Other","x" 1})", false},
      {R"({"type":"Other","x":nul})", false},
      {R"({"type":"Other","x":tru})", false},
      {R"({"type":"Other","x":1x})", false},
      {R"({"type":"Other",3:1})", false},
      {R"({"type":"Results")", false},
      {R"({"type":"Res)", false},
      {R"({"type":"Other"} x)", false},
      {R"({"type":"Other"}})", false},
      {R"({"type":"Other"}{})", false},
      {R"({"type":"Other","deep":)" + nested(126) + "}", true},
      {R"({"type":"Other","deep":)" + nested(127) + "}", false},
      {R"({"deep":)" + nested(126) + R"(,"type":"Other"})", true},
      {R"({"deep":)" + nested(127) + R"(,"type":"Other"})", false},
  };
  for (const auto& c : cases) {
    // An empty result isn't a verdict on the text; it hands the decision to the tree reader.
    const auto fast = scan_ws_message(c.text);
    const auto tree = parse_ws_message_tree(c.text);
    // A scanner that declines too often still leaves the tree reader to give the right answer, so
    // this check is what notices that the one-pass path was lost.
    EXPECT_EQ(fast.has_value(), c.scanned) << c.text << "\n  tree: " << outcome(tree);
    if (fast) {
      // outcome gives an error line when the tree reader fails, so this also fails if the scanner
      // accepts a text the tree reader refuses.
      EXPECT_EQ(show(*fast), outcome(tree)) << c.text;
    }
    // The combined entry has to match the tree reader for scanned and declined texts alike, down
    // to the wording of the error.
    EXPECT_EQ(outcome(parse_ws_message(c.text)), outcome(tree)) << c.text;
  }
}

// The bench's and the service's Results message reads into the records it spells out.
TEST(DeepgramScan, ReadsTheServiceResults) {
  const auto m = scan_ws_message(results(kWords));
  // Stops here if the text was declined, as the lines below dereference m.
  ASSERT_TRUE(m.has_value());
  const auto& r = std::get<ResultsMessage>(m->value);
  EXPECT_EQ(r.start, 1.25F);
  // 0.1 has no exact binary form, so equality with the literal requires the nearest float.
  EXPECT_EQ(r.duration, 0.1F);
  EXPECT_EQ(r.is_final, true);
  // Comparing an optional with false holds only if a value is present, so a missing speech_final
  // fails here.
  EXPECT_EQ(r.speech_final, false);
  ASSERT_EQ(r.channel.alternatives.size(), 1U);
  const auto& a = r.channel.alternatives[0];
  EXPECT_EQ(a.transcript, "hello there");
  EXPECT_EQ(a.confidence, 0.98F);
  // The members come in the order word, start, end, confidence, speaker, punctuated word.
  EXPECT_EQ(a.words, (std::vector<DgWord>{{"hello", 0.0F, 0.05F, 0.99F, 0, "Hello"},
                                          {"there", 0.05F, 0.1F, 0.97F, 1, "there."}}));
}
