/*
 * Checks how YAML becomes typed scalars and JSON, from a single plain word up to whole documents.
 * resolve_plain is tried on bare text, resolve_scalar on parsed nodes where quotes and tags take
 * part, to_json on parsed trees, and parse_to_json on raw text, where the bytes are checked as
 * well. Small generated documents with deep nesting or stacked aliases reach the depth and node
 * limits cheaply. Several inputs sit exactly on either side of a limit, so a change to a limit or
 * to the way nodes are counted means working out those inputs again.
 */
#include "engine/base/yaml.hpp"

#include "engine/base/json.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nuvro::yaml {
namespace {

using U = std::uint64_t;
using I = std::int64_t;

// Comparing two variants compares the held type as well as the value, so U{1} and 1.0 are
// different results here.
struct PlainCase {
  const char* text;
  Scalar expected;
};

TEST(ResolvePlain, TypesTextByTheCoreSchema) {
  // A decimal too large for a double, such as 1e400, is still a number and becomes infinity with
  // its sign; one too small, such as 1e-400, becomes 0.0. Neither falls back to text.
  const double inf = std::numeric_limits<double>::infinity();
  // Integers without a negative value are unsigned, including "+42" and "-0"; negative ones are
  // signed. A decimal integer outside the 64-bit range turns into a double, so
  // 18446744073709551615 is exact and the next number is not an integer any more. A hexadecimal
  // one that is too large stays text, as do forms with underscores or a sign before 0x. Only the
  // listed capitalizations count: "TRUE" is a boolean, "tRUE" is a string.
  const std::vector<PlainCase> cases = {
      {"", Null{}},
      {"~", Null{}},
      {"null", Null{}},
      {"Null", Null{}},
      {"NULL", Null{}},
      {"nULL", std::string("nULL")},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"tRUE", std::string("tRUE")},
      {"yes", std::string("yes")},
      {"on", std::string("on")},
      {"0", U{0}},
      {"42", U{42}},
      {"+42", U{42}},
      {"-42", I{-42}},
      {"-0", U{0}},
      {"007", U{7}},
      {"0o17", U{15}},
      {"0x1F", U{31}},
      {"0xff", U{255}},
      {"0x", std::string("0x")},
      {"0o8", std::string("0o8")},
      {"-0x10", std::string("-0x10")},
      {"0x1_0", std::string("0x1_0")},
      {"0x10000000000000000", std::string("0x10000000000000000")},
      {"18446744073709551615", U{18446744073709551615ULL}},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775808", std::numeric_limits<I>::min()},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"+2.5e+2", 250.0},
      {".inf", inf},
      {"-.Inf", -inf},
      {"+.INF", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0},
      {"123e99999999999999999999", inf},
      {"1_000", std::string("1_000")},
      {"1e", std::string("1e")},
      {".", std::string(".")},
      {"e5", std::string("e5")},
      {"1.2.3", std::string("1.2.3")},
      {"12:30", std::string("12:30")},
      {"hello world", std::string("hello world")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_plain(c.text), c.expected) << "text: " << c.text;
  // NaN is not equal to itself, so these spellings cannot be rows of the table and are checked by
  // type and isnan instead.
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    const Scalar s = resolve_plain(nan);
    ASSERT_TRUE(std::holds_alternative<double>(s)) << nan;
    EXPECT_TRUE(std::isnan(std::get<double>(s)));
  }
  // Infinity takes a sign, but this word does not and stays text.
  EXPECT_EQ(resolve_plain("-.nan"), Scalar(std::string("-.nan")));
}

