/*
 * Drives HarnessLoop with scripted strategies and checks the order in which it asks for
 * termination, runs a step, sends an event and carries the working memory on. Fixture collects the
 * events from its bus while ScriptedLoop records the state handed to each step, so a test can hold
 * both records against the run's result. The later tests wrap a callable as a loop strategy and a
 * harness as a callable, and check what crosses between them. A fixture has to stay alive while
 * its harness runs, because the bus subscription writes into it through a captured pointer.
 */
#include "engine/harness/harness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/clock.hpp"
#include "engine/harness/callable_adapters.hpp"
#include "engine/rt/rt.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::harness {
namespace {

using test_support::run;

// What a strategy saw on one call.
struct Seen {
  std::uint64_t iteration;
  // Copied out of the state, so that what one call recorded cannot change as the run goes on.
  std::vector<StepEvent> history;
  Json working_memory;
};

// Answers step n (1-based) with script(n); records every state it is handed.
class ScriptedLoop final : public LoopStrategy {
 public:
  explicit ScriptedLoop(std::function<Result<StepOutcome>(std::size_t)> script) : script_(std::move(script)) {}
  StepOp step(const HarnessState& s) const override {
    // The step number is the size of the record after the push, so it counts calls over the
    // strategy's whole life and not per run. In a second run of a two-step harness the script gets
    // 3 and 4.
    std::size_t n;
    {
      // The lock covers the record and the count, and is released before the script runs, so a
      // script may take its time without holding up another caller.
      std::lock_guard lk(m_);
      seen.push_back({s.iteration, s.history, s.working_memory});
      n = seen.size();
    }
    co_return script_(n);
  }
  // Mutable because step is const. Tests read it without the lock, which is fine only once the run
  // has ended.
  mutable std::vector<Seen> seen;

 private:
  std::function<Result<StepOutcome>(std::size_t)> script_;
  mutable std::mutex m_;
};

// Continues with {"n": step} under the labels a, b, c, a, ...
Result<StepOutcome> abc(std::size_t n) {
  // The step number is 1-based, hence the minus one: step 1 gives index 0, "a", and step 4 gives 3
  // % 3 = 0, "a" again.
  static const char* labels[] = {"a", "b", "c"};
  return StepOutcome::continue_with(Json{{"n", n}}, labels[(n - 1) % 3]);
}

// Asks a cap underneath and records each iteration it was asked at.
class RecordingCap final : public TerminationStrategy {
 public:
  explicit RecordingCap(std::uint64_t cap) : cap_(cap) {}
  Result<std::optional<std::string>> should_terminate(const HarnessState& s) const override {
    // Recorded before the cap answers, so the question that ends the run is in the list too.
    asked.push_back(s.iteration);
    return cap_.should_terminate(s);
  }
  mutable std::vector<std::uint64_t> asked;

 private:
  IterationCapTermination cap_;
};

// Answers with the error side of the Result, which is neither an empty optional, meaning go on,
// nor a reason, meaning stop.
class Failing final : public TerminationStrategy {
 public:
  Result<std::optional<std::string>> should_terminate(const HarnessState&) const override {
    return fail(CoreError::strategy("cannot answer"));
  }
};

struct Fixture {
  observe::EventBus bus;
  std::vector<observe::HarnessIteration> events;
  Fixture() {
    // std::get throws if the event holds another alternative, so this fixture suits buses that
    // carry nothing but harness iterations. The lambda captures this, so a copied or moved Fixture
    // would not receive the events itself.
    bus.subscribe([this](const observe::Event& e) { events.push_back(std::get<observe::HarnessIteration>(e.event)); });
  }
  std::shared_ptr<HarnessLoop> harness(LoopStrategyHandle loop, TerminationStrategyHandle term,
                                       std::uint32_t tokens = 500) {
    // The version is dereferenced unchecked, so the literal has to be one that parse_version
    // accepts.
    HarnessSpec spec{"h1", *parse_version("1.0.0"), tokens, std::nullopt};
    return std::make_shared<HarnessLoop>(spec, std::move(loop), std::move(term), bus);
  }
  // Reduces the events to iteration and outcome, so that a test can compare the whole sequence,
  // order and length included, in one expectation.
  std::vector<std::pair<std::uint64_t, std::string>> outcomes() const {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& e : events) out.emplace_back(e.iteration, e.outcome);
    return out;
  }
};

using Outcomes = std::vector<std::pair<std::uint64_t, std::string>>;

TEST(HarnessLoop, ACapOfZeroStopsBeforeAnyStepWithANullResult) {
  Fixture f;
  auto loop = std::make_shared<ScriptedLoop>(abc);
  auto r = run(run_shared(f.harness(loop, std::make_shared<IterationCapTermination>(0))));
  ASSERT_TRUE(r);
  // No step ran to set the working memory, so the result is still the null it started as, and the
  // one event carries iteration 0.
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(loop->seen.empty());
  EXPECT_EQ(f.outcomes(), (Outcomes{{0, "terminated:iteration_cap"}}));
}

