// Calls run on the calling thread as far as they go without waiting.
#include "agent_fixture.hpp"
#include "engine/agent/pipeline.hpp"

namespace nuvro::agent::testing {
namespace {

using CallNowTest = AgentTest;

// A stage that finishes at once: its input with `add` added (an error when `fails`), counting
// the calls that ran inline and the ones awaited.
struct Instant final : Callable {
  Instant(std::string l, int a, bool f = false, bool guest = false)
      : label_(std::move(l)), add(a), fails(f), guest(guest) {}
  // Both callers hand in a context they own, so the push_back shows up in `seen` and not in the
  // caller's trace. The trace is recorded before the `fails` check, so a failing stage leaves a
  // record too.
  CallResult answer(const Json& in, CallContext& ctx) const {
    ctx.trace.push_back(label_);
    seen.push_back(ctx.trace);
    if (fails) return internal_error(label_ + " failed");
    return Json(in.get<int>() + add);
  }
  CallOp call(Json in, CallContext ctx) const override {
    // This is a coroutine body, so the count goes up when the operation is run and not when call()
    // is made. The frame keeps `in` and `ctx` but just a pointer to the stage, which therefore has
    // to outlive the operation.
    ++awaited;
    co_return answer(in, ctx);
  }
  CallNow call_now(Json in, CallContext ctx, NowOptions o) const override {
    // A guest stage that may not run here hands back an operation that has not started:
    // inline_runs stays as it was, and awaited goes up once someone awaits it.
    if (guest && !o.guest_code) return call(std::move(in), std::move(ctx));
    ++inline_runs;
    return answer(in, ctx);
  }
  std::string_view label() const override { return label_; }

