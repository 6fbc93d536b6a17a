/*
 * Builds a forest of runs from events: on_event files an event under the node of its run id,
 * creating that node, and one for a parent not seen before, on demand. Nodes refer to each other
 * by id, and readers get copies made under a shared lock, so a result stays usable while filing
 * goes on. runs_ holds the nodes, and order_ their ids in order of creation, which roots()
 * follows.
 */
#include "engine/observe/run_tree.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace nuvro::observe {

namespace {

// Both tables are indexed by the enum's value, so their entries must follow RunKind: Tool is 2 and
// gives "tool" here, "Tool" below.
constexpr std::string_view kKindNames[] = {"chain", "llm", "tool", "retriever", "parser",
                                          "agent", "workflow", "harness", "other"};
constexpr std::string_view kKindDisplay[] = {"Chain", "Llm", "Tool", "Retriever", "Parser",
                                            "Agent", "Workflow", "Harness", "Other"};

struct Naming {
  RunKind kind;
  std::string name;
};

// Consulted only when an event creates its own node. A ToolCallStreamed for tool "search" at
// iteration 0 gives "tool-call-stream:search#0".
Naming naming(const EventKind& k) {
  struct V {
    Naming operator()(const StrategyResolved& e) const { return {RunKind::Chain, "strategy:" + e.strategy}; }
    Naming operator()(const ToolInvoked& e) const { return {RunKind::Tool, "tool:" + e.tool_id}; }
    Naming operator()(const ToolCallStreamed& e) const {
      return {RunKind::Tool, fmt::format("tool-call-stream:{}#{}", e.tool_name, e.iteration)};
    }
    Naming operator()(const AgentTurn& e) const { return {RunKind::Agent, "agent:" + e.agent_id}; }
    Naming operator()(const WorkflowStep& e) const { return {RunKind::Workflow, "step:" + e.step_id}; }
    Naming operator()(const HarnessIteration& e) const {
      return {RunKind::Harness, fmt::format("harness:{}#{}", e.harness_id, e.iteration)};
    }
    Naming operator()(const Backpressure& e) const { return {RunKind::Other, "backpressure:" + e.actor_path}; }
  };
  return std::visit(V{}, k);
}

// Written as exclusions, so a kind added to EventKind sets the end time unless it is listed here.
bool closes_run(const EventKind& k) {
  return !std::holds_alternative<ToolCallStreamed>(k) && !std::holds_alternative<Backpressure>(k);
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

std::string_view run_kind_name(RunKind k) { return kKindNames[static_cast<std::size_t>(k)]; }
std::string_view run_kind_display(RunKind k) { return kKindDisplay[static_cast<std::size_t>(k)]; }

std::string run_node_json_text(const RunNode& n) {
  auto opt = [](const auto& v) { return v ? JsonOrdered(*v) : JsonOrdered(nullptr); };
  JsonOrdered o = JsonOrdered::object();
  o["run_id"] = n.run_id;
  o["parent_run_id"] = opt(n.parent_run_id);
  o["kind"] = std::string(run_kind_name(n.kind));
  o["name"] = n.name;
  o["started_at_ms"] = n.started_at_ms;
  o["ended_at_ms"] = opt(n.ended_at_ms);
  o["tags"] = JsonOrdered(n.tags);
  JsonOrdered events = JsonOrdered::array();
  for (const Event& e : n.events) events.push_back(event_to_json(e));
  o["events"] = std::move(events);
  o["children"] = JsonOrdered(n.children);
  o["error"] = opt(n.error);
  return json_dump(o);
}

// Appends to order_ only for a new id, which keeps each id there once. A new node is
// default-built, so the caller must fill it in before releasing runs_m_.
RunNode& RunTreeBuilder::node_for(const std::string& id) {
  auto [it, fresh] = runs_.try_emplace(id);
  if (fresh) {
    std::unique_lock lk(order_m_);
    order_.push_back(id);
  }
  return it->second;
}

void RunTreeBuilder::on_event(const Event& event) {
  if (!event.run_id) return;
  const std::string& id = *event.run_id;
  std::unique_lock lk(runs_m_);
  auto it = runs_.find(id);
  if (it == runs_.end()) {
    RunNode& n = node_for(id);
    Naming nm = naming(event.event);
    n.run_id = id;
    n.parent_run_id = event.parent_run_id;
    n.kind = nm.kind;
    n.name = std::move(nm.name);
    n.started_at_ms = event.timestamp_ms;
    n.tags = event.tags;  // the creating event's tags as they come
    // The insertion may have rehashed the map, and the earlier iterator was end() anyway.
    it = runs_.find(id);
  }
  RunNode& n = it->second;
  // Gives a parent to a node created without one, such as a placeholder. Events naming parent A
  // and then B leave A here, yet the run is listed under both below.
  if (event.parent_run_id && !n.parent_run_id) n.parent_run_id = event.parent_run_id;
  n.events.push_back(event);
  // Closing events at 100 and then 250 leave 250; a Backpressure filed after them changes nothing.
  if (closes_run(event.event)) n.ended_at_ms = event.timestamp_ms;
  for (const std::string& t : event.tags)
    if (!contains(n.tags, t)) n.tags.push_back(t);
  if (event.parent_run_id) {
    const std::string& pid = *event.parent_run_id;
    auto pit = runs_.find(pid);
    if (pit == runs_.end()) {
      RunNode& p = node_for(pid);
      p.run_id = pid;
      p.name = "(parent)";
      p.kind = RunKind::Other;
      p.started_at_ms = event.timestamp_ms;
      pit = runs_.find(pid);
    }
    if (!contains(pit->second.children, id)) pit->second.children.push_back(id);
  }
}

void RunTreeBuilder::attach(std::shared_ptr<RunTreeBuilder> builder, const EventBus& bus) {
  // The subscriber shares ownership, so the builder lives at least as long as the bus's subscriber
  // list.
  bus.subscribe([b = std::move(builder)](const Event& e) { b->on_event(e); });
}

std::optional<RunNode> RunTreeBuilder::get(std::string_view run_id) const {
  std::shared_lock lk(runs_m_);
  auto it = runs_.find(std::string(run_id));
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

// Takes the locks in the same order as on_event. A placeholder counts as a root until an event of
// its own names a parent.
std::vector<RunNode> RunTreeBuilder::roots() const {
  std::shared_lock lk(runs_m_);
  std::shared_lock lo(order_m_);
  std::vector<RunNode> out;
  for (const std::string& id : order_) {
    auto it = runs_.find(id);
    if (it != runs_.end() && !it->second.parent_run_id) out.push_back(it->second);
  }
  return out;
}

// Copies the nodes, events included, under one shared lock: the result is one consistent state,
// and on_event waits until the copying ends.
std::vector<RunNode> RunTreeBuilder::snapshot() const {
  std::shared_lock lk(runs_m_);
  std::vector<RunNode> out;
  out.reserve(runs_.size());
  for (const auto& [id, n] : runs_) out.push_back(n);
  return out;
}

std::size_t RunTreeBuilder::size() const {
  std::shared_lock lk(runs_m_);
  return runs_.size();
}

}  // namespace nuvro::observe
