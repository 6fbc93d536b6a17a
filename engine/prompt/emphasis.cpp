/*
 * Shapes a copy of a persona for the situation, then prices it in tokens. A strategy may append a
 * note to the identity, change the trait list or leave both alone; all end in the same render
 * step, which charges the caller's budget. Because shaping comes first, the charge covers added
 * text and leaves out dropped traits. The apply methods are coroutines taking references, so their
 * arguments must outlive the awaited operation.
 */
#include "engine/prompt/emphasis.hpp"

#include <string_view>

#include <fmt/format.h>

#include "engine/base/sort.hpp"
#include "engine/base/text.hpp"

namespace nuvro::prompt {
namespace {

// "Ada" with what "mood" and word "alert" becomes "Ada (mood: alert)"; the caller's persona is
// untouched.
PersonaValue annotated(const PersonaValue& persona, std::string_view what, std::string_view word) {
  PersonaValue v = persona;
  v.identity = fmt::format("{} ({}: {})", persona.identity, what, word);
  return v;
}

// The bounds are exclusive: exactly 0.7f is "alert" and exactly 0.3f "playful". NaN fails both
// tests and is "playful" too.
std::string_view mood_word(float pressure) {
  if (pressure > 0.7f) return "focused";
  if (pressure > 0.3f) return "alert";
  return "playful";
}

std::string_view task_mode(std::string_view user) {
  const std::string text = lower_full(user);
  // Plain substring tests, first group first: "debug this idea" is analytical, and "ideal" counts
  // as "idea".
  const auto has = [&](std::string_view k) { return text.find(k) != std::string::npos; };
  if (has("debug") || has("error")) return "analytical";
  if (has("brainstorm") || has("idea")) return "generative";
  return "balanced";
}

constexpr std::size_t kExpertHistory = 4;
constexpr std::size_t kNewcomerTraits = 3;
constexpr float kExpertMinWeight = 0.5f;

}  // namespace

RenderedPersona render_persona(PersonaValue persona, core::TokenBudget& budget) {
  // Only the identity and trait descriptions count, in characters rather than bytes. The estimate
  // is taken before persona is moved out.
  std::size_t chars = utf8_char_count(persona.identity);
  for (const TraitFragment& t : persona.salient_traits) chars += utf8_char_count(t.description);
  const std::uint32_t est = tokens_for_chars(chars);
  charge(budget, est);
  return rendered(std::move(persona), est);
}

Awaitable<RenderedPersona> StaticEmphasis::apply(const PersonaValue& persona, const StrategyContext&,
                                                 core::TokenBudget& budget) const {
  co_return render_persona(persona, budget);
}

Awaitable<RenderedPersona> MoodState::apply(const PersonaValue& persona, const StrategyContext&,
                                            core::TokenBudget& budget) const {
  co_return render_persona(annotated(persona, "mood", mood_word(pressure_)), budget);
}

Awaitable<RenderedPersona> TaskAdaptive::apply(const PersonaValue& persona, const StrategyContext& ctx,
                                               core::TokenBudget& budget) const {
  co_return render_persona(annotated(persona, "mode", task_mode(ctx.turn.user)), budget);
}

Awaitable<RenderedPersona> GoalConditioned::apply(const PersonaValue& persona,
                                                  const StrategyContext&,
                                                  core::TokenBudget& budget) const {
  co_return render_persona(annotated(persona, "goal", goal_), budget);
}

Awaitable<RenderedPersona> AudienceAdaptive::apply(const PersonaValue& persona,
                                                   const StrategyContext& ctx,
                                                   core::TokenBudget& budget) const {
  PersonaValue v = persona;
  auto& traits = v.salient_traits;
  if (ctx.turn.history.size() < kExpertHistory) {
    // Sorting before the cut keeps the heaviest: weights 0.2, 0.9, 0.6, 0.4 leave 0.9, 0.6, 0.4.
    // The other branch, from four history entries up, keeps list order and may leave no traits.
    stable_sort_desc_nan_last(traits, &TraitFragment::weight);
    if (traits.size() > kNewcomerTraits) traits.resize(kNewcomerTraits);
  } else {
    // NaN fails the comparison, so it is dropped too.
    std::erase_if(traits, [](const TraitFragment& t) { return !(t.weight >= kExpertMinWeight); });
  }
  co_return render_persona(std::move(v), budget);
}

}  // namespace nuvro::prompt
