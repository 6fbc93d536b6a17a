// The turn loop against fake strategies, a scripted model and a recording bus subscriber.
#include <deque>
#include <regex>
#include <stdexcept>

#include "agent_fixture.hpp"
#include "engine/agent/agent.hpp"
#include "engine/base/siphash.hpp"

namespace nuvro::agent::testing {
namespace {

using prompt::StrategyContext;
using core::TokenBudget;

// ---- fakes --------------------------------------------------------------------------------------

// What every fake strategy can do with its budget and its answer.
struct Behaviour {
  std::uint32_t consume = 0;                  // tokens debited from the slice
  std::optional<std::uint32_t> set_remaining;  // overwrite the slice (e.g. to grow it)
  std::optional<CoreError> error;
  std::vector<std::uint32_t> seen_remaining;  // the slice as each call received it
  std::vector<StrategyContext> seen_ctx;
  std::mutex m;  // concurrent turns share the fake

  // Records the call first, then debits, overwrites and only then fails. A failing fake therefore
  // still leaves an entry in both seen vectors and still changes the caller's slice, which is
  // passed by reference. When both are set, `set_remaining` wins over `consume`.
  template <class T>
  Result<T> apply(const StrategyContext& ctx, TokenBudget& budget, T value) {
    std::lock_guard lk(m);
    seen_ctx.push_back(ctx);
    seen_remaining.push_back(budget.remaining);
    if (consume) (void)budget.consume(consume);
    if (set_remaining) budget.remaining = *set_remaining;
    if (error) return std::unexpected(*error);
    return value;
  }
};

// The strategy methods are const, so whatever a call records has to be mutable. `b.m` guards the
// retrieve records and `m` guards `stored`; the two locks are not held together.
struct FakeMemory final : prompt::MemoryStrategy {
  mutable Behaviour b;
  std::vector<core::MemoryChunk> chunks;
  std::optional<CoreError> store_error;
  mutable std::mutex m;
  mutable std::vector<core::MemoryItem> stored;
  prompt::Awaitable<std::vector<core::MemoryChunk>> retrieve(const StrategyContext& ctx,
                                                             TokenBudget& budget) const override {
    co_await rt::sleep(1ms);  // the three strategies overlap only if they suspend
    co_return b.apply(ctx, budget, chunks);
  }
  prompt::Awaitable<void> store(core::MemoryItem item) const override {
    {
      // The item is kept before `store_error` is looked at, so `stored` counts attempts, including
      // those that then report a failure. The lock ends with the block, ahead of the co_return.
      std::lock_guard lk(m);
      stored.push_back(std::move(item));
    }
    if (store_error) co_return std::unexpected(*store_error);
    co_return Result<void>{};
  }
};

struct FakeSkills final : prompt::SkillStrategy {
  mutable Behaviour b;
  prompt::Awaitable<std::vector<prompt::SkillRef>> applicable(const StrategyContext& ctx,
                                                              TokenBudget& budget) const override {
    co_await rt::sleep(1ms);
    co_return b.apply(ctx, budget, std::vector<prompt::SkillRef>{{"s1", "skill", 5}});
  }
};

struct FakeTools final : prompt::ToolStrategy {
  mutable Behaviour b;
  std::vector<prompt::ToolRef> refs;
  prompt::Awaitable<std::vector<prompt::ToolRef>> select(const StrategyContext& ctx,
                                                         TokenBudget& budget) const override {
    co_await rt::sleep(1ms);
    // `refs` is copied into the answer on each call, so a test may change it between turns and the
    // next selection sees the new list.
    co_return b.apply(ctx, budget, refs);
  }
};

// Unlike the other three strategies, this one gets its budget as const and cannot debit it. It
// reports its cost as the second member of `answer`, and the loop does the charging.
struct FakeInstruction final : prompt::InstructionStrategy {
  prompt::RenderedInstructions answer{"You are helpful.", 10};
  std::optional<CoreError> error;
  mutable std::mutex m;
  mutable std::vector<std::uint32_t> seen_remaining;
  prompt::Awaitable<prompt::RenderedInstructions> render(const StrategyContext&,
                                                         const TokenBudget& budget) const override {
    {
      std::lock_guard lk(m);
      // Recorded ahead of the error check, so a failing render also shows which budget it was
      // offered.
      seen_remaining.push_back(budget.remaining);
    }
    if (error) co_return std::unexpected(*error);
    co_return answer;
  }
};

// Answers request n with script[n] (the last entry again once the script runs out).
struct ScriptedModel final : InferenceClient {
  // Needs at least one entry before a turn runs: with none, `size() - 1` wraps to the largest
  // size_t and `at(0)` throws std::out_of_range.
  std::vector<Result<InferenceResponse>> script;
  mutable std::mutex m;
  mutable std::vector<InferenceRequest> requests;
  std::uint8_t provider_kind() const override { return 7; }
  InferenceOp complete(InferenceRequest request) const override {
    std::size_t n;
    {
      std::lock_guard lk(m);
      // The index is the number of requests so far, taken under the same lock as the push so that
      // concurrent turns get different entries. It keeps counting over later turns on the same
      // model: with a one-entry script the second request has n = 1, and min(1, 0) picks entry 0
      // again.
      n = requests.size();
      requests.push_back(std::move(request));
    }
    co_return script.at(std::min(n, script.size() - 1));
  }
};

InferenceResponse reply(std::string text, core::FinishReason why = core::FinishReason::Stop,
                        std::vector<ParsedToolCall> calls = {}, core::TokenUsage usage = {}) {
  return InferenceResponse{std::move(text), std::move(calls), usage, why};
}

// The ToolCalls finish reason is what makes the loop run the calls; the same calls passed through
// `reply` with Stop are merely recorded.
InferenceResponse asks(std::vector<ParsedToolCall> calls, std::string text = "calling") {
  return reply(std::move(text), core::FinishReason::ToolCalls, std::move(calls));
}

// Calls built with the default arguments share the id "c", so tests that tell calls apart do it by
// name, by arguments or by position.
ParsedToolCall call_of(std::string name, std::string args = "{}", std::string id = "c") {
  return ParsedToolCall{std::move(id), std::move(name), std::move(args)};
}

// Braced initialisers are evaluated left to right, so "id-" + name reads the name before the next
// element moves it away. The differing id and name also show which of the two a lookup uses.
prompt::ToolRef ref(std::string name, CallableRef handle) { return {"id-" + name, std::move(name), std::move(handle)}; }

// Every event the agent's bus delivered, in order.
struct Recorder {
  std::mutex m;
  std::vector<observe::Event> events;
  std::vector<std::string> kinds() {
    std::lock_guard lk(m);
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.kind());
    return out;
  }
  // Picks the events whose variant holds a K, keeping bus order, and returns copies so the caller
  // can look at them without the lock.
  template <class K>
  std::vector<K> all() {
    std::lock_guard lk(m);
    std::vector<K> out;
    for (const auto& e : events)
      if (auto* k = std::get_if<K>(&e.event)) out.push_back(*k);
    return out;
  }
};

// The fakes are held by shared_ptr, so a test can adjust them in place or swap in new ones. Since
// `agent()` reads the members when it is called, changes to them or to `spec` take effect with the
// next turn.
class Loop : public AgentTest {
 protected:
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
  std::shared_ptr<FakeSkills> skills = std::make_shared<FakeSkills>();
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  std::shared_ptr<FakeInstruction> instruction = std::make_shared<FakeInstruction>();
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  Recorder recorder;
  AgentSpec spec{"agent-1", "model-x"};

