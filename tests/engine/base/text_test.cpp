/*
 * Checks the text helpers: quoting for debug output, number and duration formatting, case mapping,
 * trimming, and UTF-8 decoding and encoding. Most tests walk a table of inputs with exact expected
 * strings, so a change of a single character in the output fails. Malformed UTF-8 is part of the
 * contract: bytes that do not decode are turned into U+FFFD or left in place, depending on the
 * helper, and do not stop the work.
 */
#include "engine/base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nuvro {
namespace {

// The input is a std::string because one case holds a NUL byte, which would cut a C string short.
struct QuotedCase {
  std::string input;
  std::string expected;
};

TEST(Quoted, EscapesNamedCharactersAndNonPrintablesButKeepsPrintableText) {
  const std::vector<QuotedCase> cases = {
      {"a1", R"("a1")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"it's", R"("it's")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\x07\x1b\x7f", R"("\u{7}\u{1b}\u{7f}")"},
      {"\u0085", R"("\u{85}")"},          // Cc beyond ASCII
      {"a\u00a0b", R"("a\u{a0}b")"},      // Zs other than the space
      {"\u3000", R"("\u{3000}")"},        // Zs
      {"\u200b\u200d\ufeff", R"("\u{200b}\u{200d}\u{feff}")"},  // Cf
      {"\u00ad", R"("\u{ad}")"},          // Cf soft hyphen
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},  // Zl, Zp
      {"\ue000", R"("\u{e000}")"},        // Co
      {"\u0378", R"("\u{378}")"},         // Cn (unassigned)
      {"\ufffe", R"("\u{fffe}")"},        // Cn (noncharacter)
      {"e\u0301", R"("e\u{301}")"},       // Grapheme_Extend, even after a base
      {"\u0301", R"("\u{301}")"},
      {"\u200c", R"("\u{200c}")"},        // Grapheme_Extend and Cf
      {"\xff", "\"\ufffd\""},             // an invalid byte shows as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.input), c.expected) << "input bytes: " << c.input.size();
    // escape_debug must give the same text without the surrounding quotes, so the first and last
    // characters of the expected string are cut off.
    EXPECT_EQ(escape_debug(c.input), c.expected.substr(1, c.expected.size() - 2));
  }
}

TEST(Quoted, AppendsToExistingText) {
  std::string out = "AgentId(";
  // The existing content of out is kept, and the quoted text, with its own quotes, is added behind
  // it.
  append_quoted(out, "a\"1");
  out += ')';
  EXPECT_EQ(out, R"(AgentId("a\"1"))");
}

TEST(Quoted, ListJoinsQuotedItemsWithCommaAndSpace) {
  const std::vector<std::string> items = {"Yes", "No\n"};
  EXPECT_EQ(quoted_list(items), R"(["Yes", "No\n"])");
  EXPECT_EQ(quoted_list(std::vector<std::string>{}), "[]");
}

