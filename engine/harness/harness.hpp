#pragma once
// The harness loop: a persistent loop that asks a loop strategy for the next step over one JSON
// value, the working memory, until a termination strategy says stop or the loop strategy says
// the work is done. The loop only sequences the strategies, counts iterations, keeps the
// history and reports each step as a `harness_iteration` event on its bus.
//
//   auto h = std::make_shared<HarnessLoop>(spec, loop, std::make_shared<IterationCapTermination>(3), bus);
//   Result<Json> out = co_await run_shared(h);
//
// Event outcomes: the label for a step that continues, "done:" + label for the last step,
// "terminated:" + reason for a stop. A failing step (or termination question) ends the run with
// its error and sends no event.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/json.hpp"
#include "engine/base/parts.hpp"
#include "engine/harness/records.hpp"
#include "engine/observe/bus.hpp"

namespace nuvro::harness {

using StepOp = boost::asio::awaitable<Result<StepOutcome>>;

// Must be usable from any worker thread and by several runs at once. The state is borrowed
// until the operation completes.
class LoopStrategy {
 public:
  virtual ~LoopStrategy() = default;
  virtual StepOp step(const HarnessState& state) const = 0;
};

// A synchronous question asked before every step: a reason means stop. Strategies whose answer
// comes from code outside the engine may instead report that they could not answer; the run
// then fails with that error rather than going on (or stopping) on a guess.
class TerminationStrategy {
 public:
  virtual ~TerminationStrategy() = default;
  virtual Result<std::optional<std::string>> should_terminate(const HarnessState& state) const = 0;
};

using LoopStrategyHandle = std::shared_ptr<const LoopStrategy>;
using TerminationStrategyHandle = std::shared_ptr<const TerminationStrategy>;

// Stops with "iteration_cap" once `iteration` reaches `cap`: exactly `cap` steps run.
class IterationCapTermination final : public TerminationStrategy {
 public:
  explicit IterationCapTermination(std::uint64_t cap) : cap_(cap) {}
  std::uint64_t cap() const { return cap_; }
  Result<std::optional<std::string>> should_terminate(const HarnessState& state) const override;

 private:
  std::uint64_t cap_;
};

using RunOp = boost::asio::awaitable<Result<Json>>;

// A harness held without knowing its strategies.
class HarnessDispatch {
 public:
  virtual ~HarnessDispatch() = default;
  // The final value or the error of the failing step. Uses `this`: the harness outlives the
  // operation (run_shared holds it).
  virtual RunOp run() const = 0;
};

using HarnessDispatchHandle = std::shared_ptr<const HarnessDispatch>;

class HarnessLoop final : public HarnessDispatch, public base::Composite {
 public:
  HarnessLoop(HarnessSpec spec, LoopStrategyHandle loop, TerminationStrategyHandle termination,
              observe::EventBus bus)
      : spec_(std::move(spec)), loop_(std::move(loop)), termination_(std::move(termination)), bus_(std::move(bus)) {}

  const HarnessSpec& spec() const { return spec_; }
  // Every run starts from an empty state; nothing of it is kept.
  RunOp run() const override;
  int visit_parts(base::PartVisitor& v) const override {
    if (int r = v(loop_)) return r;
    return v(termination_);
  }

 private:
  void report(const HarnessState& state, std::string outcome) const;

  HarnessSpec spec_;
  LoopStrategyHandle loop_;
  TerminationStrategyHandle termination_;
  observe::EventBus bus_;
};

// h->run() with the handle kept alive by the operation itself.
RunOp run_shared(HarnessDispatchHandle h);

}  // namespace nuvro::harness
