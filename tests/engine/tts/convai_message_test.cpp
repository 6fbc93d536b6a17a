/*
 * Checks how one text frame from the voice service is decoded, and how raw audio bytes are encoded
 * for sending. Each decoding case goes through summary(), which turns the decoded message or the
 * reader's error into one line, so a single table can hold good and bad frames alike. These are
 * plain function calls; no session, runtime or socket takes part.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/overload.hpp"
#include "engine/tts/convai.hpp"

using namespace nuvro;
using namespace nuvro::tts;

namespace {

// Quotes a present string and writes - for an absent one, so an empty string and a missing field
// stay distinct in the expected text.
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }

// A short form of what a frame decoded to, or "ERR:" and the reader's text.
std::string summary(std::string_view frame) {
  // A failed decode holds no message, so it must return here before m->value is visited.
  auto m = decode_convai_message(frame);
  if (!m) return "ERR:" + m.error().text();
  // Each alternative has its own handler and there is no generic one, so an alternative added to
  // the message type does not compile here until it gets a summary.
  return std::visit(
      Overload{
          [](const ConvaiMessage::InitMeta& v) { return "InitMeta " + opt(v.conversation_id); },
          [](const ConvaiMessage::Audio& v) {
            // A null event_id prints as -, as the second case of the table shows; a present one
            // prints as a decimal number.
            return "Audio \"" + v.audio_event.audio_base_64 + "\" " +
                   (v.audio_event.event_id ? std::to_string(*v.audio_event.event_id) : "-");
          },
          [](const ConvaiMessage::UserTranscript& v) { return "UserTranscript \"" + v.user_transcription_event.user_transcript + "\""; },
          [](const ConvaiMessage::AgentResponse& v) {
            return "AgentResponse " + opt(v.agent_response_event.agent_response) + " " +
                   opt(v.agent_response_event.corrected_response);
          },
          [](const ConvaiMessage::AgentCorrection& v) {
            return "AgentCorrection " + opt(v.agent_response_correction_event.agent_response) + " " +
                   opt(v.agent_response_correction_event.corrected_response);
          },
          [](const ConvaiMessage::Interruption&) { return std::string("Interruption"); },
          [](const ConvaiMessage::Ping& v) { return "Ping " + json_dump(v.ping_event); },
          [](const ConvaiMessage::Other&) { return std::string("Other"); },
      },
      m->value);
}

// One case of the table: the raw frame and the summary it must give.
struct Frame {
  std::string text;
  std::string want;  // a trailing '*' matches by prefix
};

}  // namespace

// A known type with a wrong or missing payload must be an error, while an unknown type is Other
// and its payload is not examined. Most error cases end in '*' because the reader adds the
// position to its text, which is pinned in the next test instead.
TEST(ConvaiMessage, DecodesOneFrameEach) {
  const std::vector<Frame> cases = {
      // The tag, anywhere in the object.
      {R"({"audio_event":{"audio_base_64":"AA==","event_id":3},"type":"audio"})", R"(Audio "AA==" 3)"},
      {R"( {"type":"audio","audio_event":{"audio_base_64":"","event_id":null}} )", R"(Audio "" -)"},
      {R"({"type":"audio","audio_event":{"event_id":1}})", "ERR:missing field `audio_base_64`*"},
      {R"({"type":"audio","audio_event":{"audio_base_64":"A","event_id":-1}})", "ERR:invalid value: integer `-1`, expected u64*"},
      {R"({"type":"audio","audio_event":{"audio_base_64":"A","event_id":1.5}})", "ERR:invalid type: floating point `1.5`, expected u64*"},
      {R"({"type":"audio","audio_event":"AA=="})", "ERR:invalid type: string \"AA==\", expected struct AudioEvent*"},
      {R"({"type":"audio"})", "ERR:missing field `audio_event`*"},
      {R"({"type":"audio","audio_event":{"audio_base_64":"A"},"audio_event":{"audio_base_64":"B"}})",
       "ERR:duplicate field `audio_event`*"},
      {R"({"type":"user_transcript","user_transcription_event":{"user_transcript":"hi"}})", R"(UserTranscript "hi")"},
      {R"({"type":"user_transcript","user_transcription_event":{"user_transcript":null}})",
       "ERR:invalid type: null, expected a string*"},
      {R"({"type":"user_transcript","user_transcription_event":7})", "ERR:invalid type: integer `7`, expected struct TranscriptEvent*"},
      {R"({"type":"agent_response","agent_response_event":{}})", "AgentResponse - -"},
      {R"({"type":"agent_response","agent_response_event":{"agent_response":"yes"}})", R"(AgentResponse "yes" -)"},
      {R"({"type":"agent_response","agent_response_event":true})", "ERR:invalid type: boolean `true`, expected struct TextEvent*"},
      {R"({"type":"agent_response_correction","agent_response_correction_event":{"corrected_response":"no","x":1}})",
       R"(AgentCorrection - "no")"},
      {R"({"type":"interruption","interruption_event":{"reason":"user"}})", "Interruption"},
      {R"({"type":"ping","ping_event":{"event_id":1,"ping_ms":null}})", R"(Ping {"event_id":1,"ping_ms":null})"},
      {R"({"type":"ping","ping_event":null})", "Ping null"},
      {R"({"type":"ping"})", "ERR:missing field `ping_event`*"},
      {R"({"type":"conversation_initiation_metadata","conversation_id":"c1"})", R"(InitMeta "c1")"},
      {R"({"type":"conversation_initiation_metadata","conversation_id":null})", "InitMeta -"},
      // Only the top level counts.
      {R"({"type":"conversation_initiation_metadata","conversation_initiation_metadata_event":{"conversation_id":"c1"}})",
       "InitMeta -"},
      {R"({"type":"conversation_initiation_metadata","conversation_id":5})", "ERR:invalid type: integer `5`, expected a string*"},
      // Unknown or wrong-case types, whatever else they hold.
      {R"({"type":"Audio","audio_event":5})", "Other"},
      {R"({"type":"vad_score","vad_score_event":{"vad_score":0.5}})", "Other"},
      {R"({"type":""})", "Other"},
      {R"({"type":"audio","type":"audio","audio_event":{"audio_base_64":""}})", "ERR:duplicate field `type`*"},
      {R"({"audio_event":{"audio_base_64":""}})", "ERR:missing field `type`*"},
      {R"({"type":1})", "ERR:invalid type: integer `1`, expected variant identifier*"},
      {R"("audio")", "ERR:invalid type: string \"audio\", expected internally tagged enum ConvaiMessage*"},
      {"null", "ERR:invalid type: null, expected internally tagged enum ConvaiMessage*"},
      {R"({"type":"interruption"} {"type":"interruption"})", "ERR:trailing characters*"},
      {R"({"type":"audio",)", "ERR:*"},
      {"", "ERR:*"},
  };
  for (const auto& c : cases) {
    const std::string got = summary(c.text);
    // The asterisk is cut off before comparing: "ERR:*" becomes "ERR:", so any failure passes but
    // a decoded message such as "Other" does not.
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << c.text << "\n  got: " << got;
    } else {
      // Without an asterisk the whole line must match, including the - for absent fields.
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(ConvaiMessage, FailuresCarryThePosition) {
  // The frame is 15 characters long, so column 15 is its closing brace: the missing field is found
  // only when the object ends.
  EXPECT_EQ(summary(R"({"type":"ping"})"), "ERR:missing field `ping_event` at line 1 column 15");
  // Nesting past the reader's limit is one failure, not a crash.
  const std::string deep = R"({"type":"ping","ping_event":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The 200 closing brackets balance the opening ones, which leaves the depth as the only reason
  // to fail. The error comes back as an ordinary result, like any other bad frame.
  EXPECT_TRUE(summary(deep).starts_with("ERR:recursion limit exceeded")) << summary(deep);
}

// The two inputs cover base64 with and without padding; the exact comparison also rules out spaces
// in the JSON.
TEST(ConvaiMessage, AudioMessageIsCompactBase64) {
  const std::vector<std::uint8_t> one{0};
  // One byte has 8 bits, filled up to 12 with zeros: two symbols, AA, then two = signs to complete
  // the group of four.
  EXPECT_EQ(convai_audio_message(one), R"({"user_audio_chunk":"AA=="})");
  const std::vector<std::uint8_t> three{'f', 'o', 'o'};
  // Three bytes make 24 bits, exactly four symbols, so no padding follows.
  EXPECT_EQ(convai_audio_message(three), R"({"user_audio_chunk":"Zm9v"})");
}
