#pragma once
// A coding-tool request (`CliRequest`) and the agent concepts projected into the tool's
// workspace (`ConceptProjection`), read from JSON values with the record reader kit's texts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"

namespace nuvro::coding_cli {

// Which coding tool: five named ones, or another named by its own text.
class VendorKind {
 public:
  enum class Kind : std::uint8_t { Claude, Codex, Antigravity, Cursor, Aider, Other };

  VendorKind() = default;
  VendorKind(Kind k) : kind_(k) {}  // NOLINT: a named kind reads as the kind
  static VendorKind other(std::string name) {
    VendorKind v(Kind::Other);
    v.other_ = std::move(name);
    return v;
  }

  Kind kind() const { return kind_; }
  // The other kind's text (empty for the named ones).
  const std::string& other_name() const { return other_; }
  // "claude" ... "aider", or the other kind's own text.
  std::string text() const;
  // "claude" ... "aider", or {"other": text}.
  Json to_json() const;
  // Equal by kind, and two other kinds by their text.
  bool operator==(const VendorKind&) const = default;

 private:
  Kind kind_ = Kind::Claude;
  std::string other_;
};

enum class CliMode : std::uint8_t { Headless, Interactive };

struct BudgetSpec {
  // Whole seconds: a count of u64 seconds, which a signed duration could not hold.
  std::optional<std::uint64_t> wall_clock_secs;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> max_money_micro_usd;
  bool operator==(const BudgetSpec&) const = default;
};

struct DockerMount {
  std::string host_path;
  std::string container_path;
  bool read_only = false;
  bool operator==(const DockerMount&) const = default;
};

struct DockerIsolation {
  std::string image;
  std::vector<DockerMount> mounts;
  std::map<std::string, std::string> env;
  std::optional<std::string> network;
  bool operator==(const DockerIsolation&) const = default;
};

struct LocalIsolation {
  bool operator==(const LocalIsolation&) const = default;
};

using IsolationSpec = std::variant<LocalIsolation, DockerIsolation>;

struct PersonaSnapshot {
  std::string identity;
  std::vector<std::string> salient_traits;
  std::optional<std::string> style_tone;
  bool operator==(const PersonaSnapshot&) const = default;
};

struct SkillSnapshot {
  std::string id;
  std::string name;
  std::string instruction_fragment;
  std::vector<std::string> keywords;
  std::uint8_t priority = 5;
  std::vector<std::string> tools;
  bool operator==(const SkillSnapshot&) const = default;
};

struct PolicySnapshot {
  std::vector<std::string> allowed_tools;
  std::vector<std::string> allowed_models;
  bool auto_approve_unrestricted = false;
  std::optional<std::uint32_t> max_tokens_per_call;
  bool operator==(const PolicySnapshot&) const = default;
};

struct McpServerSnapshot {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // key byte order
  bool operator==(const McpServerSnapshot&) const = default;
};

struct ToolSetSnapshot {
  std::string id;
  std::vector<McpServerSnapshot> mcp_servers;
  std::vector<std::string> tool_names;
  bool operator==(const ToolSetSnapshot&) const = default;
};

struct ConceptProjection {
  std::optional<PersonaSnapshot> persona;
  std::vector<SkillSnapshot> skills;
  PolicySnapshot policy;
  std::vector<ToolSetSnapshot> toolsets;
  std::optional<std::string> project_memory;
  bool operator==(const ConceptProjection&) const = default;

  static ReadResult<ConceptProjection> deserialize(const Json& v, ReadMode mode = ReadMode::Value);
};

struct CliRequest {
  VendorKind vendor;
  CliMode mode = CliMode::Headless;
  std::string prompt;
  std::string workdir;
  std::optional<std::string> model;
  std::vector<std::string> allowed_tools;
  std::optional<std::string> resume_session;
  ConceptProjection project;
  IsolationSpec isolation;
  BudgetSpec budget;
  std::map<std::string, Json> metadata;
  bool operator==(const CliRequest&) const = default;

  static ReadResult<CliRequest> deserialize(const Json& v, ReadMode mode = ReadMode::Value);
};

// The nested readers, each over one value.
ReadResult<VendorKind> read_vendor_kind(const Json& v, ReadMode mode = ReadMode::Value);
ReadResult<CliMode> read_cli_mode(const Json& v, ReadMode mode = ReadMode::Value);
ReadResult<BudgetSpec> read_budget_spec(const Json& v, ReadMode mode = ReadMode::Value);
ReadResult<IsolationSpec> read_isolation_spec(const Json& v, ReadMode mode = ReadMode::Value);
// A list of strings ("a sequence", each "a string").
ReadResult<std::vector<std::string>> deserialize_string_vec(const Json& v);
// A map of strings ("a map", each value "a string"), keys in byte order.
ReadResult<std::map<std::string, std::string>> deserialize_string_map_value(const Json& v);

}  // namespace nuvro::coding_cli

template <>
struct std::hash<nuvro::coding_cli::VendorKind> {
  std::size_t operator()(const nuvro::coding_cli::VendorKind& v) const noexcept {
    std::size_t h = static_cast<std::size_t>(v.kind());
    return v.kind() == nuvro::coding_cli::VendorKind::Kind::Other ? h ^ (std::hash<std::string>{}(v.other_name()) << 1)
                                                                 : h;
  }
};
