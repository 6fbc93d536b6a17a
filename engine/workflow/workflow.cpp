/*
 * Runs a graph's steps one at a time and journals their progress under the graph's id. run first
 * folds the old journal into a RunState, then walks the topological order, skips the completed
 * steps and hands each output to the next step it runs. Edges decide the order only; the value
 * passed on is that of the step run just before. The journal is the only state kept between runs,
 * so the order of its appends decides what a later run repeats.
 */
#include "engine/workflow/workflow.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

#include "engine/rt/rt.hpp"

namespace nuvro::workflow {

namespace asio = boost::asio;

// ---- journal -------------------------------------------------------------------------------

std::shared_ptr<InMemoryWorkflowEventLog> InMemoryWorkflowEventLog::create() {
  return std::make_shared<InMemoryWorkflowEventLog>();
}

void InMemoryWorkflowEventLog::push(std::string key, WorkflowEvent event) {
  std::unique_lock lk(m_);
  entries_.emplace_back(std::move(key), std::move(event));
}

// Returns copies, so the caller needs no lock afterwards. All keys share one list, so the scan
// grows with everything stored, not just with this key's events.
std::vector<WorkflowEvent> InMemoryWorkflowEventLog::events(const std::string& key) const {
  std::shared_lock lk(m_);
  std::vector<WorkflowEvent> out;
  for (const auto& [k, e] : entries_)
    if (k == key) out.push_back(e);
  return out;
}

asio::awaitable<Result<void>> InMemoryWorkflowEventLog::append(std::string key, WorkflowEvent event) {
  push(std::move(key), std::move(event));
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<WorkflowEvent>>> InMemoryWorkflowEventLog::list(std::string key) {
  co_return events(key);
}

// Later events win over earlier ones. StepStarted and StepFailed leave no trace, so a failed step
// counts as not done: completed a, failed b, finished false gives completed {a} and finished
// false, and the next run starts at b.
RunState RunState::replay(const std::vector<WorkflowEvent>& events) {
  RunState s;
  for (const WorkflowEvent& e : events) {
    if (const auto* c = std::get_if<StepCompleted>(&e)) {
      s.completed.insert(c->step_id);
      s.outputs[c->step_id] = c->output;
    } else if (const auto* f = std::get_if<RunFinished>(&e)) {
      s.finished = f->succeeded;
    }
  }
  return s;
}

// ---- graph ---------------------------------------------------------------------------------

WorkflowGraphBuilder& WorkflowGraphBuilder::add_edge(std::string from, std::string to) {
  edges_[std::move(from)].push_back(std::move(to));
  return *this;
}

WorkflowGraphBuilder& WorkflowGraphBuilder::add_step(std::string id, WorkflowStep step) {
  steps_.insert_or_assign(std::move(id), std::move(step));
  return *this;
}

// Moves the builder's contents out, so the builder is spent afterwards.
GraphRef WorkflowGraphBuilder::build(std::string id, EventLogRef log) && {
  return std::make_shared<const WorkflowGraph>(std::move(id), std::move(entry_), std::move(edges_),
                                               std::move(steps_), std::move(log));
}

// Counts incoming edges per step and releases a step when its count reaches zero. An edge to an
// unknown id is ignored, but one from an unknown id is counted and never released, so its target
// ends in the cycle error.
Result<std::vector<std::string>> WorkflowGraph::topological_order() const {
  std::map<std::string, std::size_t> in_degree;
  for (const auto& [id, _] : steps_) in_degree.emplace(id, 0);
  for (const auto& [from, targets] : edges_)
    for (const std::string& to : targets)
      if (auto it = in_degree.find(to); it != in_degree.end()) ++it->second;

  // Kept ascending so that the back is the greatest id. With steps a, b, c and the edge a to c,
  // ready starts as [a, b] and the order is b, a, c.
  std::vector<std::string> ready;
  for (const auto& [id, d] : in_degree)
    if (d == 0) ready.push_back(id);  // map order: already ascending
  std::vector<std::string> order;
  order.reserve(steps_.size());
  while (!ready.empty()) {
    std::string id = std::move(ready.back());
    ready.pop_back();
    if (auto e = edges_.find(id); e != edges_.end()) {
      for (const std::string& to : e->second) {
        auto it = in_degree.find(to);
        if (it == in_degree.end()) continue;
        if (--it->second == 0) ready.push_back(to);
      }
      std::sort(ready.begin(), ready.end());
    }
    order.push_back(std::move(id));
  }
  // Steps on or behind a cycle never reach zero, so they are absent from the order. An empty graph
  // passes with an empty order.
  if (order.size() != steps_.size()) return fail(CoreError::workflow("dag has a cycle"));
  return order;
}

// An ordering error is reported as no output, not passed on.
std::optional<Json> WorkflowGraph::final_output(const std::map<std::string, Json>& outputs) const {
  auto order = topological_order();
  if (!order) return std::nullopt;
  for (auto it = order->rbegin(); it != order->rend(); ++it)
    if (auto o = outputs.find(*it); o != outputs.end()) return o->second;
  return std::nullopt;
}

// ---- runner --------------------------------------------------------------------------------

core::CallContext fresh_step_context() {
  // Built anew for each call, so what one step or parallel child spends does not reduce another's
  // budgets.
  core::CallContext ctx;
  ctx.tokens = core::TokenBudget(8192);
  ctx.time = core::TimeBudget(60000);
  ctx.money = core::MoneyBudget(1000000);
  ctx.iterations = core::IterationBudget(16);
  return ctx;
}

namespace {

// Starts the children first, then joins them in list order, so outputs follow that order whichever
// ends first. With first_success, the first success in the list wins, not the first in time;
// failed calls are passed over, and null results if none succeeds.
asio::awaitable<Result<Json>> run_parallel(const WorkflowGraph& g, const Parallel& p, const Json& value) {
  // Each child task owns its callable and input: it may outlive this run.
  std::vector<rt::JoinHandle<agent::CallResult>> tasks;
  tasks.reserve(p.children.size());
  auto ex = co_await asio::this_coro::executor;
  for (const std::string& child : p.children) {
    auto it = g.steps().find(child);
    if (it == g.steps().end()) co_return fail(CoreError::workflow("parallel: unknown " + child));
    const auto* inv = std::get_if<Invoke>(&it->second);
    if (!inv) co_return fail(CoreError::workflow("parallel currently supports only Invoke children"));
    agent::CallOp op = agent::call_shared(inv->callable, value, fresh_step_context());
    tasks.push_back(rt::spawn(ex, std::move(op)));
  }
  Json outputs = Json::array();
  for (auto& t : tasks) {
    auto joined = co_await t.join();
    // A failed join ends the step even with first_success set, unlike an error returned by the
    // callable.
    if (!joined) co_return fail(CoreError::workflow(joined.error().display()));
    agent::CallResult& r = *joined;
    if (p.first_success) {
      if (r) co_return std::move(*r);
      continue;
    }
    if (!r) co_return fail(std::move(r.error()));
    outputs.push_back(std::move(*r));
  }
  if (p.first_success) co_return Json(nullptr);
  co_return outputs;
}

asio::awaitable<Result<Json>> run_step(const WorkflowGraph& g, const WorkflowStep& step, const Json& value) {
  if (const auto* inv = std::get_if<Invoke>(&step)) {
    agent::CallOp op = agent::call_shared(inv->callable, value, fresh_step_context());
    co_return co_await std::move(op);
  }
  if (const auto* br = std::get_if<Branch>(&step)) {
    Result<bool> holds = br->predicate->evaluate(value);
    if (!holds) co_return fail(std::move(holds.error()));
    Json out = Json::object();
    // The next step receives this object, not the value that was tested.
    out["branch"] = *holds ? br->if_true : br->if_false;
    co_return out;
  }
  if (const auto* par = std::get_if<Parallel>(&step)) co_return co_await run_parallel(g, *par, value);
  co_return value;  // Human, Loop, Map pass the value on
}

}  // namespace

asio::awaitable<Result<Json>> run(GraphRef graph, Json input) {
  // Events are built as locals before each await: temporaries inside co_await expressions are
  // not safe with every compiler this builds with.
  const WorkflowGraph& g = *graph;
  // graph is a by-value parameter held in the coroutine frame, so g and this reference stay valid
  // across the awaits.
  WorkflowEventLog& log = *g.log();
  const std::string key = g.id();
  auto listed = co_await log.list(key);
  if (!listed) co_return fail(std::move(listed.error()));
  RunState state = RunState::replay(*listed);
  // An earlier success returns here without looking at input. An unset or false finished goes on
  // to the remaining steps.
  if (state.finished == true) co_return g.final_output(state.outputs).value_or(Json(nullptr));

  // Ordering comes before the first append, so a cycle leaves the journal untouched.
  auto order = g.topological_order();
  if (!order) co_return fail(std::move(order.error()));

  Json current = std::move(input);
  for (const std::string& id : *order) {
    if (state.completed.contains(id)) continue;
    WorkflowEvent started = StepStarted{id, key + "/" + id};
    Result<void> a = co_await log.append(key, std::move(started));
    if (!a) co_return fail(std::move(a.error()));
    Result<Json> out = co_await run_step(g, g.steps().at(id), current);
    // Both failure events are written before the step's error is returned. If an append fails, its
    // error is returned instead.
    if (!out) {
      WorkflowEvent failed = StepFailed{id, out.error().display()};
      a = co_await log.append(key, std::move(failed));
      if (!a) co_return fail(std::move(a.error()));
      WorkflowEvent finished = RunFinished{false};
      a = co_await log.append(key, std::move(finished));
      if (!a) co_return fail(std::move(a.error()));
      co_return fail(std::move(out.error()));
    }
    // A run stopped after the step ended but before this append leaves the step open, so it runs
    // again next time. Steps with outside effects must allow for that.
    WorkflowEvent completed = StepCompleted{id, *out};
    a = co_await log.append(key, std::move(completed));
    if (!a) co_return fail(std::move(a.error()));
    state.completed.insert(id);
    // This copy has to come before the move below, which empties out.
    state.outputs[id] = *out;
    current = std::move(*out);
  }
  WorkflowEvent finished = RunFinished{true};
  Result<void> a = co_await log.append(key, std::move(finished));
  if (!a) co_return fail(std::move(a.error()));
  co_return g.final_output(state.outputs).value_or(Json(nullptr));
}

}  // namespace nuvro::workflow
