/*
 * Checks the readers that turn parsed JSON into typed values, and above all the exact text of
 * their errors. read_record matches object members or list elements to a table of fields and hands
 * each one, with its index, to a callback; assign stores what a scalar reader returns or passes
 * its error on. The enum, tagged and untagged readers choose a variant first and leave its content
 * to further readers. ReadMode says where a value came from, which changes some texts and some
 * accepted forms. Json visits keys in sorted order, while JsonOrdered keeps text order and
 * repeated keys, so tests about either use parse_ordered.
 */
#include "engine/base/record_reader.hpp"

#include <optional>
#include <variant>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/support/json.hpp"

namespace nuvro {
namespace {

using test_support::parse;
using test_support::parse_ordered;

// A small record: two required texts, a defaulted flag between them and a trailing count.
struct Mount {
  std::string source;
  bool read_only = false;
  std::string target;
  // Stays empty both when the field is absent and when it is null.
  std::optional<std::uint32_t> limit;
};

// A template so that the same reader serves Json and JsonOrdered; the tests compare how the two
// order and repeat keys.
template <JsonNode J>
ReadResult<Mount> read_mount(const J& v, ReadMode mode = ReadMode::Value) {
  // The position in this table is the index passed to the callback and also the position in the
  // list form, so its order must match the switch below. A false marks a field that may be left
  // out.
  static constexpr FieldSpec kFields[] = {{"source"}, {"read_only", false}, {"target"}, {"limit", false}};
  static constexpr RecordSpec kSpec{"struct Mount", kFields};
  // The callback does not run for absent fields, so the values set here are the defaults the
  // caller gets.
  Mount m;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const J& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(m.source, read_string(x));
      case 1: return assign(m.read_only, read_bool(x));
      case 2: return assign(m.target, read_path(x));
      default: return assign(m.limit, read_optional(x, [](const J& y) { return read_u32(y); }));
    }
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

// Folds success into "ok" so that good and bad inputs can share one comparison.
std::string mount_error(std::string_view text, ReadMode mode = ReadMode::Value) {
  const auto r = read_mount(parse(text), mode);
  return r ? "ok" : r.error().message;
}

TEST(ReadRecord, ObjectFormReadsFieldsAndSkipsUnknownKeys) {
  // Members come in another order than declared, and the unknown "extra" holds nested values,
  // which are skipped without being read.
  const auto m = read_mount(parse(R"({"target":"/t","extra":[1,{}],"source":"/s","read_only":true})"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->source, "/s");
  EXPECT_EQ(m->target, "/t");
  EXPECT_TRUE(m->read_only);
  EXPECT_FALSE(m->limit);
  const auto plain = read_mount(parse(R"({"source":"a","target":"b","limit":null})"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->read_only);
  EXPECT_FALSE(plain->limit);
}

TEST(ReadRecord, FailuresUseTheFixedTexts) {
  // An input and its whole message. The texts are compared in full, so any change of wording shows
  // up here.
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"{}", "missing field `source`"},
      {R"({"source":"a"})", "missing field `target`"},
      {R"({"source":null,"target":"b"})", "invalid type: null, expected a string"},
      // Keys are visited in byte order, so the first bad key in that order is reported, and
      // a missing field only once every present key read cleanly.
      {R"({"target":2,"source":1})", "invalid type: integer `1`, expected a string"},
      {R"({"target":"b","source":"a","read_only":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"target":7})", "invalid type: integer `7`, expected path string"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit":4294967296,"source":"a","target":"b"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"limit":10.0,"source":"a","target":"b"})", "invalid type: floating point `10.0`, expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct Mount"},
      {"5", "invalid type: integer `5`, expected struct Mount"},
      {"-5", "invalid type: integer `-5`, expected struct Mount"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Mount"},
      {"true", "invalid type: boolean `true`, expected struct Mount"},
      {"null", "invalid type: null, expected struct Mount"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, as all cases share one assertion.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mount_error(c.text), c.message);
  }
}

TEST(ReadRecord, ListFormGivesTheFieldsInDeclarationOrder) {
  const auto m = read_mount(parse(R"(["/s", true, "/t", 3])"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->source, "/s");
  EXPECT_TRUE(m->read_only);
  EXPECT_EQ(m->target, "/t");
  // A list has no names, so the fourth element reaches limit purely by its place.
  EXPECT_EQ(m->limit, 3u);
  // Defaulted fields past the end take their defaults.
  EXPECT_EQ(mount_error(R"(["/s", false, "/t"])"), "ok");
}

TEST(ReadRecord, ListFormLengthFailuresNameTheMissingFieldsPosition) {
  // The defaulted read_only stands between: one element present, yet the missing target is
  // the field at position 2.
  EXPECT_EQ(mount_error(R"(["/s"])"), "invalid length 2, expected struct Mount with 4 elements");
  // Here the first field, source, is already missing, so its position 0 is reported. The 4 counts
  // all declared fields, defaulted ones included.
  EXPECT_EQ(mount_error("[]"), "invalid length 0, expected struct Mount with 4 elements");
  // An element's own failure comes before the length check.
  EXPECT_EQ(mount_error("[1]"), "invalid type: integer `1`, expected a string");
  // A fifth element for four fields. The mode picks the wording: a plain value speaks of fewer
  // elements, a value set aside of the expected count, and text of trailing characters.
  EXPECT_EQ(mount_error(R"(["a",false,"b",null,"extra"])"), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(mount_error(R"(["a",false,"b",null,"extra"])", ReadMode::SetAside),
            "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(read_mount(parse_ordered(R"(["a",false,"b",null,"extra"])"), ReadMode::Text).error().message,
            "trailing characters");
}

// Counts of one need "1 element" in both the too-short and the too-long message.
TEST(ReadRecord, OneFieldRecordsUseTheSingularTexts) {
  static constexpr FieldSpec kFields[] = {{"url"}};
  static constexpr RecordSpec kSpec{"struct variant SandboxBackendSel::Remote", kFields};
  // Only the length messages matter, so the text is read and dropped; it is still read, because a
  // failing element would be reported before the length.
  const auto read = [](const Json& v, ReadMode mode) {
    return read_record(v, kSpec, mode, [](std::size_t, const Json& x) -> ReadResult<void> {
      std::string ignored;
      return assign(ignored, read_string(x));
    });
  };
  EXPECT_EQ(read(parse("[]"), ReadMode::Value).error().message,
            "invalid length 0, expected struct variant SandboxBackendSel::Remote with 1 element");
  EXPECT_EQ(read(parse(R"(["a","b"])"), ReadMode::SetAside).error().message,
            "invalid length 2, expected 1 element in sequence");
}

// With no required field, even an empty list is complete.
TEST(ReadRecord, ARecordOfDefaultsCompletesAnyShortArray) {
  static constexpr FieldSpec kFields[] = {{"a", false}, {"b", false}};
  static constexpr RecordSpec kSpec{"struct BudgetSpec", kFields};
  int seen = 0;
  const auto r = read_record(parse("[]"), kSpec, ReadMode::Value, [&](std::size_t, const Json&) -> ReadResult<void> {
    ++seen;
    return {};
  });
  EXPECT_TRUE(r);
  // No callback ran for the two absent fields. A caller therefore has to set its defaults before
  // reading, as read_mount does.
  EXPECT_EQ(seen, 0);
}

TEST(ReadRecord, ObjectOnlyRecordsRefuseTheListForm) {
  static constexpr FieldSpec kFields[] = {{"prompt"}};
  // With the list form turned off, a list fails by its kind before its elements are looked at; the
  // one string would otherwise have fitted the field prompt.
  static constexpr RecordSpec kSpec{"struct QueryRequest", kFields, /*accepts_array=*/false};
  const auto r = read_record(parse(R"(["hi"])"), kSpec, ReadMode::Value,
                             [](std::size_t, const Json&) -> ReadResult<void> { return {}; });
  EXPECT_EQ(r.error().message, "invalid type: sequence, expected struct QueryRequest");
}

TEST(ReadRecord, TextIsReadInTextOrderAndRepeatedFieldsFail) {
  // The repeated key is only visible in the ordered form, which keeps both members. All three
  // values are valid, so the repetition alone causes the failure.
  EXPECT_EQ(read_mount(parse_ordered(R"({"source":"a","target":"b","source":"c"})"), ReadMode::Text).error().message,
            "duplicate field `source`");
  // An unknown key may repeat.
  EXPECT_TRUE(read_mount(parse_ordered(R"({"x":1,"source":"a","x":2,"target":"b"})"), ReadMode::Text));
  // The first bad member in the text is reported, not the first in key order.
  EXPECT_EQ(read_mount(parse_ordered(R"({"target":2,"source":1})"), ReadMode::Text).error().message,
            "invalid type: integer `2`, expected path string");
}

// Parsing and reading are two steps with two sources of position. A syntax error has its own place
// in the text, while a reading error comes from the parsed value, which has none, and so gets the
// place where the value ended.
TEST(ReadJsonText, SyntaxErrorsKeepTheirPositionAndReadingErrorsGetTheValuesEnd) {
  // The reader runs in Text mode on the ordered form, so a repeated field in the input is caught.
  const auto read = [](std::string_view text) {
    return read_json_text<Mount>(text, [](const JsonOrdered& v) { return read_mount(v, ReadMode::Text); });
  };
  const auto ok = read(R"({"source":"a","target":"b"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->target, "b");
  // The closing brace is character 14; the two blanks after it do not move the position.
  EXPECT_EQ(read(R"({"source":"a"}  )").error().text(), "missing field `target` at line 1 column 14");
  // The comma is character 14, but the error is placed at the brace in column 15, where it becomes
  // clear that no member follows. text() includes the position, while message, used below, leaves
  // it out.
  EXPECT_EQ(read(R"({"source":"a",})").error().text(), "trailing comma at line 1 column 15");
  EXPECT_EQ(read(R"({"source":"a","source":"a"})").error().message, "duplicate field `source`");
}

TEST(ReadScalar, UnsignedIntegersCheckKindThenWidth) {
  // One input read at two widths: the expected result of read_u64, then that of read_u8.
  struct Case {
    std::string text;
    std::string u64;
    std::string u8;
  };
  const Case cases[] = {
      {"5", "ok", "ok"},
      {"255", "ok", "ok"},
      {"256", "ok", "invalid value: integer `256`, expected u8"},
      {"18446744073709551615", "ok", "invalid value: integer `18446744073709551615`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u8"},
      {"10.0", "invalid type: floating point `10.0`, expected u64", "invalid type: floating point `10.0`, expected u8"},
      {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64",
       "invalid type: floating point `18446744073709552000.0`, expected u8"},
      {R"("5")", "invalid type: string \"5\", expected u64", "invalid type: string \"5\", expected u8"},
      {"[]", "invalid type: sequence, expected u64", "invalid type: sequence, expected u8"},
      {"{}", "invalid type: map, expected u64", "invalid type: map, expected u8"},
  };
  // A generic lambda, since the two readers return different result types.
  const auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json v = parse(c.text);
    // A wrong kind is an "invalid type" and a right kind out of range an "invalid value". So 10.0
    // fails by kind although it is whole, and -1 by value. 18446744073709551616 is one more than
    // 64 bits hold, is parsed as a floating point number, and is reported as such in rounded form.
    EXPECT_EQ(msg(read_u64(v)), c.u64);
    EXPECT_EQ(msg(read_u8(v)), c.u8);
  }
  // The largest value of each width must come through exactly; a detour through double would round
  // this one.
  EXPECT_EQ(*read_u64(parse("18446744073709551615")), 18446744073709551615u);
  EXPECT_EQ(*read_u32(parse("4294967295")), 4294967295u);
  // usize appears under its own name in the text, not as u64.
  EXPECT_EQ(read_usize(parse("-2")).error().message, "invalid value: integer `-2`, expected usize");
  EXPECT_EQ(read_u16(parse("65536")).error().message, "invalid value: integer `65536`, expected u16");
  // An integer built in code is stored signed; a non-negative one reads all the same.
  EXPECT_EQ(*read_u64(Json(7)), 7u);
}

TEST(ReadScalar, TextsBooleansAndDoublesAcceptOnlyTheirKind) {
  EXPECT_EQ(read_string(parse("1")).error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_path(parse("null")).error().message, "invalid type: null, expected path string");
  EXPECT_EQ(read_bool(parse("1")).error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_bool(parse(R"("true")")).error().message, "invalid type: string \"true\", expected a boolean");
  // Integers are accepted where a floating point number is wanted. The reverse is refused, as the
  // unsigned cases above show for 10.0.
  EXPECT_EQ(*read_f64(parse("5")), 5.0);
  EXPECT_EQ(*read_f64(parse("-5")), -5.0);
  // Compared with the float 0.1f: the result must be the value rounded to float, which differs
  // from the double 0.1.
  EXPECT_EQ(*read_f32(parse("0.1")), 0.1f);
  // A number inside a string is not converted, just as "true" is not taken for a boolean.
  EXPECT_EQ(read_f64(parse(R"("1.5")")).error().message, "invalid type: string \"1.5\", expected f64");
  EXPECT_EQ(read_f32(parse("false")).error().message, "invalid type: boolean `false`, expected f32");
}

TEST(DescribeValue, StringsAreQuotedWithDebugEscapes) {
  // The expected side is a raw string, so its backslashes are literal: quote, backslash, newline,
  // tab and carriage return each come out as a two-character escape.
  EXPECT_EQ(describe_value(Json("a\"b\\c\n\t\r")), R"(string "a\"b\\c\n\t\r")");
  EXPECT_EQ(describe_value(Json(std::string("\x01\x7f", 2))), R"(string "\u{1}\u{7f}")");
  // The two UTF-8 bytes of the accented letter and the single quote pass through unescaped.
  EXPECT_EQ(describe_value(Json("caf\xC3\xA9 '")), "string \"caf\xC3\xA9 '\"");
  // Written out in full with no exponent, and with ".0" so that it can't be mistaken for an
  // integer.
  EXPECT_EQ(describe_value(Json(1e20)), "floating point `100000000000000000000.0`");
  EXPECT_EQ(describe_value(Json(-0.5)), "floating point `-0.5`");
  // Calls the number formatter directly, so the words "floating point" and the backquotes of
  // describe_value are missing.
  EXPECT_EQ(describe_float(std::nan("")), "NaN");
}

TEST(ReadCombinators, ListsMapsAndOptionals) {
  const auto u64 = [](const Json& x) { return read_u64(x); };
  EXPECT_EQ(*read_list(parse("[1,2,3]"), u64), (std::vector<std::uint64_t>{1, 2, 3}));
  // Reading stops at the first bad element: "x" is reported and the -1 after it is not reached.
  EXPECT_EQ(read_list(parse(R"([1,"x",-1])"), u64).error().message, "invalid type: string \"x\", expected u64");
  EXPECT_EQ(read_list(parse("{}"), u64).error().message, "invalid type: map, expected a sequence");
  EXPECT_EQ(read_list(parse("null"), u64).error().message, "invalid type: null, expected a sequence");
  const auto m = read_map(parse(R"({"b":2,"a":1})"), u64);
  ASSERT_TRUE(m);
  // The entries come out sorted by key, not in the order written.
  EXPECT_EQ(m->begin()->first, "a");
  EXPECT_EQ(read_map(parse("[]"), u64).error().message, "invalid type: sequence, expected a map");
  // Of a key repeated in text, the last value wins.
  const auto text_map = read_map(parse_ordered(R"({"a":1,"a":2})"), [](const JsonOrdered& x) { return read_u64(x); });
  EXPECT_EQ(text_map->at("a"), 2u);
  // Two layers: the read succeeded, and the value it yields is an empty optional. The dereference
  // removes the first layer only.
  EXPECT_EQ(*read_optional(parse("null"), u64), std::nullopt);
  EXPECT_EQ(*read_optional(parse("4"), u64), 4u);
  // Anything but null goes to the inner reader, whose error comes back unchanged.
  EXPECT_EQ(read_optional(parse("-4"), u64).error().message, "invalid value: integer `-4`, expected u64");
}

// The flag marks a variant that carries a value; the other two are bare names. read_enum returns
// an index into this table.
constexpr VariantName kModes[] = {{"fast"}, {"slow"}, {"custom", true}};

// Renders the outcome as the error text, the bare name, or name=value, so a value wrongly attached
// to a bare name would show.
std::string enum_result(const Json& v, ReadMode mode = ReadMode::Value) {
  const auto r = read_enum(v, kModes, mode);
  if (!r) return r.error().message;
  std::string out(kModes[r->variant].name);
  if (r->value) out += "=" + json_dump(*r->value);
  return out;
}

TEST(ReadEnum, NamesComeAsStringsOrOneKeyObjects) {
  // The same input in Value and in SetAside mode. The two differ only for {"slow":{}}, where an
  // empty map passes as "no value" once it was set aside.
  struct Case {
    std::string text;
    std::string value;
    std::string set_aside;
  };
  const Case cases[] = {
      {R"("fast")", "fast", "fast"},
      {R"({"slow":null})", "slow", "slow"},
      {R"({"slow":{}})", "invalid type: map, expected unit", "slow"},
      {R"({"slow":1})", "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"({"custom":{"k":1}})", "custom={\"k\":1}", "custom={\"k\":1}"},
      {R"("custom")", "invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant"},
      {R"("Fast")", "unknown variant `Fast`, expected one of `fast`, `slow`, `custom`",
       "unknown variant `Fast`, expected one of `fast`, `slow`, `custom`"},
      {R"({"nope":null})", "unknown variant `nope`, expected one of `fast`, `slow`, `custom`",
       "unknown variant `nope`, expected one of `fast`, `slow`, `custom`"},
      {"{}", "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"({"fast":null,"slow":null})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map", "invalid type: integer `5`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json v = parse(c.text);
    // Covers both directions of misuse: a bare name given a value, as in {"slow":1}, and "custom"
    // given none. Names are matched by exact case, so "Fast" is unknown, and an object must have
    // exactly one key.
    EXPECT_EQ(enum_result(v), c.value);
    EXPECT_EQ(enum_result(v, ReadMode::SetAside), c.set_aside);
  }
}

// The wording changes with the count: a lone name, two joined by "or", and from three on a list
// after "one of".
TEST(ExpectedNames, OneTwoOrManyNames) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"a", "b"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(expected_names(one), "`a`");
  EXPECT_EQ(expected_names(two), "`a` or `b`");
  EXPECT_EQ(expected_names(three), "one of `a`, `b`, `c`");
  // The name passed in appears in the text as it is; NoAlternativeReadingGivesTheUnionsText sees
  // the same sentence from read_untagged.
  EXPECT_EQ(untagged_mismatch("SystemPromptConfig").message,
            "data did not match any variant of untagged enum SystemPromptConfig");
}

// The order matters: a variant is reported as its index here, and a value set aside may name it by
// that number, so 1 means worktree and 2 docker.
constexpr std::string_view kIsolationNames[] = {"none", "worktree", "docker", "firecracker"};
// The key that holds the tag, the words used when the value is neither object nor list, and the
// variant names.
constexpr TaggedSpec kIsolation{"kind", "internally tagged enum IsolationSpec", kIsolationNames};

// Shows the chosen variant's name and the JSON that is left once the tag is taken out, which is
// what the variant's own reader will get.
std::string tagged_result(const Json& v, ReadMode mode = ReadMode::Value) {
  const auto r = read_tagged(v, kIsolation, mode);
  if (!r) return r.error().message;
  return std::string(kIsolationNames[r->variant]) + " " + json_dump(r->rest);
}

TEST(ReadTagged, TheTagNamesTheVariantAndTheRestIsSetAside) {
  // The same input in Value and in SetAside mode; the columns differ only where the tag is a
  // non-negative integer.
  struct Case {
    std::string text;
    std::string value;
    std::string set_aside;
  };
  const Case cases[] = {
      {R"({"kind":"docker","image":"x","mounts":[]})", R"(docker {"image":"x","mounts":[]})",
       R"(docker {"image":"x","mounts":[]})"},
      {R"(["docker","x",[]])", R"(docker ["x",[]])", R"(docker ["x",[]])"},
      {R"({"image":"x"})", "missing field `kind`", "missing field `kind`"},
      {"[]", "missing field `kind`", "missing field `kind`"},
      {R"({"kind":"vm"})", "unknown variant `vm`, expected one of `none`, `worktree`, `docker`, `firecracker`",
       "unknown variant `vm`, expected one of `none`, `worktree`, `docker`, `firecracker`"},
      // Only values set aside by an enclosing reader may name the variant by its index.
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier", "worktree {}"},
      {R"({"kind":4})", "invalid type: integer `4`, expected variant identifier",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier",
       "invalid type: null, expected variant identifier"},
      {R"([2,"x"])", "invalid type: integer `2`, expected variant identifier", R"(docker ["x"])"},
      {R"("docker")", "invalid type: string \"docker\", expected internally tagged enum IsolationSpec",
       "invalid type: string \"docker\", expected internally tagged enum IsolationSpec"},
      {"null", "invalid type: null, expected internally tagged enum IsolationSpec",
       "invalid type: null, expected internally tagged enum IsolationSpec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json v = parse(c.text);
    // In an object the tag is found by key and removed; in a list it is the first element, and the
    // rest is the shorter list. With four names the index 4 is just out of range and gets its own
    // message, while -1 is refused by kind in both modes.
    EXPECT_EQ(tagged_result(v), c.value);
    EXPECT_EQ(tagged_result(v, ReadMode::SetAside), c.set_aside);
  }
}

// Joins the two steps a real caller needs: read_tagged picks the variant, then read_record reads
// what is left.
TEST(ReadTagged, VariantFieldsAreReadFromTheSetAsideEntries) {
  static constexpr FieldSpec kDocker[] = {{"image"}, {"network", false}};
  static constexpr RecordSpec kDockerSpec{"struct variant IsolationSpec::Docker", kDocker};
  const auto read_docker = [](const Json& v) -> ReadResult<std::string> {
    auto t = read_tagged(v, kIsolation, ReadMode::Value);
    if (!t) return std::unexpected(t.error());
    std::string image;
    // The rest has been set aside by read_tagged, so it is read in SetAside mode whatever the mode
    // of the outer value. That is why the too-long list below gets the "elements in sequence"
    // text.
    auto r = read_record(t->rest, kDockerSpec, ReadMode::SetAside, [&](std::size_t f, const Json& x) -> ReadResult<void> {
      if (f == 0) return assign(image, read_string(x));
      // The flag is read although its value is dropped, so that a wrong kind in network still
      // fails.
      bool ignored = false;
      return assign(ignored, read_bool(x));
    });
    if (!r) return std::unexpected(r.error());
    return image;
  };
  EXPECT_EQ(*read_docker(parse(R"({"image":"alpine","kind":"docker"})")), "alpine");
  EXPECT_EQ(read_docker(parse(R"({"kind":"docker"})")).error().message, "missing field `image`");
  // The tag is no longer counted: one element written leaves a rest of length 0, and the four
  // elements of the last case leave 3.
  EXPECT_EQ(read_docker(parse(R"(["docker"])")).error().message,
            "invalid length 0, expected struct variant IsolationSpec::Docker with 2 elements");
  EXPECT_EQ(read_docker(parse(R"(["docker","a",true,"x"])")).error().message,
            "invalid length 3, expected 2 elements in sequence");
}

TEST(ReadTagged, ACatchAllVariantTakesUnknownTags) {
  static constexpr std::string_view names[] = {"system", "assistant", "other"};
  // The final 2 is the index of "other", the variant that takes any tag not in the list.
  static constexpr TaggedSpec spec{"type", "internally tagged enum AgentSdkMessage", names, 2};
  EXPECT_EQ(read_tagged(parse(R"({"type":"weird","x":1})"), spec, ReadMode::Value)->variant, 2u);
  EXPECT_EQ(read_tagged(parse(R"({"type":"assistant"})"), spec, ReadMode::Value)->variant, 1u);
  // The catch-all covers unknown names only; a tag that is no string still fails by kind.
  EXPECT_EQ(read_tagged(parse(R"({"type":5})"), spec, ReadMode::Value).error().message,
            "invalid type: integer `5`, expected variant identifier");
}

TEST(ReadTagged, ATagRepeatedInTextFails) {
  // The tag may not repeat even though both names are valid: neither the first nor the last one
  // wins.
  const auto r = read_tagged(parse_ordered(R"({"kind":"docker","image":"x","kind":"none"})"), kIsolation, ReadMode::Text);
  EXPECT_EQ(r.error().message, "duplicate field `kind`");
  // The other members keep their text order and repetitions for the variant's reader.
  const auto ok = read_tagged(parse_ordered(R"({"b":1,"kind":"none","a":2,"b":3})"), kIsolation, ReadMode::Text);
  ASSERT_TRUE(ok);
  // The rest keeps b twice and in place. Had it gone through the sorted form, the variant's reader
  // could no longer notice a repeated field.
  EXPECT_EQ(json_dump(ok->rest), R"({"b":1,"a":2,"b":3})");
}

// Two optional texts that a list must still hold, then a defaulted count.
struct Caption {
  std::optional<std::string> text;
  std::optional<std::string> alt;
  // The default of 1 differs from zero, so the expected results below show when it was kept.
  std::uint8_t size = 1;
};

ReadResult<Caption> read_caption(const Json& v, ReadMode mode = ReadMode::Value) {
  // The second flag says that an object may leave the field out, the third that a list must still
  // hold it. So {} is valid, while [] is too short.
  static constexpr FieldSpec kFields[] = {{"text", false, true}, {"alt", false, true}, {"size", false}};
  static constexpr RecordSpec kSpec{"struct Caption", kFields};
  Caption c;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(c.text, read_optional(x, [](const Json& y) { return read_string(y); }));
      case 1: return assign(c.alt, read_optional(x, [](const Json& y) { return read_string(y); }));
      default: return assign(c.size, read_u8(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

TEST(ReadRecord, FieldsNeededInTheListFormMayBeLeftOutOfAnObject) {
  // Unlike read_mount, success is spelled out with its values, as these cases are about which
  // fields kept their defaults.
  struct Case {
    const char* json;
    const char* outcome;  // "ok text|alt|size" or the message
  };
  const Case cases[] = {
      {R"({})", "ok -|-|1"},
      {R"({"alt":"a","size":3})", "ok -|a|3"},
      {R"({"text":null,"alt":null})", "ok -|-|1"},
      {R"([null, "a"])", "ok -|a|1"},
      {R"(["t", null, 2])", "ok t|-|2"},
      {R"([])", "invalid length 0, expected struct Caption with 3 elements"},
      {R"(["t"])", "invalid length 1, expected struct Caption with 3 elements"},
      // The element read comes before the length check.
      {R"([5])", "invalid type: integer `5`, expected a string"},
      {R"({"text":1,"alt":2})", "invalid type: integer `2`, expected a string"},
      {R"(["t", "a", 1, 0])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const auto r = read_caption(parse(c.json));
    // A dash stands for an empty optional: {"alt":"a","size":3} gives "ok -|a|3". Absent and null
    // texts both show as a dash. With both texts of the wrong kind, the message is about the
    // integer 2, because alt sorts before text.
    std::string got = r ? "ok " + r->text.value_or("-") + "|" + r->alt.value_or("-") + "|" + std::to_string(r->size)
                        : r.error().message;
    EXPECT_EQ(got, c.outcome) << c.json;
  }
}

// An untagged union of a bare count, a Mount, or a list of texts.
using Source = std::variant<std::uint32_t, Mount, std::vector<std::string>>;

// The readers are given in the order of the alternatives in Source, which is also the order in
// which they are tried. If modes is given, each attempt adds the mode it was called with, so its
// length tells how many alternatives were tried; it is not cleared here.
ReadResult<Source> read_source(const Json& v, std::vector<ReadMode>* modes = nullptr) {
  return read_untagged<Source>(
      v, "Source",
      [&](const Json& x, ReadMode mode) {
        if (modes) modes->push_back(mode);
        return read_u32(x);
      },
      [&](const Json& x, ReadMode mode) {
        if (modes) modes->push_back(mode);
        // Only the record reader takes the mode on; the count and the list of texts read the same
        // in every mode.
        return read_mount(x, mode);
      },
      [&](const Json& x, ReadMode mode) {
        if (modes) modes->push_back(mode);
        return read_list(x, [](const Json& y) { return read_string(y); });
      });
}

TEST(ReadUntagged, TheFirstAlternativeThatReadsWins) {
  std::vector<ReadMode> modes;
  auto n = read_source(parse("7"), &modes);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(std::get<0>(*n), 7u);
  // One entry: after the count was read, the Mount and the list were not tried. The mode is
  // SetAside although the caller passed a plain value.
  EXPECT_EQ(modes, std::vector<ReadMode>{ReadMode::SetAside});

  // Two elements read neither as a count nor as a Mount; the list of texts takes them.
  modes.clear();
  // As a Mount, "a" fits source but "b" is no boolean for read_only, so that attempt fails and the
  // next one starts from the whole value again.
  auto l = read_source(parse(R"(["a", "b"])"), &modes);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(std::get<2>(*l), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(modes, (std::vector<ReadMode>{ReadMode::SetAside, ReadMode::SetAside, ReadMode::SetAside}));

  // Both a Mount and a list of texts would read three texts; the Mount is declared first.
  auto m = read_source(parse(R"(["s", false, "t"])"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(std::get<1>(*m).target, "t");
}

TEST(ReadUntagged, NoAlternativeReadingGivesTheUnionsText) {
  // Each input fails all three readers. For instance -1 is an integer but below the range of u32,
  // the object lacks target, and the five-element list is too long for a Mount and holds more than
  // texts.
  for (const char* json : {"null", "-1", "1.5", R"({"source":"s"})", R"(["s", false, "t", 1, 2])", "[1]"}) {
    auto r = read_source(parse(json));
    ASSERT_FALSE(r) << json;
    // The errors of the single attempts are dropped; the caller sees just the name of the union.
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum Source") << json;
  }
}

// The wording for null depends on live NullAsUnitValue objects and not on an argument, so it
// reaches errors made deep inside other readers.
TEST(DescribeValue, NullIsAUnitValueOnlyInsideTheScope) {
  EXPECT_EQ(read_string(parse("null")).error().message, "invalid type: null, expected a string");
  {
    NullAsUnitValue outer;
    {
      NullAsUnitValue inner;
      EXPECT_EQ(read_string(parse("null")).error().message, "invalid type: unit value, expected a string");
    }
    // The inner scope has ended but the outer one still holds: leaving a nested scope must restore
    // the state it found, not switch the wording off.
    EXPECT_EQ(describe_value(parse("null")), "unit value");
    // The outermost value alone is described, so a null inside a list makes no difference.
    EXPECT_EQ(describe_value(parse("[null]")), "sequence");
  }
  EXPECT_EQ(describe_value(parse("null")), "null");
}

}  // namespace
}  // namespace nuvro
