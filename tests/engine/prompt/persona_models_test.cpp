/*
 * Checks how the persona enums are parsed from text and printed back. MBTI codes are upper-cased
 * before the lookup, while function and archetype names must match exactly; failures carry the
 * offending text and the accepted forms.
 */
#include "engine/prompt/persona_models.hpp"

#include <gtest/gtest.h>

namespace nuvro::prompt {
namespace {

TEST(MbtiType, UpperCasesAsciiLettersOnly) {
  for (const char* text : {"esfp", "Esfp", "ESFP"}) EXPECT_EQ(parse_mbti_type(text), MbtiType::ESFP);
  EXPECT_EQ(name(MbtiType::INTJ), "INTJ");
  EXPECT_EQ(repr(MbtiType::ESFP), "MbtiType(ESFP)");
  struct Case {
    const char* text;
    const char* shown;
  };
  for (const Case& c : {Case{"xyz", "\"XYZ\""}, Case{" INTJ", "\" INTJ\""},
                        Case{"\xC4\xB1ntj", "\"\xC4\xB1NTJ\""}, Case{"", "\"\""}}) {
    auto r = parse_mbti_type(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), std::string("invalid MBTI type: ") + c.shown +
                             " (expected one of the 16 four-letter codes)");
  }
}

TEST(CognitiveFunctionAndArchetype, ParseExactNamesOnly) {
  EXPECT_EQ(parse_cognitive_function("Ni"), CognitiveFunction::Ni);
  EXPECT_EQ(parse_cognitive_function("Fe"), CognitiveFunction::Fe);
  EXPECT_EQ(parse_archetype("Creator"), Archetype::Creator);
  EXPECT_EQ(parse_archetype("Sage"), Archetype::Sage);
  for (const char* bad : {"ni", "NI", ""})
    EXPECT_EQ(parse_cognitive_function(bad).error(),
              std::string("invalid cognitive function: \"") + bad +
                  "\" (expected Ni/Ne/Si/Se/Ti/Te/Fi/Fe)");
  EXPECT_EQ(parse_archetype("sage").error(),
            "invalid archetype: \"sage\" (expected Sage/Caregiver/Explorer/Hero/Magician/Outlaw/"
            "Lover/Jester/Everyman/Innocent/Ruler/Creator)");
}

// A stack with the same function in its four places is printed as it stands, so repr does not
// check that they differ.
TEST(CognitiveStack, ReprShowsTheFourCodesRepetitionsIncluded) {
  using F = CognitiveFunction;
  EXPECT_EQ(repr(CognitiveStack{F::Ni, F::Te, F::Fi, F::Se}),
            "CognitiveStack(dom=Ni, aux=Te, tert=Fi, inf=Se)");
  EXPECT_EQ(repr(CognitiveStack{F::Fe, F::Fe, F::Fe, F::Fe}),
            "CognitiveStack(dom=Fe, aux=Fe, tert=Fe, inf=Fe)");
  EXPECT_EQ(repr(Archetype::Hero), "Archetype(Hero)");
  EXPECT_EQ(repr(F::Si), "CognitiveFunction(Si)");
}

}  // namespace
}  // namespace nuvro::prompt
