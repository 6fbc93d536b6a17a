/*
 * Pins the client events as exact JSON text and maps server frames to at most one item each. A
 * frame goes through parse_server_event, which can fail with a worded error, and then through
 * server_item, which yields an event, a backend error or nothing and numbers audio chunks with the
 * caller's counter. The table folds these outcomes into one string, so error wording and column
 * numbers are part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tts/openai_realtime_codec.hpp"
#include "tests/engine/support/realtime_events.hpp"

using namespace nuvro;
using namespace nuvro::tts;
using namespace nuvro::tts::openai_realtime;
using test_support::describe_item;

namespace {

TEST(OpenAiRealtimeCodec, ClientEventsAreCompactWithSortedMembers) {
  // Missing instructions are sent as an empty string; the member is not left out.
  EXPECT_EQ(session_update({"alloy", std::nullopt, {"audio", "text"}}),
            R"({"session":{"instructions":"","modalities":["audio","text"],"voice":"alloy"},"type":"session.update"})");
  EXPECT_EQ(session_update({"verse", "be brief", {"audio", "text"}}),
            R"({"session":{"instructions":"be brief","modalities":["audio","text"],"voice":"verse"},)"
            R"("type":"session.update"})");
  EXPECT_EQ(audio_append("AA=="), R"({"audio":"AA==","type":"input_audio_buffer.append"})");
  EXPECT_EQ(audio_commit(), R"({"type":"input_audio_buffer.commit"})");
  EXPECT_EQ(response_create(), R"({"type":"response.create"})");
  EXPECT_EQ(response_cancel(), R"({"type":"response.cancel"})");
  EXPECT_EQ(item_create(""),
            R"({"item":{"content":[{"text":"","type":"input_text"}],"role":"user","type":"message"},)"
            R"("type":"conversation.item.create"})");
}

struct Case {
  const char* name;
  const char* frame;
  const char* item;  // "" for nothing; "P:" leads a parse failure's text
};

class OpenAiRealtimeFrames : public testing::TestWithParam<Case> {};

TEST_P(OpenAiRealtimeFrames, GiveOneItemOrNone) {
  const Case& c = GetParam();
  // Starts at 3, so the first audio item shows as #3 and numbering that began again at zero would
  // be noticed.
  std::uint64_t seq = 3;
  std::string got;
  auto e = parse_server_event(c.frame);
  // A failed parse and a parsed frame without an item are kept apart here: the first gives P: and
  // the error text, the second leaves got empty.
  if (!e) {
    got = "P:" + e.error().text();
  } else if (auto item = server_item(*e, seq)) {
    got = describe_item(*item);
  }
  EXPECT_EQ(got, c.item) << c.frame;
  // Audio uses up a number even when its data is empty or bad base64; other items, ignored frames
  // and parse failures leave the counter alone.
  EXPECT_EQ(seq, got.starts_with("audio:") ? 4u : 3u);
}

// Faults inside a complete frame are reported at its last character, not where they stand: the
// delta of 7 sits in column 40, yet the error says 41, the closing brace. Trailing text is
// reported at its first character, column 30 after a frame of 29. Members are checked for the
// types that use them; an unknown type is passed over whatever its body holds.
INSTANTIATE_TEST_SUITE_P(
    All, OpenAiRealtimeFrames,
    testing::Values(
        Case{"audio", R"({"delta":"QUJD","type":"response.audio.delta","response_id":"r"})", "audio:ABC#3"},
        Case{"audio_empty", R"({"type":"response.audio.delta","delta":""})", "audio:#3"},
        Case{"audio_invalid_base64", R"({"type":"response.audio.delta","delta":"QU-D"})", "audio:#3"},
        Case{"audio_without_delta", R"({"type":"response.audio.delta"})",
             "P:missing field `delta` at line 1 column 31"},
        Case{"audio_delta_number", R"({"type":"response.audio.delta","delta":7})",
             "P:invalid type: integer `7`, expected a string at line 1 column 41"},
        Case{"transcript_delta", R"({"type":"response.audio_transcript.delta","delta":"hi"})", "text:hi"},
        Case{"input_transcript",
             R"({"type":"conversation.item.input_audio_transcription.completed","item_id":null,"transcript":"yo"})",
             "heard!:yo"},
        Case{"speech_started", R"({"type":"input_audio_buffer.speech_started","item_id":"i"})", "speech_started"},
        Case{"speech_stopped", R"({"type":"input_audio_buffer.speech_stopped"})", "speech_ended"},
        Case{"cancelled", R"({"type":"response.cancelled"})", "barge_in"},
        Case{"response_done", R"({"type":"response.done","response":{"status":"completed"}})", ""},
        Case{"audio_done", R"({"type":"response.audio.done"})", ""},
        Case{"unknown_type", R"({"type":"session.created","session":{"delta":5}})", ""},
        Case{"wrong_case_type", R"({"type":"Response.Audio.Delta"})", ""},
        Case{"error", R"({"type":"error","error":{"message":"bad key","code":"auth"}})",
             "E:backend rejected request (0): openai realtime: bad key"},
        Case{"error_without_message", R"({"type":"error","error":{"code":"x"}})",
             "P:missing field `message` at line 1 column 37"},
        Case{"error_without_body", R"({"type":"error"})", "P:missing field `error` at line 1 column 16"},
        Case{"missing_type", R"({"delta":"QUJD"})", "P:missing field `type` at line 1 column 16"},
        Case{"repeated_type", R"({"type":"response.done","type":"response.done"})",
             "P:duplicate field `type` at line 1 column 47"},
        Case{"repeated_member", R"({"type":"response.audio.delta","delta":"","delta":""})",
             "P:duplicate field `delta` at line 1 column 53"},
        Case{"type_not_text", R"({"type":5})", "P:invalid type: integer `5`, expected variant identifier at line 1 column 10"},
        Case{"not_an_object", R"(["response.cancelled"])",
             "P:invalid type: sequence, expected internally tagged enum ServerEvent at line 1 column 22"},
        Case{"trailing", R"({"type":"response.cancelled"}{})", "P:trailing characters at line 1 column 30"}),
    [](const auto& info) { return std::string(info.param.name); });

// The arrays are balanced and sit in a member that response.done does not use, so the nesting of
// 200 levels is the cause of the failure.
TEST(OpenAiRealtimeCodec, DeepFramesFailToParse) {
  const std::string deep = R"({"type":"response.done","response":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(parse_server_event(deep));
}

}  // namespace