TEST(ResolveScalar, QuotedBlockAndTaggedScalarsFollowTheirStyleAndTag) {
  // The document is const, so looking up "absent" below does not add the key and gives an
  // undefined node, which must resolve to null.
  const YAML::Node doc = YAML::Load(
      "plain: 1\n"
      "single: '1'\n"
      "double: \"true\"\n"
      "empty_quoted: ''\n"
      "block: |\n  5\n"
      "nonspecific: ! 12\n"
      "str: !!str 5\n"
      "int: !!int '7'\n"
      "float: !!float 3\n"
      "bad_int: !!int x\n"
      "null_tag: !!null ''\n"
      "bool_tag: !!bool 'True'\n"
      "custom: !foo 12\n"
      "empty:\n"
      "tilde: ~\n");
  // Quotes and block style make a string unless a standard tag says otherwise: !!int '7' is a
  // number. A tag that the text does not fit, as in !!int x, leaves the string. A lone ! also
  // means text, so 12 stays "12", while the foreign !foo has no effect and 12 is typed as a
  // number.
  const std::vector<std::pair<const char*, Scalar>> cases = {
      {"plain", U{1}},
      {"single", std::string("1")},
      {"double", std::string("true")},
      {"empty_quoted", std::string()},
      {"block", std::string("5\n")},
      {"nonspecific", std::string("12")},
      {"str", std::string("5")},
      {"int", U{7}},
      {"float", 3.0},
      {"bad_int", std::string("x")},
      {"null_tag", Null{}},
      {"bool_tag", true},
      {"custom", U{12}},
      {"empty", Null{}},
      {"tilde", Null{}},
      {"absent", Null{}},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(resolve_scalar(doc[key]), expected) << key;
  }
  // is_null follows the resolved value and not the emptiness of the text: '' is a string, but
  // !!null '' is null.
  EXPECT_TRUE(is_null(doc["empty"]));
  EXPECT_TRUE(is_null(doc["null_tag"]));
  EXPECT_FALSE(is_null(doc["empty_quoted"]));
  EXPECT_FALSE(is_null(doc["single"]));
}

// A failure is recorded without ending the test, and null is returned in place of the missing
// value.
Json to_json_ok(const std::string& text) {
  auto r = to_json(YAML::Load(text));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r.value_or(Json());
}

TEST(ToJson, ConvertsDocumentsWithSortedStringKeys) {
  // Scalar keys are typed first and then written as text, so 0x10 becomes "16". A foreign tag is
  // kept here as an object with the tag as its one key, unlike in to_json_lenient, which drops it.
  // An alias is written out in full, and the later of two equal keys wins.
  const Json j = to_json_ok(
      "b: 2\n"
      "a: [1, -1, 1.5, \"x\", ~, true]\n"
      "c: {z: .nan, y: -.inf}\n"
      "1: int key\n"
      "true: bool key\n"
      "0x10: hex key\n"
      "1.5: float key\n"
      "d: &anchor {k: v}\n"
      "e: *anchor\n"
      "q: '1'\n"
      "t: !foo bar\n"
      "dup: 1\n"
      "dup: 2\n");
  const Json expected = Json::parse(R"({
    "1": "int key", "1.5": "float key", "16": "hex key", "true": "bool key",
    "a": [1, -1, 1.5, "x", null, true], "b": 2, "c": {"y": null, "z": null},
    "d": {"k": "v"}, "e": {"k": "v"}, "q": "1", "t": {"!foo": "bar"}, "dup": 2})");
  EXPECT_EQ(j, expected) << j.dump();
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // JSON equality compares numbers by value across their kinds, so the comparison above would not
  // notice an integer stored as a float or with the wrong signedness.
  EXPECT_TRUE(j["b"].is_number_unsigned());
  EXPECT_TRUE(j["a"][1].is_number_integer() && !j["a"][1].is_number_unsigned());
  EXPECT_TRUE(j["a"][2].is_number_float());
}

TEST(ToJson, ScalarsAndEmptyDocumentsConvertOnTheirOwn) {
  EXPECT_EQ(to_json_ok("42"), Json(42u));
  EXPECT_EQ(to_json_ok("'42'"), Json("42"));
  EXPECT_EQ(to_json_ok(""), Json(nullptr));
  EXPECT_EQ(to_json_ok("[]"), Json::array());
  EXPECT_EQ(to_json_ok("{}"), Json::object());
  // A foreign tag wraps collections as well as scalars; the standard !!map tag adds no wrapper.
  EXPECT_EQ(to_json_ok("!seqtag [1]"), Json::parse(R"({"!seqtag": [1]})"));
  EXPECT_EQ(to_json_ok("!!map {a: 1}"), Json::parse(R"({"a": 1})"));
}

