/*
 * Pins the exact JSON text the client sends and the events drawn from server frames. An incoming
 * frame takes two steps: parse_server_message gives a message or nothing, and server_events turns
 * the message into events while it advances a sequence counter owned by the caller. The table of
 * frames runs both steps and compares a short text for each event. The last test covers how the
 * connect URL takes the key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tts/gemini_live.hpp"
#include "engine/tts/gemini_live_codec.hpp"
#include "tests/engine/support/realtime_events.hpp"

using namespace nuvro;
using namespace nuvro::tts;
using namespace nuvro::tts::gemini_live;
using test_support::describe_events;

namespace {

// The comparison is byte for byte, so member order and spacing count: generation_config, model and
// system_instruction must come out in alphabetical order.
TEST(GeminiLiveCodec, ClientMessagesAreCompactWithSortedMembers) {
  SetupSettings s{"models/gemini-2.0-flash-live-001", "Puck", std::nullopt, {"AUDIO"}};
  EXPECT_EQ(setup_message(s),
            R"({"setup":{"generation_config":{"response_modalities":["AUDIO"],"speech_config":{"voice_config":)"
            R"({"prebuilt_voice_config":{"voice_name":"Puck"}}}},"model":"models/gemini-2.0-flash-live-001"}})");
  // An empty instruction is still an instruction: the member is sent with empty text. With
  // std::nullopt, as above, it is left out altogether.
  s.instructions = "";
  EXPECT_EQ(setup_message(s),
            R"({"setup":{"generation_config":{"response_modalities":["AUDIO"],"speech_config":{"voice_config":)"
            R"({"prebuilt_voice_config":{"voice_name":"Puck"}}}},"model":"models/gemini-2.0-flash-live-001",)"
            R"("system_instruction":{"parts":[{"text":""}]}}})");
  EXPECT_EQ(audio_message("AA=="),
            R"({"realtime_input":{"media_chunks":[{"data":"AA==","mime_type":"audio/pcm;rate=16000"}]}})");
  // Quotes are escaped, but é goes out as plain UTF-8 and not as an escape sequence.
  EXPECT_EQ(text_message("h\u00e9 \"x\""),
            "{\"client_content\":{\"turn_complete\":true,\"turns\":[{\"parts\":[{\"text\":\"h\u00e9 \\\"x\\\"\"}],"
            "\"role\":\"user\"}]}}");
  EXPECT_EQ(interrupt_message(), R"({"client_content":{"turn_complete":true,"turns":[]}})");
}

struct Case {
  const char* name;
  const char* frame;
  std::vector<std::string> events;  // empty also for a frame that is ignored
};

class GeminiLiveFrames : public testing::TestWithParam<Case> {};

TEST_P(GeminiLiveFrames, GiveTheirEventsOrNothing) {
  const Case& c = GetParam();
  // Starts away from zero to show that numbering continues from the caller's counter: the full
  // case labels its two audio chunks 5 and 6 and leaves 7.
  std::uint64_t seq = 5;
  std::vector<RealtimeEvent> events;
  // A refused frame and a valid frame with nothing to report both leave the list empty, so the
  // table does not tell them apart.
  if (auto m = parse_server_message(c.frame)) events = server_events(*m, seq);
  // Order counts too. In the full case, the audio of a part comes before its text although the
  // frame has them the other way round, and barge_in comes last although interrupted is the first
  // member.
  EXPECT_EQ(describe_events(events), c.events) << c.frame;
  std::uint64_t audio = 0;
  // holds_alternative gives a bool, which adds as 0 or 1. A chunk left empty by bad base64 counts
  // as well; a dropped MIME type does not.
  for (const auto& e : events) audio += std::holds_alternative<RealtimeEvent::AudioOut>(e.value);
  EXPECT_EQ(seq, 5 + audio);
}

// "QUJD" is "ABC"; "AAAA" three zero bytes.
INSTANTIATE_TEST_SUITE_P(
    All, GeminiLiveFrames,
    testing::Values(
        Case{"full",
             R"({"serverContent":{"interrupted":true,"outputTranscription":{"text":"said"},)"
             R"("inputTranscription":{"text":"heard"},"modelTurn":{"parts":[)"
             R"({"text":"one","inlineData":{"mimeType":"audio/pcm;rate=24000","data":"QUJD"}},)"
             R"({"inlineData":{"data":"QQ==","mimeType":"audio/x"}}]}}})",
             {"audio:ABC#5", "text:one", "audio:A#6", "heard!:heard", "text!:said", "barge_in"}},
        Case{"no_server_content", R"({"setupComplete":{},"usageMetadata":{"x":1}})", {}},
        Case{"server_content_null", R"({"serverContent":null})", {}},
        Case{"turn_complete_only", R"({"serverContent":{"turnComplete":true}})", {}},
        Case{"interrupted_false_or_null", R"({"serverContent":{"interrupted":false,"turnComplete":null}})", {}},
        Case{"other_mime_dropped",
             R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"image/png","data":"QUJD"}}]}}})", {}},
        Case{"mime_case_sensitive",
             R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"Audio/pcm","data":"QUJD"}}]}}})", {}},
        Case{"invalid_base64_empty_chunk",
             R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"QU*D"}}]}}})",
             {"audio:#5"}},
        Case{"concatenated_padding",
             R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"QQ==Qg==\n"}}]}}})",
             {"audio:AB#5"}},
        Case{"model_turn_without_parts", R"({"serverContent":{"modelTurn":{}}})", {}},
        Case{"unknown_members_skipped", R"({"serverContent":{"ServerContentX":1,"modelTurn":{"parts":[{"text":"t","x":[1]}]}}})",
             {"text:t"}},
        // The whole frame goes when any of it is wrong.
        Case{"parts_null", R"({"serverContent":{"inputTranscription":{"text":"h"},"modelTurn":{"parts":null}}})", {}},
        Case{"turn_complete_number", R"({"serverContent":{"inputTranscription":{"text":"h"},"turnComplete":1}})", {}},
        Case{"transcription_without_text",
             R"({"serverContent":{"modelTurn":{"parts":[{"text":"t"}]},"inputTranscription":{}}})", {}},
        Case{"inline_without_mime", R"({"serverContent":{"modelTurn":{"parts":[{"text":"t"},{"inlineData":{"data":"QQ=="}}]}}})",
             {}},
        Case{"inline_without_data",
             R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm"}}]}}})", {}},
        Case{"repeated_member", R"({"serverContent":{"interrupted":true,"interrupted":true}})", {}},
        Case{"repeated_top_member", R"({"serverContent":{"interrupted":true},"serverContent":null})", {}},
        Case{"camel_case_exact", R"({"server_content":{"interrupted":true}})", {}},
        Case{"not_an_object", R"([{"serverContent":{"interrupted":true}}])", {}},
        Case{"trailing_characters", R"({"serverContent":{"interrupted":true}} {})", {}},
        Case{"malformed", R"({"serverContent":)", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The brackets balance, so the frame is valid JSON and its interrupted member alone would give an
// event. The nesting of 200 arrays is what gets it refused, even inside an unknown member.
TEST(GeminiLiveCodec, DeepFramesAreIgnored) {
  const std::string deep = R"({"serverContent":{"interrupted":true},"x":)" + std::string(200, '[') +
                           std::string(200, ']') + "}";
  EXPECT_FALSE(parse_server_message(deep));
}

}  // namespace

TEST(GeminiLiveConnectUrl, AppendsTheKeyFormEncoded) {
  // Form encoding turns the space into + and é into its two UTF-8 bytes, %C3%A9. The characters &,
  // = and / are escaped so that they cannot be taken for parts of the URL.
  EXPECT_EQ(gemini_live_connect_url("wss://h/ws/x", "a b&c=d/é"), "wss://h/ws/x?key=a+b%26c%3Dd%2F%C3%A9");
  // A URL that already has a query gets the key after &, not after a second question mark.
  EXPECT_EQ(gemini_live_connect_url("wss://h/ws/x?alt=1", "k"), "wss://h/ws/x?alt=1&key=k");
}
