/*
 * Checks how pipelines pass a value along and how fan-outs gather several answers. A pipeline is
 * built by chained calls and then put behind a CallableRef, so it is called like any other
 * callable. A plain stage replaces the current value, an assign stage adds its result to it under
 * a key, and a fan-out stage gives the same value to its branches and replaces it with an object
 * of their results by name. A failing stage ends the run with its error.
 */
#include "agent_fixture.hpp"
#include "engine/agent/pipeline.hpp"

namespace nuvro::agent::testing {
namespace {

using Pipelines = AgentTest;

CallableRef into_ref(CallablePipeline p) {
  return std::make_shared<CallablePipeline>(std::move(p));
}

CallableRef plus_one(std::string label) {
  return make_fn_callable(std::move(label), [](Json in, CallContext) -> CallOp {
    co_return in.get<int>() + 1;
  });
}

TEST_F(Pipelines, LabelsSpellOutTheStagesAndFanOutNamesKeepTheirGivenOrder) {
  CallablePipeline p = CallablePipeline::from_(constant("a", 1))
                           .then(constant("b", 2))
                           .assign("k", constant("c", 3))
                           .fan_out({{"y", constant("y", 0)}, {"x", constant("x", 0)}})
                           .passthrough();
  // An assign is joined to the stage before it without a bar, while the other stages are set off
  // by " | ". The fan-out lists y before x, as given, although its result is keyed by name.
  EXPECT_EQ(p.label(), "a | b.assign(k) | fan_out(y,x) | passthrough");
  // With an empty label to start from, the first stage added gets no bar in front of it.
  EXPECT_EQ(CallablePipeline({}, "").passthrough().label(), "passthrough");
}

TEST_F(Pipelines, EachPlainStageFeedsTheNext) {
  CallableRef single = into_ref(CallablePipeline::from_(plus_one("inc")));
  EXPECT_EQ(single->label(), "inc");
  EXPECT_EQ(call(single, 1).value(), Json(2));
  CallableRef three = into_ref(
      CallablePipeline::from_(plus_one("a")).then(plus_one("b")).passthrough().then(plus_one("c")));
  // The value goes 1, 2, 3, stays 3 through the passthrough, and ends as 4.
  EXPECT_EQ(call(three, 1).value(), Json(4));
}

TEST_F(Pipelines, AssignStoresTheStageResultUnderItsKey) {
  struct Case {
    Json input;
    std::string key;
    Json expected;
  };
  // An object gains the key or has it overwritten, as with k going from 1 to 2. Another value is
  // first wrapped as {"input": value}. With the key "input" the wrapped 5 is itself overwritten,
  // so just {"input": 2} is left.
  const Case cases[] = {
      {{{"a", 1}}, "k", {{"a", 1}, {"k", 2}}},
      {5, "k", {{"input", 5}, {"k", 2}}},
      {5, "input", {{"input", 2}}},
      {{{"k", 1}, {"z", 0}}, "k", {{"k", 2}, {"z", 0}}},
  };
  for (const auto& c : cases) {
    auto p = make_probe();
    p->answer = [](const Json&, int) -> CallResult { return Json(2); };
    CallableRef pipe =
        into_ref(CallablePipeline::from_(identity_callable()).assign(c.key, probe_callable(p)));
    EXPECT_EQ(call(pipe, c.input).value(), c.expected) << c.input.dump() << " " << c.key;
    EXPECT_EQ(p->snapshot().at(0).input, c.input);  // the stage sees the value before assign
  }
}

TEST_F(Pipelines, AnAssignStepWithoutAKeyFailsWithoutCallingItsCallable) {
  auto p = make_probe();
  // The steps are given to the constructor directly because assign() takes a key and so would not
  // build this case. The last field marks a step as an assign; the plain first step needs no key.
  CallableRef pipe = into_ref(CallablePipeline(
      {PipelineStep{std::nullopt, identity_callable(), false},
       PipelineStep{std::nullopt, probe_callable(p), true}},
      "broken"));
  EXPECT_EQ(display(call(pipe, 1)), "internal: assign without key");
  EXPECT_EQ(p->calls(), 0);
}

TEST_F(Pipelines, AFailingStageStopsThePipeline) {
  auto after = make_probe("after");
  CallableRef pipe = into_ref(CallablePipeline::from_(plus_one("a"))
                                  .then(failing("mid", "stage failed"))
                                  .then(probe_callable(after)));
  EXPECT_EQ(display(call(pipe, 1)), "internal: stage failed");
  EXPECT_EQ(after->calls(), 0);
}

TEST_F(Pipelines, EveryStageGetsItsOwnCopyOfTheCallersContext) {
  auto first = make_probe("first");
  auto second = make_probe("second");
  // with_config adds tag:t to the context it passes to `first`. If one context were handed from
  // stage to stage, `second` would see that tag as well.
  CallableRef pipe = into_ref(
      CallablePipeline::from_(with_config(probe_callable(first), RunConfig{{"t"}, {}, {}}))
          .then(probe_callable(second)));
  CallContext ctx;
  ctx.trace = {"x"};
  call(pipe, 0, ctx);
  EXPECT_EQ(first->snapshot().at(0).ctx.trace, (std::vector<std::string>{"x", "tag:t"}));
  EXPECT_EQ(second->snapshot().at(0).ctx.trace, std::vector<std::string>{"x"});
}

// ---- fan-out ------------------------------------------------------------------------------

TEST_F(Pipelines, FanOutGathersResultsByNameAndKeepsTheLastCallableOfARepeatedName) {
  // The name a is given twice: the label lists both, but the result has one entry, from the later
  // callable a2.
  CallableRef f = make_fan_out(
      {{"b", constant("b", "B")}, {"a", constant("a1", "first")}, {"a", constant("a2", "A")}});
  EXPECT_EQ(f->label(), "fan_out(b,a,a)");
  EXPECT_EQ(call(f, 0).value(), Json({{"a", "A"}, {"b", "B"}}));
  EXPECT_EQ(call(make_fan_out({}), 0).value(), Json::object());
  EXPECT_EQ(make_fan_out({})->label(), "fan_out()");
}

TEST_F(Pipelines, FanOutBranchesRunConcurrently) {
  // Each branch waits until both have started: only concurrent branches finish.
  auto started = std::make_shared<std::atomic<int>>(0);
  auto meet = [started](std::string label) {
    return make_fn_callable(std::move(label), [started](Json, CallContext) -> CallOp {
      ++*started;
      // The limit of 2000 rounds, 1 ms each, keeps the test from hanging. If the branches ran one
      // after the other, the first would give up after about 2 s and return false.
      for (int i = 0; i < 2000 && started->load() < 2; ++i) co_await rt::sleep(1ms);
      co_return started->load() >= 2;
    });
  };
  EXPECT_EQ(call(make_fan_out({{"x", meet("x")}, {"y", meet("y")}}), 0).value(),
            Json({{"x", true}, {"y", true}}));
}

TEST_F(Pipelines, FanOutReportsTheFirstFailingBranchByNameAndLetsTheOthersFinish) {
  auto slow = make_probe("a");
  slow->delay = 40ms;
  slow->answer = [](const Json&, int) { return internal_error("a failed"); };
  auto late = make_probe("c");
  late->delay = 80ms;
  // b fails at once and a after 40 ms, yet a's error is reported, because failures are picked in
  // the order of the names and not of time or of this list.
  CallableRef f = make_fan_out({{"c", probe_callable(late)},
                                {"b", failing("b", "b failed")},
                                {"a", probe_callable(slow)}});
  EXPECT_EQ(display(call(f, 0)), "internal: a failed");
  // "c" was detached, not stopped: it runs to its end.
  bool finished = run(eventually([&] { return late->finished.load() == 1; }));
  EXPECT_TRUE(finished);
  EXPECT_EQ(late->unwound.load(), 0);
}

TEST_F(Pipelines, APanickingBranchFailsTheFanOutWithAnInternalError) {
  CallableRef boom = make_fn_callable("boom", [](Json, CallContext) -> CallOp {
    co_await rt::sleep(0ms);
    throw std::runtime_error("kaboom");
  });
  // The exception does not escape the call: its text is put into an internal error after "task
  // panicked: ".
  EXPECT_EQ(display(call(make_fan_out({{"x", boom}}), 0)), "internal: task panicked: kaboom");
}

TEST_F(Pipelines, AFanOutStageReceivesTheCurrentValue) {
  // The first stage turns 1 into 2 and both branches get that 2: p adds one to give 3, and `same`
  // returns it unchanged.
  CallableRef pipe = into_ref(CallablePipeline::from_(plus_one("inc")).fan_out(
      {{"p", plus_one("p")}, {"same", identity_callable()}}));
  EXPECT_EQ(call(pipe, 1).value(), Json({{"p", 3}, {"same", 2}}));
}

}  // namespace
}  // namespace nuvro::agent::testing