  std::string label_;
  int add;
  bool fails;
  bool guest;  // stands for guest code: inline only where that may run
  // The counters and `seen` are mutable because the call methods that write them are const.
  mutable int inline_runs = 0;
  mutable int awaited = 0;
  mutable std::vector<std::vector<std::string>> seen;
};

std::shared_ptr<Instant> instant(std::string label, int add, bool fails = false, bool guest = false) {
  return std::make_shared<Instant>(std::move(label), add, fails, guest);
}

// Needs at least one stage, since front() on an empty vector is undefined. Each then() consumes
// the pipeline built so far, so its result is stored back in p for the next round.
CallableRef pipe(std::vector<CallableRef> stages) {
  CallablePipeline p = CallablePipeline::from_(stages.front());
  for (std::size_t i = 1; i < stages.size(); ++i) p = std::move(p).then(stages[i]);
  return std::make_shared<CallablePipeline>(std::move(p));
}

PredicateRef positive() {
  return std::make_shared<const Predicate>([](const Json& v) -> Result<bool> { return v.get<int>() > 0; });
}

TEST_F(CallNowTest, CompositionsOfInstantStagesFinishAtOnceWithTheResultsOfCall) {
  struct Case {
    const char* name;
    // A factory rather than a ready callable, so that each row builds its own stages when its turn
    // comes.
    std::function<CallableRef()> make;
    Json input;
    // Whether call_now() has to give a finished CallResult (true) or an operation still to be
    // awaited (false).
    bool at_once;
  };
  const Case cases[] = {
      {"identity", [] { return identity_callable(); }, 1, true},
      {"pipeline", [] { return pipe({instant("a", 1), passthrough_callable(), instant("b", 10)}); }, 1, true},
      {"pipeline failing", [] { return pipe({instant("a", 1), instant("b", 0, true), instant("c", 5)}); }, 1, true},
      {"assign", [] {
         // The identity stage can finish inline, but constant() makes an engine function, which
         // the last row expects to wait. One waiting stage is enough to turn the whole pipeline's
         // answer into an operation.
         return CallableRef(std::make_shared<CallablePipeline>(
             CallablePipeline::from_(identity_callable()).assign("k", constant("c", 7))));
       }, 1, false},
      {"fallbacks", [] { return with_fallbacks(instant("p", 0, true), {instant("a", 0, true), instant("b", 2)}); }, 1, true},
      {"fallbacks exhausted", [] { return with_fallbacks(instant("p", 0, true), {}); }, 1, true},
      {"fallback waits", [] { return with_fallbacks(instant("p", 0, true), {constant("c", 9), instant("b", 2)}); }, 1, false},
      {"retry success", [] { return with_retry(instant("r", 3), {}); }, 1, true},
      {"retry no attempts", [] { return with_retry(instant("r", 3), {.max_attempts = 0}); }, 1, true},
      {"retry one failing attempt", [] { return with_retry(instant("r", 0, true), {.max_attempts = 1}); }, 1, true},
      {"retry must wait", [] {
         // The first attempt fails inline, but a second is allowed and a 1 ms wait lies before it,
         // so the call cannot finish at once. With max_attempts 1, as in the row above, there is
         // nothing to wait for.
         return with_retry(instant("r", 0, true), {.initial_backoff = Duration::from_millis(1), .max_attempts = 2});
       }, 1, false},
      {"config", [] { return with_config(instant("c", 1), RunConfig{{"t"}, "run", Json::object()}); }, 1, true},
      {"branch true", [] { return make_branch("b", positive(), instant("y", 1), instant("n", -1)); }, 1, true},
      {"branch false", [] { return make_branch("b", positive(), instant("y", 1), instant("n", -1)); }, -1, true},
      {"timeout", [] { return with_timeout(instant("t", 1), Duration::from_millis(1000)); }, 1, false},
      {"fan-out", [] { return make_fan_out({{"x", instant("x", 1)}}); }, 1, false},
      {"engine function", [] { return constant("c", 4); }, 1, false},
  };
  for (const Case& c : cases) {
    CallableRef callee = c.make();
    // The same callable goes through both routes. That is a fair comparison because an Instant's
    // answer depends on its input and fixed fields, not on earlier calls.
    CallResult expected = call(callee, c.input);
    CallNow now = callee->call_now(c.input, CallContext{}, {});
    EXPECT_EQ(std::holds_alternative<CallResult>(now), c.at_once) << c.name;
    // finish() accepts either alternative of the CallNow, so rows that completed and rows that
    // wait are compared in the same way. The display text covers values and errors alike.
    CallResult got = run(finish(std::move(now)));
    EXPECT_EQ(display(got), display(expected)) << c.name;
  }
}

TEST_F(CallNowTest, APipelineHandsOnFromTheFirstStageThatWaitsWithoutRunningEarlierStagesAgain) {
  auto a = instant("a", 1), b = instant("b", 10, false, true), c = instant("c", 100);
  auto waits = make_probe("waits");
  CallableRef p = pipe({a, b, probe_callable(waits), c});
  CallContext ctx;
  ctx.trace = {"caller"};
  for (bool guest : {true, false}) {
    // Both rounds share the same stages, so their counts and traces start afresh here. The probe
    // `waits` is not reset, which is why its total after the loop is 2.
    a->inline_runs = b->inline_runs = c->inline_runs = a->awaited = b->awaited = c->awaited = 0;
    a->seen.clear(), b->seen.clear(), c->seen.clear();
    CallNow now = call_now_shared(p, 1, ctx, {.guest_code = guest});
    ASSERT_TRUE(std::holds_alternative<CallOp>(now));
    // Checked before the operation is run: `a` comes ahead of the waiting stage and has already
    // run on this thread.
    EXPECT_EQ(a->inline_runs, 1);
    // guest code runs here only where allowed; otherwise it is the first stage handed on
    EXPECT_EQ(b->inline_runs, guest ? 1 : 0);
    // 1 becomes 2 after a and 12 after b, the probe passes 12 on, and c makes it 112. The sum is
    // the same whether or not b ran inline.
    EXPECT_EQ(run(finish(std::move(now))).value(), Json(112));
    // The sum must be 1 whichever route a stage took. If the operation started the pipeline over,
    // a would be counted once inline and once awaited.
    EXPECT_EQ(a->inline_runs + a->awaited, 1);
    EXPECT_EQ(b->inline_runs + b->awaited, 1);
    EXPECT_EQ(c->inline_runs + c->awaited, 1);
    // every stage got its own copy of the caller's context
    for (auto* s : {a.get(), b.get(), c.get()})
      EXPECT_EQ(s->seen.at(0), (std::vector<std::string>{"caller", s->label_})) << s->label_;
  }
  EXPECT_EQ(waits->calls(), 2);
}

TEST_F(CallNowTest, AnAssignStageGetsACopyAndTheValueIsWrappedAsCallWouldWrapIt) {
  auto p = std::make_shared<CallablePipeline>(
      CallablePipeline::from_(instant("a", 1)).assign("k", instant("b", 10)).assign("w", instant("c", 0, true)));
  // a gives 2, b gives 12, and the value becomes an object holding both. That object is what c
  // receives; c checks `fails` before get<int>(), which would throw on an object.
  CallNow now = p->call_now(1, CallContext{}, {});
  ASSERT_TRUE(std::holds_alternative<CallResult>(now));
  EXPECT_EQ(display(std::get<CallResult>(now)), "internal: c failed");
  auto ok = std::make_shared<CallablePipeline>(CallablePipeline::from_(instant("a", 1)).assign("k", instant("b", 10)));
  CallNow done = ok->call_now(1, CallContext{}, {});
  // a turns 1 into 2. As 2 is not an object it is wrapped under "input", and b, which got 2 itself
  // and not the wrapped value, adds 10 to give 12.
  EXPECT_EQ(std::get<CallResult>(done).value(), (Json{{"input", 2}, {"k", 12}}));
}

}  // namespace
}  // namespace nuvro::agent::testing