TEST(HarnessLoop, ACapOfThreeRunsThreeStepsAndAsksBeforeEachAndOnceMore) {
  Fixture f;
  auto loop = std::make_shared<ScriptedLoop>(abc);
  auto cap = std::make_shared<RecordingCap>(3);
  // Taken around the run so that the step timestamps can be bounded from both sides without a fake
  // clock.
  const std::int64_t before = now_ms_signed();
  auto r = run(run_shared(f.harness(loop, cap, 777)));
  const std::int64_t after = now_ms_signed();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"n", 3}}));
  // The closing event repeats iteration 3, because the cap stops the run before a fourth step
  // begins.
  EXPECT_EQ(f.outcomes(), (Outcomes{{1, "a"}, {2, "b"}, {3, "c"}, {3, "terminated:iteration_cap"}}));
  for (const auto& e : f.events) {
    EXPECT_EQ(e.harness_id, "h1");
    // 777 differs from the fixture's default of 500, so a budget that did not come from the spec
    // would show.
    EXPECT_EQ(e.budget_remaining_tokens, 777u);
  }
  // The strategy is asked with the number of steps already run. At 0, 1 and 2 the run goes on, and
  // at 3 the cap of three is met, which makes four questions for three steps.
  EXPECT_EQ(cap->asked, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // Each step sees the iteration it runs as, the history so far and the previous working memory.
  ASSERT_EQ(loop->seen.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loop->seen[i].iteration, i + 1);
    ASSERT_EQ(loop->seen[i].history.size(), i);
    EXPECT_EQ(loop->seen[i].working_memory, (i == 0 ? Json() : Json{{"n", i}}));
  }
  const auto& history = loop->seen[2].history;
  EXPECT_EQ(history[0].outcome, "a");
  EXPECT_EQ(history[1].outcome, "b");
  EXPECT_EQ(history[1].iteration, 2u);
  EXPECT_GE(history[0].timestamp_ms, before);
  EXPECT_LE(history[1].timestamp_ms, after);
}

TEST(HarnessLoop, DoneEndsTheRunWithItsOutputAndADoneEvent) {
  Fixture f;
  auto loop = std::make_shared<ScriptedLoop>([](std::size_t) { return StepOutcome::done(42, "x"); });
  auto r = run(run_shared(f.harness(loop, std::make_shared<IterationCapTermination>(10))));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(42));
  EXPECT_EQ(loop->seen.size(), 1u);
  // The done event takes the place of a plain "x" event, and no termination event follows it,
  // although the cap of 10 was far off.
  EXPECT_EQ(f.outcomes(), (Outcomes{{1, "done:x"}}));
}

