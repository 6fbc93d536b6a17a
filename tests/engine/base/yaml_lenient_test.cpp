// The host's reading of whole documents (load_document, to_json_lenient) and the quoting
// block writer, which must read back as what it wrote.
#include "engine/base/json.hpp"
#include "engine/base/yaml.hpp"
#include "engine/base/yaml_writer.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace nuvro::yaml {
namespace {

// Each failed step is recorded as a non-fatal failure and yields null, so the caller's comparison
// still runs. The conversion spends the budget that came with the document.
Json lenient(std::string_view text) {
  auto doc = load_document(text);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  if (!doc) return nullptr;
  auto j = to_json_lenient(*doc->root, doc->node_budget);
  EXPECT_TRUE(j.has_value()) << j.error();
  return j ? *j : Json();
}

TEST(LoadDocument, EmptyAndCommentOnlyStreamsAreNullAndASecondDocumentIsRefused) {
  // None of these texts holds a node, yet the result still carries a root that can be
  // dereferenced, and that root is null.
  for (const char* text : {"", "# only a comment\n", "\n\n"}) {
    auto doc = load_document(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_TRUE(is_null(*doc->root)) << text;
  }
  auto two = load_document("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error(), "expected a single document in the stream");
  auto bad = load_document("a: [1\n");
  ASSERT_FALSE(bad.has_value());
  // Only the position marker is compared, which leaves the rest of the parser's wording free.
  EXPECT_NE(bad.error().find(" at line "), std::string::npos) << bad.error();
  // The explicit length of 4 keeps the NUL in the view; built from the bare literal, it would end
  // after the space.
  EXPECT_EQ(load_document(std::string_view("a: \0", 4)).error(), "document holds a NUL character");
}

TEST(ToJsonLenient, DropsForeignTagsWritesKeysAsTextAndKeepsTheLaterDuplicate) {
  // A foreign tag is dropped and the value typed as if untagged, so !x 5 is the number 5, while
  // the standard !!str still forces text.
  EXPECT_EQ(lenient("a: !custom {b: 1}\nc: !x 5\nd: !!str 5\n"),
            Json::parse(R"({"a": {"b": 1}, "c": 5, "d": "5"})"));
  // A key that is a list becomes its block text without the last line break, so [1, 2] turns into
  // "- 1\n- 2". A .nan key keeps its spelling, although the same word as a value becomes null.
  EXPECT_EQ(lenient("1: a\ntrue: b\n~: c\n1.5: d\n.nan: e\n[1, 2]: f\n"),
            Json::parse(R"({"1": "a", "true": "b", "null": "c", "1.5": "d", ".nan": "e", "- 1\n- 2": "f"})"));
  EXPECT_EQ(lenient("k: 1\nk: 2\n"), Json::parse(R"({"k": 2})"));
  EXPECT_EQ(lenient("n: .nan\ni: -.inf\n"), Json::parse(R"({"n": null, "i": null})"));
}

TEST(LoadDocument, ARedefinedAnchorHidesTheEarlierOneWithoutChangingIt) {
  // An alias is bound when it is read: b takes the list that x named at that point, and d takes
  // the 2 that x names later.
  EXPECT_EQ(lenient("a: &x [1]\nb: *x\nc: &x 2\nd: *x\n"), Json::parse(R"({"a": [1], "b": [1], "c": 2, "d": 2})"));
  // The inner &x replaces the name while its list is still open, so *x means 5 and not the
  // enclosing list, and no cycle arises.
  EXPECT_EQ(lenient("z: &x [&x 5, *x]\n"), Json::parse(R"({"z": [5, 5]})"));
  auto unknown = load_document("a: *nope\n");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unknown anchor nope");
}

TEST(ToJsonLenient, AnAliasCycleFailsInsteadOfRecursingForever) {
  // The alias points back at the list that holds it. Loading succeeds because the node graph is
  // finite; only walking it has no end, so the depth limit of the conversion has to stop it.
  auto doc = load_document("a: &x [1, *x]\n");
  ASSERT_TRUE(doc.has_value());
  auto j = to_json_lenient(*doc->root, doc->node_budget);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error(), "recursion limit exceeded");
}

TEST(ToJsonLenient, AKeyHoldingItselfThroughAnAliasIsDroppedNotWrittenOutLevelByLevel) {
  // Each level would quote the text of the level below it as a key, doubling it every time.
  auto doc = load_document("ra: &x [1R, ? *x]\n");
  ASSERT_TRUE(doc.has_value());
  auto j = to_json_lenient(*doc->root, doc->node_budget);
  ASSERT_TRUE(j.has_value()) << j.error();
  // The second element is a one-pair mapping whose key is the enclosing list, so the text of that
  // key would contain the same key again. One entry survives here, and the bound on its length
  // shows that the expansion was cut.
  const Json& inner = (*j)["ra"][1];
  ASSERT_TRUE(inner.is_object());
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_LE(inner.begin().key().size(), 1024u);
  // The key is a list holding one string of 1100 characters, so its text is longer than 1024. The
  // entry vanishes without an error and its neighbour k stays.
  auto long_key = load_document("? [" + std::string(1100, 'a') + "]\n: 1\nk: 2\n");
  ASSERT_TRUE(long_key.has_value());
  EXPECT_EQ(*to_json_lenient(*long_key->root, long_key->node_budget), Json::parse(R"({"k": 2})"));
}

TEST(ToJsonLenient, TheNodeBudgetIsSharedByEveryConversionOfOneDocument) {
  auto doc = load_document("a: [1, 2, 3]\nb: [4, 5, 6]\n");
  ASSERT_TRUE(doc.has_value());
  // A list of three costs four: itself and its items. The first conversion brings 6 down to 2
  // through the reference, and the second then needs 4 and fails.
  std::size_t budget = 6;
  const YAML::Node& root = *doc->root;
  EXPECT_TRUE(to_json_lenient(root["a"], budget).has_value());
  EXPECT_EQ(budget, 2u);
  auto second = to_json_lenient(root["b"], budget);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "node budget exceeded");
}

TEST(ToJsonLenient, KeysCountAgainstTheBudget) {
  // Each key aliases a list of ten, so the mapping grows well past what it writes itself.
  std::string text = "base: &b [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]\nm:\n";
  for (int i = 0; i < 50; ++i) text += "  ? [" + std::to_string(i) + ", *b]\n  : 1\n";
  // Each key unfolds to 13 nodes: its list, the number, the aliased list and ten items. Fifty keys
  // need 650, while the document itself writes 165, which is the budget at one per written node
  // because it exceeds the minimum of 100.
  auto doc = load_document(text, YamlLimits{.min_node_budget = 100, .nodes_per_own_node = 1});
  ASSERT_TRUE(doc.has_value());
  auto j = to_json_lenient(*doc->root, doc->node_budget);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error(), "node budget exceeded");
}

