/*
 * Drives a swarm loop built from recording agents and checks when it stops, what each step
 * receives and how failures surface. The loop calls its initial agent again and again, feeding an
 * output back as the next input, until an output carries a top-level done of true, a step fails or
 * the step budget runs out. The Agent helper stores what reached it, so tests can count calls and
 * compare contexts afterwards. The last test covers the shared slot that holds an active agent's
 * name.
 */
#include "engine/org/swarm.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/engine/support/json.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::org {
namespace {

using agent::CallableRef;
using agent::CallContext;
using agent::CallOp;
using test_support::parse;
using test_support::run;

// An agent answering through `answer(input, step)`, recording each input and context.
struct Agent {
  std::string name;
  std::function<Result<Json>(const Json&, std::size_t)> answer;
  std::vector<Json> inputs;
  std::vector<CallContext> contexts;

  // The callable captures this, so the Agent must outlive it and stay at the same address while a
  // loop can still call it.
  CallableRef callable() {
    return agent::make_fn_callable(name, [this](Json in, CallContext ctx) -> CallOp {
      inputs.push_back(in);
      contexts.push_back(ctx);
      // The input is recorded before answering, so the step number passed on starts at 1.
      co_return answer(in, inputs.size());
    });
  }
};

// Outputs {"n": step} except at `at`, where it outputs `special`.
auto counting(std::size_t at = 0, Json special = nullptr) {
  // The default position 0 never matches because steps start at 1, so counting() yields {"n": 1},
  // {"n": 2} and so on without a special output.
  return [at, special](const Json&, std::size_t step) -> Result<Json> {
    if (step == at) return special;
    return Json{{"n", step}};
  };
}

// The agent's own name selects it as the initial agent, which makes it the whole pool. A refused
// build is recorded as a failure and gives null.
CallableRef loop_over(Agent& a, std::uint32_t max_steps) {
  auto r = make_swarm_loop(a.name, {a.callable()}, max_steps);
  EXPECT_TRUE(r);
  return r ? *r : nullptr;
}

TEST(SwarmLoop, OnlyATopLevelDoneTrueStopsBeforeTheStepBudget) {
  // Anything but the JSON boolean true at the top level counts as not done, so those rows use all
  // 3 calls and return the last output, {"n":3}. With a budget of 0 no agent runs and the input
  // itself is the result.
  const struct {
    const char* what;
    std::uint32_t max_steps;
    std::size_t special_at;
    const char* special;
    std::size_t calls;
    const char* result;
  } cases[] = {
      {"done at the first step", 16, 1, R"({"done":true,"x":1})", 1, R"({"done":true,"x":1})"},
      {"done at step two", 16, 2, R"({"done":true})", 2, R"({"done":true})"},
      {"never done", 3, 0, "null", 3, R"({"n":3})"},
      {"done false", 3, 1, R"({"done":false})", 3, R"({"n":3})"},
      {"done as text", 3, 1, R"({"done":"true"})", 3, R"({"n":3})"},
      {"done as one", 3, 1, R"({"done":1})", 3, R"({"n":3})"},
      {"done nested", 3, 1, R"({"result":{"done":true}})", 3, R"({"n":3})"},
      {"done in a list", 3, 1, R"([{"done":true}])", 3, R"({"n":3})"},
      {"no steps", 0, 0, "null", 0, R"({"start":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new agent per case restarts the step count, which is the number of recorded inputs.
    Agent a{"planner", counting(c.special_at, parse(c.special))};
    auto r = run(loop_over(a, c.max_steps)->call(parse(R"({"start":true})"), {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, parse(c.result));
    EXPECT_EQ(a.inputs.size(), c.calls);
  }
}

TEST(SwarmLoop, EachStepGetsThePreviousOutputAndAFreshContext) {
  Agent a{"planner", counting()};
  // The caller's values differ from the ones asserted below, for example 5 tokens against 8192, so
  // a context passed through would be noticed.
  CallContext caller;
  caller.agent_id = "caller";
  caller.trace = {"run:x"};
  caller.tokens = core::TokenBudget(5);
  auto r = run(loop_over(a, 3)->call(Json("in"), caller));
  ASSERT_TRUE(r);
  ASSERT_EQ(a.inputs.size(), 3u);
  EXPECT_EQ(a.inputs[0], Json("in"));
  EXPECT_EQ(a.inputs[1], parse(R"({"n":1})"));
  EXPECT_EQ(a.inputs[2], parse(R"({"n":2})"));
  for (const CallContext& ctx : a.contexts) {
    EXPECT_FALSE(ctx.agent_id);
    EXPECT_TRUE(ctx.trace.empty());
    EXPECT_EQ(ctx.tokens.remaining, 8192u);
    EXPECT_EQ(ctx.tokens.reserved, 0u);
    EXPECT_EQ(ctx.time.remaining_ms, 30000u);
    EXPECT_EQ(ctx.money.remaining_micro_usd, 1000000u);
    EXPECT_EQ(ctx.iterations.remaining, 16u);
  }
}

TEST(SwarmLoop, AFailingStepFailsTheCall) {
  // Step 2 of a possible 5 fails, so two recorded inputs prove that the loop neither retries nor
  // goes on.
  Agent a{"planner", [](const Json&, std::size_t step) -> Result<Json> {
            if (step == 2) return fail(CoreError::tool("boom"));
            return Json::object();
          }};
  auto r = run(loop_over(a, 5)->call(Json(), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "tool invocation failed: boom");
  EXPECT_EQ(a.inputs.size(), 2u);
}

TEST(SwarmLoop, ThePoolIsKeyedByLabelAndALaterDuplicateWins) {
  // Both coders finish at their first step, so the "by" field tells which of the two the pool kept
  // under the shared label.
  Agent first{"coder", counting(1, parse(R"({"done":true,"by":"first"})"))};
  Agent second{"coder", counting(1, parse(R"({"done":true,"by":"second"})"))};
  Agent other{"planner", counting()};
  auto loop = make_swarm_loop("coder", {first.callable(), other.callable(), second.callable()}, 4);
  ASSERT_TRUE(loop);
  EXPECT_EQ((*loop)->label(), "swarm:coder");
  auto r = run((*loop)->call(Json(), {}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["by"], "second");
  EXPECT_TRUE(first.inputs.empty());
  EXPECT_TRUE(other.inputs.empty());
}

TEST(SwarmLoop, AnInitialAgentMissingFromThePoolIsRefusedAtOnce) {
  Agent a{"planner", counting()};
  // The refusal comes from building the loop, before any call, and the quote in the name is
  // escaped in the message.
  auto missing = make_swarm_loop("x\"y", {a.callable()}, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), R"(swarm_loop: initial_agent "x\"y" not present in agents pool)");
  auto empty = make_swarm_loop("planner", {}, 4);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), R"(swarm_loop: initial_agent "planner" not present in agents pool)");
}

TEST(ActiveAgent, EveryHolderSeesTheLatestWrite) {
  // The second handle is taken before the write, so seeing "coder" through it shows that both
  // refer to one slot and not to copies.
  auto slot = std::make_shared<ActiveAgent>("planner");
  ActiveAgentHandle other = slot;
  EXPECT_EQ(other->get(), "planner");
  slot->set("coder");
  EXPECT_EQ(other->get(), "coder");
}

}  // namespace
}  // namespace nuvro::org
