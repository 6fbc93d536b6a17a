// The live speech services' server messages (Deepgram's listen socket and AssemblyAI's streaming
// socket): read from the sorted tree and in text order, each gives the same message or fails in
// both; Deepgram's one-pass reader, wherever it reads a message, gives exactly the tree's; a
// message that reads maps to events without failing.
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/speech/remote/assemblyai_stream.hpp"
#include "engine/speech/remote/deepgram_scan.hpp"
#include "engine/speech/remote/deepgram_stream.hpp"
#include "fuzz/record_forms.hpp"

using namespace nuvro;
namespace aai = nuvro::speech::assemblyai;
namespace dg = nuvro::speech::deepgram;

namespace {

// Every float of a message by its bits, and its free-form value as text: records that compare
// equal can still differ in -0 against 0.
void exact_parts(const dg::WsMessage& m, std::vector<std::uint32_t>& bits, std::string& any) {
  const auto put = [&](std::optional<float> f) { bits.push_back(f ? std::bit_cast<std::uint32_t>(*f) : 1U); };
  if (auto* r = std::get_if<dg::ResultsMessage>(&m.value)) {
    put(r->start);
    put(r->duration);
    for (const auto& a : r->channel.alternatives) {
      put(a.confidence);
      for (const auto& w : a.words) {
        put(w.start);
        put(w.end);
        put(w.confidence);
      }
    }
  } else if (auto* md = std::get_if<dg::MetadataMessage>(&m.value)) {
    if (md->model_info) any = json_dump(*md->model_info);
  } else if (auto* s = std::get_if<dg::SpeechStartedMessage>(&m.value)) {
    put(s->timestamp);
  } else if (auto* u = std::get_if<dg::UtteranceEndMessage>(&m.value)) {
    put(u->last_word_end);
  }
}

bool identical(const dg::WsMessage& a, const dg::WsMessage& b) {
  std::vector<std::uint32_t> bits_a, bits_b;
  std::string any_a, any_b;
  exact_parts(a, bits_a, any_a);
  exact_parts(b, bits_b, any_b);
  return a == b && bits_a == bits_b && any_a == any_b;
}

}  // namespace

NUVRO_FUZZ_TARGET(live_stream_messages) {
  const auto text = fuzz::as_text(data, size);
  const auto forms = fuzz::both_forms(text);
  if (!forms) return 0;
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return dg::read_ws_message(v, m); });
  fuzz::agree(*forms, [](const auto& v, ReadMode m) { return aai::read_streaming_message(v, m); });
  if (auto fast = dg::scan_ws_message(text)) {
    const auto tree = dg::parse_ws_message_tree(text);
    fuzz::check(tree && identical(*fast, *tree), "the one-pass reader gives exactly the tree reader's message");
  }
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
