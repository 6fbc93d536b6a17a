/*
 * Runs an agent's turn: gathers context, asks the model, runs the tools it calls and repeats until
 * it is done. Memory, skills and tools are resolved first and charged to the token budget, then
 * the instructions and memory become the system message. Each model response either ends the loop
 * or adds its text and tool results to the conversation for the next request. A finished turn is
 * stored in memory and announced on the bus; an error returns early and skips both. All changing
 * state of a turn lives in the coroutine frame, apart from the process-wide id counter.
 */
#include "engine/agent/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "engine/base/clock.hpp"
#include "engine/base/siphash.hpp"
#include "engine/base/text.hpp"
#include "engine/context/assemble.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::agent {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// ---- specs, budgets, results ------------------------------------------------------------------

AgentBudgets AgentBudgets::defaults() {
  return {core::TokenBudget(kTurnTokens), core::TimeBudget(kTurnTimeMs), core::MoneyBudget(kTurnMoneyMicroUsd),
          core::IterationBudget(kTurnIterations)};
}

// The spec gives money in dollars while the budget counts micro-dollars, hence from_usd here and
// the plain constructor in defaults().
AgentBudgets AgentBudgets::of(const AgentSpec& spec) {
  return {core::TokenBudget(spec.token_budget), core::TimeBudget(spec.time_budget_ms),
          core::MoneyBudget::from_usd(spec.money_budget_usd), core::IterationBudget(spec.max_iterations)};
}

core::CallContext default_turn_context(std::string agent_id) {
  core::CallContext ctx;
  ctx.agent_id = std::move(agent_id);
  ctx.tokens = core::TokenBudget(kTurnTokens);
  ctx.time = core::TimeBudget(kTurnTimeMs);
  ctx.money = core::MoneyBudget(kTurnMoneyMicroUsd);
  ctx.iterations = core::IterationBudget(kTurnIterations);
  return ctx;
}

std::string repr(const AgentSpec& spec) {
  return fmt::format("AgentSpec(id={}, model={}, max_iter={}, tokens={})", quoted(spec.id), quoted(spec.model),
                     spec.max_iterations, spec.token_budget);
}

std::string repr(const AgentBudgets& b) {
  return fmt::format("AgentBudgets(tokens={}, time_ms={}, money_uusd={}, iter={})", b.tokens.remaining,
                     b.time.remaining_ms, b.money.remaining_micro_usd, b.iterations.remaining);
}

// The doubled braces are fmt escapes and print as single ones.
std::string usage_debug(const core::TokenUsage& u) {
  return fmt::format("TokenUsage {{ input_tokens: {}, output_tokens: {}, reasoning_tokens: {}, cached_tokens: {} }}",
                     u.input_tokens, u.output_tokens, u.reasoning_tokens, u.cached_tokens);
}

std::string repr(const TurnResult& r) {
  return fmt::format("TurnResult(text={}, usage={}, tool_calls={})", quoted(r.text), usage_debug(r.usage),
                     r.tool_calls.size());
}

// ---- helpers ----------------------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> g_turn_counter{0};
}  // namespace

// Ids number model requests and stored memory items alike, so a turn with one model round uses
// two. Relaxed order is enough, since only distinct values matter; the count starts at zero again
// in each process.
std::string next_turn_id() {
  return fmt::format("turn-{:016x}", g_turn_counter.fetch_add(1, std::memory_order_relaxed));
}

// Covers the dumped JSON text and then one closing byte; changing either alters the hashes that
// bus observers receive.
std::uint64_t tool_args_hash(const Json& args) {
  SipHasher13 h;
  h.write(json_dump(args));
  h.write_u8(0xFF);
  return h.finish();
}

// The handle is a by-value parameter, so the coroutine frame keeps the agent alive while run_turn,
// which uses its members, is suspended.
TurnOp run_turn_shared(DynAgentHandle agent, std::string user, core::CallContext ctx) {
  co_return co_await agent->run_turn(std::move(user), std::move(ctx));
}

// ---- the agent --------------------------------------------------------------------------------

