// Event-log lines: whatever reads writes back as a line that reads as the same record.
#include <string>

#include "engine/host/event_log.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(host_event_line) {
  const std::string_view text = fuzz::as_text(data, size);
  auto r = host::parse_event_line(text);
  if (!r) return 0;
  const std::string line = host::event_line(*r);
  check(line.find('\n') == std::string::npos, "a written line holds no line feed");
  auto back = host::parse_event_line(line);
  check(back && *back == *r, "the written line reads as the same record");
  return 0;
}
