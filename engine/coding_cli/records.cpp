/*
 * Builds the outgoing JSON for events and run results, and the display text for the error classes.
 * Both JSON functions open an object with record_begin and fill it through field writers, and a
 * run result nests one object per tool call. Display texts are put together from the outside in: a
 * CodingCliError picks its payload by kind and, for a wrapped error, asks that error for its own
 * text.
 */
#include "engine/coding_cli/records.hpp"

#include "engine/coding_cli/event_writer.hpp"

#include <type_traits>

namespace nuvro::coding_cli {

// The enum value is the index into kNames, so the two orders must match: BudgetExhausted is 1 and
// gives "budget_exhausted". A value past the table reads as "completed".
std::string_view cli_finish_reason_name(CliFinishReason r) {
  static constexpr std::string_view kNames[] = {"completed", "budget_exhausted", "cancelled", "process_error",
                                                "stream_error"};
  const auto i = static_cast<std::size_t>(r);
  return i < std::size(kNames) ? kNames[i] : kNames[0];
}

CliRunResult new_run_result(std::string run_id, VendorKind vendor) {
  CliRunResult r;
  r.run_id = std::move(run_id);
  r.vendor = std::move(vendor);
  r.started_at = UtcDateTime::now();
  return r;
}

namespace {

// A call's start and finish sit in one object here, unlike the event form, where they are two
// separate events.
Json tool_call_object(const CliToolCall& c) {
  Json o = record_begin();
  json_field_str(o, "tool_call_id", c.tool_call_id);
  json_field_str(o, "name", c.name);
  json_field_value(o, "input", c.input);
  json_field_opt_value(o, "output", c.output);
  json_field_opt_string(o, "error", c.error);
  json_field_datetime(o, "started_at", c.started_at);
  json_field_opt_datetime(o, "finished_at", c.finished_at);
  return o;
}

}  // namespace

Json event_to_json(const CliEvent& e) {
  Json o = record_begin();
  write_cli_event(o, e);
  return o;
}

Json run_result_to_json(const CliRunResult& r) {
  Json o = record_begin();
  json_field_run_id(o, r.run_id);
  json_field_vendor(o, r.vendor);
  json_field_str(o, "final_text", r.final_text);
  // The key is written only when the run has structured output, so readers must accept its
  // absence.
  if (r.structured_output) json_field_opt_value(o, "structured_output", r.structured_output);
  Json calls = Json::array();
  // Calls keep the order of r.tool_calls, and a run without calls still writes an empty array.
  for (const auto& c : r.tool_calls) calls.push_back(tool_call_object(c));
  json_field_value(o, "tool_calls", std::move(calls));
  json_field_usage(o, r.usage.input_tokens, r.usage.output_tokens, r.usage.cost_usd);
  json_field_end_reason(o, "finish_reason", r.finish_reason);
  json_field_exit_code(o, r.exit_code);
  json_field_datetime(o, "started_at", r.started_at);
  json_field_opt_datetime(o, "ended_at", r.ended_at);
  return o;
}

// ---- errors --------------------------------------------------------------------------------

std::string CliParseError::display() const {
  // The cases cover each declared Kind, so the return after the switch serves only a value outside
  // the enum.
  switch (kind_) {
    case Kind::MalformedJson: return "malformed json: " + json_.text();
    case Kind::UnsupportedEventShape: return "unsupported event shape: " + detail_;
    case Kind::MissingField: return "missing required field: " + field_;
    case Kind::InvalidValue: return "invalid value for " + field_ + ": " + detail_;
  }
  return detail_;
}

std::string ProjectionError::display() const {
  switch (kind_) {
    // Uses the stored text rather than source_.message(), because one filesystem factory sets no
    // error code.
    case Kind::Filesystem: return "filesystem error at " + text_ + ": " + source_text_;
    case Kind::Serialization: return "serialization failed: " + json_.text();
    case Kind::Unsupported: return "vendor does not support concept " + text_;
  }
  return text_;
}

std::string CodingCliError::display() const {
  // std::get throws on the wrong alternative, so each lambda may be called only in cases whose
  // factory stored that type.
  auto text = [&] { return std::get<std::string>(payload_); };
  auto vendor = [&] { return std::get<VendorKind>(payload_).text(); };
  switch (kind_) {
    case Kind::UnknownVendor: return "unknown vendor: " + vendor();
    case Kind::VendorUnavailable: return "vendor not available locally: " + vendor();
    case Kind::InvalidRequest: return "invalid request: " + text();
    case Kind::WorkdirMissing: return "workdir is missing or not a directory: " + text();
    case Kind::SessionNotFound: return "session not found: " + text();
    case Kind::Projection: return std::get<ProjectionError>(payload_).display();
    case Kind::Isolation: return std::get<IsolatorError>(payload_).display();
    // Prefixes stack: a missing field "id" reads "parse error: missing required field: id".
    // Projection and Isolation add no prefix of their own.
    case Kind::Parse: return "parse error: " + std::get<CliParseError>(payload_).display();
    case Kind::Serialization: return "serialization error: " + std::get<JsonError>(payload_).text();
    case Kind::Io: return "io error: " + std::get<std::error_code>(payload_).message();
    case Kind::Cancelled: return "cancelled";
  }
  return "cancelled";
}

}  // namespace nuvro::coding_cli
