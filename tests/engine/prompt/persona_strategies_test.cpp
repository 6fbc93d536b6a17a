/*
 * Tests how persona strategies render an identity, estimate its tokens and charge a budget, and
 * how a composite merges its layers. Static and Jungian strategies are run directly. Composites
 * get fake layers that record the budget they receive, plus a reconciler that counts its calls,
 * which shows what ran and who paid. The weighted reconciler is then tested alone on hand-made
 * personas, without budgets. The resolve helper changes the budget passed in, so its counters are
 * checked after the call.
 */
#include "engine/prompt/persona_strategies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/support/run.hpp"

namespace nuvro::prompt {
namespace {

using test_support::run;

// A layer that spends a fixed number of tokens (or fails) and records the budget it was given.
struct FakeLayer final : PersonaStrategy {
  std::string identity;
  std::uint32_t spend = 0;
  bool fails = false;
  std::optional<std::string> framework;
  std::vector<TraitFragment> traits;
  // Mutable because resolve is const but has to record what it was given.
  mutable std::vector<core::TokenBudget> seen;

  Awaitable<RenderedPersona> resolve(const StrategyContext&, core::TokenBudget& b) const override {
    // The copy is taken before charging, so it shows the budget as the layer received it. It also
    // comes before the failure branch, so an empty list proves that the layer was never started.
    seen.push_back(b);
    if (fails) co_return fail(CoreError::internal("layer " + identity));
    charge(b, spend);
    RenderedPersona r;
    r.identity = identity;
    r.salient_traits = traits;
    r.metadata.framework = framework;
    r.style.tone = "kept out";
    co_return r;
  }
};

// Delegates to the real reconciler, so a composite behaves normally while the test can see whether
// reconciling took place.
struct CountingReconciler final : PersonaReconciler {
  mutable int calls = 0;
  PersonaValue reconcile(std::span<const std::pair<RenderedPersona, float>> l) const override {
    ++calls;
    return WeightedAverageReconciler().reconcile(l);
  }
};

std::shared_ptr<FakeLayer> layer(std::string identity, std::uint32_t spend = 0) {
  auto l = std::make_shared<FakeLayer>();
  l->identity = std::move(identity);
  l->spend = spend;
  return l;
}

// The temporary context lives until the end of this statement, and run has produced its result by
// then, so the strategy can use it throughout.
Result<RenderedPersona> resolve(const PersonaStrategy& s, core::TokenBudget& budget) {
  return run(s.resolve(StrategyContext{}, budget));
}

// The 28 characters are estimated at 7 tokens while the budget holds 5. Charging stops at 0
// instead of wrapping the unsigned counter, and the estimate still reports the full 7.
TEST(StaticPersonaStrategy, EstimatesTheTextAndChargesTheBudgetDownToZero) {
  StaticPersonaStrategy s("You are a concise assistant.");
  core::TokenBudget budget(5);
  auto r = resolve(s, budget);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->identity, "You are a concise assistant.");
  EXPECT_EQ(r->estimated_tokens, 7u);
  EXPECT_EQ(r->metadata.framework, "static");
  EXPECT_TRUE(r->salient_traits.empty());
  EXPECT_EQ(budget.remaining, 0u);
}

// A placeholder with no variable stays as written, and so does {x}, which arrives as the value of
// role.
TEST(StaticPersonaStrategy, ReplacesEveryPlaceholderOfEachVariable) {
  StaticPersonaStrategy s("{name} is {name}; {role} {unknown}", {{"name", "Ada"}, {"role", "{x}"}});
  core::TokenBudget budget(100);
  auto r = resolve(s, budget);
  EXPECT_EQ(r->identity, "Ada is Ada; {x} {unknown}");
  EXPECT_EQ(budget.remaining, 100u - r->estimated_tokens);
}

// Individuation is printed as given, without clamping: 2.5 becomes 2.50. The value 0.125 is exact
// in binary, so it is a true tie and goes to the even digit, 0.12. Without a shadow the "with ...
// shadow" part disappears.
TEST(JungianArchetypeStrategy, RendersNameShadowAndTwoDecimals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Archetype primary;
    std::optional<Archetype> shadow;
    float individuation;
    const char* identity;
  };
  for (const Case& c : std::vector<Case>{
           {Archetype::Sage, Archetype::Hero, 0.5f, "Archetype: Sage with Hero shadow (individuation=0.50)"},
           {Archetype::Creator, std::nullopt, 1.0f, "Archetype: Creator (individuation=1.00)"},
           {Archetype::Hero, std::nullopt, 2.5f, "Archetype: Hero (individuation=2.50)"},
           {Archetype::Hero, std::nullopt, 0.125f, "Archetype: Hero (individuation=0.12)"},
           {Archetype::Hero, std::nullopt, nan, "Archetype: Hero (individuation=NaN)"},
           {Archetype::Hero, std::nullopt, -INFINITY, "Archetype: Hero (individuation=-inf)"},
       }) {
    JungianArchetypeStrategy s(c.primary, c.shadow, c.individuation);
    core::TokenBudget budget(1000);
    auto r = resolve(s, budget);
    EXPECT_EQ(r->identity, c.identity);
    EXPECT_EQ(r->estimated_tokens, estimate_tokens(c.identity));
    EXPECT_EQ(r->metadata.framework, "jungian");
    EXPECT_EQ(budget.remaining, 1000u - r->estimated_tokens);
  }
}

