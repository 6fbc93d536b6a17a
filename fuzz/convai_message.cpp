// The Conversational AI frame reader: a frame that decodes reads the same with white space
// around it, and the message written back in its plain form decodes to the same message. The
// audio it carries, when it is base64, encodes back to text that decodes to the same bytes.
#include <string>

#include "engine/base/base64.hpp"
#include "engine/base/json.hpp"
#include "engine/base/overload.hpp"
#include "engine/tts/convai.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using namespace nuvro::tts;
using nuvro::fuzz::check;

namespace {

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json text_event(const ConvaiTextEvent& e) {
  return Json{{"agent_response", opt(e.agent_response)}, {"corrected_response", opt(e.corrected_response)}};
}

// The message in its plain form: the type and the one payload member it reads.
Json plain(const ConvaiMessage& m) {
  return std::visit(
      Overload{
          [](const ConvaiMessage::InitMeta& v) {
            return Json{{"type", "conversation_initiation_metadata"}, {"conversation_id", opt(v.conversation_id)}};
          },
          [](const ConvaiMessage::Audio& v) {
            Json e{{"audio_base_64", v.audio_event.audio_base_64}, {"event_id", nullptr}};
            if (v.audio_event.event_id) e["event_id"] = *v.audio_event.event_id;
            return Json{{"type", "audio"}, {"audio_event", e}};
          },
          [](const ConvaiMessage::UserTranscript& v) {
            return Json{{"type", "user_transcript"},
                        {"user_transcription_event", {{"user_transcript", v.user_transcription_event.user_transcript}}}};
          },
          [](const ConvaiMessage::AgentResponse& v) {
            return Json{{"type", "agent_response"}, {"agent_response_event", text_event(v.agent_response_event)}};
          },
          [](const ConvaiMessage::AgentCorrection& v) {
            return Json{{"type", "agent_response_correction"},
                        {"agent_response_correction_event", text_event(v.agent_response_correction_event)}};
          },
          [](const ConvaiMessage::Interruption&) { return Json{{"type", "interruption"}}; },
          [](const ConvaiMessage::Ping& v) { return Json{{"type", "ping"}, {"ping_event", v.ping_event}}; },
          [](const ConvaiMessage::Other&) { return Json{{"type", "an unknown type"}}; },
      },
      m.value);
}

}  // namespace

NUVRO_FUZZ_TARGET(convai_message) {
  const auto text = fuzz::as_text(data, size);
  auto m = decode_convai_message(text);
  if (!m) return 0;
  const std::string first = json_dump(plain(*m));

  auto spaced = decode_convai_message(" \t" + std::string(text) + "\r\n");
  check(spaced.has_value() && json_dump(plain(*spaced)) == first, "white space around a frame changes nothing");

  auto again = decode_convai_message(first);
  check(again.has_value(), "the plain form decodes");
  check(json_dump(plain(*again)) == first, "the plain form decodes to the same message");

  if (const auto* a = std::get_if<ConvaiMessage::Audio>(&m->value)) {
    auto bytes = base64_decode(a->audio_event.audio_base_64);
    if (bytes) {
      auto back = base64_decode(base64_encode(*bytes));
      check(back.has_value() && *back == *bytes, "decoded audio encodes back to the same bytes");
    }
  }
  return 0;
}
