#pragma once
// Assembles tool calls that a model streams in pieces (an id and a name, then argument text in
// fragments, several calls interleaved by index) and parses a call's argument text.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"

namespace nuvro::agent {

// Which delta format a parser reads.
enum class Provider : std::uint8_t { OpenAi = 0, Anthropic = 1 };

// "openai" or "anthropic".
std::string_view provider_name(Provider p);

struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // raw JSON text accumulated so far
};

struct ParsedToolCall {
  std::string id;
  std::string name;
  std::string arguments_raw;
  bool operator==(const ParsedToolCall&) const = default;
};

// One parser per stream; used by one task at a time.
class ToolCallParser {
 public:
  explicit ToolCallParser(Provider provider) : provider_(provider) {}

  Provider provider() const { return provider_; }
  bool finished() const { return finished_; }

  // Applies one delta: for OpenAI the `delta` object of one streamed choice, for Anthropic one
  // whole stream event. Fails (kind Tool) with "openai: missing tool_calls",
  // "openai: tool_call missing index" or "anthropic: delta missing index"; what an OpenAI
  // delta's earlier elements changed stays applied. Must not be called once finished.
  Result<void> feed(const Json& delta);

  // The calls, one per index seen, in ascending index order; the parser is finished afterwards.
  std::vector<ParsedToolCall> finish();

 private:
  Result<void> feed_openai(const Json& delta);
  Result<void> feed_anthropic(const Json& delta);

  Provider provider_;
  bool finished_ = false;
  std::map<std::uint32_t, PartialToolCall> entries_;
};

// The argument text as JSON: null when it is empty or only Unicode White_Space; otherwise the
// whole untrimmed text read as one document. Fails (kind Tool) with "tool args parse: " + the
// reader's description + " at line L column C".
Result<Json> parse_tool_args(std::string_view arguments_raw);
inline Result<Json> parse_tool_args(const ParsedToolCall& call) {
  return parse_tool_args(call.arguments_raw);
}

}  // namespace nuvro::agent