  std::shared_ptr<const PipelineAgent> agent() {
    auto [id, a] = PipelineAgent::build(spec, instruction, tools, memory, skills, model);
    EXPECT_EQ(id, spec.id);
    // The subscriber captures the fixture, so the fixture must outlive any event the agent
    // publishes. Each agent built in a test feeds the same recorder, which adds up events over
    // several turns.
    a->bus().subscribe([this](const observe::Event& e) {
      std::lock_guard lk(recorder.m);
      recorder.events.push_back(e);
    });
    return a;
  }

  // Builds a new agent for each call, so nothing carries over between two turns except what the
  // fakes and the recorder hold. Without a context the turn gets the default budgets, not those
  // written in `spec`.
  Result<TurnResult> turn(std::string user = "hello", std::optional<core::CallContext> ctx = std::nullopt) {
    auto a = agent();
    return run(run_turn_shared(a, std::move(user), ctx ? std::move(*ctx) : default_turn_context(spec.id)));
  }

  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // its text.
  static std::string text(const Result<TurnResult>& r) { return r ? "ok: " + r->text : r.error().display(); }
};

// ---- budgets and prompt -----------------------------------------------------------------------

TEST_F(Loop, EachStrategyGetsAThirdAndIsChargedOnlyWhatItSpentAndTheInstructionHalfOfTheRest) {
  // The default budget is 8000 tokens, and 8000 / 3 rounds down to a slice of 2666 for each of the
  // three strategies. Memory uses 100 and tools 66, which makes 166 charged in total.
  memory->b.consume = 100;
  tools->b.consume = 66;
  skills->b.set_remaining = 5000;  // a slice that grew is charged nothing
  memory->chunks = {{"doc", "recalled A", 0.5f, 30}, {"doc", "recalled B", 0.4f, 20}};
  instruction->answer = {"System.", 200};
  model->script = {reply("done")};

  ASSERT_TRUE(turn());
  EXPECT_EQ(memory->b.seen_remaining, std::vector<std::uint32_t>{2666});
  EXPECT_EQ(skills->b.seen_remaining, std::vector<std::uint32_t>{2666});
  EXPECT_EQ(tools->b.seen_remaining, std::vector<std::uint32_t>{2666});
  // 8000 - 166 = 7834 left; the instruction strategy sees half.
  EXPECT_EQ(instruction->seen_remaining, std::vector<std::uint32_t>{3917});
  // The prompt (200) and the memory (50) are charged once each: 7834 - 250.
  ASSERT_EQ(model->requests.size(), 1u);
  EXPECT_EQ(model->requests[0].token_limit, 7584u);
  // The chunks follow the system prompt inside the one system message, separated by blank lines,
  // in the order the memory strategy returned them.
  EXPECT_EQ(model->requests[0].messages[0].content, "System.\n\nrecalled A\n\nrecalled B");
}

TEST_F(Loop, ASystemPromptLargerThanHalfTheRemainingBudgetIsStillSent) {
  instruction->answer = {"Big system prompt.", 500};
  model->script = {reply("done")};
  ASSERT_TRUE(turn("hi", [] {
    core::CallContext c;
    // Half of 900 is 450, so the 500-token prompt costs more than the amount the instruction
    // strategy was shown. That half is a hint to the strategy and not a limit on its answer.
    c.tokens = TokenBudget(900);
    return c;
  }()));
  // Charged once, 500 of 900 fits; charged twice it would not have.
  EXPECT_EQ(model->requests[0].messages[0].content, "Big system prompt.");
  EXPECT_EQ(model->requests[0].token_limit, 400u);
}

TEST_F(Loop, WhenThePromptDoesNotFitMemoryGivesWayToTheSystemPrompt) {
  // The strategy is offered 50, half of 100, and answers with 60. What decides the outcome is the
  // whole remaining budget, from which the system prompt is taken before any chunk.
  instruction->answer = {"sys", 60};
  memory->chunks = {{"d", "A", 0.f, 30}, {"d", "B", 0.f, 20}, {"d", "C", 0.f, 10}};
  model->script = {reply("done")};
  core::CallContext ctx;
  ctx.tokens = TokenBudget(100);
  ASSERT_TRUE(turn("hi", ctx));
  // By priority: sys (60), A (90), B would make 110 and is dropped, C (100) still fits.
  EXPECT_EQ(model->requests[0].messages[0].content, "sys\n\nA\n\nC");
  // 60 + 30 + 10 uses up the 100 exactly. A limit of zero does not stop the request from being
  // sent.
  EXPECT_EQ(model->requests[0].token_limit, 0u);
}

// ---- a turn without tools -----------------------------------------------------------------------

TEST_F(Loop, ATurnWithoutToolCallsAnswersStoresTheExchangeAndAnnouncesTheTurn) {
  // Four different counts, so that a mix-up of input, output, reasoning and cached tokens would
  // show in the result or in the event. Length is neither the default nor ToolCalls: it ends the
  // turn and must come through unchanged.
  model->script = {reply("the answer", core::FinishReason::Length, {}, {1, 2, 3, 4})};
  auto r = turn("question");
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(r->text, "the answer");
  EXPECT_EQ(r->usage, (core::TokenUsage{1, 2, 3, 4}));
  EXPECT_EQ(r->finish_reason, core::FinishReason::Length);
  EXPECT_TRUE(r->tool_calls.empty());

  // Every strategy saw the same context: the agent, the user text, nothing else.
  const StrategyContext& sctx = memory->b.seen_ctx.at(0);
  EXPECT_EQ(sctx.agent_id, "agent-1");
  EXPECT_EQ(sctx.turn.user, "question");
  EXPECT_TRUE(sctx.turn.history.empty());
  EXPECT_FALSE(sctx.team_id || sctx.org_id);
  EXPECT_EQ(tools->b.seen_ctx.at(0), sctx);

  const InferenceRequest& req = model->requests.at(0);
  EXPECT_EQ(req.model, "model-x");
  EXPECT_TRUE(req.tools.empty());
  EXPECT_TRUE(req.stream);
  EXPECT_EQ(req.sampling, SamplingSettings{});
  EXPECT_EQ(req.messages, (std::vector<ChatMessage>{{ChatRole::System, "You are helpful."},
                                                    {ChatRole::User, "question"}}));

  ASSERT_EQ(memory->stored.size(), 1u);
  const core::MemoryItem& item = memory->stored[0];
  EXPECT_EQ(item.kind, core::MemoryKind::Episodic);
  EXPECT_EQ(item.ns, core::MemoryNamespace::agent("agent-1"));
  // The dump has its keys sorted, which is why "assistant" comes before "user".
  EXPECT_EQ(json_dump(item.payload), R"({"assistant":"the answer","user":"question"})");
  EXPECT_TRUE(item.tags.empty());
  EXPECT_GT(item.timestamp_ms, 0);
  // The request and the memory item take consecutive turn ids.
  std::regex id_form("turn-[0-9a-f]{16}");
  // An ASSERT, because the next line parses the digits after the five characters of "turn-" and
  // std::stoull throws when there are none. Only the difference between the two ids is checked,
  // since the counter's value depends on the turns that ran earlier in the process.
  ASSERT_TRUE(std::regex_match(req.request_id, id_form));
  EXPECT_EQ(std::stoull(item.id.substr(5), nullptr, 16), std::stoull(req.request_id.substr(5), nullptr, 16) + 1);

  EXPECT_EQ(recorder.kinds(), std::vector<std::string>{"agent_turn"});
  // Held by value on purpose: `at(0)` returns a reference into a temporary vector, which is gone
  // at the end of this statement.
  const observe::AgentTurn t = recorder.all<observe::AgentTurn>().at(0);
  EXPECT_EQ(t.agent_id, "agent-1");
  EXPECT_EQ((std::array{t.input_tokens, t.output_tokens, t.reasoning_tokens, t.cached_tokens}),
            (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(t.finish_reason, core::FinishReason::Length);
}

TEST_F(Loop, AFailingMemoryStoreDoesNotFailTheTurn) {
  memory->store_error = CoreError::memory("disk full");
  model->script = {reply("fine")};
  EXPECT_EQ(text(turn()), "ok: fine");
  // The turn is announced even though its exchange could not be stored.
  EXPECT_EQ(recorder.kinds(), std::vector<std::string>{"agent_turn"});
}

TEST_F(Loop, TheFirstFailureInTheOrderMemorySkillToolEndsTheTurnBeforeTheModelIsAsked) {
  struct Case {
    bool memory, skill, tool;
    std::string expected;
  };
  // Each row drops the failure that won in the row before it, so the three rows together fix the
  // full order: memory over skill and tool, then skill over tool.
  for (const Case& c : {Case{true, true, true, "memory operation failed: m"},
                        Case{false, true, true, "strategy resolution failed: s"},
                        Case{false, false, true, "tool invocation failed: t"}}) {
    SCOPED_TRACE(c.expected);
    // New fakes for each row, so that the call counts below cover one turn and an earlier row's
    // error does not linger.
    memory = std::make_shared<FakeMemory>();
    skills = std::make_shared<FakeSkills>();
    tools = std::make_shared<FakeTools>();
    model = std::make_shared<ScriptedModel>();
    model->script = {reply("never")};
    if (c.memory) memory->b.error = CoreError::memory("m");
    if (c.skill) skills->b.error = CoreError::strategy("s");
    if (c.tool) tools->b.error = CoreError::tool("t");
    EXPECT_EQ(text(turn()), c.expected);
    // All three ran to the end before the results were looked at.
    EXPECT_EQ(memory->b.seen_remaining.size() + skills->b.seen_remaining.size() + tools->b.seen_remaining.size(), 3u);
    EXPECT_TRUE(model->requests.empty());
    EXPECT_TRUE(memory->stored.empty());
  }
  // The recorder is not reset inside the loop, so this covers all three failed turns.
  EXPECT_TRUE(recorder.kinds().empty());
}

TEST_F(Loop, InstructionAndModelFailuresEndTheTurnUnchanged) {
  instruction->error = CoreError::strategy("no prompt");
  model->script = {reply("never")};
  EXPECT_EQ(text(turn()), "strategy resolution failed: no prompt");

  instruction->error.reset();
  // The failure comes from the script entry itself, so the request does reach the model here,
  // unlike in the first half of the test.
  model->script = {std::unexpected(CoreError::inference("503"))};
  EXPECT_EQ(text(turn()), "inference call failed: 503");
  // Checks both turns at once: neither stored an exchange nor announced itself.
  EXPECT_TRUE(memory->stored.empty());
  EXPECT_TRUE(recorder.kinds().empty());
}

// ---- iterations ---------------------------------------------------------------------------------

TEST_F(Loop, TheIterationCapEndsNormallyWhileAnExhaustedIterationBudgetFailsTheTurn) {
  struct Case {
    std::uint32_t max_iterations, budget;
    std::size_t model_calls;
    std::string outcome;
  };
  // A cap of 0 still allows one model call. With 20/8 eight calls use up the budget and the ninth
  // attempt fails; 3/2 fails at the third and 1/0 before the first. In 8/8 both run out together
  // and the turn succeeds, so reaching the cap ends the loop before another iteration is taken
  // from the budget.
  for (const Case& c : {Case{0, 8, 1, "ok: calling"}, Case{8, 8, 8, "ok: calling"}, Case{3, 8, 3, "ok: calling"},
                        Case{20, 8, 8, "budget exceeded: iterations"},
                        Case{3, 2, 2, "budget exceeded: iterations"}, Case{1, 0, 0, "budget exceeded: iterations"}}) {
    SCOPED_TRACE(::testing::Message() << c.max_iterations << "/" << c.budget);
    model = std::make_shared<ScriptedModel>();
    // A single entry is repeated for each request, so the model asks for a tool forever and just
    // the cap or the budget can end the turn.
    model->script = {asks({call_of("echo")})};
    tools->refs = {ref("echo", identity_callable())};
    spec.max_iterations = c.max_iterations;
    core::CallContext ctx = default_turn_context(spec.id);
    ctx.iterations = core::IterationBudget(c.budget);
    auto r = turn("go", ctx);
    EXPECT_EQ(text(r), c.outcome);
    EXPECT_EQ(model->requests.size(), c.model_calls);
    if (r) {
      EXPECT_EQ(r->finish_reason, core::FinishReason::ToolCalls);
      // Tool calls add up over the iterations: one per response, so 3/8 gives three. They include
      // the call of the last response.
      EXPECT_EQ(r->tool_calls.size(), c.model_calls);
    }
  }
}

TEST_F(Loop, EveryModelRequestOfATurnCarriesTheSameTokenLimit) {
  // The first response reports 5000 + 5000 tokens used, more than the whole default budget of
  // 8000. The second request still carries the same limit, so reported usage is not deducted
  // between iterations.
  model->script = {reply("a", core::FinishReason::ToolCalls, {call_of("echo")}, {5000, 5000, 0, 0}), reply("b")};
  tools->refs = {ref("echo", identity_callable())};
  ASSERT_TRUE(turn());
  ASSERT_EQ(model->requests.size(), 2u);
  EXPECT_EQ(model->requests[0].token_limit, model->requests[1].token_limit);
  // The request id belongs to a model call and not to the turn, so each iteration takes a new one.
  EXPECT_NE(model->requests[0].request_id, model->requests[1].request_id);
}

// ---- tools ---------------------------------------------------------------------------------------

TEST_F(Loop, ToolsOfOneResponseRunConcurrentlyAndReportInCallOrder) {
  auto slow = make_probe("slow");
  slow->delay = 200ms;
  slow->answer = [](const Json&, int) -> CallResult { return Json("slow result"); };
  auto fast = make_probe("fast");
  // The keys are given out of order so that the sorted text expected further down proves
  // something.
  fast->answer = [](const Json& in, int) -> CallResult { return Json{{"z", 1}, {"a", in}}; };
  tools->refs = {ref("slow", probe_callable(slow)), ref("fast", probe_callable(fast))};
  model->script = {asks({call_of("slow", R"({"q": 1})", "c1"), call_of("fast", "[1, 2]", "c2")}, "using tools"),
                   reply("final")};

  auto r = turn();
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(r->text, "final");
  EXPECT_EQ(r->finish_reason, core::FinishReason::Stop);
  EXPECT_EQ(r->tool_calls, (std::vector<ParsedToolCall>{call_of("slow", R"({"q": 1})", "c1"),
                                                        call_of("fast", "[1, 2]", "c2")}));

  // The fast tool started while the slow one was still waiting.
  ASSERT_EQ(slow->calls(), 1);
  ASSERT_EQ(fast->calls(), 1);
  // Run one after the other, the fast tool could not start until the 200 ms delay was over. A
  // bound of 150 ms tells the two cases apart and leaves room for a slow machine.
  EXPECT_LT(fast->snapshot()[0].at - slow->snapshot()[0].at, 150ms);

  // Results go back in call order as compact JSON; a string keeps its quotes, keys are sorted.
  ASSERT_EQ(model->requests.size(), 2u);
  const auto& msgs = model->requests[1].messages;
  // System, user, the assistant's text, then one message for each of the two tool results.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[2], (ChatMessage{ChatRole::Assistant, "using tools"}));
  EXPECT_EQ(msgs[3], (ChatMessage{ChatRole::Tool, R"("slow result")"}));
  EXPECT_EQ(msgs[4], (ChatMessage{ChatRole::Tool, R"({"a":[1,2],"z":1})"}));

  // Both calls are streamed before either result is reported. The fast tool finishes about 200 ms
  // earlier, yet its event comes second, because results are collected in call order.
  EXPECT_EQ(recorder.kinds(), (std::vector<std::string>{"tool_call_streamed", "tool_call_streamed", "tool_invoked",
                                                        "tool_invoked", "agent_turn"}));
  auto streamed = recorder.all<observe::ToolCallStreamed>();
  EXPECT_EQ(streamed[0], (observe::ToolCallStreamed{"agent-1", "slow", tool_args_hash(Json{{"q", 1}}), 0}));
  EXPECT_EQ(streamed[1], (observe::ToolCallStreamed{"agent-1", "fast", tool_args_hash(Json{1, 2}), 0}));
  auto invoked = recorder.all<observe::ToolInvoked>();
  EXPECT_EQ(invoked[0].tool_id, "slow");
  EXPECT_EQ(invoked[0].args_hash, tool_args_hash(Json{{"q", 1}}));
  // Set 10 ms below the delay to allow for rounding. The time is the tool's own, so the fast
  // tool's event makes no such claim.
  EXPECT_GE(invoked[0].elapsed_ms, 190u);
  EXPECT_TRUE(invoked[0].ok);
  EXPECT_EQ(invoked[1].tool_id, "fast");
}

TEST_F(Loop, AToolGetsItsArgumentsAndAContextOfTheWorkingBudgets) {
  auto probe = make_probe("echo");
  tools->refs = {ref("echo", probe_callable(probe))};
  // Three kinds of argument text: an object, blanks, and text that does not parse. The last two
  // reach the tool as null instead of failing the turn.
  model->script = {asks({call_of("echo", R"({"city": "Paris"})"), call_of("echo", "  \n "),
                         call_of("echo", "not json")}),
                   reply("done")};
  core::CallContext ctx;
  // The caller's agent id and trace must not reach the tool: below, it sees the agent's own id and
  // a trace holding just "tool:echo".
  ctx.agent_id = "ignored";
  ctx.trace = {"ignored"};
  ctx.tokens = TokenBudget(3000);
  ctx.time = core::TimeBudget(1234);
  ctx.money = core::MoneyBudget(99);
  ctx.iterations = core::IterationBudget(5);
  ASSERT_TRUE(turn("hi", ctx));

  auto seen = probe->snapshot();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<Json> inputs;
  for (const Seen& s : seen) inputs.push_back(s.input);
  // The three calls run concurrently, so the order in which the probe recorded them is not fixed.
  // Sorting puts the nulls ahead of the object and makes the comparison stable.
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<Json>{nullptr, nullptr, Json{{"city", "Paris"}}}));
  for (const Seen& s : seen) {
    EXPECT_EQ(s.ctx.agent_id, "agent-1");
    EXPECT_EQ(s.ctx.trace, std::vector<std::string>{"tool:echo"});
    // Tools see the tokens left after the prompt was charged: the default instructions cost 10, so
    // 3000 becomes 2990, the same figure the model was given.
    EXPECT_EQ(s.ctx.tokens.remaining, model->requests[0].token_limit);
    EXPECT_EQ(s.ctx.time.remaining_ms, 1234u);
    EXPECT_EQ(s.ctx.money.remaining_micro_usd, 99u);
    EXPECT_EQ(s.ctx.iterations.remaining, 4u);  // one iteration taken by this model call
  }
  auto streamed = recorder.all<observe::ToolCallStreamed>();
  ASSERT_EQ(streamed.size(), 3u);
  // Streamed events, unlike the probe's records, come in call order, so they can be indexed. The
  // hash is taken from the parsed arguments, so blank and unparsable text hash like null.
  EXPECT_EQ(streamed[1].arguments_hash, tool_args_hash(nullptr));
  EXPECT_EQ(streamed[2].arguments_hash, tool_args_hash(nullptr));
}

TEST_F(Loop, ToolCallsWithAFinishReasonOtherThanToolCallsAreRecordedButNotRun) {
  auto probe = make_probe("echo");
  tools->refs = {ref("echo", probe_callable(probe))};
  // "nope" is not among the selected tools. The turn still succeeds, because names are not looked
  // up unless the finish reason is ToolCalls.
  model->script = {reply("stopped", core::FinishReason::Stop, {call_of("echo"), call_of("nope")})};
  auto r = turn();
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->finish_reason, core::FinishReason::Stop);
  EXPECT_EQ(probe->calls(), 0);
  EXPECT_EQ(recorder.kinds(), (std::vector<std::string>{"tool_call_streamed", "tool_call_streamed", "agent_turn"}));
}

