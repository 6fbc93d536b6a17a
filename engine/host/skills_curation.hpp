#pragma once
// Skill folders: scaffolding, validation, selection for a message, and curation (proposals
// staged under .proposed, promotion with a pruned history, revert).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host/agent.hpp"
#include "engine/host/error.hpp"
#include "engine/host/paths.hpp"

namespace nuvro::host {

struct SkillProposal {
  std::string agent_id;
  std::string skill_id;
  std::string name;
  std::string body;
  std::vector<std::string> keywords;
  std::vector<std::string> tool_overlay;
  std::uint8_t priority = 5;
  std::optional<std::string> rationale;
  std::optional<double> success_rate;

  // The SKILL.md text. Values that would not read back as the same string are double-quoted.
  std::string to_markdown() const;
};

struct SkillValidationReport {
  std::string skill_id;
  std::filesystem::path path;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool ok() const { return errors.empty(); }
};

// Skill "invalid skill `{}`: not a plain folder name" unless the id is one path component.
HostResult<void> check_skill_id(std::string_view skill_id);
// AgentSpec "invalid agent id `{}`" unless the agent id is one path component.
HostResult<void> check_agent_id(const AgentPaths& paths);

namespace skills {
HostResult<std::filesystem::path> scaffold_skill(const AgentPaths& paths, const std::string& skill_id,
                                                 const std::string& name, std::uint8_t priority,
                                                 const std::vector<std::string>& keywords);
HostResult<std::vector<SkillValidationReport>> validate_skills(const AgentPaths& paths);
std::vector<SkillDefinition> select_skills_for(const std::vector<SkillDefinition>& skills, std::string_view message);
}  // namespace skills

namespace curator {
HostResult<std::vector<std::filesystem::path>> list_history(const AgentPaths& paths, const std::string& skill_id);
HostResult<std::optional<std::filesystem::path>> revert_skill(const AgentPaths& paths, const std::string& skill_id);
HostResult<std::vector<std::string>> list_proposals(const AgentPaths& paths);
HostResult<std::filesystem::path> write_proposal(const AgentPaths& paths, const SkillProposal& proposal);
HostResult<bool> reject_proposal(const AgentPaths& paths, const std::string& skill_id);
// Waits for the skill folder's lock (FolderLock::take with `stop`): a wait given up fails it
// before anything is written.
HostResult<std::filesystem::path> promote_proposal(const AgentPaths& paths, const SkillProposal& proposal,
                                                   std::size_t history_limit,
                                                   const std::function<bool()>& stop = {});
}  // namespace curator

// Shared by the branch and curation folders.
namespace tree {
// The sorted full paths of every readable entry; a path that is not a folder lists as empty.
HostResult<std::vector<std::filesystem::path>> sorted_entries(const std::filesystem::path& folder);
// Names of the entries whose own type is a folder, dot-names kept, UTF-8 only, byte order.
HostResult<std::vector<std::string>> own_folder_names(const std::filesystem::path& folder);
// Writes the file whole through a temporary in `staging`; Io with the target path on failure.
// The temporaries of that target that killed writers left in `staging` go first.
HostResult<void> write_whole(const std::filesystem::path& target, std::string_view text,
                             const std::filesystem::path& staging);
// Writes a new entry "<n><ext>" of `folder` whole through a temporary in `staging`, n the first
// of `ms`, `ms`+1, ... past every numbered entry, with the text `text_of(n)`. The name is claimed
// atomically: one that another writer took meanwhile is never replaced, the next free one is
// taken instead, so every entry written stays and names follow the order of the writes. Every
// temporary that killed writers left in `staging` goes first (their names vary). Returns n.
HostResult<std::uint64_t> write_numbered(const std::filesystem::path& folder, std::uint64_t ms, std::string_view ext,
                                         const std::function<HostResult<std::string>(std::uint64_t)>& text_of,
                                         const std::filesystem::path& staging);
// Removes a folder with its contents when it is one by its own type; a link there goes as a
// link. True when something was removed.
HostResult<bool> remove_folder(const std::filesystem::path& folder);
// The first of `ms`, `ms`+1, ... past every numbered entry (stem + ext) in the folder, so a new
// entry always sorts last.
std::uint64_t next_free_ms(const std::filesystem::path& folder, std::uint64_t ms, std::string_view ext);
// `kind` "refusing to prune `{}` through a symbolic link" when the folder is a link.
HostResult<void> refuse_link(const std::filesystem::path& folder, HostError::Kind kind);
}  // namespace tree

}  // namespace nuvro::host
