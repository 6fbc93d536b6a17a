/*
 * Turns sandbox enums, requests, results, errors and events into text or JSON, and reads languages
 * and requests back from JSON. Names come from tables indexed by the enum's integer, so the tables
 * and the enum declarations must change together. The profile rules also live here: which
 * languages a profile runs, which profile a one-shot run gets, and the resource floors of the
 * large profiles. Readers pass the first error they receive up to the caller instead of a partly
 * filled record.
 */
#include "engine/sandbox/records.hpp"

#include <array>
#include <limits>

#include "engine/base/text.hpp"
#include "engine/sandbox/event_writer.hpp"

namespace nuvro::sandbox {

namespace {

// Indexed by ExecLanguage's integer, as is the display table below; a new language needs an entry
// at the same position in both.
constexpr std::array<std::string_view, 4> kLanguageWire{"python", "bash", "js", "rust"};
constexpr std::array<std::string_view, 4> kLanguageDisplay{"Python", "Bash", "Js", "Rust"};
// The position matched here is cast straight to ExecLanguage by read_exec_language, so reordering
// this list would silently turn one language into another.
constexpr VariantName kLanguageNames[] = {{"python"}, {"bash"}, {"js"}, {"rust"}};

constexpr std::array<std::string_view, kProfileCount> kProfileWire{"python_only", "npm_only", "rust_only",
                                                                   "python_and_npm", "full_stack"};
constexpr std::array<std::string_view, kProfileCount> kProfileDisplay{"PythonOnly", "NpmOnly", "RustOnly",
                                                                      "PythonAndNpm", "FullStack"};

bool large_profile(SandboxProfile p) { return p == SandboxProfile::RustOnly || p == SandboxProfile::FullStack; }

// The order here fixes the field numbers that the switch in read_exec_request uses: language is 0,
// timeout_secs is 5. Moving an entry means renumbering the cases.
constexpr FieldSpec kRequestFields[] = {{"language"}, {"code"},          {"dependencies", false},
                                        {"stdin", false}, {"env", false}, {"timeout_secs", false}};
constexpr RecordSpec kRequestSpec{"struct ExecRequest", kRequestFields};

}  // namespace

std::string_view language_wire_name(ExecLanguage l) { return kLanguageWire[std::size_t(l)]; }
std::string_view language_display_name(ExecLanguage l) { return kLanguageDisplay[std::size_t(l)]; }
std::string_view profile_wire_value(SandboxProfile p) { return kProfileWire[std::size_t(p)]; }
std::string_view profile_display_name(SandboxProfile p) { return kProfileDisplay[std::size_t(p)]; }

bool profile_permits(SandboxProfile p, ExecLanguage l) {
  // Tested ahead of the switch so that the per-profile cases need not mention Bash.
  if (l == ExecLanguage::Bash) return true;
  switch (p) {
    case SandboxProfile::PythonOnly: return l == ExecLanguage::Python;
    case SandboxProfile::NpmOnly: return l == ExecLanguage::Js;
    case SandboxProfile::RustOnly: return l == ExecLanguage::Rust;
    case SandboxProfile::PythonAndNpm: return l == ExecLanguage::Python || l == ExecLanguage::Js;
    case SandboxProfile::FullStack: return true;
  }
  // Reached just for an integer outside the enum, which is then refused.
  return false;
}

SandboxProfile one_shot_profile(ExecLanguage l) {
  switch (l) {
    case ExecLanguage::Python: return SandboxProfile::PythonOnly;
    case ExecLanguage::Bash: return SandboxProfile::FullStack;
    case ExecLanguage::Js: return SandboxProfile::NpmOnly;
    case ExecLanguage::Rust: return SandboxProfile::RustOnly;
  }
  return SandboxProfile::FullStack;
}

// A given record replaces the defaults entirely, but the floors still apply to it. RustOnly with 1
// vCPU and 4096 MB becomes 2 vCPUs and 4096 MB, while PythonOnly with 256 MB stays at 256. Without
// a given record, the small profiles keep the struct's own defaults of 1 vCPU and 512 MB.
SandboxResources resolve_limits(SandboxProfile p, const std::optional<SandboxResources>& given) {
  const bool large = large_profile(p);
  SandboxResources r;
  if (given) {
    r = *given;
  } else if (large) {
    r.vcpus = 2;
    r.memory_mb = 2048;
  }
  // Runs for given records too, and raises each value separately; disk and time limit pass through
  // unchanged.
  if (large) {
    if (r.memory_mb < 2048) r.memory_mb = 2048;
    if (r.vcpus < 2) r.vcpus = 2;
  }
  return r;
}

ReadResult<ExecLanguage> read_exec_language(const Json& v) {
  auto e = read_enum(v, kLanguageNames, ReadMode::Value);
  if (!e) return std::unexpected(std::move(e.error()));
  return ExecLanguage(e->variant);
}

ReadResult<ExecRequest> read_exec_request(const Json& v) {
  ExecRequest req;
  // The callback receives a field's position in kRequestFields and stores the converted value in
  // req. A field it is not called for keeps the default from ExecRequest.
  auto r = read_record(v, kRequestSpec, ReadMode::Value, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(req.language, read_exec_language(x));
      case 1: return assign(req.code, read_string(x));
      case 2: return assign(req.dependencies, read_list(x, [](const Json& y) { return read_string(y); }));
      case 3: return assign(req.stdin_text, read_optional(x, [](const Json& y) { return read_string(y); }));
      case 4: return assign(req.env, read_map(x, [](const Json& y) { return read_string(y); }));
      // Stands for field 5, timeout_secs; a seventh field would land here too unless it gets its
      // own case.
      default: return assign(req.timeout_secs, read_optional(x, [](const Json& y) { return read_u64(y); }));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return req;
}

Json exec_result_to_json(const ExecResult& r) {
  Json o = Json::object();
  o["exec_id"] = r.exec_id;
  // The key is written even without an exit code, so a consumer can tell null from a real 0.
  o["exit_code"] = r.exit_code ? Json(*r.exit_code) : Json(nullptr);
  o["stderr"] = r.stderr_text;
  o["stdout"] = r.stdout_text;
  o["success"] = r.success;
  o["timed_out"] = r.timed_out;
  return o;
}

std::string SandboxBackendSel::display() const {
  switch (kind) {
    case Kind::Auto: return "Auto";
    case Kind::Mock: return "Mock";
    case Kind::Firecracker: return "Firecracker";
    // The image is quoted inside Some(...), so an absent image reads None and cannot be confused
    // with an image named "None".
    case Kind::Docker: return "Docker { image: " + (image ? "Some(" + quoted(*image) + ")" : std::string("None")) + " }";
    case Kind::Remote: return "Remote { endpoint: " + quoted(endpoint) + " }";
  }
  return "Auto";
}

SandboxError SandboxError::profile_refuses(SandboxProfile p, ExecLanguage l) {
  std::string text = "profile ";
  text += profile_display_name(p);
  text += " cannot run language ";
  text += language_display_name(l);
  return budget_violation(std::move(text));
}

std::string SandboxError::display() const {
  switch (kind_) {
    case Kind::Unsupported: return "not supported by this backend: " + payload_;
    case Kind::Backend: return "backend error: " + payload_;
    case Kind::Timeout: return "operation timed out";
    // The flag, not an empty payload, selects the short text: not_found with an empty id still
    // prints the colon.
    case Kind::NotFound: return unnamed_ ? std::string("sandbox not found") : "sandbox not found: " + payload_;
    case Kind::BudgetViolation: return "budget violation: " + payload_;
    case Kind::GuestAgent: return "guest agent error: " + payload_;
    case Kind::Io: return "io error: " + payload_;
  }
  return payload_;
}

std::string_view event_kind(const SandboxEvent& e) {
  // In the order of the alternatives in SandboxEvent, because index() picks the entry; inserting
  // an alternative in the middle shifts the names after it.
  constexpr std::array<std::string_view, 6> kKinds{"created", "exec_started", "exec_ended",
                                                   "exec_error", "forked", "destroyed"};
  return kKinds[e.index()];
}

Json write_sandbox_event(const SandboxEvent& e) {
  Json o = record_begin();
  write_sandbox_event_fields(o, e);
  return o;
}

}  // namespace nuvro::sandbox
