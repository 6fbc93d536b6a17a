// The message-content reader: a content that reads writes an object that reads back as the same
// content and is written the same again; its texts are computed without fault, and its summary
// is no longer than the text it summarises plus "...".
#include <string>

#include "engine/base/json.hpp"
#include "engine/channel/content.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::channel::MessageContent;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(message_content) {
  auto doc = json_parse(fuzz::as_text(data, size));
  if (!doc) return 0;
  auto content = MessageContent::from_json(*doc);
  if (!content) {
    check(!content.error().message.empty(), "a refusal carries a message");
    return 0;
  }
  const Json written = content->to_json();
  auto back = MessageContent::from_json(written);
  check(back.has_value(), "a written content reads back");
  check(*back == *content, "a written content reads back as itself");
  check(back->to_json() == written, "writing is stable");
  const std::string text = content->as_text();
  const std::string summary = content->summary();
  check(summary.size() <= text.size() + 3 || text.empty(), "a summary never grows the text beyond \"...\"");
  check(!content->debug_text().empty(), "every content has a debug form");
  return 0;
}
