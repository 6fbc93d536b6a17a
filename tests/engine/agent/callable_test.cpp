/*
 * Checks the wrappers that add retries, timeouts, fallbacks, run configuration and branching to a
 * callable. Most tests wrap a probe, run the call to its end, and compare the result with what the
 * probe recorded: number of calls, inputs, contexts and times. A probe returns its input unless
 * `answer` is replaced, and `answer` gets the call's number counted from 0, so an error "e2" comes
 * from the third call. Waits are checked from below, with wide upper bounds where a needless wait
 * must show.
 */
#include <thread>

#include "agent_fixture.hpp"
#include "engine/agent/detail/clock.hpp"

namespace nuvro::agent::testing {
namespace {

using Callables = AgentTest;

TEST_F(Callables, AFunctionRunsOnlyWhenItsOperationIsAwaited) {
  std::atomic<int> ran{0};
  // The capture belongs to the lambda object and not to the coroutine frame, so the callable has
  // to stay alive until the operation has run.
  CallableRef c = make_fn_callable("f", [&ran](Json in, CallContext) -> CallOp {
    ++ran;
    co_return in;
  });
  CallOp op = c->call(1, {});
  // call() has built the operation, but its body has not reached its first statement. A callable
  // that started early would show 1 here.
  EXPECT_EQ(ran.load(), 0);
  CallResult r = run(std::move(op));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(r.value(), Json(1));
  EXPECT_EQ(c->label(), "f");
}

TEST_F(Callables, IdentityAndPassthroughYieldTheirInputUnderTheirOwnLabels) {
  Json in = {{"a", Json::array({1, 2})}};
  EXPECT_EQ(call(identity_callable(), in).value(), in);
  EXPECT_EQ(identity_callable()->label(), "identity");
  EXPECT_EQ(passthrough_callable()->label(), "passthrough");
}

TEST_F(Callables, DecoratorLabelsAreFixedFromTheInnerLabelsAtConstruction) {
  CallableRef p = constant("py_callable", 1);
  // Labels nest from the inside out: retry wraps the inner label first, then timeout wraps that.
  EXPECT_EQ(with_timeout(with_retry(p, {}), Duration::from_millis(5))->label(),
            "timeout(retry(py_callable))");
  // The label names the primary alone; the alternate "alt" leaves no mark in it.
  EXPECT_EQ(with_fallbacks(p, {constant("alt", 2)})->label(), "fallback(py_callable)");
  // Without a run name the inner label is wrapped. With one, as in the next check, the run name
  // replaces the label altogether and the tag does not appear.
  EXPECT_EQ(with_config(p, RunConfig{})->label(), "config(py_callable)");
  EXPECT_EQ(with_config(p, RunConfig{{"t"}, "r", Json::object()})->label(), "r");
}

// ---- retry ------------------------------------------------------------------------------

struct BackoffCase {
  const char* what;
  Duration current;
  float multiplier;
  Duration max;
  Duration expected;
};

// The current wait is cut to whole milliseconds, multiplied as a float, cut again and then capped.
// So 5 ms x 0.3 = 1.5 gives 1 ms, and 1.9 ms counts as 1 and doubles to 2 ms. A float holds 24
// significant bits, so 16777217 becomes 16777216. Converting NaN, a negative or a too large float
// to an unsigned integer is undefined in C++, so those rows pin the results: zero, zero and the
// largest count.
TEST(NextBackoff, GrowsInF32OverWholeMillisecondsAndIsCappedByTheMaximum) {
  const Duration ms5000 = Duration::from_millis(5000);
  const BackoffCase cases[] = {
      {"doubles", Duration::from_millis(50), 2.0f, ms5000, Duration::from_millis(100)},
      {"multiplier 1 keeps the wait", Duration::from_millis(50), 1.0f, ms5000,
       Duration::from_millis(50)},
      {"below 1 shrinks", Duration::from_millis(50), 0.5f, ms5000, Duration::from_millis(25)},
      {"truncates the product", Duration::from_millis(5), 0.3f, ms5000, Duration::from_millis(1)},
      {"negative gives zero", Duration::from_millis(50), -2.0f, ms5000, Duration{}},
      {"NaN gives zero", Duration::from_millis(50), std::nanf(""), ms5000, Duration{}},
      {"capped", Duration::from_millis(4000), 2.0f, ms5000, ms5000},
      {"sub-millisecond part dropped first", Duration::from_nanos(1900000), 2.0f, ms5000,
       Duration::from_millis(2)},
      {"f32 rounding", Duration::from_millis(16777217), 1.0f, Duration::max(),
       Duration::from_millis(16777216)},
      {"overflow saturates", Duration::from_millis(UINT64_MAX / 2), 1e30f, Duration::max(),
       Duration::from_millis(UINT64_MAX)},
  };
  for (const auto& c : cases) {
    CallableRetryPolicy policy;
    policy.multiplier = c.multiplier;
    policy.max_backoff = c.max;
    EXPECT_EQ(next_backoff(c.current, policy), c.expected) << c.what;
  }
}

TEST_F(Callables, RetryWithZeroAttemptsNeverCallsTheInnerCallable) {
  auto p = make_probe();
  CallableRetryPolicy policy;
  policy.max_attempts = 0;
  CallResult r = call(with_retry(probe_callable(p), policy));
  // With no attempt made there is no inner error to return, so the retry supplies one of its own.
  EXPECT_EQ(display(r), "internal: retry exhausted with no error");
  EXPECT_EQ(p->calls(), 0);
}

TEST_F(Callables, RetryWithOneAttemptReturnsItsErrorWithoutWaiting) {
  auto p = make_probe();
  p->answer = [](const Json&, int n) { return internal_error("e" + std::to_string(n)); };
  CallableRetryPolicy policy;
  policy.max_attempts = 1;
  // The backoff is far longer than the 1 s bound below, so a wait after the last attempt would
  // make the test fail.
  policy.initial_backoff = Duration::from_millis(5000);
  auto start = Clock::now();
  CallResult r = call(with_retry(probe_callable(p), policy));
  EXPECT_EQ(display(r), "internal: e0");
  EXPECT_EQ(p->calls(), 1);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(Callables, RetryWaitsBetweenAttemptsAndReturnsTheLastError) {
  auto p = make_probe();
  p->answer = [](const Json&, int n) { return internal_error("e" + std::to_string(n)); };
  CallableRetryPolicy policy;  // 3 attempts, 50 ms, x2, cap 5000 ms
  CallContext ctx;
  ctx.trace = {"x"};
  CallResult r = call(with_retry(probe_callable(p), policy), {{"q", 1}}, ctx);
  // Three attempts fail with e0, e1 and e2, and the last one is reported.
  EXPECT_EQ(display(r), "internal: e2");
  auto seen = p->snapshot();
  ASSERT_EQ(seen.size(), 3u);
  // The gaps are 50 ms and then 50 x 2 = 100 ms. No third wait follows, as no attempt comes after
  // it. A busy machine can stretch a gap but not shorten it, hence the firm lower bounds and the
  // loose upper one.
  EXPECT_GE(seen[1].at - seen[0].at, 50ms);
  EXPECT_GE(seen[2].at - seen[1].at, 100ms);
  EXPECT_LT(seen[2].at - seen[1].at, 1000ms);
  for (const auto& s : seen) {  // every attempt gets the original input and context
    EXPECT_EQ(s.input, Json({{"q", 1}}));
    EXPECT_EQ(s.ctx.trace, std::vector<std::string>{"x"});
  }
}

TEST_F(Callables, RetryFirstWaitIsNotCappedByTheMaximum) {
  auto p = make_probe();
  p->answer = [](const Json&, int) { return internal_error("e"); };
  CallableRetryPolicy policy;
  // The first wait is 60 ms although the maximum is 1 ms. The cap applies when the next wait is
  // worked out: 60 x 2 = 120 is cut to 1 ms, so the second gap stays below 50 ms.
  policy.initial_backoff = Duration::from_millis(60);
  policy.max_backoff = Duration::from_millis(1);
  call(with_retry(probe_callable(p), policy));
  auto seen = p->snapshot();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[1].at - seen[0].at, 60ms);
  EXPECT_LT(seen[2].at - seen[1].at, 50ms);
}

TEST_F(Callables, RetryThatSucceedsOnTheSecondAttemptWaitsOnce) {
  auto p = make_probe();
  p->answer = [](const Json&, int n) -> CallResult {
    if (n == 0) return internal_error("first");
    return Json("done");
  };
  // The default policy allows three attempts, so seeing two calls shows that a success ends the
  // loop.
  CallResult r = call(with_retry(probe_callable(p), {}));
  EXPECT_EQ(r.value(), Json("done"));
  auto seen = p->snapshot();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1].at - seen[0].at, 50ms);
}

