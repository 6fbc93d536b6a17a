// The streamed tool-call parser and parse_tool_args. The input is one delta per line, the
// first byte choosing the provider. An OpenAI delta applied whole ends as the same calls as
// its elements applied one delta each; every call's argument text is read as parse_tool_args
// promises.
#include <string>
#include <vector>

#include "engine/agent/tool_call_parser.hpp"
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using namespace nuvro::agent;
using nuvro::fuzz::check;

namespace {

void check_args(std::string_view raw) {
  const auto args = parse_tool_args(raw);
  if (trim_white_space(raw).empty()) {
    check(args.has_value() && args->is_null(), "blank argument text is null");
    return;
  }
  const auto direct = json_parse(raw);
  check(args.has_value() == direct.has_value(), "arguments read exactly as the JSON reader does");
  if (args) {
    check(json_strict_equal(*args, *direct), "arguments read as the same value");
  } else {
    check(args.error().kind() == CoreError::Kind::Tool, "an argument failure is a tool error");
  }
}

}  // namespace

NUVRO_FUZZ_TARGET(tool_call) {
  std::string_view text = fuzz::as_text(data, size);
  check_args(text);
  if (text.empty()) return 0;
  const Provider provider = (text.front() & 1) ? Provider::Anthropic : Provider::OpenAi;
  text.remove_prefix(1);

  ToolCallParser whole(provider);
  ToolCallParser split(provider);
  std::size_t deltas = 0;
  while (!text.empty() && deltas++ < 64) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto delta = json_parse(line);
    if (!delta) continue;
    const auto fed = whole.feed(*delta);
    if (provider == Provider::Anthropic || !delta->is_object() || !delta->contains("tool_calls") ||
        !(*delta)["tool_calls"].is_array()) {
      check(split.feed(*delta).has_value() == fed.has_value(), "the same delta fares the same");
      continue;
    }
    // What an OpenAI delta's earlier elements changed stays applied when a later one fails.
    bool failed = false;
    for (const Json& element : (*delta)["tool_calls"]) {
      Json one = *delta;
      one["tool_calls"] = Json::array({element});
      if (!split.feed(one)) {
        failed = true;
        break;
      }
    }
    check(failed == !fed.has_value(), "a delta fails where one of its elements does");
  }
  const auto calls = whole.finish();
  check(whole.finished(), "finish ends the stream");
  check(calls == split.finish(), "whole and split deltas give the same calls");
  for (const auto& call : calls) check_args(call.arguments_raw);
  return 0;
}
