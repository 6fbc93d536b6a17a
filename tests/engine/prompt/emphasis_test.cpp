/*
 * Checks the strategies that turn a persona into its rendered form, where some annotate the
 * identity text and one filters the traits. The helpers build a turn context, run a strategy and
 * hand back the rendered persona or just its identity. Rendering also estimates tokens from the
 * characters kept and charges them to the caller's budget, so the budget is passed by reference
 * and can be inspected afterwards. Borderline numbers, NaN weights and empty texts get their own
 * rows because the rules decide them explicitly.
 */
#include "engine/prompt/emphasis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/engine/support/run.hpp"

namespace nuvro::prompt {
namespace {

using test_support::run;

StrategyContext turn(std::string user, std::size_t history = 0) {
  StrategyContext ctx;
  ctx.turn.user = std::move(user);
  // The history text holds words that the task rules look for, so a strategy that read it would
  // choose another mode than "balanced".
  ctx.turn.history.resize(history, TurnMessage{MessageRole::Assistant, "earlier debug idea"});
  return ctx;
}

RenderedPersona apply(const EmphasisStrategy& s, const PersonaValue& p, const StrategyContext& ctx,
                      core::TokenBudget& budget) {
  auto r = run(s.apply(p, ctx, budget));
  EXPECT_TRUE(r);
  return *r;
}

// The budget is far larger than these short identities need, so it plays no part in the result.
std::string identity_after(const EmphasisStrategy& s, std::string identity, std::string user = "") {
  core::TokenBudget budget(1000);
  return apply(s, PersonaValue{std::move(identity), {}, {}, {}}, turn(std::move(user)), budget).identity;
}

TEST(Emphasis, RenderingAddsCharactersBeforeDividingAndChargesDownToZero) {
  // The characters are 10 of identity plus 3 for each trait text; labels do not count and the
  // two-byte letter counts once. The string literal is split because the f would otherwise be read
  // as part of the hex escape.
  PersonaValue p{"0123456789", {{"long label", 1, "abc"}, {"", 1, "d\xC3\xA9" "f"}}, {}, {}};
  p.style.verbosity = 2;
  p.metadata.framework = "static";
  // The estimate of 4 exceeds these 2 tokens, so the charge has to stop at zero and not wrap
  // around.
  core::TokenBudget budget(2);
  RenderedPersona r = apply(StaticEmphasis(), p, turn("debug"), budget);
  EXPECT_EQ(r.estimated_tokens, 4u);  // 16 characters, not 3 + 1 + 1
  EXPECT_EQ(budget.remaining, 0u);
  EXPECT_EQ(r.identity, p.identity);
  EXPECT_EQ(r.salient_traits, p.salient_traits);
  EXPECT_EQ(r.style, p.style);
  EXPECT_EQ(r.metadata, p.metadata);
}

TEST(MoodState, StrictThirtyTwoBitThresholds) {
  struct Case {
    float pressure;
    const char* identity;
  };
  // The limits belong to the lower mood: exactly 0.7f is still alert and exactly 0.3f still
  // playful, while the next float up changes the mood. Since 0.3f is slightly more than the double
  // 0.3, comparing with a double limit would turn that row into alert. NaN fails both comparisons
  // and ends up playful.
  for (const Case& c : std::vector<Case>{{0.7f, "Ada (mood: alert)"},
                                         {std::nextafter(0.7f, 1.0f), "Ada (mood: focused)"},
                                         {5.0f, "Ada (mood: focused)"},
                                         {0.3f, "Ada (mood: playful)"},
                                         {std::nextafter(0.3f, 1.0f), "Ada (mood: alert)"},
                                         {0.0f, "Ada (mood: playful)"},
                                         {std::numeric_limits<float>::quiet_NaN(), "Ada (mood: playful)"}})
    EXPECT_EQ(identity_after(MoodState(c.pressure), "Ada"), c.identity) << c.pressure;
}

TEST(TaskAdaptive, RulesInOrderOnTheLowerCasedUserText) {
  struct Case {
    const char* user;
    const char* mode;
  };
  // "Errors everywhere while brainstorming" matches both word groups, and the analytical rule wins
  // because it is tested first.
  for (const Case& c : std::vector<Case>{{"Please DEBUG this", "analytical"},
                                         {"Any ideas?", "generative"},
                                         {"Errors everywhere while brainstorming", "analytical"},
                                         {"BRAINSTORM", "generative"},
                                         {"", "balanced"},
                                         {"write a poem", "balanced"}})
    EXPECT_EQ(identity_after(TaskAdaptive(), "Ada", c.user), std::string("Ada (mode: ") + c.mode + ")")
        << c.user;
  // The history is not read.
  core::TokenBudget budget(100);
  EXPECT_EQ(apply(TaskAdaptive(), {"Ada", {}, {}, {}}, turn("hi", 5), budget).identity,
            "Ada (mode: balanced)");
}

TEST(GoalConditioned, AnnotatesWithTheGoalEvenWhenEmpty) {
  EXPECT_EQ(identity_after(GoalConditioned("ship it"), "Ada"), "Ada (goal: ship it)");
  // An empty goal is still written out, which leaves the space after the colon in place.
  EXPECT_EQ(identity_after(GoalConditioned(""), "Ada"), "Ada (goal: )");
}

// Joins the one-letter labels, so a string such as "bcd" shows both which traits were kept and
// their order.
std::string labels(const RenderedPersona& r) {
  std::string s;
  for (const auto& t : r.salient_traits) s += t.label;
  return s;
}

TEST(AudienceAdaptive, NewcomersSeeTheThreeHeaviestExpertsEveryWeightAboveHalf) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> weights;
    std::size_t history;
    const char* kept;
  };
  // Below 4 earlier messages the three heaviest traits are kept, heaviest first, with ties in
  // their original order and NaN after all numbers: {0.1, NaN, 0.9, 0.5} gives c, d, a. From 4
  // messages on, every weight of at least 0.5 stays, so 0.5 itself passes while 0.49 and NaN do
  // not.
  for (const Case& c : std::vector<Case>{
           {{0.2f, 0.9f, 0.9f, 0.5f}, 3, "bcd"},
           {{0.2f, 0.9f, 0.9f, 0.5f}, 4, "bcd"},
           {{0.2f, 0.4f}, 0, "ba"},
           {{0.1f, nan, 0.9f, 0.5f}, 0, "cda"},
           {{nan, nan, 0.1f}, 2, "cab"},
           {{0.6f, nan, 0.5f, 0.49f}, 4, "ac"},
           {{}, 9, ""},
       }) {
    PersonaValue p{"Ada", {}, {}, {}};
    // Traits are named by position, so a case can have at most six weights.
    std::string letters = "abcdef";
    for (std::size_t i = 0; i < c.weights.size(); ++i)
      p.salient_traits.push_back({std::string(1, letters[i]), c.weights[i], std::string(4, 'x')});
    core::TokenBudget budget(100);
    RenderedPersona r = apply(AudienceAdaptive(), p, turn("", c.history), budget);
    EXPECT_EQ(labels(r), c.kept) << c.history;
    EXPECT_EQ(r.identity, "Ada");
    // Only the kept traits count: 3 identity characters plus 4 per trait.
    EXPECT_EQ(r.estimated_tokens, tokens_for_chars(3 + 4 * r.salient_traits.size()));
  }
}

}  // namespace
}  // namespace nuvro::prompt
