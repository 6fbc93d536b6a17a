/*
 * Pins the JSON reader and writer: which texts are accepted, the exact message and position of
 * each refusal, how numbers are stored and the exact bytes written back. Parsing yields either a
 * sorted tree with one value per key or an ordered tree that keeps text order and repeats, and
 * conversions run between the two. Dumping and reparsing ties both halves together, with strict
 * equality as the judge because it tells integers from doubles.
 */
#include "engine/base/json.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace nuvro {
namespace {

using nlohmann::detail::value_t;

// Lines count from 1. The column is the number of bytes consumed on that line when the error is
// found, so it is the offending byte's 1-based place, or the count of bytes read when the text
// ends early.
struct ParseErrorCase {
  std::string text;
  std::string message;
  std::uint64_t line;
  std::uint64_t column;
};

TEST(JsonParse, MalformedTextFailsWithTheReadersMessageAndPosition) {
  // "[1,]" fails on its fourth byte, the bracket, giving column 4, while "[1," runs out after
  // three bytes and gives column 3. A number out of range is placed at its last character:
  // "[-1.5e400]" gives 1 + 8 = 9. Invalid UTF-8 is reported at the closing quote, not at the bad
  // byte: a quote, three bytes and a quote give column 5.
  const ParseErrorCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"x", "expected value", 1, 1},
      {"[,1]", "expected value", 1, 2},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"trUe", "expected ident", 1, 3},
      {"1 2", "trailing characters", 1, 3},
      {"[1]\n x", "trailing characters", 2, 2},
      {"1\f", "trailing characters", 1, 2},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"{", "EOF while parsing an object", 1, 1},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"a\\", "EOF while parsing a string", 1, 3},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12\"", "EOF while parsing a string", 1, 6},
      {"\"\\u12G4\"", "invalid escape", 1, 7},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\uD800", "EOF while parsing a string", 1, 7},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      // A raw line feed ends the line before the error is placed, as the reader counts.
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      // Columns count bytes: the two-byte é puts the control character in column 4.
      {"\"\xC3\xA9\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4},
      {"\"\xFF\"", "invalid unicode code point", 1, 3},
      {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"[1.]", "invalid number", 1, 4},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"1e400", "number out of range", 1, 5},
      {"[-1.5e400]", "number out of range", 1, 9},
      {"1e99999999999", "number out of range", 1, 12},
      {"NaN", "expected value", 1, 1},
      {"Infinity", "expected value", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json_parse(c.text);
    // The streamed dump is evaluated only when the assertion fails, that is, when a value exists,
    // so the dereference never meets an error result.
    ASSERT_FALSE(r.has_value()) << json_dump(*r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_EQ(r.error().column, c.column);
  }
}

TEST(JsonParse, ErrorTextCarriesThePosition) {
  const auto r = json_parse("[1,\n  2,]");
  ASSERT_FALSE(r);
  // On the second line two blanks, the 2 and the comma come before the bracket, which is therefore
  // byte 5.
  EXPECT_EQ(r.error().text(), "trailing comma at line 2 column 5");
}

TEST(JsonParse, NestingOf127LevelsIsAcceptedAnd128Fails) {
  // For objects each level but the last needs a key to hold the next one: depth 3 gives
  // {"a":{"a":{ and then three closing braces, the innermost object being empty.
  const auto nested = [](std::size_t depth, char open, char close) {
    std::string s(depth, open);
    if (open == '{') {
      s.clear();
      for (std::size_t i = 0; i < depth; ++i) s += i + 1 < depth ? "{\"a\":" : "{";
    }
    return s + std::string(depth, close);
  };
  EXPECT_TRUE(json_parse(nested(127, '[', ']')));
  EXPECT_TRUE(json_parse(nested(127, '{', '}')));
  const auto deep = json_parse(nested(128, '[', ']'));
  ASSERT_FALSE(deep);
  // The error falls on the 128th opening bracket itself, so refusal comes on entering the level,
  // before anything inside it is read.
  EXPECT_EQ(deep.error(), (JsonError{"recursion limit exceeded", 1, 128}));
  EXPECT_EQ(json_parse(nested(128, '{', '}')).error().message, "recursion limit exceeded");
  // Arrays and objects share one depth count.
  EXPECT_FALSE(json_parse(std::string(64, '[') + nested(64, '{', '}') + std::string(64, ']')));
  // Depth is released when a container closes: many shallow siblings are fine.
  std::string wide = "[";
  // This opens 1001 arrays in all but is never more than three deep, so a counter that failed to
  // go down on closing would hit the limit.
  for (int i = 0; i < 500; ++i) wide += i ? ",[[1]]" : "[[1]]";
  EXPECT_TRUE(json_parse(wide + "]"));
}