// ---- timeout ----------------------------------------------------------------------------

TEST_F(Callables, TimeoutFailsAPendingCallAndUnwindsIt) {
  auto p = make_probe();
  p->delay = 5000ms;
  CallResult r = call(with_timeout(probe_callable(p), Duration::from_millis(20)));
  EXPECT_EQ(display(r), "internal: timed out after 20ms");
  // The probe would have slept for 5 s. An unwound count of 1 shows that its pending call was torn
  // down at the timeout and not left running.
  EXPECT_EQ(p->unwound.load(), 1);
}

TEST_F(Callables, TimeoutOfZeroKeepsAReadyResultAndFailsAPendingOne) {
  // The inner call gets to run before the deadline is considered, so a callable that finishes
  // without suspending succeeds even with no time allowed.
  CallResult ready = call(with_timeout(constant("c", 7), Duration{}));
  EXPECT_EQ(ready.value(), Json(7));
  auto p = make_probe();
  p->delay = 1000ms;
  CallResult pending = call(with_timeout(probe_callable(p), Duration{}));
  // A zero duration is spelled "0ns" in the message, not "0ms".
  EXPECT_EQ(display(pending), "internal: timed out after 0ns");
}

TEST_F(Callables, TimeoutPassesOnTheInnerError) {
  CallResult r = call(with_timeout(failing("f", "inner"), Duration::from_millis(1000)));
  EXPECT_EQ(display(r), "internal: inner");
}

