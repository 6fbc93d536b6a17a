#pragma once
// Personality-model values that persona strategies are described in: the sixteen four-letter
// type codes, the eight cognitive functions and a four-slot stack of them, and the twelve
// archetypes. Parsing validates; names are the canonical texts.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nuvro::prompt {

enum class MbtiType : std::uint8_t {
  INTJ, INTP, ENTJ, ENTP, INFJ, INFP, ENFJ, ENFP,
  ISTJ, ISFJ, ESTJ, ESFJ, ISTP, ISFP, ESTP, ESFP,
};

enum class CognitiveFunction : std::uint8_t { Ni, Ne, Si, Se, Ti, Te, Fi, Fe };

enum class Archetype : std::uint8_t {
  Sage, Caregiver, Explorer, Hero, Magician, Outlaw, Lover, Jester, Everyman, Innocent, Ruler, Creator,
};

// Any four functions, repetitions included; nothing ties the slots together.
struct CognitiveStack {
  CognitiveFunction dominant = CognitiveFunction::Ni;
  CognitiveFunction auxiliary = CognitiveFunction::Ni;
  CognitiveFunction tertiary = CognitiveFunction::Ni;
  CognitiveFunction inferior = CognitiveFunction::Ni;
  bool operator==(const CognitiveStack&) const = default;
};

std::string_view name(MbtiType t);
std::string_view name(CognitiveFunction f);
std::string_view name(Archetype a);

// ASCII letters are upper-cased first (only those); the error quotes the upper-cased text.
std::expected<MbtiType, std::string> parse_mbti_type(std::string_view text);
// Exact, case-sensitive names.
std::expected<CognitiveFunction, std::string> parse_cognitive_function(std::string_view text);
std::expected<Archetype, std::string> parse_archetype(std::string_view text);

// MbtiType(INTJ), CognitiveFunction(Ni), Archetype(Sage)
std::string repr(MbtiType t);
std::string repr(CognitiveFunction f);
std::string repr(Archetype a);
// CognitiveStack(dom=Ni, aux=Te, tert=Fi, inf=Se)
std::string repr(const CognitiveStack& s);

}  // namespace nuvro::prompt
