#pragma once
// Emphasis strategies adapt a persona to the current turn (a mood, a task mode, a goal, which
// traits to show) and render it, charging its estimate to the turn's budget. None can fail.
#include <memory>
#include <string>

#include "engine/prompt/persona.hpp"

namespace nuvro::prompt {

class EmphasisStrategy {
 public:
  virtual ~EmphasisStrategy() = default;
  virtual Awaitable<RenderedPersona> apply(const PersonaValue& persona, const StrategyContext& ctx,
                                           core::TokenBudget& budget) const = 0;
};

using EmphasisStrategyHandle = std::shared_ptr<EmphasisStrategy>;

// The persona as it is, estimated over the identity plus every trait description (labels not
// counted), the characters added up before dividing; the budget is charged that estimate.
RenderedPersona render_persona(PersonaValue persona, core::TokenBudget& budget);

class StaticEmphasis final : public EmphasisStrategy {
 public:
  Awaitable<RenderedPersona> apply(const PersonaValue& persona, const StrategyContext& ctx,
                                   core::TokenBudget& budget) const override;
};

// "(mood: focused)" above 0.7, "alert" above 0.3, else "playful" (NaN included).
class MoodState final : public EmphasisStrategy {
 public:
  explicit MoodState(float pressure) : pressure_(pressure) {}
  Awaitable<RenderedPersona> apply(const PersonaValue& persona, const StrategyContext& ctx,
                                   core::TokenBudget& budget) const override;

 private:
  float pressure_;
};

// "(mode: analytical)" for debug/error, "generative" for brainstorm/idea, else "balanced",
// tested in that order on the lower-cased user text.
class TaskAdaptive final : public EmphasisStrategy {
 public:
  Awaitable<RenderedPersona> apply(const PersonaValue& persona, const StrategyContext& ctx,
                                   core::TokenBudget& budget) const override;
};

// "(goal: <goal>)", an empty goal included.
class GoalConditioned final : public EmphasisStrategy {
 public:
  explicit GoalConditioned(std::string goal) : goal_(std::move(goal)) {}
  Awaitable<RenderedPersona> apply(const PersonaValue& persona, const StrategyContext& ctx,
                                   core::TokenBudget& budget) const override;

 private:
  std::string goal_;
};

// A short history (under 4 messages) shows the 3 heaviest traits; a longer one every trait
// weighing at least 0.5, in order.
class AudienceAdaptive final : public EmphasisStrategy {
 public:
  Awaitable<RenderedPersona> apply(const PersonaValue& persona, const StrategyContext& ctx,
                                   core::TokenBudget& budget) const override;
};

}  // namespace nuvro::prompt