TEST_F(Callables, AnInnerResultReadyWhenTheDeadlineHasPassedWins) {
  // The inner call holds its thread past the deadline and finishes without suspending.
  CallableRef slow = make_fn_callable("slow", [](Json, CallContext) -> CallOp {
    // This blocks the thread. An awaited rt::sleep would suspend the call instead and let the 1 ms
    // timeout fire.
    std::this_thread::sleep_for(40ms);
    co_return Json("late but ready");
  });
  CallResult r = call(with_timeout(slow, Duration::from_millis(1)));
  EXPECT_EQ(r.value(), Json("late but ready"));
}

TEST_F(Callables, ADeadlineBeyondTheClockNeverFires) {
  auto p = make_probe();
  p->delay = 20ms;
  p->answer = [](const Json&, int) -> CallResult { return Json("ok"); };
  // Adding either duration to the current time goes beyond what the clock can hold. A sum that
  // wrapped round would lie in the past and end the 20 ms call too early.
  EXPECT_EQ(call(with_timeout(probe_callable(p), Duration::max())).value(), Json("ok"));
  EXPECT_EQ(call(with_timeout(probe_callable(p), Duration::from_millis(UINT64_MAX))).value(),
            Json("ok"));
  auto now = Clock::now();
  // An empty result stands for "no deadline"; a duration that fits gives the plain sum, as the
  // next check shows.
  EXPECT_FALSE(detail::deadline_after(now, Duration::from_millis(UINT64_MAX)));
  EXPECT_EQ(detail::deadline_after(now, Duration::from_millis(1500)), now + 1500ms);
}

TEST_F(Callables, CancellingATimeoutCallCancelsItsInnerCall) {
  auto p = make_probe();
  p->delay = 5000ms;
  CallableRef c = with_timeout(probe_callable(p), Duration::from_millis(4000));
  // The outer limit of 30 ms ends long before the wrapper's own 4 s, so it is the outer one that
  // gives up and drops the call. The unwound count shows that the cancellation reached the probe
  // inside.
  auto r = run(rt::timeout(30ms, call_shared(c, nullptr, {})));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(p->unwound.load(), 1);
}

// ---- fallbacks --------------------------------------------------------------------------

TEST_F(Callables, FallbacksStopAtTheFirstSuccess) {
  auto later = make_probe("later");
  // a1 fails, a2 answers, and the probe after it stays uncalled.
  CallResult r = call(with_fallbacks(failing("p", "primary"),
                                     {failing("a1", "first"), constant("a2", "ok"),
                                      probe_callable(later)}));
  EXPECT_EQ(r.value(), Json("ok"));
  EXPECT_EQ(later->calls(), 0);
  auto alt = make_probe("alt");
  // A primary that succeeds is the first success, so its value 1 comes back and no alternate is
  // tried.
  EXPECT_EQ(call(with_fallbacks(constant("p", 1), {probe_callable(alt)})).value(), Json(1));
  EXPECT_EQ(alt->calls(), 0);
}

TEST_F(Callables, FallbacksReportTheLastAlternatesErrorNeverThePrimarys) {
  CallResult r = call(with_fallbacks(failing("p", "primary"),
                                     {failing("a1", "first"), failing("a2", "second")}));
  EXPECT_EQ(display(r), "internal: second");
  // The same rule holds for an empty list: the primary's error is dropped, and as no alternate has
  // failed, the wrapper gives its own message.
  EXPECT_EQ(display(call(with_fallbacks(failing("p", "primary"), {}))),
            "internal: fallbacks exhausted");
}

// ---- interruptions ---------------------------------------------------------------------------

