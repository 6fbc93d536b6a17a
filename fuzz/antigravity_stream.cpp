// Antigravity stream lines: a JSON line (after trimming) gives exactly one event with a kind,
// any other non-blank line the malformed-json error, a blank one nothing.
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/coding_cli/antigravity_vendor.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(antigravity_stream) {
  const std::string_view line = fuzz::as_text(data, size);
  coding_cli::AntigravityStreamMapper mapper;
  auto events = mapper.map_line(line);
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) {
    check(events && events->empty(), "a blank line gives nothing");
    return 0;
  }
  const bool is_json = json_parse(trimmed).has_value();
  if (!events) {
    check(!is_json, "only text that is not JSON fails");
    check(events.error().display().starts_with("malformed json: "), "the failure is malformed json");
    return 0;
  }
  check(is_json && events->size() == 1, "one event per JSON line");
  check(coding_cli::event_to_json(events->front()).contains("kind"), "the dict names its kind");
  return 0;
}
