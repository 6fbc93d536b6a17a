#pragma once
// Which agent takes the traffic of a channel and peer: a pin for that peer on that channel, else
// a pin for the channel, else the default agent.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/host/markdown.hpp"

namespace nuvro::host {

class AgentRouter {
 public:
  explicit AgentRouter(std::optional<std::string> default_agent = std::nullopt)
      : default_agent_(std::move(default_agent)),
        peer_pins_(std::make_shared<Table<PeerKey, PairHash>>()),
        channel_pins_(std::make_shared<Table<std::string, std::hash<std::string>>>()) {}

  // A copy shares both pin tables and keeps its own default.
  const std::optional<std::string>& default_agent() const { return default_agent_; }

  void pin_channel(std::string channel_id, std::string agent_id) const;
  void pin_peer(std::string channel_id, std::string peer_id, std::string agent_id) const;
  // Each table's lock is held only for its own look-up, never both at once.
  std::optional<std::string> route(const std::string& channel_id, const std::string& peer_id) const;

 private:
  using PeerKey = std::pair<std::string, std::string>;
  template <class K, class H>
  struct Table {
    mutable std::shared_mutex m;
    std::unordered_map<K, std::string, H> pins;
  };

  std::optional<std::string> default_agent_;
  std::shared_ptr<Table<PeerKey, PairHash>> peer_pins_;
  std::shared_ptr<Table<std::string, std::hash<std::string>>> channel_pins_;
};

// The rules' default agent, else `default_from_config`; then every channel pin and peer pin.
AgentRouter build_router(const AgentsRoutingRules& rules, std::optional<std::string> default_from_config);

}  // namespace nuvro::host
