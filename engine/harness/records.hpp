#pragma once
// The plain values of the harness loop: its static description, the state of one run, one
// history entry and what one step yields.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/json.hpp"
#include "engine/base/semver.hpp"

namespace nuvro::harness {

inline constexpr std::uint32_t kDefaultInitialTokenBudget = 8000;

struct HarnessSpec {
  std::string id;  // the harness_id of every event
  Version version;
  std::uint32_t initial_token_budget = kDefaultInitialTokenBudget;
  std::optional<std::string> eval_suite_id;  // carried, not read by the loop
};

struct StepEvent {
  std::string outcome;        // the step's label
  std::uint64_t iteration = 0;
  std::int64_t timestamp_ms = 0;  // when the step's result was recorded, Unix epoch ms (UTC)

  bool operator==(const StepEvent&) const = default;
};

// The state of one run; strategies see it read-only.
struct HarnessState {
  std::vector<StepEvent> history;  // oldest first
  Json working_memory;             // null at the start
  std::uint64_t iteration = 0;     // steps started
  std::uint32_t remaining_tokens = 0;  // the HarnessSpec's budget; the loop never changes it
};

struct StepOutcome {
  enum class Kind : std::uint8_t { Continue, Done };
  Kind kind = Kind::Continue;
  Json value;  // the new working memory (Continue) or the run's result (Done)
  std::string label;

  static StepOutcome continue_with(Json working_memory, std::string label) {
    return {Kind::Continue, std::move(working_memory), std::move(label)};
  }
  static StepOutcome done(Json output, std::string label) { return {Kind::Done, std::move(output), std::move(label)}; }
  bool is_done() const { return kind == Kind::Done; }
  bool operator==(const StepOutcome& o) const {
    return kind == o.kind && label == o.label && json_strict_equal(value, o.value);
  }
};

}  // namespace nuvro::harness