TEST_F(Callables, AnInterruptionIsPassedOnByRetriesAndFallbacksAtOnce) {
  auto cause = std::make_shared<ErrorCause>();
  // This flag on the cause is what sets the error apart. Its kind is the ordinary internal one,
  // which retries and fallbacks would otherwise act on.
  cause->interrupts = true;
  struct Case {
    const char* name;
    // `inner` is the probe that interrupts and is called once; `alt` is a probe that must stay
    // uncalled.
    std::function<CallableRef(CallableRef inner, CallableRef alt)> wrap;
  };
  CallableRetryPolicy slow;
  // Retrying after the interruption would cost 5 s and break the 1 s limit checked in the loop.
  slow.initial_backoff = Duration::from_millis(5000);
  const Case cases[] = {
      {"retry", [&](CallableRef c, CallableRef) { return with_retry(c, slow); }},
      {"fallback", [](CallableRef c, CallableRef alt) { return with_fallbacks(c, {alt}); }},
      {"fallback over retry", [&](CallableRef c, CallableRef alt) { return with_fallbacks(with_retry(c, slow), {alt}); }},
      {"from an alternate", [](CallableRef c, CallableRef alt) {
         // Here the primary fails in the ordinary way, so the first alternate is tried. It
         // interrupts, and the second alternate must not be reached.
         return with_fallbacks(failing("p", "primary"), {c, alt});
       }},
  };
  for (const auto& c : cases) {
    auto p = make_probe();
    p->answer = [cause](const Json&, int) -> CallResult {
      return std::unexpected(CoreError::internal("stop").with_cause(cause));
    };
    auto alt = make_probe("alt");
    auto start = Clock::now();
    CallResult r = call(c.wrap(probe_callable(p), probe_callable(alt)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().interrupts()) << c.name;
    // The cause has to come through every wrapper as it was given, not just the flag.
    EXPECT_EQ(r.error().cause(), CausePtr(cause)) << c.name;
    EXPECT_EQ(p->calls(), 1) << c.name;
    EXPECT_EQ(alt->calls(), 0) << c.name;
    EXPECT_LT(Clock::now() - start, 1s) << c.name;
  }
}

// ---- config -------------------------------------------------------------------------------

TEST_F(Callables, ConfigAppendsRunThenTagsAfterTheIncomingTrace) {
  auto p = make_probe();
  CallableRef inner = with_config(probe_callable(p), RunConfig{{"c"}, "inner", Json::object()});
  // The outer config extends the trace before it calls the inner one, so the order is x, then
  // run:r with tags a and b, then run:inner with tag c. The object holding "m" adds nothing to the
  // trace.
  CallableRef outer = with_config(inner, RunConfig{{"a", "b"}, "r", Json{{"m", 1}}});
  CallContext ctx;
  ctx.trace = {"x"};
  call(outer, nullptr, ctx);
  auto seen = p->snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ctx.trace, (std::vector<std::string>{"x", "run:r", "tag:a", "tag:b",
                                                         "run:inner", "tag:c"}));
}

// ---- branch -------------------------------------------------------------------------------

TEST_F(Callables, BranchCallsOnlyTheChosenCallableAndEvaluatesThePredicateOnce) {
  auto yes = make_probe("yes");
  auto no = make_probe("no");
  // The false side fails on purpose, so the test also shows that the chosen side's error comes out
  // unchanged.
  no->answer = [](const Json&, int) { return internal_error("no failed"); };
  std::atomic<int> evaluated{0};
  auto pred = std::make_shared<const Predicate>([&evaluated](const Json& v) -> Result<bool> {
    ++evaluated;
    return v.get<int>() > 0;
  });
  CallableRef b = make_branch("b", pred, probe_callable(yes), probe_callable(no));
  EXPECT_EQ(call(b, 3).value(), Json(3));
  EXPECT_EQ(display(call(b, -3)), "internal: no failed");
  // Two calls were made, one with 3 and one with -3, so a count of 2 means one evaluation for each
  // call.
  EXPECT_EQ(evaluated.load(), 2);
  EXPECT_EQ(yes->calls(), 1);
  EXPECT_EQ(no->calls(), 1);
}

TEST_F(Callables, AFailingPredicateFailsTheBranchAndCallsNeitherSide) {
  auto yes = make_probe("yes");
  auto no = make_probe("no");
  auto pred = std::make_shared<const Predicate>([](const Json&) -> Result<bool> {
    return std::unexpected(CoreError::internal("py predicate: ValueError: bad"));
  });
  CallResult r = call(make_branch("b", pred, probe_callable(yes), probe_callable(no)), 1);
  // The predicate's error is returned as it is, with no text added by the branch. It is not taken
  // as false, which would have called `no`.
  EXPECT_EQ(display(r), "internal: py predicate: ValueError: bad");
  EXPECT_EQ(yes->calls() + no->calls(), 0);
}

}  // namespace
}  // namespace nuvro::agent::testing
