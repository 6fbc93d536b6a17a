/*
 * Turns JSON from an agent backend into typed messages, content blocks and result summaries, and
 * produces the JSON or the names for results and events. Reading runs top down: a tag selects the
 * variant, the remaining entries go to read_record with a field table, and a callback stores a
 * value by its index in that table. Assistant messages go on to read_content_block, results to
 * read_result_summary and then read_usage_summary. Failures come back as the unexpected side of
 * the result, never as a half-filled value. Tables, switches and variants are tied together only
 * by position, so they have to change together.
 */
#include "engine/agent_sdk/messages.hpp"

#include <array>
#include <utility>

#include "engine/agent_sdk/event_writer.hpp"
#include "engine/agent_sdk/read_pieces.hpp"
#include "engine/base/overload.hpp"
#include "engine/base/record_writer.hpp"
#include "engine/base/record_writer_fields.hpp"

namespace nuvro::agent_sdk {

namespace {

// The position is the variant number that read_content_block switches on: "tool_use" is 2 and
// lands in case 2. In set-aside mode a bare index is a valid tag too, so reordering also changes
// what a numeric kind means.
constexpr std::string_view kBlockKinds[] = {"text", "thinking", "tool_use", "tool_result"};
constexpr TaggedSpec kBlockSpec{"kind", "internally tagged enum ContentBlock", kBlockKinds};
constexpr FieldSpec kTextFields[] = {{"text", false}};
constexpr RecordSpec kTextSpec{"struct variant ContentBlock::Text", kTextFields};
// Thinking has the same single field as Text and so shares its table; only the name text differs.
constexpr RecordSpec kThinkingSpec{"struct variant ContentBlock::Thinking", kTextFields};
constexpr FieldSpec kToolUseFields[] = {{"id", false}, {"name", false}, {"input", false}};
constexpr RecordSpec kToolUseSpec{"struct variant ContentBlock::ToolUse", kToolUseFields};
constexpr FieldSpec kToolResultFields[] = {{"tool_use_id", false}, {"content", false}, {"is_error", false}};
constexpr RecordSpec kToolResultSpec{"struct variant ContentBlock::ToolResult", kToolResultFields};

// This order serves both the pointer array in read_usage_summary and the list form of a usage
// value: [10, 5] sets input_tokens to 10 and output_tokens to 5, and both cache counts stay 0.
constexpr FieldSpec kUsageFields[] = {{"input_tokens", false},
                                      {"output_tokens", false},
                                      {"cache_creation_input_tokens", false},
                                      {"cache_read_input_tokens", false}};
constexpr RecordSpec kUsageSpec{"struct UsageSummary", kUsageFields};
// Positions are the case numbers in read_result_summary, where the default branch is position 7,
// is_error. A field appended here without its own case would end up in is_error.
constexpr FieldSpec kResultFields[] = {{"subtype", false},     {"result", false},   {"session_id", false},
                                       {"num_turns", false},   {"duration_ms", false}, {"cost_usd", false},
                                       {"usage", false},       {"is_error", false}};
constexpr RecordSpec kResultSpec{"struct ResultSummary", kResultFields};
constexpr FieldSpec kSystemFields[] = {
    {"subtype", false}, {"session_id", false}, {"model", false}, {"tools", false}, {"mcp_servers", false}};
constexpr RecordSpec kSystemSpec{"struct variant AgentSdkMessage::System", kSystemFields};
constexpr FieldSpec kAssistantFields[] = {{"blocks", false}};
constexpr RecordSpec kAssistantSpec{"struct variant AgentSdkMessage::Assistant", kAssistantFields};

// Unknown takes every other string; an index is never accepted (the message is read as a value).
constexpr std::string_view kMessageTypes[] = {"system", "assistant", "result"};
// The trailing 3 is the variant given for a type outside the table, one past the last index, which
// takes read_agent_sdk_message to its default branch.
constexpr TaggedSpec kMessageSpec{"type", "internally tagged enum AgentSdkMessage", kMessageTypes, 3};

constexpr ReadMode kAside = ReadMode::SetAside;

using namespace pieces;

ReadResult<ResultSummary> read_result_summary(const Json& v) {
  ResultSummary s;
  auto r = read_record(v, kResultSpec, kAside, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(s.subtype, str(x));
      case 1: return assign(s.result, opt_str(x));
      case 2: return assign(s.session_id, opt_str(x));
      case 3: return assign(s.num_turns, read_u32(x));
      case 4: return assign(s.duration_ms, read_optional(x, [](const Json& y) { return read_u64(y); }));
      case 5: return assign(s.cost_usd, read_optional(x, [](const Json& y) { return read_f64(y); }));
      case 6: return assign(s.usage, read_usage_summary(x, kAside));
      default: return assign(s.is_error, read_bool(x));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return s;
}

}  // namespace

// The mode governs only how the tag is read; the entries left over are read as set-aside values
// whichever mode the caller passes.
ReadResult<ContentBlock> read_content_block(const Json& v, ReadMode mode) {
  auto t = read_tagged(v, kBlockSpec, mode);
  if (!t) return std::unexpected(std::move(t.error()));
  ContentBlock out;
  ReadResult<void> r;
  switch (t->variant) {
    case 0:
    // Both kinds hold one string, so they share the read, and the variant number is tested again
    // to pick the spec and then the block type.
    case 1: {
      std::string text;
      r = read_record(t->rest, t->variant == 0 ? kTextSpec : kThinkingSpec, kAside,
                      [&](std::size_t, const Json& x) -> ReadResult<void> { return assign(text, str(x)); });
      // The block is built before r is looked at. The check after the switch returns the error
      // instead, so a block from a failed read does not leave the function.
      if (t->variant == 0) out = block::Text{std::move(text)};
      else out = block::Thinking{std::move(text)};
      break;
    }
    case 2: {
      block::ToolUse b;
      r = read_record(t->rest, kToolUseSpec, kAside, [&](std::size_t field, const Json& x) -> ReadResult<void> {
        switch (field) {
          case 0: return assign(b.id, str(x));
          case 1: return assign(b.name, str(x));
          // Stored as it comes with no type check, since a tool's input may have any JSON shape.
          default: b.input = x; return {};
        }
      });
      out = std::move(b);
      break;
    }
    default: {
      block::ToolResult b;
      r = read_record(t->rest, kToolResultSpec, kAside, [&](std::size_t field, const Json& x) -> ReadResult<void> {
        switch (field) {
          case 0: return assign(b.tool_use_id, str(x));
          case 1: b.content = x; return {};
          default: return assign(b.is_error, read_bool(x));
        }
      });
      out = std::move(b);
      break;
    }
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

ReadResult<UsageSummary> read_usage_summary(const Json& v, ReadMode mode) {
  UsageSummary u;
  // Pointers into u in the order of kUsageFields, so the field index picks the target directly:
  // index 1 writes output_tokens.
  std::uint64_t* const counts[] = {&u.input_tokens, &u.output_tokens, &u.cache_creation_input_tokens,
                                   &u.cache_read_input_tokens};
  auto r = read_record(v, kUsageSpec, mode,
                       [&](std::size_t field, const Json& x) -> ReadResult<void> { return assign(*counts[field], read_u64(x)); });
  if (!r) return std::unexpected(std::move(r.error()));
  return u;
}

ReadResult<AgentSdkMessage> read_agent_sdk_message(const Json& v) {
  // Value mode covers this tag only. Everything below is read with kAside, so a block inside an
  // assistant message may give its kind as an index although the message may not do so for its
  // type.
  auto t = read_tagged(v, kMessageSpec, ReadMode::Value);
  if (!t) return std::unexpected(std::move(t.error()));
  switch (t->variant) {
    case 0: {
      message::System m;
      auto r = read_record(t->rest, kSystemSpec, kAside, [&](std::size_t field, const Json& x) -> ReadResult<void> {
        switch (field) {
          case 0: return assign(m.subtype, opt_str(x));
          case 1: return assign(m.session_id, opt_str(x));
          case 2: return assign(m.model, opt_str(x));
          case 3: return assign(m.tools, str_list(x));
          default: return assign(m.mcp_servers, str_list(x));
        }
      });
      if (!r) return std::unexpected(std::move(r.error()));
      return m;
    }
    case 1: {
      message::Assistant m;
      auto r = read_record(t->rest, kAssistantSpec, kAside, [&](std::size_t, const Json& x) -> ReadResult<void> {
        // The lambda is needed to pass the mode, because a default argument is lost when a
        // function is handed over as a callable.
        return assign(m.blocks, read_list(x, [](const Json& y) { return read_content_block(y, kAside); }));
      });
      if (!r) return std::unexpected(std::move(r.error()));
      return m;
    }
    case 2: {
      // The summary's fields sit beside "type" in the same object, so the remaining entries are
      // the summary itself: {"type": "result", "num_turns": 3} gives summary.num_turns 3.
      auto s = read_result_summary(t->rest);
      if (!s) return std::unexpected(std::move(s.error()));
      return message::Result{std::move(*s)};
    }
    // An unfamiliar type counts as a successful read, with read_error left empty.
    default: return message::Unknown{};
  }
}

Json result_summary_to_json(const ResultSummary& r) {
  Json o = record_begin();
  (void)json_field_str(o, "subtype", r.subtype);
  if (r.result) (void)json_field_str(o, "result", *r.result);
  if (r.session_id) (void)json_field_str(o, "session_id", *r.session_id);
  (void)json_field_u32(o, "num_turns", r.num_turns);
  if (r.duration_ms) (void)json_field_u64(o, "duration_ms", *r.duration_ms);
  if (r.cost_usd) (void)json_field_cost_usd(o, r.cost_usd);
  // Built as an object of its own and then moved into o, so the counts are nested under "usage",
  // even when they are all 0.
  Json usage = record_begin();
  (void)json_field_u64(usage, "input_tokens", r.usage.input_tokens);
  (void)json_field_u64(usage, "output_tokens", r.usage.output_tokens);
  (void)json_field_u64(usage, "cache_creation_input_tokens", r.usage.cache_creation_input_tokens);
  (void)json_field_u64(usage, "cache_read_input_tokens", r.usage.cache_read_input_tokens);
  (void)json_field_value(o, "usage", std::move(usage));
  (void)json_field_bool(o, "is_error", r.is_error);
  return o;
}

std::string_view run_finish_reason_name(RunFinishReason r) {
  constexpr std::array<std::string_view, 5> kNames{"completed", "max_turns", "budget_exhausted", "interrupted", "error"};
  // The enum value is the index, so r must be a declared enumerator; Error is 4 and gives "error".
  // The view points at a string literal and outlives the call.
  return kNames[std::size_t(r)];
}

std::string_view event_kind(const AgentSdkEvent& e) {
  constexpr std::array<std::string_view, 9> kKinds{"run_started", "system_init", "assistant_text_delta",
                                                   "thinking_delta", "tool_use", "tool_result",
                                                   "usage", "run_finished", "note"};
  // The names follow the order of the alternatives in AgentSdkEvent: event::Usage has index 6 and
  // gives "usage". A new alternative needs its name at the same position.
  return kKinds[e.index()];
}

Json agent_sdk_event_to_json(const AgentSdkEvent& e) {
  Json o = record_begin();
  write_agent_sdk_event(o, e);
  return o;
}

}  // namespace nuvro::agent_sdk
