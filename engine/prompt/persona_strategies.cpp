/*
 * Turns personas into prompt text and accounts for their tokens. The static and archetype
 * strategies build one string, estimate it and charge that estimate to the budget they are given.
 * The composite gives each layer a private budget, awaits the layers in turn, charges the outer
 * budget once with their summed spending and hands the weighted results to the reconciler. A
 * composite's reported estimate is taken from the merged text, so it can differ from what was
 * charged.
 */
#include "engine/prompt/persona_strategies.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "engine/base/text.hpp"

namespace nuvro::prompt {
namespace {

std::uint32_t saturate_u32(std::uint64_t n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return std::uint32_t(n > kMax ? kMax : n);
}

// `from` must not be empty. The search resumes behind the inserted text, so a value that contains
// its own placeholder is not expanded again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

StaticPersonaStrategy::StaticPersonaStrategy(std::string identity,
                                             std::map<std::string, std::string> variables)
    : identity_(std::move(identity)), variables_(std::move(variables)) {
  metadata_.framework = "static";
}

Awaitable<RenderedPersona> StaticPersonaStrategy::resolve(const StrategyContext&,
                                                          core::TokenBudget& budget) const {
  std::string text = identity_;
  // Each pass works on the text left by the one before, so a value can bring in the placeholder of
  // a later name: with a = "{b}" and b = "x", "{a}" ends as "x".
  for (const auto& [name, value] : variables_) replace_all(text, "{" + name + "}", value);
  const std::uint32_t est = estimate_tokens(text);
  charge(budget, est);
  co_return RenderedPersona{std::move(text), {}, {}, metadata_, est};
}

Awaitable<RenderedPersona> JungianArchetypeStrategy::resolve(const StrategyContext&,
                                                             core::TokenBudget& budget) const {
  std::string shadow = shadow_ ? fmt::format(" with {} shadow", name(*shadow_)) : std::string();
  std::string identity = fmt::format("Archetype: {}{} (individuation={})", name(primary_), shadow,
                                     float_fixed(individuation_, 2));
  const std::uint32_t est = estimate_tokens(identity);
  charge(budget, est);
  PersonaMetadata meta;
  meta.framework = "jungian";
  co_return RenderedPersona{std::move(identity), {}, {}, std::move(meta), est};
}

Awaitable<RenderedPersona> CompositePersonaStrategy::resolve(const StrategyContext& ctx,
                                                             core::TokenBudget& budget) const {
  // Also keeps the division below from dividing by zero.
  if (layers_.empty()) co_return RenderedPersona{};
  // The remainder is handed to no layer: 100 tokens over 3 layers give 33 each.
  const auto share = std::uint32_t(std::uint64_t(budget.remaining) / layers_.size());
  std::vector<std::pair<RenderedPersona, float>> results;
  results.reserve(layers_.size());
  std::uint64_t spent = 0;
  for (const PersonaLayer& layer : layers_) {
    auto own = core::TokenBudget::with_counters(share, 0);
    auto r = co_await layer.strategy->resolve(ctx, own);
    if (!r) co_return fail(std::move(r.error()));
    // The test keeps the unsigned subtraction from wrapping when a layer ends with more than its
    // share. A share of 50 with 30 left adds 20.
    if (own.remaining < share) spent += share - own.remaining;
    results.emplace_back(std::move(*r), layer.weight);
  }
  charge(budget, saturate_u32(spent));

  PersonaValue merged = reconciler_->reconcile(results);
  std::uint64_t est = estimate_tokens(merged.identity);
  for (const TraitFragment& t : merged.salient_traits) est += estimate_tokens(t.description);
  co_return rendered(std::move(merged), saturate_u32(est));
}

PersonaValue WeightedAverageReconciler::reconcile(
    std::span<const std::pair<RenderedPersona, float>> layers) const {
  PersonaValue out;
  if (layers.empty()) return out;
  float total = 0.0f;
  for (const auto& [_, weight] : layers) total += weight;
  // Dividing by a zero or non-finite total would put "NaN%" and NaN weights into the prompt.
  const bool even = total == 0.0f || !std::isfinite(total);
  const float even_share = 1.0f / float(layers.size());

  std::string identity;
  std::optional<std::string> framework;
  for (const auto& [layer, weight] : layers) {
    // Weights 3 and 1 give shares 0.75 and 0.25. Percentages are rounded one by one, so three
    // equal layers each show 33%.
    const float share = even ? even_share : weight / total;
    const float percent = share * 100.0f;
    if (&layer != &layers.front().first) identity += " + ";
    identity += fmt::format("[{}%] {}", float_fixed(percent, 0), layer.identity);
    // Taken by value because the input is const: a trait of weight 0.8 in a layer with share 0.75
    // comes out at 0.6.
    for (TraitFragment t : layer.salient_traits) {
      t.weight *= share;
      out.salient_traits.push_back(std::move(t));
    }
    // Layers without a framework are passed over, so the name can come from a later layer than the
    // first.
    if (!framework && layer.metadata.framework) framework = *layer.metadata.framework;
  }
  out.identity = std::move(identity);
  out.metadata.framework = framework ? fmt::format("composite({})", *framework) : "composite";
  return out;
}

}  // namespace nuvro::prompt