// An empty composite returns early with a default persona: no framework label is set and nothing
// is charged.
TEST(CompositePersonaStrategy, NoLayersGiveTheEmptyRenderingWithoutReconciling) {
  auto rec = std::make_shared<CountingReconciler>();
  CompositePersonaStrategy s({}, rec);
  core::TokenBudget budget(10);
  auto r = resolve(s, budget);
  EXPECT_EQ(*r, RenderedPersona{});
  EXPECT_EQ(rec->calls, 0);
  EXPECT_EQ(budget.remaining, 10u);
}

// The share is 10 / 3 = 3 for each layer, and the leftover token is given to none. The reserved 4
// neither lowers the share nor reaches the layers, which see 0 reserved. The layers spend 3 + 2 +
// 0 = 5, so the outer budget falls from 10 to 5.
TEST(CompositePersonaStrategy, EachLayerGetsAnEvenShareAndTheOuterBudgetPaysWhatWasSpent) {
  auto a = layer("A", 3), b = layer("B", 2), c = layer("C", 0);
  CompositePersonaStrategy s({{a, 1}, {b, 1}, {c, 1}}, std::make_shared<WeightedAverageReconciler>());
  core::TokenBudget budget(10);
  budget.reserved = 4;
  auto r = resolve(s, budget);
  ASSERT_TRUE(r);
  for (auto& l : {a, b, c}) {
    ASSERT_EQ(l->seen.size(), 1u);
    EXPECT_EQ(l->seen[0], core::TokenBudget::with_counters(3, 0));
  }
  EXPECT_EQ(budget.remaining, 5u);
  EXPECT_EQ(budget.reserved, 4u);
  EXPECT_EQ(r->identity, "[33%] A + [33%] B + [33%] C");
  // The estimate is the reconciled identity's own; it is not charged again.
  EXPECT_EQ(r->estimated_tokens, estimate_tokens(r->identity));
}

// Layer A spends 3 from its own share, yet the outer budget stays at 30 because it is charged only
// once the layers have succeeded. Layers run in order, so the one after the failure is not
// started.
TEST(CompositePersonaStrategy, AFailingLayerFailsTheWholeAndLeavesTheBudget) {
  auto a = layer("A", 3), bad = layer("bad"), after = layer("after");
  bad->fails = true;
  auto rec = std::make_shared<CountingReconciler>();
  CompositePersonaStrategy s({{a, 1}, {bad, 1}, {after, 1}}, rec);
  core::TokenBudget budget(30);
  auto r = resolve(s, budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::internal("layer bad"));
  EXPECT_EQ(budget.remaining, 30u);
  EXPECT_TRUE(after->seen.empty());
  EXPECT_EQ(rec->calls, 0);
}

// Each text is rounded up by itself: "x" and "y" cost 1 each and "abcde" costs 2, 4 in total.
// Joined, the 7 characters would come to just 2. A budget of 0 does not stop the rendering.
TEST(CompositePersonaStrategy, EstimatesIdentityAndEachDescriptionSeparately) {
  struct OneTrait final : PersonaReconciler {
    PersonaValue reconcile(std::span<const std::pair<RenderedPersona, float>>) const override {
      return PersonaValue{"x", {{"l", 1, "y"}, {"label not counted", 1, "abcde"}}, {}, {}};
    }
  };
  CompositePersonaStrategy s({{layer("A"), 1}}, std::make_shared<OneTrait>());
  core::TokenBudget budget(0);
  auto r = resolve(s, budget);
  EXPECT_EQ(r->estimated_tokens, 1u + 1u + 2u);
  EXPECT_EQ(budget.remaining, 0u);
}

