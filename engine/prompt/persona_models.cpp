/*
 * Converts personality model enums to and from their text names and formats them for display. Each
 * enum has one name table indexed by its numeric value: name reads the table forwards, and the
 * parsers search it backwards through find_name. A parser that finds no match returns a message
 * quoting the input and describing what is accepted. The repr functions build on name, so display
 * text and parsing share the same spelling.
 */
#include "engine/prompt/persona_models.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "engine/base/text.hpp"

namespace nuvro::prompt {
namespace {

// The order of this and the next two tables must follow their enums, because positions are cast to
// enum values and back without a check.
constexpr std::array<std::string_view, 16> kMbti{"INTJ", "INTP", "ENTJ", "ENTP", "INFJ", "INFP",
                                                 "ENFJ", "ENFP", "ISTJ", "ISFJ", "ESTJ", "ESFJ",
                                                 "ISTP", "ISFP", "ESTP", "ESFP"};
constexpr std::array<std::string_view, 8> kFunctions{"Ni", "Ne", "Si", "Se", "Ti", "Te", "Fi", "Fe"};
constexpr std::array<std::string_view, 12> kArchetypes{"Sage",   "Caregiver", "Explorer", "Hero",
                                                       "Magician", "Outlaw", "Lover",    "Jester",
                                                       "Everyman", "Innocent", "Ruler",  "Creator"};

// Gives the enum value equal to the position of the first exact match, or nullopt when there is
// none.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return E(i);
  return std::nullopt;
}

std::string wrapped(std::string_view cls, std::string_view inner) {
  return fmt::format("{}({})", cls, inner);
}

}  // namespace

std::string_view name(MbtiType t) { return kMbti[std::size_t(t)]; }
std::string_view name(CognitiveFunction f) { return kFunctions[std::size_t(f)]; }
std::string_view name(Archetype a) { return kArchetypes[std::size_t(a)]; }

std::expected<MbtiType, std::string> parse_mbti_type(std::string_view text) {
  // Upper-casing first makes this parser accept any case, so "intj" matches "INTJ"; the error then
  // quotes the upper-cased text, not the original input.
  const std::string upper = ascii_upper(text);
  if (auto t = find_name<MbtiType>(kMbti, upper)) return *t;
  return std::unexpected(fmt::format(
      "invalid MBTI type: {} (expected one of the 16 four-letter codes)", quoted(upper)));
}

// Case matters here, unlike for MBTI types: "Ni" is accepted, "ni" and "NI" are refused.
std::expected<CognitiveFunction, std::string> parse_cognitive_function(std::string_view text) {
  if (auto f = find_name<CognitiveFunction>(kFunctions, text)) return *f;
  return std::unexpected(fmt::format(
      "invalid cognitive function: {} (expected Ni/Ne/Si/Se/Ti/Te/Fi/Fe)", quoted(text)));
}

// Also case-sensitive. The names in the message are written out by hand, so a change to
// kArchetypes has to be repeated there.
std::expected<Archetype, std::string> parse_archetype(std::string_view text) {
  if (auto a = find_name<Archetype>(kArchetypes, text)) return *a;
  return std::unexpected(fmt::format(
      "invalid archetype: {} (expected Sage/Caregiver/Explorer/Hero/Magician/Outlaw/Lover/"
      "Jester/Everyman/Innocent/Ruler/Creator)",
      quoted(text)));
}

std::string repr(MbtiType t) { return wrapped("MbtiType", name(t)); }
std::string repr(CognitiveFunction f) { return wrapped("CognitiveFunction", name(f)); }
std::string repr(Archetype a) { return wrapped("Archetype", name(a)); }

// Uses bare names without the type wrapper, for example CognitiveStack(dom=Ni, aux=Te, tert=Fi,
// inf=Se).
std::string repr(const CognitiveStack& s) {
  return fmt::format("CognitiveStack(dom={}, aux={}, tert={}, inf={})", name(s.dominant),
                     name(s.auxiliary), name(s.tertiary), name(s.inferior));
}

}  // namespace nuvro::prompt