TEST_F(Loop, AnUnknownToolFailsTheTurnBeforeAnyToolOfTheResponseRuns) {
  auto probe = make_probe("echo");
  // "Echo2" differs from the requested "echo2" only in case, which shows that names are matched
  // exactly.
  tools->refs = {ref("echo", probe_callable(probe)), ref("Echo2", identity_callable())};
  // The known tool comes first, so it would have run if names were looked up one at a time. All of
  // them are resolved before the first tool starts.
  model->script = {asks({call_of("echo"), call_of("echo2")})};
  EXPECT_EQ(text(turn()), "tool invocation failed: unknown tool: echo2");
  EXPECT_EQ(probe->calls(), 0);
  EXPECT_TRUE(memory->stored.empty());
  // Calls are announced as streamed before their names are resolved, so these two events appear
  // even though the turn fails.
  EXPECT_EQ(recorder.kinds(), (std::vector<std::string>{"tool_call_streamed", "tool_call_streamed"}));

  // With no tools selected at all, every call is unknown.
  tools->refs.clear();
  model->script = {asks({call_of("echo")})};
  EXPECT_EQ(text(turn()), "tool invocation failed: unknown tool: echo");
}

TEST_F(Loop, TheFirstMatchingToolRefByNameServesTheCall) {
  tools->refs = {ref("dup", constant("first", "one")), ref("dup", constant("second", "two"))};
  model->script = {asks({call_of("dup")}), reply("done")};
  ASSERT_TRUE(turn());
  // The last message is the tool's result as JSON text, hence the quotes inside the expected
  // string.
  EXPECT_EQ(model->requests.at(1).messages.back().content, R"("one")");
}

