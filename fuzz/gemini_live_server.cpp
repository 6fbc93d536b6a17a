// Gemini Live server messages: read from the sorted tree and in text order they give the same
// record or fail in both; a message that reads gives exactly one sequence number per audio part.
#include <variant>

#include "engine/tts/gemini_live_codec.hpp"
#include "fuzz/record_forms.hpp"

using namespace nuvro;
using namespace nuvro::tts::gemini_live;

NUVRO_FUZZ_TARGET(gemini_live_server) {
  const auto text = fuzz::as_text(data, size);
  if (auto m = parse_server_message(text)) {
    std::uint64_t seq = 0;
    const auto events = server_events(*m, seq);
    std::uint64_t audio = 0;
    for (const auto& e : events) audio += std::holds_alternative<nuvro::tts::RealtimeEvent::AudioOut>(e.value);
    fuzz::check(audio == seq, "every audio event takes one sequence number");
  }
  const auto forms = fuzz::both_forms(text);
  if (!forms) return 0;
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return read_server_envelope(v, m); });
  return 0;
}
