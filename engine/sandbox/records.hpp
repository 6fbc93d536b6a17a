#pragma once
// The records that cross the sandbox seams: execution requests and results, toolchain profiles,
// the resources a sandbox is given, the backend selection, lifecycle events and the one error
// type of every sandbox operation.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"

namespace nuvro::sandbox {

using TimePoint = std::chrono::system_clock::time_point;
using Bytes = std::vector<std::uint8_t>;

// ---- languages and profiles ------------------------------------------------------------------

enum class ExecLanguage : std::uint8_t { Python, Bash, Js, Rust };

std::string_view language_wire_name(ExecLanguage l);     // "python", "bash", "js", "rust"
std::string_view language_display_name(ExecLanguage l);  // "Python", "Bash", "Js", "Rust"

// The integer of each profile is its place in this list.
enum class SandboxProfile : std::uint8_t { PythonOnly, NpmOnly, RustOnly, PythonAndNpm, FullStack };
inline constexpr int kProfileCount = 5;

std::string_view profile_wire_value(SandboxProfile p);    // "python_only", ...
std::string_view profile_display_name(SandboxProfile p);  // "PythonOnly", ...

// Whether a sandbox of profile `p` may run `l`; bash runs everywhere.
bool profile_permits(SandboxProfile p, ExecLanguage l);
// The profile of a one-shot run given no profile: the smallest one that runs the language.
SandboxProfile one_shot_profile(ExecLanguage l);

// ---- resources -------------------------------------------------------------------------------

struct SandboxResources {
  std::uint8_t vcpus = 1;
  std::uint32_t memory_mb = 512;
  std::uint32_t disk_mb = 2048;
  std::uint64_t time_limit_secs = 60;
  bool operator==(const SandboxResources&) const = default;
};

// The record handed to a backend: the given one (or the profile's defaults), with rust_only and
// full_stack raised to at least 2 vCPUs and 2048 MB.
SandboxResources resolve_limits(SandboxProfile p, const std::optional<SandboxResources>& given);

// ---- execution -------------------------------------------------------------------------------

struct ExecRequest {
  ExecLanguage language = ExecLanguage::Python;
  std::string code;
  std::vector<std::string> dependencies;
  std::optional<std::string> stdin_text;  // fed to standard input
  std::map<std::string, std::string> env;
  std::optional<std::uint64_t> timeout_secs;
  bool operator==(const ExecRequest&) const = default;
};

// A language from a wire name or a one-key object {"python": null}.
ReadResult<ExecLanguage> read_exec_language(const Json& v);
// A request from an object keyed by field name or an array of the fields in declaration order
// (language, code, dependencies, stdin, env, timeout_secs); unknown keys are ignored.
ReadResult<ExecRequest> read_exec_request(const Json& v);

struct ExecResult {
  std::string exec_id;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  bool success = false;
  TimePoint started_at{};
  TimePoint finished_at{};
  bool timed_out = false;
};

// {exec_id, exit_code (null when absent), stderr, stdout, success, timed_out}; no time stamps.
Json exec_result_to_json(const ExecResult& r);

// ---- backend selection -----------------------------------------------------------------------

struct SandboxBackendSel {
  enum class Kind : std::uint8_t { Auto, Mock, Docker, Firecracker, Remote };
  Kind kind = Kind::Auto;
  std::optional<std::string> image;  // Docker only
  std::string endpoint;              // Remote only

  static SandboxBackendSel automatic() { return {}; }
  static SandboxBackendSel mock() { return {Kind::Mock, std::nullopt, {}}; }
  static SandboxBackendSel docker(std::optional<std::string> image) { return {Kind::Docker, std::move(image), {}}; }
  static SandboxBackendSel firecracker() { return {Kind::Firecracker, std::nullopt, {}}; }
  static SandboxBackendSel remote(std::string endpoint) { return {Kind::Remote, std::nullopt, std::move(endpoint)}; }

  // "Auto", "Docker { image: Some(\"img\") }", "Remote { endpoint: \"h:1\" }", ...
  std::string display() const;
  bool operator==(const SandboxBackendSel&) const = default;
};

// ---- errors ----------------------------------------------------------------------------------

class SandboxError {
 public:
  enum class Kind : std::uint8_t { Unsupported, Backend, Timeout, NotFound, BudgetViolation, GuestAgent, Io };

  static SandboxError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static SandboxError backend(std::string t) { return {Kind::Backend, std::move(t)}; }
  static SandboxError timeout() { return {Kind::Timeout, {}}; }
  static SandboxError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
  // The file operations name no id: "sandbox not found".
  static SandboxError not_found_unnamed() {
    SandboxError e{Kind::NotFound, {}};
    e.unnamed_ = true;
    return e;
  }
  static SandboxError budget_violation(std::string t) { return {Kind::BudgetViolation, std::move(t)}; }
  static SandboxError guest_agent(std::string t) { return {Kind::GuestAgent, std::move(t)}; }
  static SandboxError io(std::string os_text) { return {Kind::Io, std::move(os_text)}; }

  // "profile PythonOnly cannot run language Rust" inside a budget violation.
  static SandboxError profile_refuses(SandboxProfile p, ExecLanguage l);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // The fixed prefix and the payload, e.g. "sandbox not found: sbx-…".
  std::string display() const;
  bool operator==(const SandboxError&) const = default;

 private:
  SandboxError(Kind k, std::string p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::string payload_;
  bool unnamed_ = false;
};

template <class T>
using SandboxResult = std::expected<T, SandboxError>;

// ---- lifecycle events ------------------------------------------------------------------------

namespace event {
struct Created {
  std::string id;
  SandboxProfile profile;
  std::uint64_t boot_ms;
  bool operator==(const Created&) const = default;
};
struct ExecStarted {
  std::string id;
  ExecLanguage language;
  bool operator==(const ExecStarted&) const = default;
};
struct ExecEnded {
  std::string id;
  std::string exec_id;
  std::optional<std::int32_t> exit_code;
  std::uint64_t elapsed_ms;
  bool operator==(const ExecEnded&) const = default;
};
struct ExecError {
  std::string id;
  std::string error;  // the error's full display text
  bool operator==(const ExecError&) const = default;
};
struct Forked {
  std::string parent;
  std::string child;
  std::string snapshot;
  bool operator==(const Forked&) const = default;
};
struct Destroyed {
  std::string id;
  bool operator==(const Destroyed&) const = default;
};
}  // namespace event

using SandboxEvent =
    std::variant<event::Created, event::ExecStarted, event::ExecEnded, event::ExecError, event::Forked, event::Destroyed>;

// "created", "exec_started", ...
std::string_view event_kind(const SandboxEvent& e);
// The event as an object with "kind" and every field of its variant (absent exit code: null).
Json write_sandbox_event(const SandboxEvent& e);

}  // namespace nuvro::sandbox
