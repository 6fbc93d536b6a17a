/*
 * Defines the data that passes between a vendor's tool and the rest of the engine. A VendorAdapter
 * supplies the command, prepares the workspace and hands out a CliEventMapper, which turns output
 * lines into CliEvent values. CliRunResult holds the state of a whole run in one record, with
 * usage and tool calls in types of their own. The error classes are built through named factories
 * that keep the kind and its data in step, and CodingCliError can wrap the two narrower ones.
 */
#pragma once
// What every coding-tool run speaks in: the normalised events a tool's output is mapped to,
// the run result, the errors, and the two interfaces each vendor implements. Events and
// results leave the engine as JSON objects (keys sorted), which the bindings turn into dicts.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/base/record_writer_fields.hpp"
#include "engine/base/utc_time.hpp"
#include "engine/coding_cli/isolator.hpp"
#include "engine/coding_cli/request.hpp"

namespace nuvro::coding_cli {

// The numeric values index the name table in cli_finish_reason_name, so a new or moved reason
// needs the same change there.
enum class CliFinishReason : std::uint8_t { Completed, BudgetExhausted, Cancelled, ProcessError, StreamError };
// "completed", "budget_exhausted", "cancelled", "process_error", "stream_error".
std::string_view cli_finish_reason_name(CliFinishReason r);

struct CliTool {
  std::string name;
  std::optional<std::string> description;
  bool operator==(const CliTool&) const = default;
};
using CliMcp = McpServerStatus;

namespace event {
// The model and session id are optional, so a start can be reported before or without either being
// known.
struct RunStarted {
  std::string run_id;
  std::optional<std::string> model;
  std::optional<std::string> session_id;
  VendorKind vendor;
  bool operator==(const RunStarted&) const = default;
};
struct SystemInit {
  std::vector<CliTool> tools;
  std::vector<CliMcp> mcp_servers;
  std::vector<std::string> plugins;
  bool operator==(const SystemInit&) const = default;
};
struct AssistantTextDelta {
  std::string text;
  bool operator==(const AssistantTextDelta&) const = default;
};
// ToolCallFinished repeats tool_call_id but neither name nor input, so a consumer must keep this
// event's data to describe the finished call.
struct ToolCallStarted {
  std::string tool_call_id;
  std::string name;
  Json input;
  bool operator==(const ToolCallStarted&) const = default;
};
// Output and error are independent optionals. The type allows both or neither, so test each one
// instead of inferring it from the other.
struct ToolCallFinished {
  std::string tool_call_id;
  std::optional<Json> output;
  std::optional<std::string> error;
  bool operator==(const ToolCallFinished&) const = default;
};
struct ApiRetry {
  std::uint32_t attempt = 0;
  std::uint64_t delay_ms = 0;
  std::string reason;
  bool operator==(const ApiRetry&) const = default;
};
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Empty means no cost was given, which is different from a cost of 0. Equality compares the
  // doubles exactly.
  std::optional<double> cost_usd;
  bool operator==(const Usage&) const = default;
};
struct RunFinished {
  CliFinishReason reason = CliFinishReason::Completed;
  std::optional<std::string> result_text;
  bool operator==(const RunFinished&) const = default;
};
// Carries the payload as plain Json together with its vendor, since the payload's shape means
// nothing without knowing which tool sent it.
struct RawVendorEvent {
  VendorKind vendor;
  Json payload;
  bool operator==(const RawVendorEvent&) const = default;
};
struct Note {
  std::string message;
  // An ordered map, so the fields iterate in key order whatever order they were added in.
  std::map<std::string, Json> fields;
  bool operator==(const Note&) const = default;
};
}  // namespace event

using CliEvent = std::variant<event::RunStarted, event::SystemInit, event::AssistantTextDelta, event::ToolCallStarted,
                              event::ToolCallFinished, event::ApiRetry, event::Usage, event::RunFinished,
                              event::RawVendorEvent, event::Note>;

// Has the same fields as event::Usage but is a separate type, so copying from the event to the
// result is done field by field.
struct CliUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
  bool operator==(const CliUsage&) const = default;
};

// Joins what ToolCallStarted and ToolCallFinished carry separately and adds the times. A call that
// never finished is held with finished_at, output and error all empty.
struct CliToolCall {
  std::string tool_call_id;
  std::string name;
  std::optional<std::string> error;
  Json input;
  std::optional<Json> output;
  UtcDateTime started_at;
  std::optional<UtcDateTime> finished_at;
  bool operator==(const CliToolCall&) const = default;
};

