// Claude Code stream lines: a line that is JSON (after trimming) gives exactly one event whose
// dict has a kind, any other non-blank line the malformed-json error, a blank one nothing.
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/coding_cli/claude_mapper.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(claude_stream) {
  const std::string_view line = fuzz::as_text(data, size);
  coding_cli::ClaudeStreamMapper mapper;
  auto events = mapper.map_line(line);
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) {
    check(events && events->empty(), "a blank line gives nothing");
    return 0;
  }
  const bool is_json = json_parse_ordered(trimmed).has_value();
  if (!events) {
    check(!is_json, "only text that is not JSON fails");
    check(events.error().display().starts_with("malformed json: "), "the failure is malformed json");
    return 0;
  }
  check(is_json && events->size() == 1, "one event per JSON line");
  Json dict = coding_cli::event_to_json(events->front());
  check(dict.is_object() && dict.contains("kind") && dict["kind"].is_string(), "the dict names its kind");
  return 0;
}
