#pragma once
// Realtime events and items as short texts, so a test compares a whole sequence at once:
// "audio:<bytes>#<seq>", "text:<t>" / "text!:<t>" (final), "heard:<t>" / "heard!:<t>",
// "speech_started", "speech_ended", "barge_in", "done", and "E:<display text>" for an error.
#include <string>
#include <vector>

#include "engine/base/overload.hpp"
#include "engine/tts/engine.hpp"

namespace nuvro::test_support {

inline std::string describe_event(const tts::RealtimeEvent& e) {
  using E = tts::RealtimeEvent;
  return std::visit(
      Overload{
          [](const E::AudioOut& a) {
            const auto& b = a.chunk.bytes;
            return "audio:" + (b ? std::string(b->begin(), b->end()) : std::string()) + "#" +
                   std::to_string(a.chunk.seq) + (a.chunk.is_final ? "(final)" : "");
          },
          [](const E::OutboundText& t) { return std::string(t.is_final ? "text!:" : "text:") + t.text; },
          [](const E::InboundTranscript& t) { return std::string(t.is_final ? "heard!:" : "heard:") + t.text; },
          [](const E::UserSpeechStarted&) { return std::string("speech_started"); },
          [](const E::UserSpeechEnded&) { return std::string("speech_ended"); },
          [](const E::BargeIn&) { return std::string("barge_in"); },
          [](const E::Done&) { return std::string("done"); },
          [](const auto& other) { return std::string("other:") + std::string(tts::RealtimeEvent{other}.kind()); },
      },
      e.value);
}

inline std::string describe_item(const tts::RealtimeItem& item) {
  return item ? describe_event(*item) : "E:" + item.error().display();
}

inline std::vector<std::string> describe_events(const std::vector<tts::RealtimeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe_event(e));
  return out;
}

}  // namespace nuvro::test_support