PipelineAgent::PipelineAgent(std::string id, std::string model, std::uint32_t max_iterations,
                             std::uint32_t token_budget, prompt::InstructionStrategyHandle instruction,
                             prompt::ToolStrategyHandle tools, prompt::MemoryStrategyHandle memory,
                             prompt::SkillStrategyHandle skills, InferenceClientHandle client)
    : id_(std::move(id)),
      model_(std::move(model)),
      max_iterations_(max_iterations),
      token_budget_(token_budget),
      instruction_(std::move(instruction)),
      tools_(std::move(tools)),
      memory_(std::move(memory)),
      skills_(std::move(skills)),
      client_(std::move(client)) {}

// Copies the id, model, iteration cap and token budget out of the spec, but not its time and money
// limits: a turn takes those from its CallContext.
std::pair<std::string, std::shared_ptr<const PipelineAgent>> PipelineAgent::build(
    const AgentSpec& spec, prompt::InstructionStrategyHandle instruction, prompt::ToolStrategyHandle tools,
    prompt::MemoryStrategyHandle memory, prompt::SkillStrategyHandle skills, InferenceClientHandle client) {
  auto agent = std::make_shared<const PipelineAgent>(spec.id, spec.model, spec.max_iterations, spec.token_budget,
                                                     std::move(instruction), std::move(tools), std::move(memory),
                                                     std::move(skills), std::move(client));
  return {spec.id, std::move(agent)};
}

namespace {

// Rounds down, so 1.9 ms counts as 1.
std::uint64_t whole_ms_since(SteadyClock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  return d < 0 ? 0 : std::uint64_t(d);
}

// The test subtracts instead of adding, so it cannot wrap itself: with a at kMax - 5 and b at 10,
// 10 > 5 gives kMax.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  return b > kMax - a ? kMax : a + b;
}

void add_usage(core::TokenUsage& into, const core::TokenUsage& u) {
  into.input_tokens = add_saturating(into.input_tokens, u.input_tokens);
  into.output_tokens = add_saturating(into.output_tokens, u.output_tokens);
  into.reasoning_tokens = add_saturating(into.reasoning_tokens, u.reasoning_tokens);
  into.cached_tokens = add_saturating(into.cached_tokens, u.cached_tokens);
}

// What a strategy spent of its slice: the slice minus what is left, 0 if it grew.
std::uint32_t spent(std::uint32_t slice, const core::TokenBudget& after) {
  // A slice of 100 left at 30 cost 70; left at 120 it cost 0, where a plain subtraction would wrap
  // to a huge number.
  return after.remaining < slice ? slice - after.remaining : 0;
}

struct ToolOutcome {
  Json result;
  std::uint64_t elapsed_ms = 0;
};

// One tool call as its own task: holds the handle, so it may outlive the turn that started it.
asio::awaitable<Result<ToolOutcome>> run_tool(CallableRef handle, Json args, core::CallContext ctx) {
  // Timed from when the task starts running, so time spent queued on the executor is not counted.
  const auto start = SteadyClock::now();
  CallResult r = co_await handle->call(std::move(args), std::move(ctx));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return ToolOutcome{std::move(*r), whole_ms_since(start)};
}

}  // namespace

