#pragma once
// The identifiers of the things the system names: agents, teams, departments, organisations,
// workflows, runs, tools, tool sets, skills, harnesses and personas. Each is one text value with
// a type of its own, so that an agent id and a team id with the same text never mix.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace nuvro::core {

enum class IdKind : std::uint8_t {
  Agent, Team, Department, Org, Workflow, Harness, Tool, ToolSet, Skill, Persona, Run
};

// The prefix `generate` puts before the UUID, e.g. "agent-".
constexpr std::string_view id_prefix(IdKind k) {
  switch (k) {
    case IdKind::Agent: return "agent-";
    case IdKind::Team: return "team-";
    case IdKind::Department: return "dept-";
    case IdKind::Org: return "org-";
    case IdKind::Workflow: return "wf-";
    case IdKind::Harness: return "harness-";
    case IdKind::Tool: return "tool-";
    case IdKind::ToolSet: return "toolset-";
    case IdKind::Skill: return "skill-";
    case IdKind::Persona: return "persona-";
    case IdKind::Run: return "run-";
  }
  return "";
}

// "<prefix><uuid v4>"; throws std::system_error when the OS random source fails.
std::string generate_id_value(IdKind k);
// The identifier hash of a value: the same for every kind and in every process.
std::int64_t id_hash(std::string_view value);

template <IdKind K>
class Id {
 public:
  static constexpr IdKind kind = K;

  Id() = default;
  explicit Id(std::string value) : value_(std::move(value)) {}

  // A fresh value: the kind's prefix followed by a random version-4 UUID.
  static Id generate() { return Id(generate_id_value(K)); }
  static constexpr std::string_view prefix() { return id_prefix(K); }

  const std::string& value() const { return value_; }
  std::int64_t hash() const { return id_hash(value_); }

  bool operator==(const Id&) const = default;

 private:
  std::string value_;
};

using AgentId = Id<IdKind::Agent>;
using TeamId = Id<IdKind::Team>;
using DepartmentId = Id<IdKind::Department>;
using OrgId = Id<IdKind::Org>;
using WorkflowId = Id<IdKind::Workflow>;
using HarnessId = Id<IdKind::Harness>;
using ToolId = Id<IdKind::Tool>;
using ToolSetId = Id<IdKind::ToolSet>;
using SkillId = Id<IdKind::Skill>;
using PersonaId = Id<IdKind::Persona>;
using RunId = Id<IdKind::Run>;

}  // namespace nuvro::core

template <nuvro::core::IdKind K>
struct std::hash<nuvro::core::Id<K>> {
  std::size_t operator()(const nuvro::core::Id<K>& id) const noexcept { return std::size_t(id.hash()); }
};
