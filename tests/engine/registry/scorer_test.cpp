/*
 * Runs JSON texts through read_scorer_outcome and compares the result with either an expected
 * outcome or the exact error message, for both object and array input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/registry/scorer.hpp"
#include "tests/engine/support/json.hpp"

namespace nuvro::registry {
namespace {

struct ReadCase {
  const char* json;
  const char* error;  // nullptr: reads as `want`
  // Left at its default in the failing cases, where the loop checks only the message.
  ScorerOutcome want = {};
};

TEST(ReadScorerOutcome, ObjectAndArrayFormsWithTheReadersReasons) {
  // The score is a float, whose largest finite value is about 3.4e38, so 1e39 reads as infinity
  // instead of failing.
  const ReadCase cases[] = {
      {R"({"passed":true,"score":1,"note":"ok"})", nullptr, {true, 1.0f, "ok"}},
      {R"({"note":"","extra":[1],"score":0.1,"passed":false})", nullptr, {false, 0.1f, ""}},  // extras ignored
      {R"([true,0.5,"half"])", nullptr, {true, 0.5f, "half"}},
      {R"({"passed":true,"score":1e39,"note":""})", nullptr, {true, INFINITY, ""}},  // narrowed
      {R"({"passed":true,"score":1})", "missing field `note`"},
      {R"({"passed":1,"score":1,"note":""})", "invalid type: integer `1`, expected a boolean"},
      {R"({"passed":true,"score":"1","note":""})", "invalid type: string \"1\", expected f32"},
      {R"([true,0.5])", "invalid length 2, expected struct ScorerOutcome with 3 elements"},
      {R"([true,0.5,"a",1])", "invalid length 4, expected fewer elements in array"},
      {R"("ok")", "invalid type: string \"ok\", expected struct ScorerOutcome"},
      {R"(null)", "invalid type: null, expected struct ScorerOutcome"},
  };
  for (const ReadCase& c : cases) {
    auto r = read_scorer_outcome(test_support::parse(c.json));
    if (c.error) {
      // An ASSERT leaves the whole test, so the rows after a failing one are not tried; the JSON
      // text in the message tells which row it was.
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    } else {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.json;
    }
  }
}

}  // namespace
}  // namespace nuvro::registry
