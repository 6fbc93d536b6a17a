#pragma once
// Persona records: the identity an agent presents, its weighted traits, its speaking style and
// metadata; the strategy that resolves one per turn and the reconciler that merges layers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/semver.hpp"
#include "engine/prompt/strategies.hpp"

namespace nuvro::prompt {

enum class Clearance : std::uint8_t { Public, Internal, Confidential, Restricted, Mnpi };

// "public", "internal", "confidential", "restricted", "mnpi".
std::string_view clearance_name(Clearance c);
std::optional<Clearance> clearance_from_name(std::string_view name);

struct TraitFragment {
  std::string label;
  float weight = 0.0f;
  // The only trait text that counts towards token estimates.
  std::string description;
  bool operator==(const TraitFragment&) const = default;
};

struct StyleSpec {
  std::optional<std::string> tone;
  std::optional<std::string> register_;  // `register` is a C++ keyword
  std::optional<std::uint8_t> verbosity;
  bool operator==(const StyleSpec&) const = default;
};

struct PersonaMetadata {
  // Which strategy family produced the persona: "static", "jungian", "composite(...)" ...
  std::optional<std::string> framework;
  std::optional<Clearance> clearance;
  std::vector<std::string> compartments;
  bool operator==(const PersonaMetadata&) const = default;
};

// A persona before rendering.
struct PersonaValue {
  std::string identity;
  std::vector<TraitFragment> salient_traits;
  StyleSpec style;
  PersonaMetadata metadata;
  bool operator==(const PersonaValue&) const = default;
};

// What a persona strategy yields for one turn: the persona plus its estimated prompt cost.
struct RenderedPersona {
  std::string identity;
  std::vector<TraitFragment> salient_traits;
  StyleSpec style;
  PersonaMetadata metadata;
  std::uint32_t estimated_tokens = 0;
  bool operator==(const RenderedPersona&) const = default;
};

// A versioned set of personas, each entry a baseline under an id and a label.
struct PersonaEntry {
  std::string id;
  std::string label;
  PersonaValue baseline;
};

struct PersonaSet {
  std::string id;
  Version version;
  std::vector<PersonaEntry> entries;
};

// TraitFragment(label="calm", weight=0.5, description="stays calm")
std::string repr(const TraitFragment& t);
// StyleSpec(tone=Some("calm"), register=None, verbosity=Some(2))
std::string repr(const StyleSpec& s);
// PersonaMetadata(framework=Some("static"))
std::string repr(const PersonaMetadata& m);
// PersonaValue(identity="Ada", traits=2)
std::string repr(const PersonaValue& v);
// RenderedPersona(identity="Ada", est_tokens=1)
std::string repr(const RenderedPersona& r);

RenderedPersona rendered(PersonaValue v, std::uint32_t estimated_tokens);

// Tokens for n characters: (n + 3) / 4, saturating at the u32 maximum.
std::uint32_t tokens_for_chars(std::size_t chars);
// Tokens for a UTF-8 text, counted in Unicode code points.
std::uint32_t estimate_tokens(std::string_view text);

// Lowers `budget.remaining` by `tokens`, stopping at zero: persona components never fail for
// lack of budget.
void charge(core::TokenBudget& budget, std::uint32_t tokens);

class PersonaStrategy {
 public:
  virtual ~PersonaStrategy() = default;
  // Lowers `budget.remaining` by the tokens it accounts for, stopping at zero; never fails for
  // lack of budget.
  virtual Awaitable<RenderedPersona> resolve(const StrategyContext& ctx,
                                             core::TokenBudget& budget) const = 0;
};

class PersonaReconciler {
 public:
  virtual ~PersonaReconciler() = default;
  // Merges the layers' results, in order, each with its weight. Cannot fail.
  virtual PersonaValue reconcile(std::span<const std::pair<RenderedPersona, float>> layers) const = 0;
};

using PersonaStrategyHandle = std::shared_ptr<PersonaStrategy>;
using PersonaReconcilerHandle = std::shared_ptr<PersonaReconciler>;

}  // namespace nuvro::prompt