// The agent must outlive the returned operation, because the coroutine reads members after each
// suspension. The budgets are copied out of ctx, so what the turn spends is not reported back
// through it.
TurnOp PipelineAgent::run_turn(std::string user, core::CallContext ctx) const {
  const auto started = SteadyClock::now();

  prompt::StrategyContext sctx;
  sctx.agent_id = id_;
  sctx.turn.user = user;

  core::TokenBudget tokens = ctx.tokens;
  // Time and money are not checked in this function; they are only handed on to the tools.
  const core::TimeBudget time = ctx.time;
  const core::MoneyBudget money = ctx.money;
  core::IterationBudget iterations = ctx.iterations;

  // Memory, skills and tools resolve concurrently within this task, each on a third.
  const std::uint32_t third = tokens.remaining / 3;
  // With 1000 tokens left, each slice is 333 and the odd token stays in the turn's budget. The
  // slices are separate objects, so no strategy can spend another's share, and they are declared
  // outside the block to stay alive while the three run.
  core::TokenBudget memory_slice(third), skill_slice(third), tool_slice(third);
  {
    const auto ex = co_await asio::this_coro::executor;
    // wait_for_all lets all three finish even when one fails, so none is still using sctx or its
    // slice when an error leaves this function.
    auto [order, memory_error, chunks, skill_error, skills, tool_error, tools] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, memory_->retrieve(sctx, memory_slice), asio::deferred),
            asio::co_spawn(ex, skills_->applicable(sctx, skill_slice), asio::deferred),
            asio::co_spawn(ex, tools_->select(sctx, tool_slice), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // Exceptions are rethrown before any result is looked at. If several strategies fail, memory's
    // failure is reported first, then that of skills, then that of tools.
    for (const std::exception_ptr& e : {memory_error, skill_error, tool_error})
      if (e) std::rethrow_exception(e);
    if (!chunks) co_return std::unexpected(std::move(chunks.error()));
    if (!skills) co_return std::unexpected(std::move(skills.error()));
    if (!tools) co_return std::unexpected(std::move(tools.error()));

    // With 900 tokens, slices of 300 left at 100, 300 and 250 cost 200 + 0 + 50 = 250, so 650
    // remain. The sum cannot overflow, as each part is at most a third.
    const std::uint32_t charged =
        spent(third, memory_slice) + spent(third, skill_slice) + spent(third, tool_slice);
    tokens.remaining = charged > tokens.remaining ? 0 : tokens.remaining - charged;

    // The instruction strategy works on half of what is left; what it debits there is its own.
    const core::TokenBudget instruction_half(tokens.remaining / 2);
    // Continuing from 650, the strategy is offered 325, and the assembly below still receives the
    // full 650.
    Result<prompt::RenderedInstructions> rendered = co_await instruction_->render(sctx, instruction_half);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));

    // The system prompt is charged once, by the assembly, like the memory that goes with it.
    std::vector<context::ContextFragment> fragments;
    fragments.reserve(1 + chunks->size());
    fragments.push_back({std::move(rendered->system_prompt), "system", rendered->estimated_tokens, 9});
    for (core::MemoryChunk& c : *chunks) fragments.push_back({std::move(c.text), "memory", c.estimated_tokens, 5});
    Result<context::RenderedContext> assembled = context::assemble_fragments(std::move(fragments), tokens);
    if (!assembled) co_return std::unexpected(std::move(assembled.error()));

    std::vector<ChatMessage> conversation;
    // Instructions and memory share this single system message; later rounds only append to the
    // conversation, so it stays first.
    conversation.push_back({ChatRole::System, assembled->join("\n\n")});
    conversation.push_back({ChatRole::User, user});

    TurnResult out;
    const std::vector<prompt::ToolRef>& selected = *tools;
    // A configured maximum of 0 still allows one model round.
    const std::uint32_t cap = max_iterations_ == 0 ? 1 : max_iterations_;
    std::uint32_t counter = 0;

    // Two limits apply and end differently. Reaching the cap leaves the loop and returns the last
    // response as a success, while an empty iteration budget is an error. If every response calls
    // tools and the cap is 3, a budget of 3 succeeds and a budget of 2 fails on the third pass.
    while (counter < cap) {
      const std::uint32_t iteration = counter++;
      if (iterations.remaining == 0) co_return std::unexpected(CoreError::budget("iterations"));
      --iterations.remaining;

      InferenceRequest request;
      request.request_id = next_turn_id();
      request.model = model_;
      request.messages = conversation;
      request.token_limit = tokens.remaining;  // the model's usage is not charged to it
      request.stream = true;
      Result<InferenceResponse> response = co_await client_->complete(std::move(request));
      if (!response) co_return std::unexpected(std::move(response.error()));
      // Text and finish reason are overwritten in each round, so the result shows the last
      // response, while usage adds up over all of them.
      out.text = response->text;
      out.finish_reason = response->finish_reason;
      add_usage(out.usage, response->usage);

      std::vector<ParsedToolCall>& calls = response->tool_calls;
      if (calls.empty()) break;

      // Argument text that does not parse is handed on as null.
      std::vector<Json> args;
      std::vector<std::uint64_t> hashes;
      args.reserve(calls.size());
      hashes.reserve(calls.size());
      for (const ParsedToolCall& call : calls) {
        Result<Json> parsed = parse_tool_args(call.arguments_raw);
        args.push_back(parsed ? std::move(*parsed) : Json(nullptr));
        // Hashed now, because the arguments are moved into the tool tasks while the hash is needed
        // again for ToolInvoked.
        hashes.push_back(tool_args_hash(args.back()));
        // Sent before names are checked, so observers also hear of calls to unknown tools.
        bus_.emit(observe::ToolCallStreamed{id_, call.name, hashes.back(), iteration});
      }
      out.tool_calls.insert(out.tool_calls.end(), calls.begin(), calls.end());
      // Calls that come with another finish reason are listed in the result but not run.
      if (response->finish_reason != core::FinishReason::ToolCalls) break;

      // The text may be moved because out.text holds its own copy; calls still refers to the
      // response, whose tool_calls stay untouched.
      conversation.push_back({ChatRole::Assistant, std::move(response->text)});

      // Every name is checked before any tool starts, so an unknown one runs nothing.
      std::vector<const prompt::ToolRef*> refs;
      refs.reserve(calls.size());
      for (const ParsedToolCall& call : calls) {
        auto it = std::find_if(selected.begin(), selected.end(),
                               [&](const prompt::ToolRef& r) { return r.name == call.name; });
        if (it == selected.end()) co_return std::unexpected(CoreError::tool("unknown tool: " + call.name));
        // The pointer stays valid because the selected tools are not modified during the turn.
        refs.push_back(&*it);
      }

      // All tools of the response run at once, as tasks of the runtime (not of this turn's
      // strand); handles not joined when the turn ends detach their tasks.
      rt::Runtime* runtime = rt::Runtime::current();
      const asio::any_io_executor tool_ex =
          runtime ? asio::any_io_executor(runtime->executor()) : co_await asio::this_coro::executor;
      std::vector<rt::JoinHandle<Result<ToolOutcome>>> tasks;
      tasks.reserve(calls.size());
      // Each tool gets a full copy of the remaining budgets, not a share: with 600 tokens left,
      // two tools see 600 each, and what one spends changes neither the other's copy nor the
      // turn's.
      for (std::size_t k = 0; k < calls.size(); ++k) {
        core::CallContext tool_ctx;
        tool_ctx.agent_id = id_;
        tool_ctx.trace.push_back("tool:" + calls[k].name);
        tool_ctx.tokens = tokens;
        tool_ctx.time = time;
        tool_ctx.money = money;
        tool_ctx.iterations = iterations;
        tasks.push_back(rt::spawn(tool_ex, run_tool(refs[k]->handle, std::move(args[k]), std::move(tool_ctx))));
      }

      std::vector<ToolOutcome> outcomes;
      outcomes.reserve(tasks.size());
      // Joined in call order, not in order of completion. If the second call fails quickly while
      // the first is slow, the error surfaces only after the first is done.
      for (auto& task : tasks) {
        auto joined = co_await task.join();
        // Two layers of failure: a task that gave no outcome becomes an internal error, while an
        // error returned by the tool itself is passed on unchanged.
        if (!joined) co_return std::unexpected(CoreError::internal(joined.error().display()));
        if (!*joined) co_return std::unexpected(std::move(joined->error()));
        outcomes.push_back(std::move(**joined));
      }
      // Reached only when every call succeeded, which is why the flag is a constant true; a round
      // with one failure reports no ToolInvoked at all. Results enter the conversation in the
      // order of the calls.
      for (std::size_t k = 0; k < outcomes.size(); ++k) {
        bus_.emit(observe::ToolInvoked{calls[k].name, hashes[k], outcomes[k].elapsed_ms, true});
        conversation.push_back({ChatRole::Tool, json_dump(outcomes[k].result)});
      }
    }

    core::MemoryItem item;
    item.id = next_turn_id();
    item.kind = core::MemoryKind::Episodic;
    item.ns = core::MemoryNamespace::agent(id_);
    item.payload = Json::object();
    item.payload["assistant"] = out.text;
    // Last use of user, so it can be moved; sctx and the conversation hold their own copies.
    item.payload["user"] = std::move(user);
    item.timestamp_ms = now_ms_signed();
    (void)co_await memory_->store(std::move(item));  // a failed store does not fail the turn

    // Emitted after the store, so the reported duration includes it.
    bus_.emit(observe::AgentTurn{id_, out.usage.input_tokens, out.usage.output_tokens, out.usage.reasoning_tokens,
                                 out.usage.cached_tokens, out.finish_reason, whole_ms_since(started)});
    co_return out;
  }
}

}  // namespace nuvro::agent
