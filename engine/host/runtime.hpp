#pragma once
// The running host: one actor system, one actor per running agent, a table of their handles,
// and the gateway that routes a channel and peer to an agent and returns its reply.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/actor/actor.hpp"
#include "engine/host/agent.hpp"
#include "engine/host/config.hpp"
#include "engine/host/error.hpp"
#include "engine/host/router.hpp"
#include "engine/rt/oneshot.hpp"

namespace nuvro::host {

struct IdentitySnapshot {
  std::string agent_id;
  std::string model;
  std::optional<std::string> persona_identity;
};

struct StatusSnapshot {
  std::string agent_id;
  std::string model;
  std::optional<std::string> persona_identity;
  std::uint64_t rules_count = 0;
  std::uint64_t memory_facts_count = 0;
  std::uint64_t user_profile_len = 0;  // UTF-8 bytes
  std::uint64_t skills_count = 0;
};

using AgentRef = std::shared_ptr<const LoadedAgent>;

// Messages hold engine values only; dropping one unanswered closes its reply channel.
struct AgentHostMsg {
  static constexpr std::string_view type_name = "nuvro_agents_host::actor::AgentHostMsg";
  struct Identify {
    rt::oneshot::Sender<IdentitySnapshot> reply;
  };
  struct Status {
    rt::oneshot::Sender<StatusSnapshot> reply;
  };
  struct Preview {
    std::string user_message;
    rt::oneshot::Sender<std::string> reply;
  };
  struct Reload {
    AgentRef agent;
  };
  std::variant<Identify, Status, Preview, Reload> body;
};

struct AgentHostActor {
  using Message = AgentHostMsg;
  static constexpr std::string_view type_name = "nuvro_agents_host::actor::AgentHostActor";
  // A caller asks again soon after its answer (the gateway's callers in a loop).
  static constexpr std::chrono::microseconds receive_spin{50};
  AgentRef agent;
  boost::asio::awaitable<void> handle(AgentHostMsg msg);
};

IdentitySnapshot identity_of(const LoadedAgent& a);
StatusSnapshot status_of(const LoadedAgent& a);

// "agent-" and the id, each code point outside [A-Za-z0-9-] replaced by one "_".
std::string actor_name(std::string_view agent_id);
// "nuvro-host-" and the root's last plain component, else "default".
std::string system_name(const std::filesystem::path& root);

class AgentHandle {
 public:
  AgentHandle() = default;
  AgentHandle(std::string agent_id, actor::ActorRef<AgentHostMsg> actor, std::shared_ptr<actor::ActorSystem> system)
      : agent_id_(std::move(agent_id)), actor_(std::move(actor)), system_(std::move(system)) {}

  const std::string& agent_id() const { return agent_id_; }
  const actor::ActorRef<AgentHostMsg>& actor() const { return *actor_; }

  // ActorSystem "agent {} dropped before reply" when the actor does not answer.
  boost::asio::awaitable<HostResult<IdentitySnapshot>> identify() const;
  boost::asio::awaitable<HostResult<StatusSnapshot>> status() const;
  boost::asio::awaitable<HostResult<std::string>> preview(std::string user_message) const;
  void stop() const;
  void reload(AgentRef agent) const;
  // True while its actor holds its name in the system.
  bool is_live() const;

 private:
  std::string agent_id_;
  std::optional<actor::ActorRef<AgentHostMsg>> actor_;
  // Keeps the system (and so the actor's name registry) for as long as a handle exists.
  std::shared_ptr<actor::ActorSystem> system_;
};

class HostRuntime {
 public:
  HostRuntime() = default;
  // An actor system named by system_name, an empty table; starts no agent.
  static boost::asio::awaitable<HostResult<HostRuntime>> start(HostConfig config);

  const HostConfig& config() const { return state_->config; }

  // The stored handle; else loads the agent (ids refused as the loader refuses them) and
  // spawns it. An entry recorded under the loaded id for the same folder is that agent.
  boost::asio::awaitable<HostResult<AgentHandle>> spawn_agent(std::string agent_id) const;
  // Loads first; then tells a live entry, else spawns afresh.
  boost::asio::awaitable<HostResult<AgentHandle>> reload(std::string agent_id) const;
  std::optional<AgentHandle> lookup(const std::string& agent_id) const;
  void stop_agent(const std::string& agent_id) const;
  // Stops every agent, waits 10 ms, terminates the system (which waits 10 ms more).
  boost::asio::awaitable<void> shutdown() const;

 private:
  struct Entry {
    AgentHandle handle;
    std::string folder;  // the folder the agent was loaded from
  };
  struct State {
    HostConfig config;
    std::shared_ptr<actor::ActorSystem> system;
    mutable std::shared_mutex m;
    std::unordered_map<std::string, Entry> agents;
  };

  std::optional<Entry> entry(const std::string& agent_id) const;
  HostResult<AgentHandle> spawn_actor(LoadedAgent loaded, const std::string& folder) const;

  std::shared_ptr<State> state_;
};

class Gateway {
 public:
  Gateway(HostRuntime runtime, AgentRouter router) : runtime_(std::move(runtime)), router_(std::move(router)) {}
  std::optional<std::string> route(const std::string& channel_id, const std::string& peer_id) const {
    return router_.route(channel_id, peer_id);
  }
  // Gateway "no agent bound for channel={} peer={}" when nothing routes the pair.
  boost::asio::awaitable<HostResult<std::string>> handle(std::string channel_id, std::string peer_id,
                                                         std::string user_message) const;

 private:
  HostRuntime runtime_;
  AgentRouter router_;
};

}  // namespace nuvro::host
