/*
 * Checks how a parsed JSON value is turned into a RenderedPersona and which message each malformed
 * shape yields. A record may be written as an object with named fields or as a list in field
 * order, and the tests mix the two forms at different depths. Success cases compare the fields,
 * and the error table goes through error_of to compare complete messages. The final test uses the
 * ordered JSON reader, since a repeated key has to survive parsing to be reported.
 */
#include "engine/prompt/persona_json.hpp"

#include <gtest/gtest.h>

#include "tests/engine/support/json.hpp"

namespace nuvro::prompt {
namespace {

using test_support::parse;

// Success is turned into the marker "<ok>", so a row that unexpectedly reads shows up as a plain
// text mismatch and error() is not called on a good result.
std::string error_of(std::string_view text) {
  auto r = read_rendered_persona(parse(text));
  return r ? std::string("<ok>") : r.error().message;
}

// Five fields are present, while style and metadata are empty objects: their own fields may be
// left out, the outer ones may not.
constexpr const char* kMinimal =
    R"({"identity":"I","salient_traits":[],"style":{},"metadata":{},"estimated_tokens":3})";

TEST(RenderedPersonaReader, ReadsTheObjectFormWithEmptyNestedRecords) {
  auto r = read_rendered_persona(parse(kMinimal));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->identity, "I");
  EXPECT_EQ(r->estimated_tokens, 3u);
  EXPECT_EQ(r->style, StyleSpec{});
  EXPECT_EQ(r->metadata, PersonaMetadata{});
  EXPECT_TRUE(r->salient_traits.empty());
}

// Lists are read by position: identity, traits, style, metadata, tokens. Clearance is given here
// as a map with one key and a null value, {"restricted": null}, which means the same as the bare
// name.
TEST(RenderedPersonaReader, ReadsTheArrayFormAndNestedRecordsInBothForms) {
  auto r = read_rendered_persona(parse(
      R"(["Who", [{"label":"calm","weight":1,"description":"d"}, ["x", 0.1, "y"]],
          ["warm", null, 2], ["static", {"restricted": null}, ["a", "b"]], 7])"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->identity, "Who");
  ASSERT_EQ(r->salient_traits.size(), 2u);
  EXPECT_EQ(r->salient_traits[0], (TraitFragment{"calm", 1.0f, "d"}));
  // The weight is held as a float, so it is compared with 0.1f; the double 0.1 is a different
  // number and would not match.
  EXPECT_EQ(r->salient_traits[1].weight, 0.1f);
  EXPECT_EQ(r->style, (StyleSpec{"warm", std::nullopt, 2}));
  EXPECT_EQ(r->metadata.framework, "static");
  EXPECT_EQ(r->metadata.clearance, Clearance::Restricted);
  EXPECT_EQ(r->metadata.compartments, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->estimated_tokens, 7u);
}

// Each level carries one unknown key: x outside, z in the trait, q in the style and w in the
// metadata. Even a nested value such as {"bad":[]} must be passed over without an error.
TEST(RenderedPersonaReader, ExtraKeysAreIgnoredAtEveryLevel) {
  auto r = read_rendered_persona(parse(
      R"({"identity":"I","x":{"bad":[]},"salient_traits":[{"label":"l","weight":2,"description":"d","z":1}],
          "style":{"q":1},"metadata":{"w":null},"estimated_tokens":0})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->salient_traits[0].weight, 2.0f);
}

// The whole message is compared, so a change in wording, quoting or backticks in the reader breaks
// the row.
struct ErrorCase {
  const char* json;
  const char* message;
};

class RenderedPersonaErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RenderedPersonaErrors, ReportTheReaderText) {
  EXPECT_EQ(error_of(GetParam().json), GetParam().message) << GetParam().json;
}

