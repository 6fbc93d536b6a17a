/*
 * Checks how persona records turn into debug text, how charging a token budget lowers it, and how
 * JSON results become persona records. The repr tests fix the exact strings, since absent values,
 * escapes and floats are easy to change by accident. The JSON tests parse a text first and pass
 * the parsed value to the reader, which refuses a non-object but replaces an unusable field with
 * its default.
 */
#include "engine/prompt/persona.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "engine/prompt/result_json.hpp"

namespace nuvro::prompt {
namespace {

TEST(PersonaRepr, RecordsShowQuotedTextsAndOptionalValues) {
  EXPECT_EQ(repr(StyleSpec{"calm", std::nullopt, 2}),
            R"(StyleSpec(tone=Some("calm"), register=None, verbosity=Some(2)))");
  EXPECT_EQ(repr(StyleSpec{}), "StyleSpec(tone=None, register=None, verbosity=None)");
  // The clearance and the list are set here but do not appear in the expected text, which shows
  // just the framework.
  EXPECT_EQ(repr(PersonaMetadata{"static", Clearance::Mnpi, {"c"}}),
            R"(PersonaMetadata(framework=Some("static")))");
  EXPECT_EQ(repr(RenderedPersona{}), R"(RenderedPersona(identity="", est_tokens=0))");
  // The newline in the identity must come out as a backslash and an n, and the two traits are
  // shown as a count.
  EXPECT_EQ(repr(PersonaValue{"Ada\n", {{}, {}}, {}, {}}), R"(PersonaValue(identity="Ada\n", traits=2))");
  struct Case {
    float weight;
    const char* shown;
  };
  // Weights print in their shortest form, so 1.0f gives 1 and 0.1f gives 0.1 rather than the
  // longer digits of its double value.
  for (const Case& c : {Case{1.0f, "1"}, Case{0.5f, "0.5"}, Case{0.1f, "0.1"},
                        Case{std::numeric_limits<float>::quiet_NaN(), "NaN"},
                        Case{-std::numeric_limits<float>::infinity(), "-inf"}})
    EXPECT_EQ(repr(TraitFragment{"l", c.weight, "d"}),
              std::string("TraitFragment(label=\"l\", weight=") + c.shown + ", description=\"d\")");
}

TEST(PersonaCharge, LowersRemainingAndStopsAtZero) {
  core::TokenBudget b = core::TokenBudget::with_counters(5, 3);
  charge(b, 2);
  EXPECT_EQ(b, core::TokenBudget::with_counters(3, 3));
  // Taking 7 from the 3 that remain leaves 0; the second counter stays at 3 in both charges.
  charge(b, 7);
  EXPECT_EQ(b, core::TokenBudget::with_counters(0, 3));
}

TEST(PersonaResultJson, ObjectsGiveIdentityAndSaturatedEstimate) {
  struct Case {
    const char* json;
    const char* identity;
    std::uint32_t tokens;
  };
  // Mistyped fields fall back instead of failing the read: 12.0 is a float, so it counts as 0
  // tokens. 4294967298 is 2^32 + 2 and must give the 32-bit maximum, where wrapping would give 2.
  for (const Case& c : std::vector<Case>{
           {R"({"identity": "Ada", "estimated_tokens": 12, "other": 1})", "Ada", 12},
           {R"({"identity": "Ada"})", "Ada", 0},
           {R"({"identity": 42, "estimated_tokens": 12.0})", "", 0},
           {R"({"estimated_tokens": -3})", "", 0},
           {R"({"estimated_tokens": true})", "", 0},
           {R"({"estimated_tokens": 4294967298})", "", 4294967295u},
           {R"({"estimated_tokens": 18446744073709551615})", "", 4294967295u},
       }) {
    auto r = read_persona_result(json_parse(c.json).value());
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(r->identity, c.identity) << c.json;
    EXPECT_EQ(r->estimated_tokens, c.tokens) << c.json;
    EXPECT_TRUE(r->salient_traits.empty());
  }
  // Both readers need an object at the top level, so arrays, null and scalars give no record at
  // all.
  for (const char* other : {"[]", "null", "\"Ada\"", "3", "true"}) {
    EXPECT_FALSE(read_persona_result(json_parse(other).value())) << other;
    EXPECT_FALSE(read_reconciled_persona(json_parse(other).value())) << other;
  }
  EXPECT_EQ(read_reconciled_persona(json_parse(R"({"identity": "merged", "x": 1})").value()),
            (PersonaValue{"merged", {}, {}, {}}));
  EXPECT_EQ(read_reconciled_persona(json_parse(R"({"identity": null})").value()), PersonaValue{});
}

}  // namespace
}  // namespace nuvro::prompt
