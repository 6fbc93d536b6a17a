/*
 * Gives persona records a short display text, maps clearance levels to and from their names, and
 * does the token arithmetic behind prompt cost. An estimate runs from bytes to code points in
 * estimate_tokens, then to a rounded and capped token count in tokens_for_chars. A caller can
 * store that count through rendered or take it off a budget through charge. No state is kept
 * between calls.
 */
#include "engine/prompt/persona.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "engine/base/text.hpp"

namespace nuvro::prompt {
namespace {

// Indexed by the numeric value of Clearance, so the order must follow the enum; both lookups below
// depend on it.
constexpr std::array<std::string_view, 5> kClearanceNames{"public", "internal", "confidential",
                                                          "restricted", "mnpi"};

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", quoted(*v)) : std::string("None");
}

}  // namespace

std::string repr(const TraitFragment& t) {
  return fmt::format("TraitFragment(label={}, weight={}, description={})", quoted(t.label),
                     float32_display(t.weight), quoted(t.description));
}

std::string repr(const StyleSpec& s) {
  std::string verbosity = s.verbosity ? fmt::format("Some({})", unsigned(*s.verbosity)) : "None";
  return fmt::format("StyleSpec(tone={}, register={}, verbosity={})", optional_text(s.tone),
                     optional_text(s.register_), verbosity);
}

// Shows the framework alone; clearance and compartments do not appear in the text.
std::string repr(const PersonaMetadata& m) {
  return fmt::format("PersonaMetadata(framework={})", optional_text(m.framework));
}

std::string repr(const PersonaValue& v) {
  return fmt::format("PersonaValue(identity={}, traits={})", quoted(v.identity),
                     v.salient_traits.size());
}

std::string repr(const RenderedPersona& r) {
  return fmt::format("RenderedPersona(identity={}, est_tokens={})", quoted(r.identity),
                     r.estimated_tokens);
}

RenderedPersona rendered(PersonaValue v, std::uint32_t estimated_tokens) {
  return RenderedPersona{std::move(v.identity), std::move(v.salient_traits), std::move(v.style),
                         std::move(v.metadata), estimated_tokens};
}

// Comparing before subtracting keeps the result from passing below zero: 5 remaining less 8 tokens
// gives 0.
void charge(core::TokenBudget& budget, std::uint32_t tokens) {
  budget.remaining = budget.remaining > tokens ? budget.remaining - tokens : 0;
}

std::string_view clearance_name(Clearance c) { return kClearanceNames[std::size_t(c)]; }

// The match is exact and case-sensitive, so "Public" yields nullopt.
std::optional<Clearance> clearance_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kClearanceNames.size(); ++i)
    if (kClearanceNames[i] == name) return Clearance(i);
  return std::nullopt;
}

std::uint32_t tokens_for_chars(std::size_t chars) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Dividing before rounding up avoids the overflow that adding 3 to a huge count could cause; 9
  // characters give 2 + 1 = 3.
  std::size_t t = chars / 4 + (chars % 4 != 0 ? 1 : 0);
  return std::uint32_t(t > kMax ? kMax : t);
}

std::uint32_t estimate_tokens(std::string_view text) {
  // A code point starts at every byte that is not a continuation byte (10xxxxxx).
  std::size_t chars = 0;
  for (unsigned char b : text)
    if ((b & 0xC0) != 0x80) ++chars;
  return tokens_for_chars(chars);
}

}  // namespace nuvro::prompt