TEST(JsonParse, OnlyBlankTabLineFeedAndCarriageReturnMayTrail) {
  EXPECT_TRUE(json_parse(" \t\r\n{} \t\r\n"));
  // Vertical tab and the no-break space (C2 A0) count as white space elsewhere, but not in JSON.
  EXPECT_EQ(json_parse("{}\v").error().message, "trailing characters");
  EXPECT_EQ(json_parse("{}\xC2\xA0").error().message, "trailing characters");
  EXPECT_EQ(json_parse("{} {}").error().message, "trailing characters");
}

// Integers without a sign are stored unsigned up to 2^64 - 1, negative ones signed down to -2^63,
// and whatever lies beyond becomes a double. A fraction or exponent makes a double even of a whole
// value such as 1e2. "-0" is a double too, because an integer can't keep the sign of zero.
TEST(JsonParse, NumbersFallIntoTheirThreeKinds) {
  struct Case {
    std::string text;
    value_t kind;
  };
  const Case cases[] = {
      {"0", value_t::number_unsigned},
      {"18446744073709551615", value_t::number_unsigned},
      {"-1", value_t::number_integer},
      {"-9223372036854775808", value_t::number_integer},
      {"-9223372036854775809", value_t::number_float},
      {"18446744073709551616", value_t::number_float},
      {"-0", value_t::number_float},
      {"10.0", value_t::number_float},
      {"1e2", value_t::number_float},
      {"1E+2", value_t::number_float},
      {"0.5e-3", value_t::number_float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json_parse(c.text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->type(), c.kind);
  }
  EXPECT_EQ(json_parse("18446744073709551615")->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json_parse("-9223372036854775808")->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json_parse("18446744073709551616")->get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(std::signbit(json_parse("-0")->get<double>()));
  EXPECT_EQ(json_parse("0.1")->get<double>(), 0.1);
  EXPECT_EQ(json_parse("1.7976931348623157e308")->get<double>(), std::numeric_limits<double>::max());
  EXPECT_EQ(json_parse("5e-324")->get<double>(), std::numeric_limits<double>::denorm_min());
  // Too small to hold reads as zero of the same sign; only too large fails.
  EXPECT_EQ(json_parse("1e-400")->get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(json_parse("-1e-400")->get<double>()));
  // A zero mantissa stays zero whatever the exponent, so this huge exponent must not be reported
  // as out of range.
  EXPECT_EQ(json_parse("0e99999999999")->get<double>(), 0.0);
  EXPECT_EQ(json_parse("1e-99999999999")->get<double>(), 0.0);
}

TEST(JsonParse, StringEscapesAndSurrogatePairsDecodeToUtf8) {
  // The raw literals leave the backslashes in place, so it is the JSON reader that decodes these
  // escapes and not the C++ compiler.
  EXPECT_EQ(json_parse(R"("\"\\\/\b\f\n\r\t")")->get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(json_parse(R"("\u00e9\u4E2D")")->get<std::string>(), "\xC3\xA9\xE4\xB8\xAD");
  // The pair joins into one code point: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, written as four
  // UTF-8 bytes. Encoding each half on its own would give invalid UTF-8.
  EXPECT_EQ(json_parse(R"("\ud83d\ude00")")->get<std::string>(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(json_parse(R"("\u0000")")->get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(json_parse("\"\xF0\x9F\x98\x80 raw\"")->get<std::string>(), "\xF0\x9F\x98\x80 raw");
}

TEST(JsonParse, ObjectsKeepKeysInByteOrderAndTheLastOfARepeatedKey) {
  const auto r = json_parse(R"({"b":1,"a":2,"\u00e9":3,"Z":4,"a":5})");
  ASSERT_TRUE(r);
  // Byte order puts "Z" (5A) before "a" (61) and the two-byte é (C3 A9) last. The later "a":5 has
  // replaced "a":2.
  EXPECT_EQ(json_dump(*r), "{\"Z\":4,\"a\":5,\"b\":1,\"\xC3\xA9\":3}");
}

TEST(JsonParse, RepeatedKeysCanBeRefused) {
  const auto r = json_parse(R"({"a":1,"b":{"a":2},"a":3})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(r);
  // Column 22 is the closing quote of the second outer "a", so the repeat is refused before its
  // value is read. The "a" inside "b" is no repeat, because keys are compared within one object
  // only.
  EXPECT_EQ(r.error(), (JsonError{"duplicate field `a`", 1, 22}));
  EXPECT_TRUE(json_parse(R"({"a":1,"b":{"a":2}})", {.reject_duplicate_keys = true}));
}

TEST(JsonParseOrdered, KeepsTextOrderAndEveryRepeatedKey) {
  const auto r = json_parse_ordered(R"({"b":1,"a":{"y":1,"x":2},"b":3})");
  ASSERT_TRUE(r);
  // Three members, since both "b" entries are kept. Converting to the sorted tree below drops the
  // first of them and leaves "b":3.
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(json_dump(*r), R"({"b":1,"a":{"y":1,"x":2},"b":3})");
  EXPECT_EQ(json_dump(json_from_ordered(*r)), R"({"a":{"x":2,"y":1},"b":3})");
  EXPECT_EQ(json_parse_ordered("[1,]").error(), (JsonError{"trailing comma", 1, 4}));
}

TEST(JsonToOrdered, KeepsSortedMembersAndEveryNumberKind) {
  const auto v = json_parse(R"({"z":[1,-2,1.0,{"b":null,"a":"s"}],"a":{"y":true,"x":{}},"m":[]})");
  ASSERT_TRUE(v);
  const JsonOrdered o = json_to_ordered(*v);
  EXPECT_EQ(json_dump(o), json_dump(*v));
  EXPECT_EQ(json_dump(o), R"({"a":{"x":{},"y":true},"m":[],"z":[1,-2,1.0,{"a":"s","b":null}]})");
  // Strict equality is what shows that the number kinds survive both conversions; the 1.0 must not
  // come back as an integer.
  EXPECT_TRUE(json_strict_equal(json_from_ordered(o), *v));
  EXPECT_TRUE(o["z"][0].is_number_unsigned() && o["z"][1].is_number_integer() && o["z"][2].is_number_float());
}

TEST(JsonParseOrdered, SiblingAndNestedObjectsKeepTheirOwnMembers) {
  // Objects side by side and inside one another, at the same depths again and again.
  for (const char* text : {R"({"a":[{"x":1,"y":{"p":1,"p":2}},{"z":2},{}],"b":{"q":[{"r":{}}]},"c":3})",
                           R"([{"k":{"k":{"k":1}},"j":0},{"k":[]},[{"m":1},{"n":2,"m":3}]])", R"({})"}) {
    // The texts are already compact, so the dump must give them back byte for byte. A member
    // attached to the wrong object, or a lost repeat of "p", would show at once.
    const auto r = json_parse_ordered(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(json_dump(*r), text);
  }
}

TEST(JsonDump, WritesCompactTextInStoredOrder) {
  const auto v = json_parse(R"({ "b" : [1, -2, 1.5, true, false, null, "x"], "a" : {} , "c": []})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json_dump(*v), R"({"a":{},"b":[1,-2,1.5,true,false,null,"x"],"c":[]})");
  std::string out = "prefix:";
  // Appends to the string it is given and leaves the text already there in place.
  json_dump_to(out, *v);
  EXPECT_EQ(out, "prefix:" + json_dump(*v));
}

TEST(JsonDump, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const Json s = std::string("q\"b\\n\nt\tr\rb\bf\f\x01\x1f\x7f/\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(json_dump(s), "\"q\\\"b\\\\n\\nt\\tr\\rb\\bf\\f\\u0001\\u001f\x7f/\xC3\xA9\xF0\x9F\x98\x80\"");
  EXPECT_EQ(json_dump(Json(std::string(1, '\0'))), "\"\\u0000\"");
  // Bytes that are not UTF-8 cannot be written as JSON text; they become U+FFFD.
  EXPECT_EQ(json_dump(Json(std::string("a\xFF" "b\xC3"))), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  // Keys go through the same escaping as values.
  Json keyed = Json::object();
  keyed["k\n"] = 1;
  EXPECT_EQ(json_dump(keyed), "{\"k\\n\":1}");
}

TEST(JsonDump, DoublesUseTheShortestRoundTripText) {
  struct Case {
    double value;
    std::string text;
  };
  // Whole values keep a ".0", without which they would read back as integers. Plain notation
  // reaches up to 1e15 and down to 0.00001; 1e16 and 1e-6 already take an exponent, written
  // without a plus sign.
  const Case cases[] = {
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.23e22, "1.23e22"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_dump(Json(c.value)), c.text);
  }
}

TEST(JsonDump, NonFiniteDoublesAreWrittenAsNull) {
  // JSON has no text for NaN or infinity, so the kind is lost here: these values read back as
  // null.
  Json v = Json::array({std::nan(""), std::numeric_limits<double>::infinity()});
  EXPECT_EQ(json_dump(v), "[null,null]");
}

TEST(JsonDump, IntegersOfEitherStoredKindAreWrittenInDecimal) {
  EXPECT_EQ(json_dump(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(json_dump(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json_dump(Json(5)), "5");
}

TEST(JsonDump, WrittenTextReadsBackStrictlyEqual) {
  std::mt19937_64 rng(12345);
  // Random bit patterns reach all magnitudes, subnormals included, where random decimal values
  // would cluster. NaN and infinity are skipped because they are written as null. The fixed seed
  // makes a failure repeatable.
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = json_dump(Json(d));
    const auto back = json_parse(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    ASSERT_TRUE(back->is_number_float()) << text;
    // Compares the bits, since == would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&d, &back->get_ref<const double&>(), sizeof d), 0) << text;
  }
  const std::string doc =
      R"({"a":[1,-2,0.5,1e300,"\u0001\"x\u00e9",{"n":null,"t":true}],"big":18446744073709551615,"neg":-9223372036854775808})";
  const auto v = json_parse(doc);
  ASSERT_TRUE(v);
  const auto again = json_parse(json_dump(*v));
  ASSERT_TRUE(again);
  EXPECT_TRUE(json_strict_equal(*v, *again));
  // The indented form must carry the same value as the compact one, not merely look similar.
  EXPECT_TRUE(json_strict_equal(*v, *json_parse(json_dump_pretty(*v))));
}

TEST(JsonDumpPretty, IndentsTwoSpacesAndWritesEmptyContainersInline) {
  const auto v = json_parse(R"({"a":[1,{"x":null}],"b":{},"c":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json_dump_pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": []\n"
            "}");
  EXPECT_EQ(json_dump_pretty(Json(1)), "1");
}

TEST(JsonOrderedWriter, WritesMembersInInsertionOrder) {
  JsonOrdered rec = JsonOrdered::object();
  rec["branch_id"] = "main";
  rec["agent_id"] = "a";
  rec["ts_ms"] = std::uint64_t{5};
  // The parsed value was sorted on reading, so it appears as a, z inside a record that otherwise
  // keeps the order of assignment.
  rec["working_memory"] = *json_parse(R"({"z":1,"a":2})");
  rec["parent_branch"] = nullptr;
  EXPECT_EQ(json_dump(rec), R"({"branch_id":"main","agent_id":"a","ts_ms":5,"working_memory":{"a":2,"z":1},"parent_branch":null})");
  EXPECT_TRUE(json_dump_pretty(rec).starts_with("{\n  \"branch_id\": \"main\",\n  \"agent_id\": \"a\",\n"));
}

TEST(JsonStrictEqual, AnIntegerNeverEqualsADouble) {
  // Dereferences without checking, so the texts passed here must be valid JSON.
  const auto p = [](const char* t) { return *json_parse(t); };
  EXPECT_FALSE(json_strict_equal(p("1"), p("1.0")));
  EXPECT_FALSE(json_strict_equal(p("[1]"), p("[1.0]")));
  EXPECT_FALSE(json_strict_equal(p(R"({"a":1})"), p(R"({"a":1.0})")));
  // Both have the same 64 bits when stored, so comparing a signed with an unsigned integer by a
  // plain cast would wrongly call them equal.
  EXPECT_FALSE(json_strict_equal(p("-1"), p("18446744073709551615")));
  EXPECT_FALSE(json_strict_equal(p(R"({"a":1})"), p(R"({"b":1})")));
  EXPECT_FALSE(json_strict_equal(p("[1,2]"), p("[1]")));
  EXPECT_FALSE(json_strict_equal(p("null"), p("false")));
  EXPECT_FALSE(json_strict_equal(p(R"("1")"), p("1")));
  EXPECT_TRUE(json_strict_equal(p("1.0"), p("1e0")));
  // Doubles are compared by value and not by bits, so the sign of zero makes no difference.
  EXPECT_TRUE(json_strict_equal(p("0.0"), p("-0.0")));
  EXPECT_TRUE(json_strict_equal(p(R"({"a":[1,"x",null,true]})"), p(R"({ "a" : [1, "x", null, true] })")));
  // An integer built in code is stored signed; it still equals the parsed unsigned one.
  EXPECT_TRUE(json_strict_equal(Json(1), p("1")));
  EXPECT_TRUE(json_strict_equal(Json(-3), p("-3")));
  // The library's own equality treats 1 and 1.0 alike, which is why this one exists.
  EXPECT_TRUE(p("1") == p("1.0"));
}

TEST(JsonErrorAt, CountsLinesAndBytesConsumedOnTheLastLine) {
  EXPECT_EQ(json_error_at("ab\ncd", 0, "m"), (JsonError{"m", 1, 0}));
  EXPECT_EQ(json_error_at("ab\ncd", 2, "m"), (JsonError{"m", 1, 2}));
  EXPECT_EQ(json_error_at("ab\ncd", 3, "m"), (JsonError{"m", 2, 0}));
  // An offset past the end is cut to the text's five bytes, giving the two on the last line.
  EXPECT_EQ(json_error_at("ab\ncd", 99, "m"), (JsonError{"m", 2, 2}));
}

}  // namespace
}  // namespace nuvro