TEST(HarnessLoop, AFailingStepEndsTheRunWithItsErrorAndSendsNoEventForIt) {
  Fixture f;
  auto loop = std::make_shared<ScriptedLoop>([](std::size_t n) -> Result<StepOutcome> {
    // Step 1 succeeds first, which shows that events sent before the failure remain while the
    // failing step adds none.
    if (n == 2) return fail(CoreError::tool("boom"));
    return abc(n);
  });
  auto r = run(run_shared(f.harness(loop, std::make_shared<IterationCapTermination>(10))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::tool("boom"));
  EXPECT_EQ(f.outcomes(), (Outcomes{{1, "a"}}));
}

TEST(HarnessLoop, ATerminationThatCannotAnswerFailsTheRunBeforeAnyStep) {
  Fixture f;
  auto loop = std::make_shared<ScriptedLoop>(abc);
  auto r = run(run_shared(f.harness(loop, std::make_shared<Failing>())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::strategy("cannot answer"));
  EXPECT_TRUE(loop->seen.empty());
  EXPECT_TRUE(f.events.empty());
}

TEST(HarnessLoop, EveryRunStartsFromAnEmptyState) {
  Fixture f;
  auto loop = std::make_shared<ScriptedLoop>(abc);
  auto h = f.harness(loop, std::make_shared<IterationCapTermination>(2));
  ASSERT_TRUE(run(run_shared(h)));
  ASSERT_TRUE(run(run_shared(h)));
  // Two runs of two steps share one strategy, so index 2 is the first step of the second run.
  ASSERT_EQ(loop->seen.size(), 4u);
  EXPECT_EQ(loop->seen[2].iteration, 1u);
  EXPECT_TRUE(loop->seen[2].history.empty());
  EXPECT_TRUE(loop->seen[2].working_memory.is_null());
  // Each run sends two step events and one termination event, so two runs give six.
  EXPECT_EQ(f.events.size(), 6u);
}

TEST(HarnessLoop, AbortingARunWhoseStrategiesNeverSuspendStopsIt) {
  Fixture f;
  // Atomic because the script writes it on the runtime's thread while the test thread polls it.
  // The script refers to it by reference, so the task must be joined before it goes out of scope.
  std::atomic<std::size_t> steps{0};
  auto loop = std::make_shared<ScriptedLoop>([&](std::size_t n) {
    steps = n;
    return abc(n);
  });
  // An empty optional means go on, so the abort is the one thing that can end this run.
  struct Never final : TerminationStrategy {
    Result<std::optional<std::string>> should_terminate(const HarnessState&) const override {
      return std::optional<std::string>();
    }
  };
  rt::Runtime runtime(rt::Runtime::Options{"harness-test", 1, "harness-blk"});
  auto task = rt::spawn(runtime, run_shared(f.harness(loop, std::make_shared<Never>())));
  while (steps < 10) std::this_thread::yield();
  // The wait above makes sure that the loop is well under way, so this tests stopping a running
  // task and not one that has yet to start.
  task.abort();
  auto r = task.blocking_join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

// ---- callables ----------------------------------------------------------------------------

TEST(CallableLoopStrategy, CallsWithTheWorkingMemoryAndTheStateBudgets) {
  // The callable writes to these locals by reference, and run returns after the step has finished,
  // so the checks below see the final values.
  Json input;
  std::uint32_t tokens = 0, iterations = 0;
  auto c = agent::make_fn_callable("probe", [&](Json in, agent::CallContext ctx) -> agent::CallOp {
    input = in;
    tokens = ctx.tokens.remaining;
    iterations = ctx.iterations.remaining;
    EXPECT_FALSE(ctx.agent_id);
    EXPECT_EQ(ctx.time.remaining_ms, core::kDefaultContextTimeMs);
    co_return Json{{"x", 1}};
  });
  CallableLoopStrategy s(c);
  // The fields get distinct values so that a mix-up would show: 321 must arrive as the token
  // budget, and a state at iteration 4 must give an iteration budget of 5.
  HarnessState state;
  state.working_memory = Json{{"wm", true}};
  state.iteration = 4;
  state.remaining_tokens = 321;
  auto r = run(s.step(state));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, StepOutcome::continue_with(Json{{"x", 1}}, "callable_step"));
  EXPECT_EQ(input, state.working_memory);
  EXPECT_EQ(tokens, 321u);
  EXPECT_EQ(iterations, 5u);
}

TEST(CallableLoopStrategy, ReadsDoneOnlyFromAnObjectWithTheDoneKey) {
  struct Case {
    Json result;
    StepOutcome expected;
  };
  // The presence of the key decides, not its value, so a null under "done" still ends the run.
  // Keys beside it are dropped, the spelling is case-sensitive, and an array or a string that
  // merely contains "done" becomes the next working memory.
  const Case cases[] = {
      {Json{{"done", nullptr}}, StepOutcome::done(nullptr, "callable_done")},
      {Json{{"done", 5}, {"working_memory", 1}}, StepOutcome::done(5, "callable_done")},
      {Json{{"Done", 5}}, StepOutcome::continue_with(Json{{"Done", 5}}, "callable_step")},
      {Json::array({"done"}), StepOutcome::continue_with(Json::array({"done"}), "callable_step")},
      {Json("done"), StepOutcome::continue_with(Json("done"), "callable_step")},
  };
  for (const auto& c : cases) {
    Json out = c.result;
    CallableLoopStrategy s(agent::make_fn_callable("k", [out](Json, agent::CallContext) -> agent::CallOp {
      co_return out;
    }));
    auto r = run(s.step(HarnessState{}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected) << json_dump(c.result);
  }
}

TEST(CallableLoopStrategy, AFailingCallFailsTheStepUnchanged) {
  CallableLoopStrategy s(agent::make_fn_callable("k", [](Json, agent::CallContext) -> agent::CallOp {
    co_return fail(CoreError::inference("down"));
  }));
  auto r = run(s.step(HarnessState{}));
  ASSERT_FALSE(r);
  // The inference error must come through as it is, not wrapped in a strategy error.
  EXPECT_EQ(r.error(), CoreError::inference("down"));
}

TEST(HarnessCallable, RunsTheHarnessWhateverItsInputAndIsLabelledHarness) {
  Fixture f;
  auto loop = std::make_shared<ScriptedLoop>([](std::size_t) { return StepOutcome::continue_with(7, "a"); });
  auto c = make_harness_callable(f.harness(loop, std::make_shared<IterationCapTermination>(1)));
  EXPECT_EQ(c->label(), "harness");
  // The two calls pass inputs of different shapes, and both must give 7, the working memory left
  // by the single step that the cap of 1 allows.
  auto a = run(agent::call_shared(c, Json("ignored"), agent::CallContext{}));
  auto b = run(agent::call_shared(c, Json{{"other", 1}}, agent::CallContext{}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, Json(7));
  EXPECT_EQ(*b, Json(7));
  // One step for each call shows that the second call ran the harness again and did not reuse the
  // first result.
  EXPECT_EQ(loop->seen.size(), 2u);
}

}  // namespace
}  // namespace nuvro::harness
