#pragma once
// One agent's memory inside an organisation: writes are held to the agent's own namespace (and
// its team's when allowed), reads of an agent namespace merge in the team's and the org's items.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/knowledge/memory_store.hpp"

namespace nuvro::org {

class NamespacedMemory final : public knowledge::MemoryStore {
 public:
  // No team, team writes refused, a new empty in-memory store behind it.
  NamespacedMemory(std::string org_id, std::string agent_id);

  NamespacedMemory& team(std::string team_id);
  NamespacedMemory& allow_team_write(bool allow);

  // Only into the agent's own namespace, or the team's with team writes allowed; never the
  // org's. A refusal is a policy error and stores nothing.
  boost::asio::awaitable<Result<void>> put(core::MemoryItem item) const override;

  // A team or org namespace as the backing store answers. An agent namespace: its items, then the
  // team's (when a team is set), then the org's, each read with `limit`, stably sorted newest
  // first and cut to `limit`.
  boost::asio::awaitable<Result<std::vector<core::MemoryItem>>> list(const core::MemoryNamespace& ns,
                                                                     std::size_t limit) const override;

  const std::string& org_id() const { return org_id_; }
  const std::string& agent_id() const { return agent_id_; }
  const std::optional<std::string>& team_id() const { return team_id_; }
  bool team_write_allowed() const { return allow_team_write_; }

 private:
  std::string org_id_;
  std::string agent_id_;
  std::optional<std::string> team_id_;
  knowledge::MemoryStoreHandle backing_;
  bool allow_team_write_ = false;
};

// Agent(AgentId("a1")), Team(TeamId("t1")), Org(OrgId("o1")): ids in quoted form.
std::string namespace_debug(const core::MemoryNamespace& ns);

}  // namespace nuvro::org