// Numbers are checked for kind first and then for range: 12.0 is the wrong type even though it is
// whole, whereas -1 and 4294967296, one past the largest u32, are bad values. In the same way 300
// exceeds the u8 limit of 255. A list of 4 is reported against the struct's 5 elements, while one
// of 6 gets a different text asking for fewer. With both identity and style absent, identity is
// the one named. Clearance names are case-sensitive, so MNPI is unknown although mnpi is listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderedPersonaErrors,
    ::testing::Values(
        ErrorCase{"null", "invalid type: null, expected struct RenderedPersona"},
        ErrorCase{R"("s")", "invalid type: string \"s\", expected struct RenderedPersona"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{},"metadata":{}})",
                  "missing field `estimated_tokens`"},
        ErrorCase{R"({"salient_traits":[],"metadata":{},"estimated_tokens":1})", "missing field `identity`"},
        // A bad value is met while reading, before any missing field is reported.
        ErrorCase{R"({"salient_traits":[],"style":5,"metadata":{},"estimated_tokens":1})",
                  "invalid type: integer `5`, expected struct StyleSpec"},
        ErrorCase{R"(["I", [], {}, {}])", "invalid length 4, expected struct RenderedPersona with 5 elements"},
        ErrorCase{R"(["I", [], {}, {}, 1, 2])", "invalid length 6, expected fewer elements in array"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{},"metadata":{},"estimated_tokens":12.0})",
                  "invalid type: floating point `12.0`, expected u32"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{},"metadata":{},"estimated_tokens":-1})",
                  "invalid value: integer `-1`, expected u32"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{},"metadata":{},"estimated_tokens":4294967296})",
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{R"({"identity":1,"salient_traits":[],"style":{},"metadata":{},"estimated_tokens":1})",
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{R"({"identity":"I","salient_traits":{},"style":{},"metadata":{},"estimated_tokens":1})",
                  "invalid type: map, expected a sequence"},
        ErrorCase{R"({"identity":"I","salient_traits":[{"label":"l","weight":"w","description":"d"}],"style":{},"metadata":{},"estimated_tokens":1})",
                  "invalid type: string \"w\", expected f32"},
        ErrorCase{R"({"identity":"I","salient_traits":[{"label":"l","weight":1}],"style":{},"metadata":{},"estimated_tokens":1})",
                  "missing field `description`"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":[],"metadata":{},"estimated_tokens":1})",
                  "invalid length 0, expected struct StyleSpec with 3 elements"},
        // An element's own failure comes before the list being too short.
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":[5],"metadata":{},"estimated_tokens":1})",
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":[null,null],"metadata":{},"estimated_tokens":1})",
                  "invalid length 2, expected struct StyleSpec with 3 elements"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{},"metadata":[5],"estimated_tokens":1})",
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{"verbosity":300},"metadata":{},"estimated_tokens":1})",
                  "invalid value: integer `300`, expected u8"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{},"metadata":[],"estimated_tokens":1})",
                  "invalid length 0, expected struct PersonaMetadata with 3 elements"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{},"metadata":{"clearance":"MNPI"},"estimated_tokens":1})",
                  "unknown variant `MNPI`, expected one of `public`, `internal`, `confidential`, `restricted`, `mnpi`"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{},"metadata":{"clearance":{"public":null,"mnpi":null}},"estimated_tokens":1})",
                  "invalid value: map, expected map with a single key"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{},"metadata":{"clearance":{"public":1}},"estimated_tokens":1})",
                  "invalid type: integer `1`, expected unit"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{},"metadata":{"clearance":3},"estimated_tokens":1})",
                  "invalid type: integer `3`, expected string or map"},
        ErrorCase{R"({"identity":"I","salient_traits":[],"style":{},"metadata":{"compartments":[1]},"estimated_tokens":1})",
                  "invalid type: integer `1`, expected a string"}));

// The two records differ in list form. Metadata accepts a single null and leaves clearance and
// compartments at their defaults, while style needs its three entries: the error table refuses
// [null,null]. An empty list is refused for both, unlike an empty object.
TEST(RenderedPersonaReader, StyleOfThreeNullsAndMetadataOfOneNullAreEmpty) {
  auto r = read_rendered_persona(parse(R"(["I", [], [null, null, null], [null], 0])"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->style, StyleSpec{});
  EXPECT_EQ(r->metadata, PersonaMetadata{});
}

TEST(RenderedPersonaReader, ARepeatedKeyInOrderedTextIsReported) {
  // Both identity entries have to reach the reader for the repeat to be noticed. The other fields
  // are valid, so the duplicate is the only thing to report.
  auto v = json_parse_ordered(
      R"({"identity":"a","identity":"b","salient_traits":[],"style":{},"metadata":{},"estimated_tokens":1})");
  // The parse has to succeed before v is dereferenced, otherwise the test would fail for a reason
  // unrelated to the duplicate.
  ASSERT_TRUE(v);
  auto r = read_rendered_persona(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `identity`");
}

}  // namespace
}  // namespace nuvro::prompt