struct QuoteCase {
  const char* text;
  bool plain;
};

TEST(WriteBlock, QuotesEveryStringThatWouldNotReadBackAsItself) {
  // A colon or hash sign matters only beside a space or at an edge: "a:b" and "x#y" stay plain,
  // "a: b", "a:" and "a #b" do not. Some literals are split after a hex escape because a following
  // a or b would be read as another hex digit.
  const std::vector<QuoteCase> cases = {
      {"plain words", true}, {"a:b", true}, {"caf\u00e9", true}, {"x#y", true},
      {"2", false}, {"true", false}, {"", false}, {"0x1F", false}, {"null", false}, {"~", false},
      {"1.5", false}, {".inf", false}, {"a\nb", false}, {"a: b", false}, {"a #b", false},
      {"- a", false}, {"? a", false}, {"#a", false}, {"&a", false}, {"*a", false}, {"!a", false},
      {"'a'", false}, {"\"a\"", false}, {"[a]", false}, {"{a}", false}, {"a, b", false}, {"%a", false},
      {"@a", false}, {"`a", false}, {"|a", false}, {">a", false}, {" a", false}, {"a ", false},
      {"a:", false}, {"...", false}, {"---", false}, {"a\tb", false}, {"a\x01" "b", false},
      {"\u2028", false}, {"\xef\xbb\xbf" "a", false}, {"\xc2\x85", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_safe(c.text), c.plain) << c.text;
    Json doc = Json::object();
    // The text serves as key and as value, so one round trip covers both places where the writer
    // must decide about quotes.
    doc[c.text] = c.text;
    auto text = write_block(doc);
    ASSERT_TRUE(text.has_value()) << c.text;
    auto back = parse_to_json(*text);
    ASSERT_TRUE(back.has_value()) << *text << ": " << back.error();
    EXPECT_TRUE(json_strict_equal(*back, doc)) << *text;
  }
}