struct CliRunResult {
  CliUsage usage;
  std::string run_id;
  std::string final_text;
  std::vector<CliToolCall> tool_calls;
  VendorKind vendor;
  // Empty when no exit code was recorded, so it can be told apart from a real exit code of 0.
  std::optional<std::int32_t> exit_code;
  std::optional<Json> structured_output;
  UtcDateTime started_at;
  std::optional<UtcDateTime> ended_at;
  // Starts as Completed, so code that ends a run in another way must set the reason, or the result
  // reports success.
  CliFinishReason finish_reason = CliFinishReason::Completed;
  bool operator==(const CliRunResult&) const = default;
};

// A fresh result: no usage, text, calls or exit; started now; finish reason completed.
CliRunResult new_run_result(std::string run_id, VendorKind vendor);

// The dict forms: "kind" and the variant's fields; keys sorted at every level.
Json event_to_json(const CliEvent& e);
Json run_result_to_json(const CliRunResult& r);

// "vendor": "claude" ... or {"other": text}. Templates over the record kind, as
// json_field_peer.
template <class Record>
Result<void> json_field_vendor(Record& obj, const VendorKind& vendor) {
  return json_field_value(obj, "vendor", vendor.to_json());
}
// The finish reason's name under `key`.
template <class Record>
Result<void> json_field_end_reason(Record& obj, std::string_view key, CliFinishReason reason) {
  // The key is the caller's choice, whereas json_field_vendor fixes its own. A run result passes
  // "finish_reason".
  return json_field_str(obj, key, cli_finish_reason_name(reason));
}

// ---- errors --------------------------------------------------------------------------------

class CliParseError {
 public:
  // The kind says which members hold data: MalformedJson uses json_, UnsupportedEventShape uses
  // detail_, MissingField uses field_, and InvalidValue uses both field_ and detail_.
  enum class Kind : std::uint8_t { MalformedJson, UnsupportedEventShape, MissingField, InvalidValue };
  static CliParseError malformed_json(JsonError e) {
    CliParseError p{Kind::MalformedJson, {}, {}};
    // Set after construction because the private constructor takes only the two strings.
    p.json_ = std::move(e);
    return p;
  }
  static CliParseError unsupported_event_shape(std::string t) { return {Kind::UnsupportedEventShape, {}, std::move(t)}; }
  static CliParseError missing_field(std::string field) { return {Kind::MissingField, std::move(field), {}}; }
  static CliParseError invalid_value(std::string field, std::string detail) {
    return {Kind::InvalidValue, std::move(field), std::move(detail)};
  }
  Kind kind() const { return kind_; }
  std::string display() const;
  bool operator==(const CliParseError&) const = default;

 private:
  // Private, so a new error comes from a factory and its kind fits the members it filled.
  CliParseError(Kind k, std::string field, std::string detail)
      : kind_(k), field_(std::move(field)), detail_(std::move(detail)) {}
  Kind kind_;
  std::string field_, detail_;
  // Stays default-constructed for the other kinds, and still takes part in equality.
  JsonError json_;
};

class ProjectionError {
 public:
  enum class Kind : std::uint8_t { Filesystem, Serialization, Unsupported };
  // Keeps both the code and its message. The code lets callers test for a specific condition, and
  // the text feeds display().
  static ProjectionError filesystem(std::string path, std::error_code source) {
    ProjectionError p{Kind::Filesystem, std::move(path)};
    p.source_ = source;
    p.source_text_ = source.message();
    return p;
  }
  // A failure with no system error of its own ("background task failed").
  static ProjectionError filesystem(std::string path, std::string source_text) {
    ProjectionError p{Kind::Filesystem, std::move(path)};
    // source_ stays a default error_code here, which converts to false. A caller must therefore
    // check kind(), not source(), to learn whether something failed.
    p.source_text_ = std::move(source_text);
    return p;
  }
  static ProjectionError serialization(JsonError e) {
    // text_ is left empty for this kind, since display() takes its wording from json_.
    ProjectionError p{Kind::Serialization, {}};
    p.json_ = std::move(e);
    return p;
  }
  static ProjectionError unsupported(std::string concept_name) { return {Kind::Unsupported, std::move(concept_name)}; }
  Kind kind() const { return kind_; }
  // The path (Filesystem) or the concept (Unsupported).
  const std::string& text() const { return text_; }
  // Meaningful only for a Filesystem error made from an error_code; otherwise it is the default
  // code.
  std::error_code source() const { return source_; }
  std::string display() const;
  bool operator==(const ProjectionError&) const = default;

