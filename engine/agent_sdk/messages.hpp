#pragma once
// Agent-SDK messages as a backend reports them (system, assistant with content blocks, result,
// and anything else as Unknown), the result summary, and the harness events with their
// dictionary forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"

namespace nuvro::agent_sdk {

// ---- content blocks --------------------------------------------------------------------------

namespace block {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};
struct ToolUse {
  std::string id;
  std::string name;
  Json input;  // null when absent
  bool operator==(const ToolUse&) const = default;
};
struct ToolResult {
  std::string tool_use_id;
  Json content;  // null when absent
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};
}  // namespace block

using ContentBlock = std::variant<block::Text, block::Thinking, block::ToolUse, block::ToolResult>;

// Tagged by "kind": a name, or in set-aside mode its index 0 to 3.
ReadResult<ContentBlock> read_content_block(const Json& v, ReadMode mode = ReadMode::SetAside);

// ---- result summary --------------------------------------------------------------------------

struct UsageSummary {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  bool operator==(const UsageSummary&) const = default;
};

// An object of the four counts, or a list of up to four of them in that order.
ReadResult<UsageSummary> read_usage_summary(const Json& v, ReadMode mode = ReadMode::Value);

struct ResultSummary {
  std::string subtype;
  std::optional<std::string> result;
  std::optional<std::string> session_id;
  std::uint32_t num_turns = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<double> cost_usd;
  UsageSummary usage;
  bool is_error = false;
  bool operator==(const ResultSummary&) const = default;
};

// The dictionary of a headless run: optional texts, duration and cost only when present (a
// cost that is not finite as null), usage with all four counts.
Json result_summary_to_json(const ResultSummary& r);

// ---- messages --------------------------------------------------------------------------------

namespace message {
struct System {
  std::optional<std::string> subtype;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::vector<std::string> tools;
  std::vector<std::string> mcp_servers;
  bool operator==(const System&) const = default;
};
struct Assistant {
  std::vector<ContentBlock> blocks;
  bool operator==(const Assistant&) const = default;
};
struct Result {
  ResultSummary summary;
  bool operator==(const Result&) const = default;
};
// Any other "type": nothing is read. A reader that could not make sense of a message may keep
// why here; the harness reports it as a note.
struct Unknown {
  std::optional<std::string> read_error;
  bool operator==(const Unknown&) const = default;
};
}  // namespace message

using AgentSdkMessage = std::variant<message::System, message::Assistant, message::Result, message::Unknown>;

// Tagged by "type", a string ("system", "assistant", "result"; anything else is Unknown).
ReadResult<AgentSdkMessage> read_agent_sdk_message(const Json& v);

// ---- events ----------------------------------------------------------------------------------

enum class RunFinishReason : std::uint8_t { Completed, MaxTurns, BudgetExhausted, Interrupted, Error };
std::string_view run_finish_reason_name(RunFinishReason r);  // "completed", ...

namespace event {
struct RunStarted {
  std::string run_id;
  std::optional<std::string> model;
  std::optional<std::string> session_id;
  bool operator==(const RunStarted&) const = default;
};
struct SystemInit {
  std::optional<std::string> session_id;
  std::vector<std::string> tools;
  std::vector<std::string> mcp_servers;
  bool operator==(const SystemInit&) const = default;
};
struct AssistantTextDelta {
  std::string text;
  bool operator==(const AssistantTextDelta&) const = default;
};
struct ThinkingDelta {
  std::string text;
  bool operator==(const ThinkingDelta&) const = default;
};
struct ToolUse {
  std::string tool_use_id;
  std::string name;
  Json input;
  bool operator==(const ToolUse&) const = default;
};
struct ToolResult {
  std::string tool_use_id;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
  bool operator==(const Usage&) const = default;
};
struct RunFinished {
  RunFinishReason reason = RunFinishReason::Completed;
  std::optional<std::string> session_id;
  std::optional<std::string> result_text;
  bool operator==(const RunFinished&) const = default;
};
struct Note {
  std::string message;
  bool operator==(const Note&) const = default;
};
}  // namespace event

using AgentSdkEvent = std::variant<event::RunStarted, event::SystemInit, event::AssistantTextDelta,
                                   event::ThinkingDelta, event::ToolUse, event::ToolResult, event::Usage,
                                   event::RunFinished, event::Note>;

std::string_view event_kind(const AgentSdkEvent& e);  // "run_started", ...
// {"kind", fields}: absent optionals left out, lists always, a cost that is not finite as null.
Json agent_sdk_event_to_json(const AgentSdkEvent& e);

}  // namespace nuvro::agent_sdk
