/*
 * Exercises the schema parsers and the enum parser by feeding them literal replies and comparing
 * the resulting value or error text. Table rows each build a fresh parser, run drives its parse to
 * a result, and a null pointer in the row picks the success or failure branch. JsonSchemaParser
 * checks the outer type and the required names of a reply, while SchemaParser just reads JSON;
 * both print the same instructions.
 */
#include "engine/prompt/parser_schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/support/json.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::prompt {
namespace {

using test_support::parse;
using test_support::run;

struct SchemaCase {
  const char* schema;
  const char* reply;
  const char* error;  // nullptr: the reply passes unchanged
};

class TopLevelSchema : public ::testing::TestWithParam<SchemaCase> {};

// The result is compared with a separate parse of the same reply, so a pass also shows that
// nothing was added, dropped or converted.
TEST_P(TopLevelSchema, ChecksTypeAndRequiredOnly) {
  const auto& c = GetParam();
  JsonSchemaParser p(parse(c.schema));
  auto r = run(p.parse(c.reply));
  if (c.error == nullptr) {
    ASSERT_TRUE(r) << c.schema << " " << c.reply << ": " << r.error().display();
    EXPECT_EQ(*r, parse(c.reply));
  } else {
    ASSERT_FALSE(r) << c.schema << " " << c.reply;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Tool);
    EXPECT_EQ(r.error().payload(), c.error) << c.schema << " " << c.reply;
  }
}

constexpr const char* kPerson = R"({"type":"object","required":["name","age"]})";

// Integers must fit a signed 64-bit value: 9223372036854775807 passes and 9223372036854775808
// fails, as do 5.0 and 1e2, because the written form counts and not the numeric value. A
// non-string entry in "required" is looked up as the empty key, so [1] accepts {"":0} but reports
// '' for {"a":0}. A "required" that is no list, a "type" that is a list, the type "number" and
// nested "properties" impose no check.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopLevelSchema,
    ::testing::Values(
        SchemaCase{kPerson, R"({"name":"x"})", "missing required field 'age'"},
        SchemaCase{kPerson, R"([1])", "expected object"},
        SchemaCase{kPerson, R"({"name":"x","age":"old"})", nullptr},
        SchemaCase{R"({"type":"object","required":[1]})", R"({"":0})", nullptr},
        SchemaCase{R"({"type":"object","required":[1]})", R"({"a":0})", "missing required field ''"},
        SchemaCase{R"({"type":"object","required":"name"})", R"({})", nullptr},
        SchemaCase{R"({"type":"array"})", R"({})", "expected array"},
        SchemaCase{R"({"type":"string"})", R"(1)", "expected string"},
        SchemaCase{R"({"type":"string"})", R"("s")", nullptr},
        SchemaCase{R"({"type":"integer"})", "5", nullptr},
        SchemaCase{R"({"type":"integer"})", "-5", nullptr},
        SchemaCase{R"({"type":"integer"})", "9223372036854775807", nullptr},
        SchemaCase{R"({"type":"integer"})", "-9223372036854775808", nullptr},
        SchemaCase{R"({"type":"integer"})", "9223372036854775808", "expected integer"},
        SchemaCase{R"({"type":"integer"})", "18446744073709551615", "expected integer"},
        SchemaCase{R"({"type":"integer"})", "5.0", "expected integer"},
        SchemaCase{R"({"type":"integer"})", "1e2", "expected integer"},
        SchemaCase{R"({"type":"integer"})", R"("5")", "expected integer"},
        SchemaCase{R"({"type":["object","null"]})", "3", nullptr},
        SchemaCase{R"({"type":"number"})", R"("no")", nullptr},
        SchemaCase{R"({"properties":{"a":{"type":"string"}}})", R"({"a":1})", nullptr},
        SchemaCase{R"(["type","object"])", "1", nullptr}));

// Fences come off before the type check, and broken JSON keeps the "json parse: " prefix instead
// of turning into a type error.
TEST(JsonSchemaParser, ReadsLikeJsonParserFirst) {
  JsonSchemaParser p(parse(R"({"type":"array"})"));
  auto fenced = run(p.parse("```json\n[1]\n```"));
  ASSERT_TRUE(fenced);
  EXPECT_EQ(*fenced, parse("[1]"));
  auto bad = run(p.parse("{"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().payload().starts_with("json parse: "));
}

// The schema is given as b then a but printed as a then b, so the expected text fixes sorted keys,
// a two-space indent and an empty array kept on one line.
TEST(SchemaInstructions, PrettySchemaBetweenFencesWithoutFinalLineBreak) {
  const std::string expected =
      "Respond with JSON matching this schema:\n```\n{\n  \"a\": [],\n  \"b\": 1\n}\n```";
  JsonSchemaParser p(parse(R"({"b":1,"a":[]})"));
  EXPECT_EQ(p.format_instructions(), expected);
  SchemaParser s(parse(R"({"b":1,"a":[]})"));
  EXPECT_EQ(s.format_instructions(), expected);
}

// The array passes although the schema asks for an object. Broken text gets the prefix "schema
// parse: ", which differs from JsonSchemaParser's.
TEST(SchemaParser, ReadsAnyJsonWithoutChecking) {
  SchemaParser s(parse(R"({"type":"object"})"));
  EXPECT_EQ(*run(s.parse("[1, 2]")), parse("[1,2]"));
  auto bad = run(s.parse("{"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().payload(), "schema parse: " + json_parse("{").error().text());
}

struct EnumCase {
  std::vector<std::string> variants;
  const char* reply;
  const char* match;  // nullptr: fails
  const char* error = "";
};

class EnumMatch : public ::testing::TestWithParam<EnumCase> {};

TEST_P(EnumMatch, TrimsFoldsAsciiAndReturnsTheListedSpelling) {
  const auto& c = GetParam();
  auto r = run(EnumParser(c.variants).parse(c.reply));
  if (c.match != nullptr) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.match);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("tool invocation failed: ") + c.error);
  }
}

// The first variant that matches without regard to case wins, so "a" against A, a gives "A" even
// though a later one is exact. The reply is trimmed but the variants are not, so " Yes" cannot
// match "Yes". A tab inside the reply stays and is shown escaped in the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnumMatch,
    ::testing::Values(EnumCase{{"Yes", "No"}, "  yes \n", "Yes"},
                      EnumCase{{"A", "a"}, "a", "A"},
                      EnumCase{{"Yes", "No"}, "YES!", nullptr, R"("YES!" not one of ["Yes", "No"])"},
                      EnumCase{{}, "x", nullptr, R"("x" not one of [])"},
                      EnumCase{{"Ärger"}, "ärger", nullptr, R"("ärger" not one of ["Ärger"])"},
                      EnumCase{{" Yes"}, "Yes", nullptr, R"("Yes" not one of [" Yes"])"},
                      EnumCase{{"ok"}, "o\tk", nullptr, R"("o\tk" not one of ["ok"])"}));

// With no variants the text still ends in the colon and one space.
TEST(EnumParser, InstructionsJoinTheVariants) {
  EXPECT_EQ(EnumParser({"Yes", "No"}).format_instructions(), "Reply with exactly one of: Yes, No");
  EXPECT_EQ(EnumParser({}).format_instructions(), "Reply with exactly one of: ");
}

}  // namespace
}  // namespace nuvro::prompt
