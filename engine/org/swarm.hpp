#pragma once
// The swarm loop: a value passed from agent to agent, the agent of each step named by an
// active-agent slot, until an output marks itself done or the step budget runs out.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/agent/callable.hpp"

namespace nuvro::org {

// A shared slot naming the agent that runs next; every holder sees every write.
class ActiveAgent {
 public:
  explicit ActiveAgent(std::string initial) : current_(std::move(initial)) {}
  std::string get() const;
  void set(std::string value);

 private:
  mutable std::mutex lock_;
  std::string current_;
};

using ActiveAgentHandle = std::shared_ptr<ActiveAgent>;

inline constexpr std::uint32_t kSwarmDefaultMaxSteps = 16;

// What every step's call gets instead of the caller's context: no agent id, tokens 8192, time
// 30000 ms, money 1000000 micro-USD, 16 iterations.
agent::CallContext swarm_step_context();

// A callable labelled "swarm:" + initial over a pool of the agents keyed by their labels (a
// later duplicate replaces an earlier one). Each call starts a slot at `initial` and calls the
// slot's agent with the previous output, at most `max_steps` times, stopping early at an output
// whose top-level "done" is true; `max_steps` 0 gives the input back. A label missing from the
// pool fails the call with the workflow error "unknown agent: " + label. Without `initial` in the
// pool the error is the message to show the caller.
std::expected<agent::CallableRef, std::string> make_swarm_loop(std::string initial,
                                                               const std::vector<agent::CallableRef>& agents,
                                                               std::uint32_t max_steps);

}  // namespace nuvro::org
