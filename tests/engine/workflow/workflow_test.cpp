/*
 * Checks how a workflow graph is ordered, run, journaled and resumed. topological_order() fixes
 * the sequence of steps; a run walks it, hands each step's output to the next and appends events
 * to the log, and a later run of the same graph reads that log to skip what is complete. The tests
 * compare final values, the inputs recorded by Step helpers and the event lists. Runs journal
 * under the graph id, "w" throughout, so runs that must not see each other's events need separate
 * logs.
 */
#include "engine/workflow/workflow.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "engine/rt/rt.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::workflow {
namespace {

namespace asio = boost::asio;
using agent::CallableRef;
using agent::CallContext;
using agent::CallOp;

// Records the inputs of its calls; answers through `fn` (by default its input).
struct Step {
  std::function<Result<Json>(const Json&)> fn;
  // Guards `inputs` and `contexts`, which calls fill from the runtime. `fn` is not covered and has
  // to be set before a run starts.
  std::mutex m;
  std::vector<Json> inputs;
  std::vector<CallContext> contexts;

  // The callable keeps a bare pointer to this Step, so the Step must outlive the runs that use it.
  // The lock is dropped before `fn` runs, so an answer may take its time or call calls() without a
  // deadlock.
  CallableRef callable(std::string label) {
    return agent::make_fn_callable(std::move(label), [this](Json in, CallContext ctx) -> CallOp {
      {
        std::lock_guard lk(m);
        inputs.push_back(in);
        contexts.push_back(ctx);
      }
      co_return fn ? fn(in) : Result<Json>(in);
    });
  }
  std::size_t calls() {
    std::lock_guard lk(m);
    return inputs.size();
  }
};

// The answer may also be an error, which lets a test make the evaluation itself fail.
struct FixedPredicate : WorkflowPredicate {
  Result<bool> answer;
  explicit FixedPredicate(Result<bool> a) : answer(std::move(a)) {}
  Result<bool> evaluate(const Json&) const override { return answer; }
};

CallableRef constant(Json v) {
  return agent::make_fn_callable("c", [v](Json, CallContext) -> CallOp { co_return v; });
}

struct Edge {
  const char* from;
  const char* to;
};

// Every step is Human, which hands its value on, so only ids and edges shape the outcome. The
// entry id given to the builder matches no step in these graphs.
GraphRef graph_of(std::vector<std::string> ids, std::vector<Edge> edges, EventLogRef log = nullptr) {
  WorkflowGraphBuilder b("entry");
  for (auto& id : ids) b.add_step(id, Human{});
  for (auto& e : edges) b.add_edge(e.from, e.to);
  return std::move(b).build("w", log ? log : InMemoryWorkflowEventLog::create());
}

// ---- order ---------------------------------------------------------------------------------

struct OrderCase {
  const char* what;
  std::vector<std::string> steps;
  std::vector<Edge> edges;
  std::vector<std::string> order;  // empty with cycle = true
  bool cycle = false;
};

// Among the steps whose predecessors are done, the greatest id goes next. In "chain beside a free
// step" both x and z are ready at first: z goes, then x, and only x frees y.
TEST(WorkflowOrder, ReadyIdsRunGreatestFirstAndBlockedStepsAreACycle) {
  // Ids compare as bytes, so "a9" is greater than "a10" because '9' is above '1'. An edge to an
  // unknown id is ignored, but an edge from one blocks its target for good, since that source
  // never completes, and so counts as a cycle. A duplicate edge must not leave its target waiting.
  const OrderCase cases[] = {
      {"no edges", {"a", "b"}, {}, {"b", "a"}},
      {"join", {"a", "b", "c"}, {{"a", "c"}, {"b", "c"}}, {"b", "a", "c"}},
      {"chain beside a free step", {"x", "y", "z"}, {{"x", "y"}}, {"z", "x", "y"}},
      {"byte-wise ids", {"a9", "a10"}, {}, {"a9", "a10"}},
      {"upper case sorts first", {"B", "a"}, {}, {"a", "B"}},
      {"edge to a non-step ignored", {"a"}, {{"a", "q"}}, {"a"}},
      {"duplicate edge", {"a", "b"}, {{"a", "b"}, {"a", "b"}}, {"a", "b"}},
      {"branch targets", {"s", "t", "f"}, {{"s", "t"}, {"s", "f"}}, {"s", "t", "f"}},
      {"no steps", {}, {{"a", "b"}}, {}},
      {"self edge", {"a"}, {{"a", "a"}}, {}, true},
      {"two-step cycle", {"a", "b"}, {{"a", "b"}, {"b", "a"}}, {}, true},
      {"edge from a non-step", {"a"}, {{"q", "a"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto order = graph_of(c.steps, c.edges)->topological_order();
    if (c.cycle) {
      ASSERT_FALSE(order);
      EXPECT_EQ(order.error(), CoreError::workflow("dag has a cycle"));
    } else {
      ASSERT_TRUE(order);
      EXPECT_EQ(*order, c.order);
    }
  }
}

TEST(WorkflowOrder, FinalOutputIsTheLastOrderedStepWithAnOutput) {
  auto g = graph_of({"a", "b"}, {{"a", "b"}});
  // b comes last in the order but has no output yet, so the search falls back to a.
  EXPECT_EQ(g->final_output({{"a", 1}}), Json(1));
  EXPECT_EQ(g->final_output({{"a", 1}, {"b", 2}}), Json(2));
  // An output whose id is not in the order is not considered, and a graph with a cycle gives no
  // value instead of an error.
  EXPECT_EQ(g->final_output({{"zz", 1}}), std::nullopt);
  EXPECT_EQ(graph_of({}, {})->final_output({{"a", 1}}), std::nullopt);
  EXPECT_EQ(graph_of({"a"}, {{"a", "a"}})->final_output({{"a", 1}}), std::nullopt);
}

TEST(WorkflowJournal, ReplayKeepsTheLatestOutputAndFinishAndListingFiltersByKey) {
  // Later events win: the output of "a" goes from 1 to 2 and the finish from false to true. "b"
  // started and failed, so it is not among the completed steps.
  RunState s = RunState::replay({RunFinished{false}, StepCompleted{"a", 1}, StepStarted{"b", "w/b"},
                                 StepFailed{"b", "x"}, StepCompleted{"a", 2}, RunFinished{true}});
  EXPECT_EQ(s.finished, true);
  EXPECT_EQ(s.completed, (std::set<std::string>{"a"}));
  EXPECT_EQ(s.outputs.at("a"), Json(2));
  // No finish at all is distinct from a finish with false, which marks a failed run.
  EXPECT_EQ(RunState::replay({}).finished, std::nullopt);

  auto log = InMemoryWorkflowEventLog::create();
  log->push("k", RunFinished{false});
  log->push("j", RunFinished{true});
  log->push("k", StepCompleted{"a", 1});
  EXPECT_EQ(log->events("k"), (std::vector<WorkflowEvent>{RunFinished{false}, StepCompleted{"a", 1}}));
  // Keys match as a whole: "kk" finds nothing although "k" has entries.
  EXPECT_TRUE(log->events("kk").empty());
}

// ---- runs ----------------------------------------------------------------------------------

class WorkflowRun : public test_support::RuntimeTest {
 protected:
  WorkflowRun() : RuntimeTest("wf-test", "wf-blk") {}
  // The namespace has to be spelled out, because the fixture's inherited run() hides the workflow
  // function of the same name.
  Result<Json> go(const GraphRef& g, Json input) { return run(workflow::run(g, std::move(input))); }
  std::shared_ptr<InMemoryWorkflowEventLog> log = InMemoryWorkflowEventLog::create();
};

TEST_F(WorkflowRun, StepsPassTheirOutputOnAndEachIsJournaled) {
  Step b;
  WorkflowGraphBuilder gb("a");
  gb.add_step("a", Invoke{constant(1)}).add_step("b", Invoke{b.callable("b")}).add_edge("a", "b");
  auto g = std::move(gb).build("w", log);
  // "a" ignores the input 0 and outputs 1; "b" receives that 1 and echoes it as the final value.
  EXPECT_EQ(go(g, 0).value(), Json(1));
  EXPECT_EQ(b.inputs, std::vector<Json>{Json(1)});
  // A step's start carries a key made of the graph id and the step id, such as "w/a". Each step is
  // started and completed before the next one starts.
  EXPECT_EQ(log->events("w"), (std::vector<WorkflowEvent>{StepStarted{"a", "w/a"}, StepCompleted{"a", 1},
                                                         StepStarted{"b", "w/b"}, StepCompleted{"b", 1},
                                                         RunFinished{true}}));
  // Every call gets the same fresh context.
  const CallContext& ctx = b.contexts.at(0);
  EXPECT_EQ(ctx.agent_id, std::nullopt);
  EXPECT_TRUE(ctx.trace.empty());
  EXPECT_EQ(ctx.tokens.remaining, 8192u);
  EXPECT_EQ(ctx.time.remaining_ms, 60000u);
  EXPECT_EQ(ctx.money.remaining_micro_usd, 1000000u);
  EXPECT_EQ(ctx.iterations.remaining, 16u);

  // A finished graph replays: no call, no journal entry, input unused.
  EXPECT_EQ(go(g, "other").value(), Json(1));
  EXPECT_EQ(b.calls(), 1u);
  EXPECT_EQ(log->events("w").size(), 5u);
}

TEST_F(WorkflowRun, AFailedRunResumesAfterItsCompletedSteps) {
  Step a, b, c;
  // Read by the step on the runtime and flipped by the test between the two runs.
  std::atomic<bool> broken{true};
  b.fn = [&](const Json& in) -> Result<Json> {
    if (broken) return fail(CoreError::tool("boom"));
    return Json{{"b", in}};
  };
  WorkflowGraphBuilder gb("a");
  gb.add_step("a", Invoke{a.callable("a")}).add_step("b", Invoke{b.callable("b")});
  gb.add_step("c", Invoke{c.callable("c")}).add_edge("a", "b").add_edge("b", "c");
  auto g = std::move(gb).build("w", log);

  auto first = go(g, 1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), CoreError::tool("boom"));
  auto events = log->events("w");
  // The five events are start and completion of a, start and failure of b, and the unsuccessful
  // finish; c never starts.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3], WorkflowEvent(StepFailed{"b", CoreError::tool("boom").display()}));
  EXPECT_EQ(events[4], WorkflowEvent(RunFinished{false}));
  EXPECT_EQ(c.calls(), 0u);

  broken = false;
  // The second run skips a but does not feed its stored output of 1 onwards: b gets the new input
  // 2, and c gets what b made of it.
  EXPECT_EQ(go(g, 2).value(), (Json{{"b", 2}}));
  EXPECT_EQ(a.calls(), 1u);
  EXPECT_EQ(b.inputs.back(), Json(2));  // the new run's own input
  ASSERT_EQ(c.calls(), 1u);
  EXPECT_EQ(c.inputs[0], (Json{{"b", 2}}));
}

TEST_F(WorkflowRun, ACycleFailsWithNothingJournaledAndAnEmptyGraphYieldsNull) {
  auto cyclic = graph_of({"a"}, {{"a", "a"}}, log);
  EXPECT_EQ(go(cyclic, 1).error().display(), CoreError::workflow("dag has a cycle").display());
  // The order is worked out before the first append, so a cyclic graph leaves no trace in the log.
  EXPECT_TRUE(log->events("w").empty());
  auto empty = graph_of({}, {}, log);
  // With no step to produce an output the result is null, not the input 1, and the run still
  // counts as finished.
  EXPECT_EQ(go(empty, 1).value(), Json(nullptr));
  EXPECT_EQ(log->events("w"), std::vector<WorkflowEvent>{RunFinished{true}});
}

TEST_F(WorkflowRun, BranchOutputsItsTargetAndBothTargetsRun) {
  Step t, f;
  for (bool holds : {true, false}) {
    SCOPED_TRACE(holds);
    WorkflowGraphBuilder gb("s");
    // The branch only reports its choice, as {"branch": "t"} or {"branch": "f"}. It does not prune
    // the other target: the edges below only order the steps, s, then t, then f.
    gb.add_step("s", Branch{"t", "f", std::make_shared<FixedPredicate>(holds)});
    gb.add_step("t", Invoke{t.callable("t")}).add_step("f", Invoke{f.callable("f")});
    gb.add_edge("s", "t").add_edge("s", "f");
    // A new log for each pass: with a shared one, the second graph would find the first run
    // finished under "w" and replay it. The Steps are shared, hence back() in the checks.
    auto g = std::move(gb).build("w", InMemoryWorkflowEventLog::create());
    Json chosen = {{"branch", holds ? "t" : "f"}};
    EXPECT_EQ(go(g, 0).value(), chosen);  // f echoes t's output
    EXPECT_EQ(t.inputs.back(), chosen);
    EXPECT_EQ(f.inputs.back(), chosen);
  }
}

TEST_F(WorkflowRun, AFailingPredicateFailsTheBranchStep) {
  WorkflowGraphBuilder gb("s");
  gb.add_step("s", Branch{"t", "f", std::make_shared<FixedPredicate>(fail(CoreError::workflow("bad")))});
  auto g = std::move(gb).build("w", log);
  EXPECT_EQ(go(g, 0).error(), CoreError::workflow("bad"));
  EXPECT_EQ(log->events("w").back(), WorkflowEvent(RunFinished{false}));
}

TEST_F(WorkflowRun, PassThroughKindsKeepTheValue) {
  WorkflowGraphBuilder gb("h");
  gb.add_step("h", Human{}).add_step("l", Loop{}).add_step("m", Map{});
  // Without edges the order is m, l, h, so the value goes through all three kinds.
  EXPECT_EQ(go(std::move(gb).build("w", log), Json{{"k", 1}}).value(), (Json{{"k", 1}}));
}

// A journal whose appends fail after `ok` successes.
struct FailingLog : WorkflowEventLog {
  int ok;
  std::vector<WorkflowEvent> got;
  explicit FailingLog(int n) : ok(n) {}
  asio::awaitable<Result<void>> append(std::string, WorkflowEvent e) override {
    // The budget is tested before it is lowered: with 2, two appends succeed and the third fails,
    // as do all after it.
    if (ok-- <= 0) co_return fail(CoreError::internal("disk"));
    got.push_back(std::move(e));
    co_return Result<void>{};
  }
  // Reports an empty history, so a run on this log starts from the beginning.
  asio::awaitable<Result<std::vector<WorkflowEvent>>> list(std::string) override {
    co_return std::vector<WorkflowEvent>{};
  }
};

TEST_F(WorkflowRun, AFailedAppendEndsTheRunAtOnce) {
  // The first three appends are start of a, completion of a, start of b. With 0 allowed a is not
  // called; with 1 it runs but its completion cannot be stored; with 2 the start of b fails, and b
  // is not called.
  for (int ok : {0, 1, 2}) {
    SCOPED_TRACE(ok);
    Step a, b;
    auto log = std::make_shared<FailingLog>(ok);
    WorkflowGraphBuilder gb("a");
    gb.add_step("a", Invoke{a.callable("a")}).add_step("b", Invoke{b.callable("b")}).add_edge("a", "b");
    auto r = go(std::move(gb).build("w", log), 1);
    EXPECT_EQ(r.error(), CoreError::internal("disk"));
    EXPECT_EQ(log->got.size(), static_cast<std::size_t>(ok));
    EXPECT_EQ(a.calls(), ok >= 1 ? 1u : 0u);
    EXPECT_EQ(b.calls(), 0u);
  }
}

// ---- parallel ------------------------------------------------------------------------------

CallableRef failing(const char* text) {
  return agent::make_fn_callable("x", [t = std::string(text)](Json, CallContext) -> CallOp {
    co_return fail(CoreError::tool(t));
  });
}
CallableRef panicking() {
  return agent::make_fn_callable("x", [](Json, CallContext) -> CallOp {
    throw std::runtime_error("kaput");
    // Never reached, but a co_return makes the lambda a coroutine, so the exception is thrown
    // while the call is awaited and not when it is made.
    co_return Json(nullptr);
  });
}

struct ParallelCase {
  const char* what;
  bool first_success;
  std::vector<std::string> children;
  CallableRef x, y;
  // The outcome of the parallel step "p" alone, not of the whole run.
  Result<Json> expected;
};

TEST_F(WorkflowRun, ParallelStepsGatherTheirChildrenInChildOrder) {
  // With first_success the child order decides, so x wins when both succeed, and if all fail the
  // result is null and not an error. Without it a single failure fails the step. An exception
  // thrown by a child fails the step even in first_success mode, although y would have succeeded.
  const ParallelCase cases[] = {
      {"all succeed", false, {"x", "y"}, constant(1), constant(2), Json::array({1, 2})},
      {"y fails", false, {"x", "y"}, constant(1), failing("y"), fail(CoreError::tool("y"))},
      {"first success skips x", true, {"x", "y"}, failing("x"), constant(2), Json(2)},
      {"first success takes x", true, {"x", "y"}, constant(1), constant(2), Json(1)},
      {"all fail", true, {"x", "y"}, failing("x"), failing("y"), Json(nullptr)},
      {"no children", false, {}, constant(1), constant(2), Json::array()},
      {"no children, first success", true, {}, constant(1), constant(2), Json(nullptr)},
      {"unknown child", false, {"x", "q"}, constant(1), constant(2),
       fail(CoreError::workflow("parallel: unknown q"))},
      {"branch child", false, {"s"}, constant(1), constant(2),
       fail(CoreError::workflow("parallel currently supports only Invoke children"))},
      {"panicked child", true, {"x", "y"}, panicking(), constant(2),
       fail(CoreError::workflow("task panicked: kaput"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // "p" is ordered first; its children run again on their own afterwards.
    WorkflowGraphBuilder gb("p");
    gb.add_step("p", Parallel{c.children, c.first_success});
    gb.add_step("x", Invoke{c.x}).add_step("y", Invoke{c.y});
    gb.add_step("s", Branch{"x", "y", std::make_shared<FixedPredicate>(true)});
    // These edges put "p" first. Without them the greatest id would go first, in the order y, x,
    // s, p, and the second event would not be about "p".
    gb.add_edge("p", "x").add_edge("p", "y").add_edge("p", "s");
    auto journal = InMemoryWorkflowEventLog::create();
    auto r = go(std::move(gb).build("w", journal), 7);
    auto events = journal->events("w");
    ASSERT_GE(events.size(), 2u);
    // events[0] is the start of "p" and events[1] its outcome. On success `r` is not checked,
    // because a failing child that runs again on its own can still fail the whole run, as x does
    // in "first success skips x".
    if (c.expected) {
      EXPECT_EQ(events[1], WorkflowEvent(StepCompleted{"p", *c.expected}));
    } else {
      EXPECT_EQ(r.error(), c.expected.error());
      EXPECT_EQ(events[1], WorkflowEvent(StepFailed{"p", c.expected.error().display()}));
    }
  }
}

}  // namespace
}  // namespace nuvro::workflow
