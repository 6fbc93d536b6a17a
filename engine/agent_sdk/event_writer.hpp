/*
 * Writes one event as a flat record: the kind first, then the fields of whichever alternative the
 * event holds, chosen by std::visit. Field names and their order are set here once for all record
 * types, while the json_field functions decide how a value is stored. Optional strings that are
 * absent are left out.
 */
#pragma once
// The fields of an agent-SDK event, written into any record kind that has the field writers of
// engine/base/record_writer.hpp: the engine's JSON object (agent_sdk_event_to_json), or a
// binding's own.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/agent_sdk/messages.hpp"
#include "engine/base/overload.hpp"
#include "engine/base/record_writer.hpp"
#include "engine/base/record_writer_fields.hpp"

namespace nuvro::agent_sdk {

// Adds fields to `o` without opening or closing it, so a caller can put its own before or after.
// Assistant text and thinking both use "text", so a reader must look at "kind" to tell them apart.
template <class Record>
void write_agent_sdk_event(Record& o, const AgentSdkEvent& e) {
  (void)json_field_str(o, "kind", event_kind(e));
  // Tests presence, not content: an empty string that is set is still passed on, and only an
  // absent one leaves no key.
  auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) (void)json_field_str(o, key, *v);
  };
  // There is no catch-all lambda, so a new event alternative that none of these accepts stops the
  // build until it gets its own fields.
  std::visit(Overload{
                 [&](const event::RunStarted& x) {
                   (void)json_field_str(o, "run_id", x.run_id);
                   // A run with a model but no session id gives "kind", "run_id" and "model" only.
                   opt("model", x.model);
                   opt("session_id", x.session_id);
                 },
                 [&](const event::SystemInit& x) {
                   // Only the session id can be left out here; both lists are passed on even when
                   // empty.
                   opt("session_id", x.session_id);
                   (void)json_field_string_list(o, "tools", x.tools);
                   (void)json_field_string_list(o, "mcp_servers", x.mcp_servers);
                 },
                 [&](const event::AssistantTextDelta& x) { (void)json_field_str(o, "text", x.text); },
                 [&](const event::ThinkingDelta& x) { (void)json_field_str(o, "text", x.text); },
                 [&](const event::ToolUse& x) {
                   (void)json_field_str(o, "tool_use_id", x.tool_use_id);
                   (void)json_field_str(o, "name", x.name);
                   (void)json_field_value(o, "input", x.input);
                 },
                 [&](const event::ToolResult& x) {
                   (void)json_field_str(o, "tool_use_id", x.tool_use_id);
                   (void)json_field_bool(o, "is_error", x.is_error);
                 },
                 [&](const event::Usage& x) {
                   (void)json_field_u64(o, "input_tokens", x.input_tokens);
                   (void)json_field_u64(o, "output_tokens", x.output_tokens);
                   if (x.cost_usd) (void)json_field_cost_usd(o, x.cost_usd);
                 },
                 [&](const event::RunFinished& x) {
                   (void)json_field_str(o, "reason", run_finish_reason_name(x.reason));
                   // The reason is written for every finish, while the session id and result text
                   // appear only when the run has them.
                   opt("session_id", x.session_id);
                   opt("result_text", x.result_text);
                 },
                 [&](const event::Note& x) { (void)json_field_str(o, "message", x.message); },
             },
             e);
}

}  // namespace nuvro::agent_sdk