 private:
  ProjectionError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::error_code source_;
  std::string source_text_;
  JsonError json_;
};

// Pairs a kind with a variant payload. Several kinds share a payload type, for example
// InvalidRequest, WorkdirMissing and SessionNotFound all hold a string, so the variant's
// alternative alone does not identify the error.
class CodingCliError {
 public:
  enum class Kind : std::uint8_t {
    UnknownVendor, VendorUnavailable, InvalidRequest, WorkdirMissing, SessionNotFound,
    Projection, Isolation, Parse, Serialization, Io, Cancelled
  };
  using Payload = std::variant<std::monostate, std::string, VendorKind, ProjectionError, IsolatorError, CliParseError,
                               JsonError, std::error_code>;

  // The factories are the only callers of the private constructor, and each fixes the payload type
  // that display() later extracts for that kind. A new kind needs a factory and a matching case
  // there.
  static CodingCliError unknown_vendor(VendorKind v) { return {Kind::UnknownVendor, std::move(v)}; }
  static CodingCliError vendor_unavailable(VendorKind v) { return {Kind::VendorUnavailable, std::move(v)}; }
  static CodingCliError invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  static CodingCliError workdir_missing(std::string path) { return {Kind::WorkdirMissing, std::move(path)}; }
  static CodingCliError session_not_found(std::string id) { return {Kind::SessionNotFound, std::move(id)}; }
  static CodingCliError projection(ProjectionError e) { return {Kind::Projection, std::move(e)}; }
  static CodingCliError isolation(IsolatorError e) { return {Kind::Isolation, std::move(e)}; }
  static CodingCliError parse(CliParseError e) { return {Kind::Parse, std::move(e)}; }
  static CodingCliError serialization(JsonError e) { return {Kind::Serialization, std::move(e)}; }
  static CodingCliError io(std::error_code ec) { return {Kind::Io, ec}; }
  // Has nothing to carry, so the payload is monostate.
  static CodingCliError cancelled() { return {Kind::Cancelled, std::monostate{}}; }

  Kind kind() const { return kind_; }
  // Check kind() before using std::get on this, as a mismatched alternative throws.
  const Payload& payload() const { return payload_; }
  std::string display() const;
  bool operator==(const CodingCliError&) const = default;

 private:
  CodingCliError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

// ---- vendor interfaces ---------------------------------------------------------------------

// Turns one run's output lines into events; may keep state between lines. One task calls it.
class CliEventMapper {
 public:
  // Virtual because event_mapper() hands mappers out as unique_ptr to this base, which deletes
  // them through it.
  virtual ~CliEventMapper() = default;
  // The line comes without its line ending; an error concerns that line only.
  virtual std::expected<std::vector<CliEvent>, CliParseError> map_line(std::string_view line) = 0;
  // Once, at the end of the output.
  virtual std::expected<std::vector<CliEvent>, CliParseError> finish() = 0;
};

// One coding tool: how to start it and set up its workspace.
class VendorAdapter {
 public:
  virtual ~VendorAdapter() = default;
  virtual VendorKind kind() const = 0;
  virtual std::string_view display_name() const = 0;
  // The directory is passed beside the request, although the request has a workdir field too, so
  // an implementation has two values to tell apart.
  virtual CliCommand headless_command(const CliRequest& request, const std::string& workdir) const = 0;
  virtual CliCommand interactive_command(const CliRequest& request, const std::string& workdir) const = 0;
  // The caller owns the mapper. As a mapper may keep state between lines, each run needs its own,
  // and one must not be reused after finish().
  virtual std::unique_ptr<CliEventMapper> event_mapper() const = 0;
  // Takes its arguments by value because an awaitable starts only when awaited: the coroutine
  // holds its own copies, where references could outlive the caller's objects.
  virtual asio::awaitable<std::expected<void, ProjectionError>> prepare_workspace(ConceptProjection project,
                                                                                   std::string workdir) const = 0;
  // Whether the tool is installed and runnable.
  virtual asio::awaitable<bool> probe() const = 0;
};

}  // namespace nuvro::coding_cli