// The inner composite labels itself composite(static), and the outer one wraps that label. The
// Jungian layer's framework is ignored because the first one found is used.
TEST(CompositePersonaStrategy, NestedCompositesKeepTheInnerFramework) {
  auto rec = std::make_shared<WeightedAverageReconciler>();
  auto inner = std::make_shared<CompositePersonaStrategy>(
      std::vector<PersonaLayer>{{std::make_shared<StaticPersonaStrategy>("S"), 1}}, rec);
  CompositePersonaStrategy outer(
      {{inner, 1}, {std::make_shared<JungianArchetypeStrategy>(Archetype::Sage, std::nullopt, 0.5f), 1}},
      rec);
  core::TokenBudget budget(100);
  EXPECT_EQ(resolve(outer, budget)->metadata.framework, "composite(composite(static))");
}

using Layers = std::vector<std::pair<RenderedPersona, float>>;

// Clearance, compartments and tone are filled in on purpose, so that a test can see them missing
// from the reconciled value.
RenderedPersona persona(std::string identity, std::vector<TraitFragment> traits = {},
                        std::optional<std::string> framework = std::nullopt) {
  RenderedPersona r;
  r.identity = std::move(identity);
  r.salient_traits = std::move(traits);
  r.metadata.framework = std::move(framework);
  r.metadata.clearance = Clearance::Mnpi;
  r.metadata.compartments = {"c"};
  r.style.tone = "calm";
  return r;
}

// A share is the weight divided by the total, and each percentage is rounded separately, so three
// equal layers show 33 each and add up to 99. Weights of 1 and -1 total 0 and therefore fall back
// to equal shares, like the zero, NaN and infinite rows.
TEST(WeightedAverageReconciler, SharesOfTheTotalWeight) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> weights;
    const char* identity;
  };
  for (const Case& c : std::vector<Case>{
           {{3, 1}, "[75%] A + [25%] B"},
           {{1, 1}, "[50%] A + [50%] B"},
           {{1, 1, 1}, "[33%] A + [33%] B + [33%] C"},
           {{1, 7}, "[12%] A + [88%] B"},  // 12.5 ties to even, 87.5 too
           {{5}, "[100%] A"},
           // no meaningful total: every layer the same share instead of NaN
           {{0, 0}, "[50%] A + [50%] B"},
           {{nan, 1}, "[50%] A + [50%] B"},
           {{inf, 1}, "[50%] A + [50%] B"},
           {{1, -1}, "[50%] A + [50%] B"},
       }) {
    Layers layers;
    // Three names are available, so a row may have at most three weights; a fourth would read past
    // the array.
    const char* names[] = {"A", "B", "C"};
    for (std::size_t i = 0; i < c.weights.size(); ++i)
      layers.emplace_back(persona(names[i]), c.weights[i]);
    EXPECT_EQ(WeightedAverageReconciler().reconcile(layers).identity, c.identity);
  }
}

// The total weight is 4, which gives A 0.25, B 0.75 and C 0. A has no framework, so B's "static"
// is the first one found and "jungian" is not used. Trait weights are multiplied by their layer's
// share: 0.5 in B becomes 0.375.
TEST(WeightedAverageReconciler, ScalesTraitsTakesFirstFrameworkAndDropsTheRest) {
  Layers layers{{persona("A", {{"a", 0.8f, "da"}}), 1.0f},
                {persona("B", {{"b", 1.0f, "db"}, {"c", 0.5f, "dc"}}, "static"), 3.0f},
                {persona("C", {}, "jungian"), 0.0f}};
  PersonaValue v = WeightedAverageReconciler().reconcile(layers);
  ASSERT_EQ(v.salient_traits.size(), 3u);
  EXPECT_EQ(v.salient_traits[0], (TraitFragment{"a", 0.8f * 0.25f, "da"}));
  EXPECT_EQ(v.salient_traits[1].weight, 0.75f);
  EXPECT_EQ(v.salient_traits[2].weight, 0.5f * 0.75f);
  EXPECT_EQ(v.metadata, (PersonaMetadata{"composite(static)", std::nullopt, {}}));
  EXPECT_EQ(v.style, StyleSpec{});

  // Two zero weights fall back to a share of one half, so 0.8 becomes 0.4 rather than 0 or NaN.
  // With no framework in either layer the label is plain "composite".
  Layers zero{{persona("A", {{"a", 0.8f, "da"}}), 0.0f}, {persona("B"), 0.0f}};
  PersonaValue z = WeightedAverageReconciler().reconcile(zero);
  EXPECT_EQ(z.salient_traits[0].weight, 0.4f);
  EXPECT_EQ(z.metadata.framework, "composite");
  EXPECT_EQ(WeightedAverageReconciler().reconcile({}), PersonaValue{});
}

}  // namespace
}  // namespace nuvro::prompt
