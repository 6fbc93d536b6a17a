/*
 * Keeps pins in two separately locked tables and answers from the peer table before the channel
 * table. build_router fills a new router from parsed rules, and pins added later are seen by its
 * copies too, since they share the tables.
 */
#include "engine/host/router.hpp"

#include <mutex>

namespace nuvro::host {

// Can be const because the table is reached through a shared pointer. Pinning the same channel
// again replaces its agent.
void AgentRouter::pin_channel(std::string channel_id, std::string agent_id) const {
  std::unique_lock lk(channel_pins_->m);
  channel_pins_->pins.insert_or_assign(std::move(channel_id), std::move(agent_id));
}

void AgentRouter::pin_peer(std::string channel_id, std::string peer_id, std::string agent_id) const {
  std::unique_lock lk(peer_pins_->m);
  peer_pins_->pins.insert_or_assign(PeerKey(std::move(channel_id), std::move(peer_id)), std::move(agent_id));
}

std::optional<std::string> AgentRouter::route(const std::string& channel_id, const std::string& peer_id) const {
  {
    std::shared_lock lk(peer_pins_->m);
    auto it = peer_pins_->pins.find(PeerKey(channel_id, peer_id));
    // The agent id is copied out under the lock, since a later pin may overwrite the stored
    // string.
    if (it != peer_pins_->pins.end()) return it->second;
  }
  {
    std::shared_lock lk(channel_pins_->m);
    auto it = channel_pins_->pins.find(channel_id);
    if (it != channel_pins_->pins.end()) return it->second;
  }
  return default_agent_;
}

AgentRouter build_router(const AgentsRoutingRules& rules, std::optional<std::string> default_from_config) {
  AgentRouter r(rules.default_agent ? rules.default_agent : std::move(default_from_config));
  for (const auto& [channel, agent] : rules.channel_pins) r.pin_channel(channel, agent);
  for (const auto& [pair, agent] : rules.peer_pins) r.pin_peer(pair.first, pair.second, agent);
  return r;
}

}  // namespace nuvro::host
