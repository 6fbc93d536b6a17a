#pragma once
// Agent folders: agents/<id> read as written (AgentDefinition) and made ready to run
// (LoadedAgent), with their skills and hook files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/semver.hpp"
#include "engine/host/config.hpp"
#include "engine/host/error.hpp"
#include "engine/host/markdown.hpp"
#include "engine/host/paths.hpp"
#include "engine/prompt/persona.hpp"
#include "engine/prompt/skill.hpp"

namespace nuvro::host {

// One skills/<id>/SKILL.md.
struct SkillDefinition {
  std::string id;  // the folder name
  std::string name;
  std::string instruction_fragment;  // the body, unchanged
  std::uint8_t priority = 5;
  std::vector<std::string> keywords;
  std::vector<std::string> tool_overlay;
  std::vector<std::string> memory_namespace;
  std::optional<std::filesystem::path> source_path;
};

// One hooks/<name>.yaml or .yml file; never registered from here.
struct HookDefinition {
  std::string event;
  std::string when;
  std::optional<std::filesystem::path> source_path;
  Json match = Json::object();
  Json call = Json::object();
  Json budget = Json::object();
};

struct AgentDefinition {
  AgentPaths paths;            // the folder as requested
  Json spec = Json::object();  // agent.yaml's entries with string keys, sorted
  MarkdownDoc soul, rules, memory, user;
  std::vector<SkillDefinition> skills;  // by folder name
  std::vector<HookDefinition> hooks;    // by file name

  // Derived from the spec, with their defaults: the id (else the folder name), the model
  // (no fallback here), 8 iterations, 8000 tokens, 60000 ms, 1.0 USD, "<id>-skills", 0.1.0.
  // Counts beyond 32 bits saturate; a negative or fractional count gives the default.
  std::string agent_id() const;
  std::optional<std::string> model() const;
  std::uint32_t max_iterations() const;
  std::uint32_t token_budget() const;
  std::uint64_t time_budget_ms() const;
  double money_budget_usd() const;
  std::string skillset_id() const;
  Version skillset_version() const;
};

struct LoadedAgent {
  AgentDefinition definition;
  std::string agent_id;
  std::string model;
  std::uint64_t time_budget_ms = 60000;
  double money_budget_usd = 1.0;
  std::uint32_t max_iterations = 8;
  std::uint32_t token_budget = 8000;
  prompt::SkillSet skills;
  std::vector<std::string> rules;
  std::vector<std::string> memory_facts;
  std::string user_profile;
  std::optional<prompt::PersonaValue> persona;
};

class AgentLoader {
 public:
  AgentLoader() = default;
  explicit AgentLoader(HostConfig config) : config_(std::move(config)) {}
  const HostConfig& config() const { return config_; }

  // agents/<id> under the configuration's root, read in order: agent.yaml, SOUL.md, RULES.md,
  // MEMORY.md, USER.md, skills, hooks; the first error ends it. An id that is not one plain
  // path component is refused (AgentSpec "invalid agent id `{}`") before any file is touched.
  HostResult<AgentDefinition> parse(const std::string& agent_id) const;
  // parse, then the model (the spec's, else default_model), budgets, skill set, persona,
  // rules, memory facts and user profile.
  HostResult<LoadedAgent> load(const std::string& agent_id) const;
  std::vector<std::string> agent_ids() const { return config_.paths.list_agent_ids(); }

  static HostResult<std::vector<SkillDefinition>> load_skills(const std::filesystem::path& dir);
  static HostResult<std::vector<HookDefinition>> load_hooks(const std::filesystem::path& dir);

 private:
  HostConfig config_;
};

// The persona a SOUL.md describes: present when its frontmatter has an entry or its body a
// character that is not White_Space.
std::optional<prompt::PersonaValue> persona_from_soul(const MarkdownDoc& soul, const std::string& agent_id);

// The prompt text of a loaded agent: each block ends with a line feed, or is absent.
std::optional<std::string> render_persona_block(const LoadedAgent& a);
std::optional<std::string> render_rules_block(const LoadedAgent& a);
std::optional<std::string> render_memory_block(const LoadedAgent& a);
std::optional<std::string> render_user_block(const LoadedAgent& a);
// The present blocks in that order, each of the first three followed by one more line feed.
std::string build_system_prompt(const LoadedAgent& a);
// "[{} | model={} | rules:{} memory facts:{} skills:{} tone:{}]\nuser: {}".
std::string render_chat_preview(const LoadedAgent& a, std::string_view user_message);

}  // namespace nuvro::host
