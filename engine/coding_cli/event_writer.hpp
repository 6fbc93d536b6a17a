/*
 * Turns an event into a flat set of named fields, led by a "kind" string that tells a reader which
 * other fields to expect. write_cli_event is the entry: it visits the variant, and the type of the
 * held alternative picks the matching write_cli_event_fields. The writers neither open nor close
 * the record, so the caller does both around the call.
 */
#pragma once
// The fields of a coding-CLI event, written into any record kind that has the field writers of
// engine/base/record_writer.hpp: the engine's JSON object (event_to_json), or a binding's own.
#include <variant>

#include "engine/base/record_writer.hpp"
#include "engine/base/record_writer_fields.hpp"
#include "engine/coding_cli/records.hpp"

namespace nuvro::coding_cli {

template <class Record>
void write_cli_event_fields(Record& o, const event::RunStarted& e) {
  json_field_str(o, "kind", "run_started");
  json_field_run_id(o, e.run_id);
  json_field_opt_string(o, "model", e.model);
  json_field_session_id(o, e.session_id);
  json_field_vendor(o, e.vendor);
}
template <class Record>
void write_cli_event_fields(Record& o, const event::SystemInit& e) {
  json_field_str(o, "kind", "system_init");
  Json tools = Json::array();
  // Each tool becomes a Json object of its own, whatever Record is, and the finished array is
  // handed over as one value.
  for (const auto& t : e.tools) {
    Json d = record_begin();
    json_field_str(d, "name", t.name);
    // A tool without a description gets no such key here, rather than a null.
    if (t.description) json_field_str(d, "description", *t.description);
    tools.push_back(std::move(d));
  }
  json_field_value(o, "tools", std::move(tools));
  json_field_mcp_servers_status(o, e.mcp_servers);
  json_field_string_list(o, "plugins", e.plugins);
}
template <class Record>
void write_cli_event_fields(Record& o, const event::AssistantTextDelta& e) {
  json_field_str(o, "kind", "assistant_text_delta");
  json_field_str(o, "text", e.text);
}
template <class Record>
void write_cli_event_fields(Record& o, const event::ToolCallStarted& e) {
  json_field_str(o, "kind", "tool_call_started");
  json_field_str(o, "tool_call_id", e.tool_call_id);
  json_field_str(o, "name", e.name);
  json_field_value(o, "input", e.input);
}
template <class Record>
void write_cli_event_fields(Record& o, const event::ToolCallFinished& e) {
  json_field_str(o, "kind", "tool_call_finished");
  json_field_str(o, "tool_call_id", e.tool_call_id);
  // Success and failure share this one kind: output and error both go to the optional writers,
  // whichever is set.
  json_field_opt_value(o, "output", e.output);
  json_field_opt_string(o, "error", e.error);
}
template <class Record>
void write_cli_event_fields(Record& o, const event::ApiRetry& e) {
  json_field_str(o, "kind", "api_retry");
  json_field_u32(o, "attempt", e.attempt);
  json_field_u64(o, "delay_ms", e.delay_ms);
  json_field_str(o, "reason", e.reason);
}
template <class Record>
void write_cli_event_fields(Record& o, const event::Usage& e) {
  json_field_str(o, "kind", "usage");
  json_field_u64(o, "input_tokens", e.input_tokens);
  json_field_u64(o, "output_tokens", e.output_tokens);
  json_field_cost_usd(o, e.cost_usd);
}
template <class Record>
void write_cli_event_fields(Record& o, const event::RunFinished& e) {
  json_field_str(o, "kind", "run_finished");
  json_field_end_reason(o, "reason", e.reason);
  json_field_opt_string(o, "result_text", e.result_text);
}
template <class Record>
void write_cli_event_fields(Record& o, const event::RawVendorEvent& e) {
  json_field_str(o, "kind", "raw_vendor_event");
  json_field_vendor(o, e.vendor);
  json_field_value(o, "payload", e.payload);
}
template <class Record>
void write_cli_event_fields(Record& o, const event::Note& e) {
  json_field_str(o, "kind", "note");
  json_field_str(o, "message", e.message);
  // An empty field list is skipped altogether, so a plain note is just its kind and message.
  if (!e.fields.empty()) json_field_fields(o, e.fields);
}

template <class Record>
void write_cli_event(Record& o, const CliEvent& e) {
  // There is no catch-all overload, so an alternative without a writer fails to compile here.
  // Declare a new overload above this function, where ordinary lookup finds it.
  std::visit([&](const auto& v) { write_cli_event_fields(o, v); }, e);
}

}  // namespace nuvro::coding_cli