TEST(ToJson, RefusesKeysThatCannotBeStrings) {
  // Numbers and booleans are accepted as keys, but null and collections are refused, although
  // to_json_lenient writes both as text.
  for (const char* text : {"? [1, 2]\n: x\n", "? {a: 1}\n: x\n", "~: x\n", "null: x\n"}) {
    auto r = to_json(YAML::Load(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "key must be a string");
  }
}

TEST(ToJson, StopsAtTheNestingLimitAndOnSelfReferringAliases) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 nested lists are the deepest accepted input, counting the innermost empty one; one more
  // fails.
  EXPECT_TRUE(to_json(YAML::Load(nested(127))).has_value());
  auto deep = to_json(YAML::Load(nested(128)));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // The list contains itself, so there is no finite depth, and the same limit ends the walk.
  auto cycle = to_json(YAML::Load("a: &x [1, *x]\n"));
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error(), "recursion limit exceeded");
}

// `levels` anchored lists, each of `width` aliases to the one before: the last stands for
// width^levels strings.
std::string alias_bomb(int levels, int width) {
  // alias_bomb(2, 2) gives "l0: &l0 [x, x]" and then "l1: &l1 [*l0, *l0]", whose last list stands
  // for 4 strings.
  std::string doc = "l0: &l0 [";
  for (int i = 0; i < width; ++i) doc += i ? ", x" : "x";
  doc += "]\n";
  for (int l = 1; l < levels; ++l) {
    const std::string prev = "l" + std::to_string(l - 1), name = "l" + std::to_string(l);
    doc += name + ": &" + name + " [";
    // The parentheses make the name follow both branches; without them, items after the first
    // would be a comma and a bare asterisk.
    for (int i = 0; i < width; ++i) doc += (i ? ", *" : "*") + prev;
    doc += "]\n";
  }
  return doc;
}

// The opening and closing pieces may be longer than one character: repeated(2, "!t [", "", "]")
// gives "!t [!t []]".
std::string repeated(int n, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (int i = 0; i < n; ++i) out += open;
  out += inner;
  for (int i = 0; i < n; ++i) out += close;
  return out;
}