// The escaping of quotes is the reverse of that for strings: the delimiter is the single quote, so
// only that one needs a backslash.
TEST(CharDebug, EscapesTheSingleQuoteAndLeavesTheDoubleQuote) {
  EXPECT_EQ(char_debug(U'a'), "'a'");
  EXPECT_EQ(char_debug(U'\''), R"('\'')");
  EXPECT_EQ(char_debug(U'"'), R"('"')");
  EXPECT_EQ(char_debug(U'\n'), R"('\n')");
  EXPECT_EQ(char_debug(U'\0'), R"('\0')");
  EXPECT_EQ(char_debug(U' '), "' '");
  // A combining mark is escaped even when it stands alone, since printed raw it would attach to
  // the opening quote.
  EXPECT_EQ(char_debug(0x301), R"('\u{301}')");
  EXPECT_EQ(char_debug(0xe9), "'\u00e9'");
}

// Holds the three spellings of one double. display is plain decimal, debug adds .0 to whole
// numbers and uses an exponent for very large or small ones, and display_point adds .0 but keeps
// plain decimal. A null display_point means that form is not compared in the loop.
struct FloatCase {
  double value;
  const char* display;
  const char* debug;
  const char* display_point;
};

TEST(FloatText, DoubleFormsUseShortestDigits) {
  // These strings spell out values in full: the largest double has 17 digits and 292 zeros, and
  // the smallest has 323 zeros after the point before its 5. They must outlive the table, which
  // keeps only their c_str() pointers.
  const std::string e100 = "1" + std::string(100, '0');
  const std::string max = "17976931348623157" + std::string(292, '0');
  const std::string min_sub = "0." + std::string(323, '0') + "5";
  const double inf = std::numeric_limits<double>::infinity();
  // The debug form changes to an exponent between 1e15 and 1e16 at the top and between 0.0001 and
  // 0.00001 at the bottom. Digits beyond the shortest form that identifies the double are filled
  // with zeros, so 12345678901234567890 is shown ending in 567000. Negative zero keeps its sign.
  const std::vector<FloatCase> cases = {
      {1.0, "1", "1.0", "1.0"},
      {0.5, "0.5", "0.5", "0.5"},
      {0.1, "0.1", "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {0.0, "0", "0.0", "0.0"},
      {-0.0, "-0", "-0.0", "-0.0"},
      {100.0, "100", "100.0", "100.0"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16", "10000000000000000.0"},
      {12345678901234567890.0, "12345678901234567000", "1.2345678901234567e19",
       "12345678901234567000.0"},
      {1e100, e100.c_str(), "1e100", nullptr},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5", "0.00001"},
      {1.5e-7, "0.00000015", "1.5e-7", "0.00000015"},
      {-1.5e-7, "-0.00000015", "-1.5e-7", "-0.00000015"},
      {1.7976931348623157e308, max.c_str(), "1.7976931348623157e308", nullptr},
      {5e-324, min_sub.c_str(), "5e-324", min_sub.c_str()},
      {std::nan(""), "NaN", "NaN", "NaN"},
      {inf, "inf", "inf", "inf"},
      {-inf, "-inf", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_display(c.value), c.display) << c.debug;
    EXPECT_EQ(float_debug(c.value), c.debug) << c.debug;
    if (c.display_point != nullptr) {
      EXPECT_EQ(float_display_point(c.value), c.display_point);
    }
  }
  EXPECT_EQ(float_display_point(1e100), e100 + ".0");
}

TEST(FloatText, SinglePrecisionFormsUseTheShortestDigitsOfTheFloat) {
  struct Case {
    float value;
    const char* display;
    const char* debug;
  };
  // Shortest digits are found at float precision, so 0.1f prints as 0.1 although its stored value
  // is slightly larger.
  const std::vector<Case> cases = {
      {0.1f, "0.1", "0.1"},
      {0.5f, "0.5", "0.5"},
      {1.0f, "1", "1.0"},
      {0.3f, "0.3", "0.3"},
      {16777216.0f, "16777216", "16777216.0"},
      {1e16f, "10000000000000000", "1e16"},
      {3.4028235e38f, "340282350000000000000000000000000000000", "3.4028235e38"},
      {1e-5f, "0.00001", "1e-5"},
      {-0.0f, "-0", "-0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float32_display(c.value), c.display) << c.debug;
    EXPECT_EQ(float32_debug(c.value), c.debug) << c.debug;
  }
  // The same value widened to double shows its exact double digits instead.
  EXPECT_EQ(float_display(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(FloatText, FixedRoundsTheExactValueHalfToEven) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 0.125 lies exactly between 0.12 and 0.13 and goes to the even 0.12, while 0.375 goes to 0.38.
  // NaN and infinities ignore the number of decimals.
  for (const Case& c : std::vector<Case>{
           {0.5, 2, "0.50"}, {1.0, 2, "1.00"}, {2.5, 2, "2.50"},
           // exact binary ties go to the even neighbour
           {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {2.5, 0, "2"}, {3.5, 0, "4"}, {0.5, 0, "0"},
           // 0.005 is stored just above the tie, 1.005 just below it
           {0.005, 2, "0.01"}, {1.005, 2, "1.00"},
           {double(1.0f / 3.0f * 100.0f), 0, "33"}, {75.0, 0, "75"}, {-1.25, 1, "-1.2"},
           {nan, 2, "NaN"}, {inf, 0, "inf"}, {-inf, 2, "-inf"}}) {
    EXPECT_EQ(float_fixed(c.value, c.decimals), c.expected) << c.value << " " << c.decimals;
  }
}

// An empty precision means as many decimals as the value needs, and a set one means exactly that
// many.
struct DurationCase {
  std::uint64_t secs;
  std::uint32_t nanos;
  std::optional<std::size_t> precision;
  const char* expected;
};

TEST(DurationDebug, PicksTheUnitAndTrimsTrailingZeros) {
  // The unit is the largest one with a nonzero whole part, so 1'500 ns becomes 1.5 µs but 999 ns
  // stays in ns. Seconds are the largest unit: an hour is shown as 3600s. The last entry shows
  // that the full 64-bit range of seconds is accepted.
  const std::vector<DurationCase> cases = {
      {1, 500'000'000, {}, "1.5s"},
      {2, 0, {}, "2s"},
      {120, 0, {}, "120s"},
      {3600, 0, {}, "3600s"},
      {1, 234'000'000, {}, "1.234s"},
      {1, 1, {}, "1.000000001s"},
      {0, 250'000'000, {}, "250ms"},
      {0, 1'500'000, {}, "1.5ms"},
      {0, 1'000'001, {}, "1.000001ms"},
      {0, 999'999'999, {}, "999.999999ms"},
      {0, 1'500, {}, "1.5\u00b5s"},
      {0, 1'000, {}, "1\u00b5s"},
      {0, 999, {}, "999ns"},
      {0, 1, {}, "1ns"},
      {0, 0, {}, "0ns"},
      {0, 1'500'000'000, {}, "1.5s"},  // nanos beyond a second carry over
      {18446744073709551615ULL, 0, {}, "18446744073709551615s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_debug(c.secs, c.nanos, c.precision), c.expected);
}

TEST(DurationDebug, PrecisionRoundsHalfUpWithinTheUnitAndPadsWithZeros) {
  // The unit is chosen before rounding, so 999'999'999 ns at three decimals gives 1000.000ms and
  // not 1.000s. In the last entry rounding carries into the seconds and gives
  // 18446744073709551616, one more than 64 bits can hold, so the carry must not wrap to zero.
  const std::vector<DurationCase> cases = {
      {1, 500'000'000, 0, "2s"},
      {1, 499'999'999, 0, "1s"},
      {1, 234'000'000, 2, "1.23s"},
      {1, 235'000'000, 2, "1.24s"},
      {2, 0, 3, "2.000s"},
      {0, 999'999'999, 3, "1000.000ms"},
      {0, 0, 2, "0.00ns"},
      {1, 500'000'000, 12, "1.500000000000s"},
      {18446744073709551615ULL, 999'999'999, 0, "18446744073709551616s"},
  };
  for (const auto& c : cases) {
    // The dereference is valid because each entry in this table sets a precision.
    EXPECT_EQ(duration_debug(c.secs, c.nanos, c.precision), c.expected) << *c.precision;
  }
}

TEST(DurationDebug, ChronoOverloadMatchesAndShowsNegativeAsZero) {
  using namespace std::chrono_literals;
  // The overload takes any of these chrono units and picks the output unit from the length, not
  // from the argument's type: 1234567ns prints in ms.
  EXPECT_EQ(duration_debug(1500ms), "1.5s");
  EXPECT_EQ(duration_debug(250ms), "250ms");
  EXPECT_EQ(duration_debug(0ms), "0ns");
  // The other form takes unsigned counts, so a negative duration has to be clamped to zero rather
  // than converted to a huge number.
  EXPECT_EQ(duration_debug(-5ns), "0ns");
  EXPECT_EQ(duration_debug(1234567ns), "1.234567ms");
}

TEST(Unicode, LowerFullUsesFullMappingsWithoutLocaleRules) {
  EXPECT_EQ(lower_full("HeLLo"), "hello");
  EXPECT_EQ(lower_full("\u00c0\u00c9\u00ce"), "\u00e0\u00e9\u00ee");
  EXPECT_EQ(lower_full("\u0130"), "i\u0307");           // dotted capital I: two characters
  EXPECT_EQ(lower_full("I"), "i");                      // no Turkish dotless i
  EXPECT_EQ(lower_full("\u03a3\u0391\u03a3"), "\u03c3\u03b1\u03c2");  // final sigma
  EXPECT_EQ(lower_full("\u1e9e"), "\u00df");
  // One character can become two, so the result may have more characters than the input and the
  // mapping cannot be done in place one for one.
  EXPECT_EQ(upper_full("stra\u00dfe"), "STRASSE");
}

TEST(Unicode, AsciiCaseLeavesOtherCharactersAlone) {
  // Only A to Z and a to z change; the bytes of the accented letter must come through as they are.
  EXPECT_EQ(ascii_lower("\u00c0B-Z"), "\u00c0b-z");
  EXPECT_EQ(ascii_upper("\u00e0b-z"), "\u00e0B-Z");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
  EXPECT_FALSE(ascii_iequals("abc", "abd"));
  // A shared prefix is not enough, as the lengths must match too.
  EXPECT_FALSE(ascii_iequals("abc", "ab"));
}

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t(0x85), char32_t(0xa0),
                     char32_t(0x1680), char32_t(0x2000), char32_t(0x2028), char32_t(0x3000)}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  // Zero-width space, the byte order mark and U+180E look blank but do not have the White_Space
  // property, so trimming must keep them.
  for (char32_t c : {U'a', U'\0', char32_t(0x200b), char32_t(0xfeff), char32_t(0x180e)}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(Unicode, TrimRemovesWhiteSpaceFromTheEnds) {
  EXPECT_EQ(trim_white_space("  a b \n"), "a b");
  // The ends are examined as whole characters: U+3000 takes three bytes and U+00A0 takes two, and
  // both are removed completely.
  EXPECT_EQ(trim_white_space("\u3000x\u00a0"), "x");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space_start("  x  "), "x  ");
  EXPECT_EQ(trim_white_space_end("  x\u2029"), "  x");
  // The no-break space is encoded as C2 A0, so a lone A0 must not be mistaken for it when reading
  // from the end.
  EXPECT_EQ(trim_white_space_end("x\xa0"), "x\xa0");  // a stray byte is not white space
}

TEST(Utf8, DecodeRejectsMalformedSequencesOneByteAtATime) {
  struct Case {
    std::string bytes;
    std::vector<char32_t> chars;
  };
  // Each bad byte gives one replacement character: the three bytes of an encoded surrogate give
  // three, and a sequence cut off after two bytes gives two.
  const std::vector<Case> cases = {
      {"h\u00e9\u65e5\U0001F600", {U'h', 0xe9, 0x65e5, 0x1F600}},
      {"\xc0\x80", {kReplacementChar, kReplacementChar}},          // overlong NUL
      {"\xed\xa0\x80", {kReplacementChar, kReplacementChar, kReplacementChar}},  // surrogate
      {"\xe6\x97", {kReplacementChar, kReplacementChar}},          // truncated
      {"\xf4\x90\x80\x80", {kReplacementChar, kReplacementChar, kReplacementChar, kReplacementChar}},
  };
  for (const auto& c : cases) {
    std::vector<char32_t> got;
    // decode_utf8 advances pos itself, and the loop relies on it moving at least one byte even on
    // bad input, or it would not end.
    std::size_t pos = 0;
    while (pos < c.bytes.size()) got.push_back(decode_utf8(c.bytes, pos));
    EXPECT_EQ(got, c.chars);
  }
  // A correctly encoded U+FFFD is valid text, so finding the replacement character in decoded
  // output does not prove that the input was malformed.
  EXPECT_TRUE(is_valid_utf8("h\u00e9\ufffd"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
  // Counts characters and not bytes: the string has 10 bytes but 6 characters.
  EXPECT_EQ(utf8_char_count("h\u00e9llo\U0001F600"), 6u);
}

TEST(Utf8, EncodeRoundTripsAndReplacesInvalidValues) {
  std::string out;
  // The values need one, two, three and four bytes, and the last three are the highest code points
  // of their lengths.
  for (char32_t c : {char32_t(0x41), char32_t(0x7ff), char32_t(0xffff), char32_t(0x10ffff)}) {
    out.clear();
    append_utf8(out, c);
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(out, pos), c);
    // The decoder must use up exactly the bytes that were written, which shows that nothing extra
    // was appended.
    EXPECT_EQ(pos, out.size());
  }
  out.clear();
  // Neither a surrogate nor a value above 0x10FFFF can be encoded, so each is written as U+FFFD
  // and the output stays valid UTF-8.
  append_utf8(out, 0xd800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\ufffd\ufffd");
}

}  // namespace
}  // namespace nuvro
