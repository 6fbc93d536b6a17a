#pragma once
// Workflow graphs: named steps run one after another in a fixed topological order, each step
// journaled so that a later run of the same graph skips what already completed and a run after
// a successful one returns the recorded result at once.
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/agent/callable.hpp"
#include "engine/base/error.hpp"
#include "engine/base/json.hpp"

namespace nuvro::workflow {

// Synchronous yes/no on a value; an implementation reports its own failures as errors.
class WorkflowPredicate {
 public:
  virtual ~WorkflowPredicate() = default;
  virtual Result<bool> evaluate(const Json& value) const = 0;
};
using PredicateRef = std::shared_ptr<WorkflowPredicate>;

struct Invoke {
  agent::CallableRef callable;
};
struct Branch {
  std::string if_true;
  std::string if_false;
  PredicateRef predicate;
};
struct Parallel {
  std::vector<std::string> children;
  bool first_success = false;
};
struct Human {};
struct Loop {};
struct Map {};
using WorkflowStep = std::variant<Invoke, Branch, Parallel, Human, Loop, Map>;

// ---- journal -------------------------------------------------------------------------------

struct StepStarted {
  std::string step_id;
  std::string step_key;  // workflow id + "/" + step id
  bool operator==(const StepStarted&) const = default;
};
struct StepCompleted {
  std::string step_id;
  Json output;
  bool operator==(const StepCompleted&) const = default;
};
struct StepFailed {
  std::string step_id;
  std::string error;  // display text of the step's error
  bool operator==(const StepFailed&) const = default;
};
struct RunFinished {
  bool succeeded = false;
  bool operator==(const RunFinished&) const = default;
};
using WorkflowEvent = std::variant<StepStarted, StepCompleted, StepFailed, RunFinished>;

class WorkflowEventLog {
 public:
  virtual ~WorkflowEventLog() = default;
  virtual boost::asio::awaitable<Result<void>> append(std::string key, WorkflowEvent event) = 0;
  // The events under exactly `key`, oldest first.
  virtual boost::asio::awaitable<Result<std::vector<WorkflowEvent>>> list(std::string key) = 0;
};
using EventLogRef = std::shared_ptr<WorkflowEventLog>;

// Never pruned: lives as long as its last handle.
class InMemoryWorkflowEventLog final : public WorkflowEventLog {
 public:
  static std::shared_ptr<InMemoryWorkflowEventLog> create();
  boost::asio::awaitable<Result<void>> append(std::string key, WorkflowEvent event) override;
  boost::asio::awaitable<Result<std::vector<WorkflowEvent>>> list(std::string key) override;
  // Synchronous forms of the above; never fail.
  void push(std::string key, WorkflowEvent event);
  std::vector<WorkflowEvent> events(const std::string& key) const;

 private:
  mutable std::shared_mutex m_;
  std::vector<std::pair<std::string, WorkflowEvent>> entries_;
};

struct RunState {
  std::set<std::string> completed;
  std::map<std::string, Json> outputs;
  std::optional<bool> finished;

  static RunState replay(const std::vector<WorkflowEvent>& events);
};

// ---- graph ---------------------------------------------------------------------------------

class WorkflowGraph;
using GraphRef = std::shared_ptr<const WorkflowGraph>;

class WorkflowGraphBuilder {
 public:
  explicit WorkflowGraphBuilder(std::string entry) : entry_(std::move(entry)) {}
  WorkflowGraphBuilder& add_edge(std::string from, std::string to);
  WorkflowGraphBuilder& add_step(std::string id, WorkflowStep step);
  // Validates nothing: dangling ids and cycles show when a run orders the steps.
  GraphRef build(std::string id, EventLogRef log) &&;

 private:
  std::string entry_;
  std::map<std::string, std::vector<std::string>> edges_;
  std::map<std::string, WorkflowStep> steps_;
};

class WorkflowGraph {
 public:
  WorkflowGraph(std::string id, std::string entry, std::map<std::string, std::vector<std::string>> edges,
                std::map<std::string, WorkflowStep> steps, EventLogRef log)
      : id_(std::move(id)), entry_(std::move(entry)), edges_(std::move(edges)),
        steps_(std::move(steps)), log_(std::move(log)) {}

  const std::string& id() const { return id_; }
  const std::string& entry() const { return entry_; }
  const std::map<std::string, std::vector<std::string>>& edges() const { return edges_; }
  const std::map<std::string, WorkflowStep>& steps() const { return steps_; }
  const EventLogRef& log() const { return log_; }

  // Ready ids are taken greatest first; fails with "dag has a cycle".
  Result<std::vector<std::string>> topological_order() const;
  // The output of the last step in the order that has one.
  std::optional<Json> final_output(const std::map<std::string, Json>& outputs) const;

 private:
  std::string id_;
  std::string entry_;
  std::map<std::string, std::vector<std::string>> edges_;
  std::map<std::string, WorkflowStep> steps_;
  EventLogRef log_;
};

// Runs the graph once (the handle is kept for the whole run); null when no step produced an
// output. Cancelling the operation journals nothing more, so the next run resumes.
boost::asio::awaitable<Result<Json>> run(GraphRef graph, Json input);

// The context every step call gets.
core::CallContext fresh_step_context();

}  // namespace nuvro::workflow
