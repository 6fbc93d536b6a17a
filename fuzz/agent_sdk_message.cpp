// Agent-SDK messages from a backend: a result's summary written as the run's dictionary reads
// back as the same summary, and every message that reads maps to events that write.
#include <string>

#include "engine/agent_sdk/messages.hpp"
#include "engine/base/json.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(agent_sdk_message) {
  const auto value = json_parse(fuzz::as_text(data, size));
  if (!value) return 0;
  const auto msg = agent_sdk::read_agent_sdk_message(*value);
  if (!msg) {
    check(!msg.error().message.empty(), "a refusal says why");
    return 0;
  }
  if (const auto* r = std::get_if<agent_sdk::message::Result>(&*msg)) {
    Json written = agent_sdk::result_summary_to_json(r->summary);
    written["type"] = "result";
    const auto again = agent_sdk::read_agent_sdk_message(written);
    check(again.has_value(), "a written summary reads again");
    check(std::get<agent_sdk::message::Result>(*again).summary == r->summary, "as the same summary");
  }
  if (const auto* a = std::get_if<agent_sdk::message::Assistant>(&*msg)) {
    for (const auto& b : a->blocks) {
      if (const auto* t = std::get_if<agent_sdk::block::Text>(&b)) {
        const Json e = agent_sdk::agent_sdk_event_to_json(agent_sdk::event::AssistantTextDelta{t->text});
        check(e["text"] == t->text, "a text block's event carries its text");
      }
    }
  }
  return 0;
}