TEST_F(Loop, AFailingOrPanickingToolFailsTheTurn) {
  tools->refs = {ref("bad", failing("bad", "tool broke")),
                 ref("panics", make_fn_callable("panics", [](Json, CallContext) -> CallOp {
                       // The unreachable co_return is what makes this lambda a coroutine. Without
                       // it the exception would leave the call that creates the operation, and not
                       // the running task whose panic is tested here.
                       throw std::runtime_error("kaboom");
                       co_return Json();
                     }))};
  model->script = {asks({call_of("bad")})};
  // A tool's own error comes back as it is, whereas an exception is turned into an internal error
  // carrying its what() text.
  EXPECT_EQ(text(turn()), "internal: tool broke");
  model->script = {asks({call_of("panics")})};
  EXPECT_EQ(text(turn()), "internal: task panicked: kaboom");
  EXPECT_TRUE(memory->stored.empty());
  for (const auto& k : recorder.kinds()) EXPECT_NE(k, "agent_turn");
}

TEST_F(Loop, AToolErrorAwaitedFirstWinsOverALaterOne) {
  auto slow_fail = make_probe("a");
  slow_fail->delay = 50ms;
  slow_fail->answer = [](const Json&, int) -> CallResult { return std::unexpected(CoreError::tool("first")); };
  // "b" fails at once, some 50 ms before "a" does. The turn reports "a" because results are
  // awaited in call order, not in order of completion.
  tools->refs = {ref("a", probe_callable(slow_fail)), ref("b", failing("b", "second"))};
  model->script = {asks({call_of("a"), call_of("b")})};
  EXPECT_EQ(text(turn()), "tool invocation failed: first");
}

