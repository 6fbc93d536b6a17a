/*
 * Pins how a JSON value is read as a step outcome, with one table of accepted inputs and one of
 * refusals. Two forms are read: an object whose "kind" string names the outcome in any letter case
 * and whose other fields have defaults, and an object with a single "Done" or "Continue" key,
 * where case and fields are strict. Each row is parsed from text, given to read_step_outcome, and
 * compared by its outcome or its whole error message.
 */
#include "engine/harness/step_outcome.hpp"

#include <gtest/gtest.h>

#include "tests/engine/support/json.hpp"

namespace nuvro::harness {
namespace {

using test_support::parse;

struct Good {
  const char* input;
  StepOutcome expected;
};

TEST(ReadStepOutcome, ReadsTheKindFormAndTheTaggedForm) {
  // In the kind form a missing or non-string label becomes "step" and a missing working memory
  // becomes null. Fields of the other outcome are ignored, so "output":1 beside "continue" leaves
  // the memory null. In the tagged form extra fields are ignored as well.
  const Good cases[] = {
      {R"({"kind":"DONE","output":42})", StepOutcome::done(42, "step")},
      {R"({"kind":"Done","output":3,"label":"end","working_memory":9})", StepOutcome::done(3, "end")},
      {R"({"kind":"continue"})", StepOutcome::continue_with(nullptr, "step")},
      {R"({"kind":"continue","label":7,"output":1})", StepOutcome::continue_with(nullptr, "step")},
      {R"({"kind":"CoNtInUe","working_memory":{"n":1},"label":"inc"})",
       StepOutcome::continue_with(parse(R"({"n":1})"), "inc")},
      {R"({"Done":{"output":1,"label":"end"}})", StepOutcome::done(1, "end")},
      {R"({"Done":{"output":null,"label":"x","extra":true}})", StepOutcome::done(nullptr, "x")},
      {R"({"Continue":{"working_memory":[1],"label":"a"}})", StepOutcome::continue_with(parse("[1]"), "a")},
  };
  for (const auto& c : cases) {
    auto r = read_step_outcome(parse(c.input));
    // The streamed text is evaluated on failure alone, so error() is not touched when there is a
    // value.
    ASSERT_TRUE(r) << c.input << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.input;
  }
}

struct Bad {
  const char* input;
  const char* message;
};

TEST(ReadStepOutcome, RefusesOtherShapesWithTheReaderMessages) {
  // A "kind" that is not a string falls through to the tagged form: {"kind":1} is then an unknown
  // variant, and {"kind":1,"x":2} already fails on its number of keys. Known string kinds are
  // matched in lower case, which is why "Stop" is reported as stop.
  const Bad cases[] = {
      {R"({"kind":"Stop"})", "unknown StepOutcome kind stop"},
      {R"({"kind":1,"x":2})", "invalid value: map, expected map with a single key"},
      {R"({"kind":1})", "unknown variant `kind`, expected `Continue` or `Done`"},
      {R"({"done":{"output":1,"label":"x"}})", "unknown variant `done`, expected `Continue` or `Done`"},
      {R"({"Continue":{"label":"x"}})", "missing field `working_memory`"},
      {R"({"Continue":{"working_memory":1}})", "missing field `label`"},
      {R"({"Done":{}})", "missing field `output`"},
      {R"({"Continue":{"working_memory":1,"label":null}})", "invalid type: null, expected a string"},
      {R"({"Done":[1,"x"]})", "invalid type: sequence, expected struct variant"},
      {R"({"Done":null})", "invalid type: null, expected struct variant"},
      {R"("Done")", "invalid type: unit variant, expected struct variant"},
      {R"("Stop")", "unknown variant `Stop`, expected `Continue` or `Done`"},
      {R"({"Done":{"output":1,"label":"x"},"y":1})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"[1]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = read_step_outcome(parse(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.message) << c.input;
  }
}

}  // namespace
}  // namespace nuvro::harness
