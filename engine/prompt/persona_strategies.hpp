#pragma once
// The built-in persona strategies (a static identity, an archetype, a weighted composite of
// other strategies) and the composite's default reconciler.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/parts.hpp"
#include "engine/prompt/persona.hpp"
#include "engine/prompt/persona_models.hpp"

namespace nuvro::prompt {

// The identity template with every "{name}" replaced by its variable (variables in name order),
// estimated over its characters; framework "static".
class StaticPersonaStrategy final : public PersonaStrategy {
 public:
  explicit StaticPersonaStrategy(std::string identity,
                                 std::map<std::string, std::string> variables = {});
  Awaitable<RenderedPersona> resolve(const StrategyContext& ctx,
                                     core::TokenBudget& budget) const override;

 private:
  std::string identity_;
  std::map<std::string, std::string> variables_;
  PersonaMetadata metadata_;
};

// "Archetype: Sage with Hero shadow (individuation=0.50)"; framework "jungian".
class JungianArchetypeStrategy final : public PersonaStrategy {
 public:
  JungianArchetypeStrategy(Archetype primary, std::optional<Archetype> shadow, float individuation)
      : primary_(primary), shadow_(shadow), individuation_(individuation) {}
  Awaitable<RenderedPersona> resolve(const StrategyContext& ctx,
                                     core::TokenBudget& budget) const override;

 private:
  Archetype primary_;
  std::optional<Archetype> shadow_;
  float individuation_;
};

struct PersonaLayer {
  PersonaStrategyHandle strategy;
  float weight = 0.0f;
};

// Resolves its layers one after another, each within an even share of the turn's budget, then
// merges their results with the reconciler. A failing layer fails the whole and leaves the
// outer budget as it was; otherwise the outer budget is charged what the layers spent.
class CompositePersonaStrategy final : public PersonaStrategy, public base::Composite {
 public:
  CompositePersonaStrategy(std::vector<PersonaLayer> layers, PersonaReconcilerHandle reconciler)
      : layers_(std::move(layers)), reconciler_(std::move(reconciler)) {}
  Awaitable<RenderedPersona> resolve(const StrategyContext& ctx,
                                     core::TokenBudget& budget) const override;

  int visit_parts(base::PartVisitor& v) const override {
    for (const PersonaLayer& layer : layers_)
      if (int r = v(layer.strategy)) return r;
    return v(reconciler_);
  }

 private:
  std::vector<PersonaLayer> layers_;
  PersonaReconcilerHandle reconciler_;
};

// "[75%] Calm + [25%] Curious": each layer's identity behind its share of the total weight, its
// traits scaled by that share; framework "composite", or "composite(<first layer framework>)".
// Weights that sum to zero or to no finite number give every layer the same share.
class WeightedAverageReconciler final : public PersonaReconciler {
 public:
  PersonaValue reconcile(std::span<const std::pair<RenderedPersona, float>> layers) const override;
};

}  // namespace nuvro::prompt
