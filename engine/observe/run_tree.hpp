#pragma once
// The run-tree builder: files every bus event that carries a run id under that run's node,
// linking runs to the parents their events name, and reads the forest back as copies.
//
//   auto b = std::make_shared<observe::RunTreeBuilder>();
//   observe::RunTreeBuilder::attach(b, bus);      // files every later event of the bus
//   for (const RunNode& root : b->roots()) ...    // copies, first-seen order
//
// A node's kind and name come from the event that created it; a parent named before any event
// of its own arrived gets a placeholder ("(parent)", Other, the child event's time) that keeps
// those after its own events come. `parent_run_id` is set once; a run is listed once among the
// children of every parent any of its events named. Nothing is ever removed.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/observe/bus.hpp"
#include "engine/observe/event.hpp"

namespace nuvro::observe {

enum class RunKind : std::uint8_t { Chain, Llm, Tool, Retriever, Parser, Agent, Workflow, Harness, Other };

// "chain", "llm", ... (the JSON lines).
std::string_view run_kind_name(RunKind k);
// "Chain", "Llm", ... (the standard-output tree).
std::string_view run_kind_display(RunKind k);

struct RunNode {
  std::string run_id;
  std::optional<std::string> parent_run_id;
  RunKind kind = RunKind::Other;
  std::string name;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> ended_at_ms;
  std::vector<std::string> tags;
  std::deque<Event> events;  // grows without moving what it holds
  std::vector<std::string> children;
  std::optional<std::string> error;
  bool operator==(const RunNode&) const = default;
};

// The ten members in order, compact: null for absent ids, end time and error, [] for empty lists.
std::string run_node_json_text(const RunNode& node);

class RunTreeBuilder {
 public:
  // Files one event (events without a run id are ignored).
  void on_event(const Event& event);
  // Subscribes `builder` to `bus`; attaching twice files every event twice.
  static void attach(std::shared_ptr<RunTreeBuilder> builder, const EventBus& bus);

  std::optional<RunNode> get(std::string_view run_id) const;
  // Nodes without a parent, in the order their nodes were created.
  std::vector<RunNode> roots() const;
  // Every node, in no meaningful order.
  std::vector<RunNode> snapshot() const;
  std::size_t size() const;

 private:
  RunNode& node_for(const std::string& id);  // `runs_m_` held for writing

  // Lock order: runs_m_ before order_m_.
  mutable std::shared_mutex runs_m_;
  std::unordered_map<std::string, RunNode> runs_;
  mutable std::shared_mutex order_m_;
  std::vector<std::string> order_;
};

using RunTreeBuilderHandle = std::shared_ptr<RunTreeBuilder>;

}  // namespace nuvro::observe
