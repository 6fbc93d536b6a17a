// The live speech services' server messages (Deepgram's listen socket and AssemblyAI's streaming
// socket): read from the sorted tree and in text order, each gives the same message or fails in
// both; a message that reads maps to events without failing.
#include "engine/speech/remote/assemblyai_stream.hpp"
#include "engine/speech/remote/deepgram_stream.hpp"
#include "fuzz/record_forms.hpp"

using namespace nuvro;
namespace aai = nuvro::speech::assemblyai;
namespace dg = nuvro::speech::deepgram;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto forms = fuzz::both_forms(text);
  if (!forms) return 0;
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return dg::read_ws_message(v, m); });
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return aai::read_streaming_message(v, m); });
  if (auto m = dg::parse_ws_message(text)) {
    if (auto* r = std::get_if<dg::ResultsMessage>(&m->value)) {
      const bool any = !r->channel.alternatives.empty();
      const auto events = dg::results_to_events(*r);
      fuzz::check(events.empty() != any, "Results give events exactly when they have an alternative");
      if (any) {
        const auto& last = events.back().value;
        fuzz::check(std::holds_alternative<speech::StreamEvent::Partial>(last) ||
                        std::holds_alternative<speech::StreamEvent::Final>(last),
                    "Results end in their partial or final");
      }
    } else {
      fuzz::check(dg::ws_message_events(std::move(*m)).size() <= 1, "other messages give at most one event");
    }
  }
  if (auto m = aai::parse_streaming_message(text)) {
    const auto events = aai::streaming_events(std::move(*m));
    fuzz::check(events.size() <= 2, "a message gives at most two events");
  }
  return 0;
}
