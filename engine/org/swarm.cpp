/*
 * Runs a value through a pool of agents one step at a time until an output says it is done, a step
 * fails or the steps run out. The factory builds the label-keyed pool once and refuses an absent
 * initial agent; after that the pool is only read, so concurrent calls can share it. Each call
 * keeps its own slot and value.
 */
#include "engine/org/swarm.hpp"

#include <unordered_map>
#include <utility>

#include "engine/base/text.hpp"

namespace nuvro::org {

namespace {

using AgentPool = std::unordered_map<std::string, agent::CallableRef>;

// Type checks come before the read, so {"done": 1} and {"done": "true"} count as not done.
bool is_done(const Json& output) {
  if (!output.is_object()) return false;
  auto it = output.find("done");
  return it != output.end() && it->is_boolean() && it->get<bool>();
}

class SwarmLoop final : public agent::Callable {
 public:
  SwarmLoop(std::string initial, std::shared_ptr<const AgentPool> pool, std::uint32_t max_steps)
      : initial_(std::move(initial)), name_("swarm:" + initial_), pool_(std::move(pool)), max_steps_(max_steps) {}

  // The caller's context reaches no agent: every step gets a fresh one.
  agent::CallOp call(Json input, agent::CallContext) const override { return run(this, std::move(input)); }
  std::string_view label() const override { return name_; }

 private:
  static agent::CallOp run(const SwarmLoop* self, Json value) {
    // Nothing hands the slot to the agents, so it keeps naming the initial agent; it is read
    // before every step all the same.
    ActiveAgent slot(self->initial_);
    for (std::uint32_t step = 0; step < self->max_steps_; ++step) {
      const std::string name = slot.get();
      auto it = self->pool_->find(name);
      if (it == self->pool_->end()) co_return fail(CoreError::workflow("unknown agent: " + name));
      agent::CallableRef next = it->second;
      // value is moved away here and refilled from the output below, so the next step sees only
      // the previous agent's output.
      agent::CallOp op = agent::call_shared(std::move(next), std::move(value), swarm_step_context());
      agent::CallResult out = co_await std::move(op);
      if (!out) co_return out;
      value = std::move(*out);
      // The finishing output is returned whole, its "done" member included. Running out of steps
      // returns the last output the same way, with no error.
      if (is_done(value)) break;
    }
    co_return value;
  }

  // Must stay declared before name_, whose initialiser reads it: members initialise in declaration
  // order.
  std::string initial_;
  std::string name_;
  std::shared_ptr<const AgentPool> pool_;
  std::uint32_t max_steps_;
};

}  // namespace

std::string ActiveAgent::get() const {
  std::lock_guard guard(lock_);
  return current_;
}

void ActiveAgent::set(std::string value) {
  // Outlives the locked block, so the old text is freed after the mutex is released.
  std::string old;
  {
    std::lock_guard guard(lock_);
    old = std::exchange(current_, std::move(value));
  }
}

agent::CallContext swarm_step_context() {
  agent::CallContext ctx;
  ctx.tokens = core::TokenBudget(8192);
  ctx.time = core::TimeBudget(30000);
  ctx.money = core::MoneyBudget(1000000);
  ctx.iterations = core::IterationBudget(16);
  return ctx;
}

std::expected<agent::CallableRef, std::string> make_swarm_loop(std::string initial,
                                                               const std::vector<agent::CallableRef>& agents,
                                                               std::uint32_t max_steps) {
  auto pool = std::make_shared<AgentPool>();
  // Each handle must be non-null, as its label is read here; the key is a copy of that label.
  for (const agent::CallableRef& a : agents) (*pool)[std::string(a->label())] = a;
  if (!pool->contains(initial))
    return std::unexpected("swarm_loop: initial_agent " + nuvro::quoted(initial) + " not present in agents pool");
  return std::make_shared<SwarmLoop>(std::move(initial), std::move(pool), max_steps);
}

}  // namespace nuvro::org
