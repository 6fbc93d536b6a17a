#pragma once
// Checkpoint branches of one agent: folders of <ts_ms>.json snapshots under
// state/checkpoints, a CURRENT pointer, forking, pruning and comparing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/record_reader.hpp"
#include "engine/host/error.hpp"
#include "engine/host/paths.hpp"

namespace nuvro::host {

struct Checkpoint {
  std::string branch_id;
  std::string agent_id;
  std::uint64_t ts_ms = 0;
  Json working_memory;
  std::optional<Json> thread_head;
  std::optional<std::string> parent_branch;
  std::optional<std::filesystem::path> path;
  bool operator==(const Checkpoint&) const = default;
};

// The file form: pretty JSON, the seven keys in field order, absent values as null. A path
// that is not UTF-8 fails.
std::expected<std::string, std::string> checkpoint_to_text(const Checkpoint& c);
// The strict reader: keys in any order, unknown ones skipped, or the list form.
std::expected<Checkpoint, JsonError> checkpoint_from_text(std::string_view text);

struct ChangedKey {
  std::string key;
  Json a;
  Json b;
};
struct BranchDiff {
  std::vector<std::string> added_keys;
  std::vector<std::string> removed_keys;
  std::vector<ChangedKey> changed_keys;
};

// Branching "invalid branch id `{}`" unless the id is one plain path component.
HostResult<void> check_branch_id(std::string_view id);

namespace branching {
HostResult<Checkpoint> write_checkpoint(const AgentPaths& paths, const std::string& branch_id, Json working_memory,
                                        std::optional<Json> thread_head, std::optional<std::string> parent_branch);
HostResult<std::optional<Checkpoint>> latest_checkpoint(const AgentPaths& paths, const std::string& branch_id);
HostResult<std::vector<std::filesystem::path>> list_checkpoints(const AgentPaths& paths, const std::string& branch_id);
HostResult<Checkpoint> fork_branch(const AgentPaths& paths, const std::string& source, const std::string& new_branch);
HostResult<std::size_t> prune_branch(const AgentPaths& paths, const std::string& branch_id, std::size_t keep);
HostResult<void> delete_branch(const AgentPaths& paths, const std::string& branch_id, bool force);
HostResult<BranchDiff> diff_branches(const AgentPaths& paths, const std::string& a, const std::string& b);
HostResult<std::vector<std::string>> list_branches(const AgentPaths& paths);
HostResult<void> switch_branch(const AgentPaths& paths, const std::string& branch_id);
HostResult<std::string> current_branch(const AgentPaths& paths);
}  // namespace branching

}  // namespace nuvro::host
