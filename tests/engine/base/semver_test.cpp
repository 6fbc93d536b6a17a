/*
 * Checks version parsing, printing and ordering. parse_version yields either a Version or an error
 * text, and the tests compare both exactly. The ordering tests build their operands through the
 * helper v and then compare them in two ways: the operators take build metadata into account,
 * while compare_precedence ignores it.
 */
#include "engine/base/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvro {
namespace {

// Parses text that is expected to be good. EXPECT is used because the ASSERT macros need a
// function returning void; after a failed parse the caller goes on with a default Version, so the
// failure is reported without reading an absent value.
Version v(std::string_view text) {
  auto r = parse_version(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r.value_or(Version{});
}

TEST(ParseVersion, AcceptsFullVersionsAndKeepsTheirParts) {
  struct Case {
    const char* text;
    Version expected;
  };
  // A leading zero is allowed in 0a because the identifier is not purely numeric. The last entry
  // is the largest unsigned 64-bit number, the upper limit for a part.
  const std::vector<Case> cases = {
      {"1.2.3", {1, 2, 3, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"1.2.3-rc.1", {1, 2, 3, "rc.1", ""}},
      {"1.2.3+build.5", {1, 2, 3, "", "build.5"}},
      {"1.2.3-alpha.0.x-y+001.sha-5", {1, 2, 3, "alpha.0.x-y", "001.sha-5"}},
      {"1.0.0-0a", {1, 0, 0, "0a", ""}},
      {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v(c.text), c.expected) << c.text;
    // Printing must give back the input exactly, including zeros inside build metadata.
    EXPECT_EQ(v(c.text).to_string(), c.text);
  }
}

TEST(ParseVersion, RefusesMalformedTextWithTheFaultDescribed) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The wording shows how far the parser got. In 1x.2.3 the major number already has a digit, so x
  // comes "after" it; in 1..3 the minor number has none, so the dot is met "while parsing" it. The
  // last entry expects the whole two-byte character in the message, not just its first byte.
  const std::vector<Case> cases = {
      {"", "empty string, expected a semver version"},
      {"1", "unexpected end of input while parsing major version number"},
      {"1.2", "unexpected end of input while parsing minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1.2.3 ", "unexpected character ' ' after patch version number"},
      {"1x.2.3", "unexpected character 'x' after major version number"},
      {"1..3", "unexpected character '.' while parsing minor version number"},
      {"1.2.x", "unexpected character 'x' while parsing patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.00", "invalid leading zero in patch version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a!", "unexpected character '!' after pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3-a+b!", "unexpected character '!' after build metadata"},
      {"1.2.3+b\u00e9", "unexpected character '\u00e9' after build metadata"},
  };
  for (const auto& c : cases) {
    auto r = parse_version(c.text);
    // Stops the test here on an unexpected success, since error() may be read only when there is
    // no value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ParseVersion, BuildIdentifiersMayHaveLeadingZeros) {
  EXPECT_EQ(v("1.0.0+01").build, "01");
}

TEST(VersionOrder, FollowsPrecedenceThenBuildMetadata) {
  // Numeric identifiers sort below alphanumeric ones and by value, so beta.2 comes before beta.11.
  // In build metadata 1, 01 and 2 follow each other: equal numbers are separated by their leading
  // zeros.
  const std::vector<const char*> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+a",
      "1.0.0+a.1", "1.2.0", "1.10.0", "2.0.0-1", "2.0.0"};
  // Compares all 17 by 17 pairs, so each version is also checked against itself and in both
  // directions.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(v(ascending[i]) <=> v(ascending[j]), i <=> j)
          << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(VersionOrder, NumericIdentifiersCompareByValueAtAnyLength) {
  // Both numbers exceed 64 bits, and comparing them as plain text would reverse them, as 1 sorts
  // before 9. The 20-digit number must still be below the 21-digit one.
  EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000"));
  EXPECT_LT(v("1.0.0+99999999999999999999"), v("1.0.0+100000000000000000000"));
}

TEST(VersionOrder, BuildMetadataSeparatesEqualityButNotPrecedence) {
  EXPECT_NE(v("1.0.0"), v("1.0.0+b1"));
  // Two versions can tie in precedence and still be unequal, so a tie here must not be taken as
  // equality.
  EXPECT_EQ(compare_precedence(v("1.0.0"), v("1.0.0+b1")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1"), v("1.0.0")), std::strong_ordering::less);
  EXPECT_EQ(v("1.2.3-rc.1+b"), v("1.2.3-rc.1+b"));
}

}  // namespace
}  // namespace nuvro