TEST(ParseToJson, HostileDocumentsFailWithTheReadersErrorAndLeaveNothing) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    // An owning string with a length, since some documents hold NUL bytes; their literals need the
    // s suffix, or they would be cut at the first one.
    std::string text;
    const char* error;  // nullptr: the document is read
  };
  // With ten aliases per list, five levels unfold to 123,456 values and six to 1,234,567, so the
  // default budget lies between them. For depth, a foreign tag adds a level of its own: 126 lists
  // around one make 127 and pass, 127 make 128 and fail. Tagged collections therefore cost two
  // levels each, 126 for 63 lists and 128 for 64 maps.
  const std::vector<Case> cases = {
      {"alias lists 5 deep", alias_bomb(5, 10), nullptr},
      {"alias lists 6 deep", alias_bomb(6, 10), "node budget exceeded"},
      {"alias lists 7 deep", alias_bomb(7, 10), "node budget exceeded"},
      {"alias lists 7 deep, narrow", alias_bomb(7, 9), "node budget exceeded"},
      {"126 sequences around a foreign tag", repeated(126, "[", "!u ~", "]"), nullptr},
      {"127 sequences around a foreign tag", repeated(127, "[", "!u ~", "]"), "recursion limit exceeded"},
      {"63 tagged sequences", repeated(63, "!t [", "", "]"), nullptr},
      {"100 tagged sequences", repeated(100, "!t [", "", "]"), "recursion limit exceeded"},
      {"tagged maps", repeated(64, "!t {k: ", "1", "}"), "recursion limit exceeded"},
      {"NUL inside a value", "k: a\0_b\n"s, "document holds a NUL character"},
      {"NUL after the first character", "a\0b: c\n"s, "document holds a NUL character"},
      {"UTF-16 text with its byte-order mark", "\xFF\xFEk\0:\0 \0v\0"s, "document holds a NUL character"},
      {"UTF-16 byte-order mark alone", "\xFF\xFEk: v\n", "document is not valid UTF-8"},
      {"big-endian byte-order mark", "\xFE\xFFk: v\n", "document is not valid UTF-8"},
      {"Latin-1 byte", "k: caf\xE9\n", "document is not valid UTF-8"},
      {"encoded surrogate", "k: \xED\xA0\x80\n", "document is not valid UTF-8"},
      {"overlong form", "k: \xC0\xAF\n", "document is not valid UTF-8"},
      {"escaped lone surrogate", "k: \"\\uD800\"\n", "invalid unicode: 55296 at line 1 column 11"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBFk: v\n", nullptr},
  };
  // NUL is reported ahead of bad UTF-8: the UTF-16 text breaks both rules and gets the NUL
  // message, while its byte-order mark alone gets the other. The escaped surrogate is plain ASCII
  // in the source, so it passes both byte checks and is refused by the YAML parser, with a
  // position.
  for (const auto& c : cases) {
    const auto r = parse_to_json(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      // What the reader accepts, the JSON reader must accept back.
      const auto back = json_parse(json_dump(*r));
      ASSERT_TRUE(back.has_value()) << c.what << ": " << back.error().text();
      EXPECT_EQ(*back, *r) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(ToJson, RefusesStringsThatAreNotUtf8) {
  using namespace std::string_literals;
  // The nodes are built in memory because parse_to_json would refuse such bytes before to_json saw
  // them. Value, key and tag each carry a bad byte, as all three end up as JSON strings.
  YAML::Node value;
  value["k"] = "caf\xE9";
  YAML::Node key;
  key["\xFF"] = 1;
  YAML::Node tag = YAML::Load("!x 1");
  tag.SetTag("!\xC0");
  // Read without the text check, NUL makes the reader produce bytes that are not UTF-8.
  for (const YAML::Node& node : {value, key, tag, YAML::Load("k: a\0_b\n"s)}) {
    const auto r = to_json(node);
    ASSERT_FALSE(r.has_value()) << YAML::Dump(node);
    EXPECT_EQ(r.error(), "string is not valid UTF-8");
  }
}

TEST(ParseToJson, TheNodeBudgetGrowsWithTheDocument) {
  // 14 nodes written (keys included), 32 values once the aliases are followed.
  const std::string doc = "a: &a [1, 2, 3, 4, 5, 6, 7, 8, 9]\nb: [*a, *a]\n";
  // The 32 are the root, list a with its nine items (10), list b (1) and two unfolded copies of a
  // (20). Mapping keys are not charged here, although they count as written nodes.
  EXPECT_TRUE(parse_to_json(doc, YamlLimits{.min_node_budget = 32, .nodes_per_own_node = 1}));
  EXPECT_EQ(parse_to_json(doc, YamlLimits{.min_node_budget = 31, .nodes_per_own_node = 1}).error(),
            "node budget exceeded");
  // The budget is the larger of the minimum and the factor times the 14 written nodes: 3 gives 42,
  // which is enough, and 2 gives 28, which is not.
  EXPECT_TRUE(parse_to_json(doc, YamlLimits{.min_node_budget = 0, .nodes_per_own_node = 3}));
  EXPECT_EQ(parse_to_json(doc, YamlLimits{.min_node_budget = 0, .nodes_per_own_node = 2}).error(),
            "node budget exceeded");
  EXPECT_EQ(to_json(YAML::Load(doc), 31).error(), "node budget exceeded");
}

TEST(ParseToJson, ReadsTheFirstDocumentAndReportsSyntaxErrorsWithTheirPosition) {
  EXPECT_EQ(parse_to_json("a: [1, {b: c}]\n").value(), Json::parse(R"({"a": [1, {"b": "c"}]})"));
  EXPECT_EQ(parse_to_json("").value(), Json(nullptr));
  // Later documents in the stream are ignored here, whereas load_document refuses such a stream.
  EXPECT_EQ(parse_to_json("1\n---\n2\n").value(), Json(1u));
  const auto bad = parse_to_json("a: [1, 2\nb: 3\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find(" at line "), std::string::npos) << bad.error();
}

TEST(ScalarToJson, NonFiniteFloatsBecomeNull) {
  // JSON has no way to write infinity or NaN.
  EXPECT_EQ(scalar_to_json(std::numeric_limits<double>::infinity()), Json(nullptr));
  EXPECT_EQ(scalar_to_json(std::nan("")), Json(nullptr));
  EXPECT_EQ(scalar_to_json(I{-3}), Json(-3));
  EXPECT_EQ(scalar_to_json(std::string("x")), Json("x"));
}

}  // namespace
}  // namespace nuvro::yaml
