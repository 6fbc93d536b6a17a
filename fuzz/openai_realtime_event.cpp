// OpenAI Realtime server events: read from the sorted tree and in text order they give the same
// event or fail in both; an event that reads puts at most one item out, and only audio advances
// the sequence number.
#include <variant>

#include "engine/tts/openai_realtime_codec.hpp"
#include "fuzz/record_forms.hpp"

using namespace nuvro;
using namespace nuvro::tts::openai_realtime;

NUVRO_FUZZ_TARGET(openai_realtime_event) {
  const auto text = fuzz::as_text(data, size);
  if (auto e = parse_server_event(text)) {
    std::uint64_t seq = 0;
    (void)server_item(*e, seq);
    fuzz::check(seq == (std::holds_alternative<AudioDelta>(*e) ? 1u : 0u), "only audio takes a sequence number");
  }
  const auto forms = fuzz::both_forms(text);
  if (!forms) return 0;
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return read_server_event(v, m); });
  return 0;
}