TEST_F(Loop, SeveralTurnsOfOneAgentRunAtOnceWithoutSharingState) {
  auto probe = make_probe("echo");
  probe->delay = 20ms;
  tools->refs = {ref("echo", probe_callable(probe))};
  model->script = {asks({call_of("echo")}), reply("done")};
  // Built once and shared, because `turn()` would give each turn an agent of its own.
  auto a = agent();
  // The agent is passed as a parameter, not captured: parameters are copied into the coroutine's
  // frame, while captures live in the lambda object and go away with it.
  auto results = run([](std::shared_ptr<const PipelineAgent> a) -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::JoinHandle<Result<TurnResult>>> hs;
    for (int i = 0; i < 4; ++i)
      hs.push_back(rt::spawn(ex, run_turn_shared(a, "u" + std::to_string(i), default_turn_context("agent-1"))));
    std::vector<std::string> out;
    for (auto& h : hs) {
      // Two layers can fail: `r` says whether the task could be joined, and `*r` whether the turn
      // it ran succeeded.
      auto r = co_await h.join();
      out.push_back(r && *r ? (*r)->text : "failed");
    }
    co_return out;
  }(a));
  // The script is shared: whichever turn asks first gets the tool call, the rest answer at once.
  EXPECT_EQ(results.size(), 4u);
  for (const auto& t : results) EXPECT_TRUE(t == "done" || t == "calling") << t;
  // One exchange per turn; the turn that went through a tool stores its final answer and not each
  // iteration.
  EXPECT_EQ(memory->stored.size(), 4u);
}

