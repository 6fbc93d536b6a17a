// Codex output lines never fail: a line without a bracketed or braced JSON value (after
// trimming) is one text delta of the line and a line feed, a JSON one gives one event with a
// kind, a line of only line feeds nothing. The output splitter round-trips lines without CR.
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/coding_cli/codex_vendor.hpp"
#include "engine/coding_cli/headless.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(codex_stream) {
  const std::string_view text = fuzz::as_text(data, size);
  coding_cli::CodexStreamMapper mapper;
  auto events = mapper.map_line(text);
  check(events.has_value(), "the mapper never fails");
  std::string_view line = text;
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) {
    check(events->empty(), "line feeds alone give nothing");
  } else {
    check(events->size() == 1, "one event per line");
    if (auto* d = std::get_if<coding_cli::event::AssistantTextDelta>(&events->front()))
      check(d->text == std::string(line) + "\n" || json_parse(trim_white_space(line)).has_value(),
            "a text delta is the line itself unless the line is JSON");
    check(coding_cli::event_to_json(events->front()).contains("kind"), "the dict names its kind");
  }

  // Joining the split lines with line feeds gives the text back, when it holds no CR.
  if (text.find('\r') == std::string_view::npos) {
    std::string joined;
    for (auto l : coding_cli::split_output_lines(text)) joined.append(l).push_back('\n');
    std::string expected(text);
    if (!expected.empty() && expected.back() != '\n') expected.push_back('\n');
    check(joined == expected, "split lines join back to the text");
  }
  return 0;
}