TEST(WriteBlock, NestedValuesReadBackEqualInTheirOwnMemberOrder) {
  // The ordered type keeps insertion order, and these names are deliberately not alphabetical, so
  // a writer that sorted them would fail the text checks below.
  JsonOrdered doc = JsonOrdered::object();
  doc["version"] = 1;
  doc["list"] = JsonOrdered::parse(R"([1, -2, 2.5, 1e20, true, null, "s", [], {}, [1, [2]], {"k": [3]}])");
  doc["empty"] = JsonOrdered::object();
  doc["a"] = JsonOrdered::parse(R"({"z": 1, "b": {"c": "multi\nline"}})");
  auto text = write_block(doc);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("version: 1\nlist:\n  - 1\n  - -2\n")) << *text;
  // Empty collections are written in flow form on the key's line, and a string with a line break
  // is double-quoted with an escape, so it stays on one line.
  EXPECT_NE(text->find("empty: {}\na:\n  z: 1\n  b:\n    c: \"multi\\nline\"\n"), std::string::npos) << *text;
  auto back = parse_to_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(json_strict_equal(*back, json_from_ordered(doc))) << *text;
}

TEST(WriteBlock, KeysBeyondTheImplicitKeyLimitAreWrittenExplicitly) {
  // YAML allows an implicit key at most 1024 characters. The first key has 1030, the second 1028
  // before its quotes, which the comma and space call for. Members are sorted, so the k key comes
  // first.
  Json doc = Json::object();
  doc[std::string(1030, 'k')] = Json::parse(R"({"x": [1, {"y": 2}]})");
  doc[std::string(1020, 'q') + ", quoted"] = 1;
  auto text = write_block(doc);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("? kkk")) << text->substr(0, 20);
  auto back = parse_to_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(json_strict_equal(*back, doc));
}

TEST(WriteBlock, TopLevelScalarsAndEmptyCollectionsAndItsFailures) {
  EXPECT_EQ(*write_block(Json("2")), "\"2\"\n");
  EXPECT_EQ(*write_block(Json::object()), "{}\n");
  EXPECT_EQ(*write_block(Json::array()), "[]\n");
  EXPECT_EQ(write_block(Json("\xff")).error(), "string is not valid UTF-8");
  // The 200 nested arrays must end in an error result, as the writer recurses once per level.
  Json deep = 1;
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  EXPECT_EQ(write_block(deep).error(), "recursion limit exceeded");
}

TEST(ScalarText, GivesTypedPlainTextThatTypesBackTheSame) {
  EXPECT_EQ(scalar_text(Null{}), "null");
  EXPECT_EQ(scalar_text(true), "true");
  EXPECT_EQ(scalar_text(std::uint64_t{7}), "7");
  EXPECT_EQ(scalar_text(std::int64_t{-7}), "-7");
  EXPECT_EQ(scalar_text(1e16), "1e16");
  // The exponent has to stay in the text: sixteen zeros written out after the 1 would be typed as
  // an unsigned integer, not as a double.
  EXPECT_EQ(resolve_plain(scalar_text(1e16)), Scalar(1e16));
  EXPECT_EQ(scalar_text(std::numeric_limits<double>::infinity()), ".inf");
}

}  // namespace
}  // namespace nuvro::yaml
