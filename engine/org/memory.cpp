/*
 * Holds one agent's writes to permitted namespaces and widens its reads. Each put is checked by
 * scope and id before the item reaches the backing store, so a refused item is never stored.
 * Listing an agent namespace gathers its items, the configured team's and the org's into one
 * newest-first result; other scopes pass straight through.
 */
#include "engine/org/memory.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "engine/base/text.hpp"

namespace nuvro::org {

using core::MemoryItem;
using core::MemoryNamespace;
using core::MemoryScope;

NamespacedMemory::NamespacedMemory(std::string org_id, std::string agent_id)
    : org_id_(std::move(org_id)), agent_id_(std::move(agent_id)), backing_(std::make_shared<knowledge::InMemoryStore>()) {}

NamespacedMemory& NamespacedMemory::team(std::string team_id) {
  team_id_ = std::move(team_id);
  return *this;
}

NamespacedMemory& NamespacedMemory::allow_team_write(bool allow) {
  allow_team_write_ = allow;
  return *this;
}

boost::asio::awaitable<Result<void>> NamespacedMemory::put(MemoryItem item) const {
  switch (item.ns.scope) {
    case MemoryScope::Agent:
      if (item.ns.id != agent_id_)
        co_return fail(CoreError::policy("agent " + agent_id_ + " cannot write to " + item.ns.id));
      break;
    case MemoryScope::Team:
      // The unset-team test must precede the dereference of team_id_. With team "t1" and writes
      // allowed, an item for "t2" is still refused.
      if (!allow_team_write_ || !team_id_ || item.ns.id != *team_id_)
        co_return fail(CoreError::policy("write to team namespace " + item.ns.id + " denied"));
      break;
    case MemoryScope::Org:
      co_return fail(CoreError::policy("agents cannot write to org-level memory"));
  }
  auto op = backing_->put(std::move(item));
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<std::vector<MemoryItem>>> NamespacedMemory::list(const MemoryNamespace& ns,
                                                                              std::size_t limit) const {
  auto first = backing_->list(ns, limit);
  Result<std::vector<MemoryItem>> own = co_await std::move(first);
  if (!own || ns.scope != MemoryScope::Agent) co_return std::move(own);
  std::vector<MemoryItem> merged = std::move(*own);

  std::vector<MemoryNamespace> shared;
  if (team_id_) shared.push_back(MemoryNamespace::team(*team_id_));
  shared.push_back(MemoryNamespace::org(org_id_));
  for (const MemoryNamespace& other : shared) {
    auto read = backing_->list(other, limit);
    Result<std::vector<MemoryItem>> more = co_await std::move(read);
    // One failed shared read fails the whole list; the items already gathered are dropped.
    if (!more) co_return fail(std::move(more.error()));
    std::move(more->begin(), more->end(), std::back_inserter(merged));
  }
  // Equal timestamps keep gathering order: own, team, org. With limit 2, own items at 50 and 10, a
  // team item at 40 and an org item at 60 sort to 60, 50, 40, 10 and are cut to 60, 50.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const MemoryItem& a, const MemoryItem& b) { return a.timestamp_ms > b.timestamp_ms; });
  if (merged.size() > limit) merged.resize(limit);
  co_return merged;
}

std::string namespace_debug(const MemoryNamespace& ns) {
  // These defaults also serve any scope that is neither Team nor Org.
  const char* kind = "Agent";
  const char* id_type = "AgentId";
  if (ns.scope == MemoryScope::Team) kind = "Team", id_type = "TeamId";
  else if (ns.scope == MemoryScope::Org) kind = "Org", id_type = "OrgId";
  std::string out = kind;
  out += '(';
  out += id_type;
  out += '(';
  append_quoted(out, ns.id);
  out += "))";
  return out;
}

}  // namespace nuvro::org