// ---- helpers ------------------------------------------------------------------------------------

TEST(TurnHelpers, TurnIdsAreSixteenHexDigitsOfOneCounter) {
  // The declarators are initialised in order, so `a` is certain to hold the earlier id.
  const std::string a = next_turn_id(), b = next_turn_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("turn-[0-9a-f]{16}"))) << a;
  EXPECT_EQ(std::stoull(b.substr(5), nullptr, 16), std::stoull(a.substr(5), nullptr, 16) + 1);
}

TEST(TurnHelpers, TheArgumentHashCoversTheCompactSortedTextAndATerminator) {
  // The input has its keys out of order and spaces in it, so the hash matches only if the text was
  // normalised first. The 0xff byte must end the literal, since a hex escape takes in any hex
  // digits that follow it.
  EXPECT_EQ(tool_args_hash(Json::parse(R"({"b": 1, "a": [true]})")), siphash13("{\"a\":[true],\"b\":1}\xff"));
  EXPECT_EQ(tool_args_hash(nullptr), siphash13("null\xff"));
  // The numbers are equal but their texts, 1 and 1.0, are not, and it is the text that gets
  // hashed.
  EXPECT_NE(tool_args_hash(Json(1)), tool_args_hash(Json(1.0)));
}

TEST(TurnHelpers, BudgetsAndRepresentations) {
  EXPECT_EQ(repr(AgentSpec{"a\"1", "m"}), R"(AgentSpec(id="a\"1", model="m", max_iter=8, tokens=8000))");
  EXPECT_EQ(repr(AgentBudgets::defaults()), "AgentBudgets(tokens=8000, time_ms=60000, money_uusd=1000000, iter=8)");
  // 0.0000015 dollars is 1.5 millionths, which is cut down to 1 and not rounded to 2.
  AgentSpec s{"a", "m", 3, 100, 5, 0.0000015};
  EXPECT_EQ(repr(AgentBudgets::of(s)), "AgentBudgets(tokens=100, time_ms=5, money_uusd=1, iter=3)");
  // The amount is kept unsigned, so a negative price has to be clamped to zero; converted directly
  // it could turn into a huge budget.
  s.money_budget_usd = -1.0;
  EXPECT_EQ(AgentBudgets::of(s).money.remaining_micro_usd, 0u);
  // The newline in the text must come out as a backslash and an n, which keeps the representation
  // on one line.
  TurnResult r{"x\n", {call_of("t")}, {0, 10, 0, 0}, core::FinishReason::Stop};
  EXPECT_EQ(repr(r),
            "TurnResult(text=\"x\\n\", usage=TokenUsage { input_tokens: 0, output_tokens: 10, reasoning_tokens: 0, "
            "cached_tokens: 0 }, tool_calls=1)");
  core::CallContext c = default_turn_context("a");
  EXPECT_EQ(c.agent_id, "a");
  EXPECT_EQ((std::tuple{c.tokens.remaining, c.tokens.reserved, c.time.remaining_ms, c.money.remaining_micro_usd,
                        c.iterations.remaining}),
            (std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t>{8000, 0, 60000,
                                                                                                  1000000, 8}));
  EXPECT_TRUE(c.trace.empty() && c.extensions.empty());
}

}  // namespace
}  // namespace nuvro::agent::testing
