/*
 * Reads JSON text into CliRequest and ConceptProjection and checks both the resulting values and
 * the exact refusal messages. Text is parsed first, then handed to the record's deserialize, which
 * gives either the record or an error with a message. Records can be written as objects or as
 * lists by position, and the tests cover both forms, the defaults for what is left out, and which
 * problem is reported when there are several. The refusal tables hold full messages, so a change
 * of wording fails them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/coding_cli/request.hpp"

namespace nuvro::coding_cli {
namespace {

// Bad JSON marks the test as failed but does not stop it, since the ASSERT macros can't be used in
// a function that returns a value. The caller goes on with a null value, so a typo in a table row
// shows up first as this failure and then as a refusal about null.
Json parse(std::string_view text) {
  auto v = json_parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

ReadResult<CliRequest> read(std::string_view text) { return CliRequest::deserialize(parse(text)); }

// Plain pointers to literals let the tables be static constexpr.
struct Refusal {
  const char* json;
  const char* message;
};

// A row that is wrongly accepted ends this helper at once, because error() may only be read after
// a refusal, so the rows after it are not tried. The calling test still continues. A wrong message
// is only recorded, and the loop goes on.
void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    auto r = read(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

TEST(CliRequestTest, TheSmallestRequestTakesEveryDefault) {
  auto r = read(R"({"vendor": "claude", "workdir": "/w"})");
  ASSERT_TRUE(r) << r.error().message;
  // Only the two required fields are set here, so the comparison holds each other field to the
  // default of a newly made CliRequest.
  CliRequest want;
  want.vendor = VendorKind::Kind::Claude;
  want.workdir = "/w";
  EXPECT_EQ(*r, want);
  // Comparing with a default object can't notice that a default itself has changed, so the
  // important ones are spelled out as well.
  EXPECT_EQ(r->mode, CliMode::Headless);
  EXPECT_EQ(r->project.skills.size(), 0u);
  EXPECT_TRUE(std::holds_alternative<LocalIsolation>(r->isolation));
}

// The text also has an "unknown" key, which must be ignored rather than refused. The budget key is
// "wall_clock" while the member it fills is wall_clock_secs.
TEST(CliRequestTest, AFullRequestReadsEveryField) {
  auto r = read(R"({"vendor": {"other": "cli-x"}, "mode": "interactive", "prompt": "fix it", "workdir": "/w",
    "model": "m1", "allowed_tools": ["Read", "Grep"], "resume_session": "s1",
    "project": {"project_memory": "notes"},
    "isolation": {"kind": "docker", "image": "img", "mounts": [["/h", "/c"]], "env": {"B": "2", "A": "1"}, "network": null},
    "budget": {"wall_clock": 18446744073709551615, "max_tokens": 10},
    "metadata": {"z": [1, {"b": null}], "a": 1.5}, "unknown": {"anything": 1}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->vendor, VendorKind::other("cli-x"));
  EXPECT_EQ(r->mode, CliMode::Interactive);
  EXPECT_EQ(r->prompt, "fix it");
  EXPECT_EQ(r->model, "m1");
  EXPECT_EQ(r->allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_EQ(r->resume_session, "s1");
  EXPECT_EQ(r->project.project_memory, "notes");
  // get_if gives null when another alternative is held, so the assertion protects the dereferences
  // below.
  auto* d = std::get_if<DockerIsolation>(&r->isolation);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->image, "img");
  ASSERT_EQ(d->mounts.size(), 1u);
  // The mount was written as the two-element list ["/h", "/c"]; the third position, read_only,
  // falls back to false.
  EXPECT_EQ(d->mounts[0], (DockerMount{"/h", "/c", false}));
  // The text has B before A. Finding A first shows that the order comes from the map's sorting and
  // not from the input.
  EXPECT_EQ(d->env.begin()->first, "A");
  EXPECT_FALSE(d->network);
  // This is the largest 64-bit value; a reader that went through double could not return it
  // exactly.
  EXPECT_EQ(r->budget.wall_clock_secs, 18446744073709551615ull);
  EXPECT_EQ(r->budget.max_tokens, 10u);
  EXPECT_FALSE(r->budget.max_money_micro_usd);
  EXPECT_EQ(r->metadata.begin()->first, "a");
  // Metadata values stay as raw JSON, so a null nested inside one survives.
  EXPECT_EQ(json_dump(r->metadata.at("z")), R"([1,{"b":null}])");
}

// A bad value is reported before a missing field: {"mode": "batch"} complains about the mode
// although vendor and workdir are absent too. The order in the text does not decide between two
// bad values, as "prompt" is written before "mode" and yet the mode is named. Of the missing
// fields, vendor comes before workdir.
TEST(CliRequestTest, RefusalsNameTheFirstBadKeyThenTheMissingOnes) {
  // Leaving a defaulted key out is fine, but giving it null is refused unless the field is
  // optional. In a list that is too short, the reported length is the position of the first
  // required element that is missing, not the number given: ["claude"] says 3, because mode and
  // prompt can default and workdir sits at index 3. A list that is too long reports its real
  // length, 12 for twelve elements.
  static constexpr Refusal kCases[] = {
      {R"({"workdir": "/w"})", "missing field `vendor`"},
      {R"({})", "missing field `vendor`"},
      {R"({"vendor": "claude"})", "missing field `workdir`"},
      {R"({"mode": "batch"})", "unknown variant `batch`, expected `headless` or `interactive`"},
      {R"({"vendor": "claude", "workdir": "/w", "prompt": 1, "mode": "x"})",
       "unknown variant `x`, expected `headless` or `interactive`"},
      {R"({"vendor": "Claude", "workdir": "/w"})",
       "unknown variant `Claude`, expected one of `claude`, `codex`, `antigravity`, `cursor`, `aider`, `other`"},
      {R"({"vendor": "other", "workdir": "/w"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"vendor": {"other": 3}, "workdir": "/w"})", "invalid type: integer `3`, expected a string"},
      {R"({"vendor": null, "workdir": "/w"})", "invalid type: null, expected string or map"},
      {R"({"vendor": "claude", "workdir": "/w", "mode": null})", "invalid type: null, expected string or map"},
      {R"({"vendor": "claude", "workdir": null})", "invalid type: null, expected path string"},
      {R"({"vendor": "claude", "workdir": "/w", "prompt": null})", "invalid type: null, expected a string"},
      {R"({"vendor": "claude", "workdir": "/w", "allowed_tools": null})", "invalid type: null, expected a sequence"},
      {R"({"vendor": "claude", "workdir": "/w", "allowed_tools": [1]})", "invalid type: integer `1`, expected a string"},
      {R"({"vendor": "claude", "workdir": "/w", "project": null})", "invalid type: null, expected struct ConceptProjection"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": null})",
       "invalid type: null, expected internally tagged enum IsolationSpec"},
      {R"({"vendor": "claude", "workdir": "/w", "budget": null})", "invalid type: null, expected struct BudgetSpec"},
      {R"({"vendor": "claude", "workdir": "/w", "metadata": null})", "invalid type: null, expected a map"},
      {R"(["claude"])", "invalid length 3, expected struct CliRequest with 11 elements"},
      {R"([])", "invalid length 0, expected struct CliRequest with 11 elements"},
      {R"(["claude", "headless", "p"])", "invalid length 3, expected struct CliRequest with 11 elements"},
      {R"(["claude", "headless", "", "/w", null, [], null, {}, {"kind": "local"}, {}, {}, 1])",
       "invalid length 12, expected fewer elements in array"},
      {R"("claude")", "invalid type: string \"claude\", expected struct CliRequest"},
  };
  expect_refusals(kCases);
}

// The vendor may be a bare string or a map with one key, and a built-in kind takes null as that
// key's value. The map form is needed for "other", which must carry a text.
TEST(CliRequestTest, ANamedVendorMayComeAsAOneKeyMapAndListsReadByPosition) {
  auto r = read(R"({"vendor": {"claude": null}, "workdir": "/w"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vendor, VendorKind(VendorKind::Kind::Claude));
  // In list form the order of the fields is part of the format: vendor, mode, prompt, workdir,
  // model, allowed tools, session, project, isolation, budget, metadata. Moving one would silently
  // give old lists another meaning or refuse them.
  auto list = read(R"(["codex", "interactive", "p", "/w", null, ["Read"], "s", {}, {"kind": "local"}, {}, {"k": 1}])");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->vendor, VendorKind(VendorKind::Kind::Codex));
  EXPECT_EQ(list->workdir, "/w");
  EXPECT_EQ(list->resume_session, "s");
  EXPECT_EQ(list->metadata.size(), 1u);
}

TEST(CliRequestTest, BudgetAndIsolationKeepTheirOwnTexts) {
  // A number of the right type but outside the range is an "invalid value", such as -1 for a u64,
  // while 1.5 or "5" is an "invalid type"; strings are not converted. Messages name the inner
  // field without its path, so a docker isolation without an image says just "missing field
  // `image`". For ["docker"] the tag is taken off first, which is why the reported length is 0 and
  // not 1.
  static constexpr Refusal kCases[] = {
      {R"({"vendor": "claude", "workdir": "/w", "budget": {"wall_clock": 1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"vendor": "claude", "workdir": "/w", "budget": {"max_tokens": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"vendor": "claude", "workdir": "/w", "budget": {"max_money_micro_usd": "5"}})",
       "invalid type: string \"5\", expected u64"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": "docker"})",
       "invalid type: string \"docker\", expected internally tagged enum IsolationSpec"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {}})", "missing field `kind`"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"kind": "vm"}})",
       "unknown variant `vm`, expected `local` or `docker`"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"kind": "docker"}})", "missing field `image`"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": ["docker"]})",
       "invalid length 0, expected struct variant IsolationSpec::Docker with 4 elements"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"kind": "docker", "image": "i", "mounts": [[]]}})",
       "invalid length 0, expected struct DockerMount with 3 elements"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"kind": "docker", "image": "i", "mounts": [["/h"]]}})",
       "invalid length 1, expected struct DockerMount with 3 elements"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"kind": "docker", "image": "i", "mounts": ["/h"]}})",
       "invalid type: string \"/h\", expected struct DockerMount"},
      {R"({"vendor": "claude", "workdir": "/w", "isolation": {"kind": "docker", "image": "i", "env": {"A": 1}}})",
       "invalid type: integer `1`, expected a string"},
  };
  expect_refusals(kCases);
  // An empty budget equals the default one, and the local isolation ignores a key it does not
  // know.
  auto empty = read(R"({"vendor": "claude", "workdir": "/w", "budget": {}, "isolation": {"kind": "local", "x": 1}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->budget, BudgetSpec{});
  auto mount = read(R"({"vendor": "claude", "workdir": "/w",
    "isolation": {"kind": "docker", "image": "i", "mounts": [{"host_path": "/h", "container_path": "/c"}]}})");
  ASSERT_TRUE(mount);
  // A mount that says nothing about read_only is writable, in the object form as in the list form.
  EXPECT_FALSE(std::get<DockerIsolation>(mount->isolation).mounts[0].read_only);
}

// A free-text vendor spelled like a built-in one is still a different vendor. Code that compares
// by text() alone would mix them up, since both give "claude"; the JSON form keeps them apart.
TEST(VendorKindTest, OtherKindsCompareAndShowByTheirText) {
  VendorKind other = VendorKind::other("claude");
  EXPECT_NE(other, VendorKind(VendorKind::Kind::Claude));
  // Unequal values may share a hash in general, so this is stricter than a hash map needs. It
  // shows that the hash covers the kind as well as the text.
  EXPECT_NE(std::hash<VendorKind>{}(other), std::hash<VendorKind>{}(VendorKind::Kind::Claude));
  EXPECT_EQ(other, VendorKind::other("claude"));
  EXPECT_EQ(other.text(), "claude");
  EXPECT_EQ(json_dump(other.to_json()), R"({"other":"claude"})");
  EXPECT_EQ(json_dump(VendorKind(VendorKind::Kind::Antigravity).to_json()), R"("antigravity")");
}

// ---- projection ------------------------------------------------------------------------

ReadResult<ConceptProjection> project(std::string_view text) { return ConceptProjection::deserialize(parse(text)); }

// No field of a projection is required, so even the empty list is accepted, where an empty list
// for CliRequest is refused.
TEST(ConceptProjectionTest, EmptyFormsGiveEveryDefault) {
  for (auto text : {"{}", "[]"}) {
    auto p = project(text);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(*p, ConceptProjection{});
  }
  // Null means absent for optional fields such as these two. The policy itself is not optional,
  // and null in its place is refused.
  auto p = project(R"({"persona": null, "policy": {"max_tokens_per_call": null}})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->persona);
  EXPECT_FALSE(p->policy.max_tokens_per_call);
}

// Object and list forms can be mixed at each level, even between neighbours in one array, since
// each element is read by its own shape.
TEST(ConceptProjectionTest, NestedRecordsReadInBothForms) {
  auto p = project(R"({
    "persona": ["I am"],
    "skills": [{"id": "s", "name": "S", "instruction_fragment": "do", "description": {"ignored": true}},
               ["t", "T", "x", ["k"], 9, ["Bash"]]],
    "policy": [["Read"], ["m"], true, 7],
    "toolsets": [["ts"], {"id": "u", "mcp_servers": [{"name": "n", "command": "c", "env": {"B": "2", "A": "1"}}, ["n2", "c2"]],
                 "tool_names": ["a"]}],
    "project_memory": "mem"})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->persona, (PersonaSnapshot{"I am", {}, std::nullopt}));
  ASSERT_EQ(p->skills.size(), 2u);
  // The first skill gives no priority and gets 5. Its "description" is an object, which does no
  // harm because unknown keys are skipped whatever their type.
  EXPECT_EQ(p->skills[0], (SkillSnapshot{"s", "S", "do", {}, 5, {}}));
  // By position, the fourth element is a list of strings, the fifth is the priority 9 and the
  // sixth is another list of strings.
  EXPECT_EQ(p->skills[1], (SkillSnapshot{"t", "T", "x", {"k"}, 9, {"Bash"}}));
  EXPECT_EQ(p->policy, (PolicySnapshot{{"Read"}, {"m"}, true, 7u}));
  ASSERT_EQ(p->toolsets.size(), 2u);
  EXPECT_EQ(p->toolsets[0], (ToolSetSnapshot{"ts", {}, {}}));
  ASSERT_EQ(p->toolsets[1].mcp_servers.size(), 2u);
  EXPECT_EQ(p->toolsets[1].mcp_servers[0].env.begin()->first, "A");
  // Only the name and command are required, so a two-element list is enough and the last two
  // members stay empty.
  EXPECT_EQ(p->toolsets[1].mcp_servers[1], (McpServerSnapshot{"n2", "c2", {}, {}}));
  EXPECT_EQ(p->project_memory, "mem");
}

TEST(ConceptProjectionTest, RefusalsUseTheRecordsTexts) {
  struct Case {
    const char* json;
    // The integer rows sit just outside their ranges: 256 for a u8 and 4294967296, which is 2^32,
    // for a u32. 5.0 is refused by type although it is a whole number. A skill that lacks both id
    // and name reports id. The top-level list has five positions, so a sixth element is refused
    // even when the first five are fine.
    const char* message;
  } cases[] = {
      {R"({"policy": null})", "invalid type: null, expected struct PolicySnapshot"},
      {R"({"skills": null})", "invalid type: null, expected a sequence"},
      {R"({"toolsets": {}})", "invalid type: map, expected a sequence"},
      {R"({"project_memory": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"persona": []})", "invalid length 0, expected struct PersonaSnapshot with 3 elements"},
      {R"({"persona": {"salient_traits": []}})", "missing field `identity`"},
      {R"({"skills": [{"id": "s", "instruction_fragment": "x"}]})", "missing field `name`"},
      {R"({"skills": [{"instruction_fragment": "x"}]})", "missing field `id`"},
      {R"({"skills": [["a", "b"]]})", "invalid length 2, expected struct SkillSnapshot with 6 elements"},
      {R"({"skills": [{"id": "s", "name": "n", "instruction_fragment": "x", "priority": 256}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"skills": [{"id": "s", "name": "n", "instruction_fragment": "x", "priority": -1}]})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"skills": [{"id": "s", "name": "n", "instruction_fragment": "x", "priority": 5.0}]})",
       "invalid type: floating point `5.0`, expected u8"},
      {R"({"policy": {"max_tokens_per_call": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"policy": {"auto_approve_unrestricted": "yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"toolsets": [[]]})", "invalid length 0, expected struct ToolSetSnapshot with 3 elements"},
      {R"({"toolsets": [{"id": "t", "mcp_servers": [{"name": "n"}]}]})", "missing field `command`"},
      {R"({"toolsets": [{"id": "t", "mcp_servers": [["n"]]}]})",
       "invalid length 1, expected struct McpServerSnapshot with 4 elements"},
      {R"({"toolsets": [{"id": "t", "mcp_servers": [{"name": "n", "command": "c", "env": {"A": 1}}]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"toolsets": [{"id": "t", "mcp_servers": [{"name": "n", "command": "c", "env": []}]}]})",
       "invalid type: sequence, expected a map"},
      {R"([null, [], {}, [], null, 1])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct ConceptProjection"},
  };
  // This is the same check as expect_refusals but through project, and here a wrongly accepted row
  // ends the whole test.
  for (const auto& c : cases) {
    auto p = project(c.json);
    ASSERT_FALSE(p) << c.json;
    EXPECT_EQ(p.error().message, c.message) << c.json;
  }
}

TEST(ConceptProjectionTest, SharedListAndMapReaders) {
  EXPECT_EQ(deserialize_string_vec(parse(R"(["a", "b"])")), (std::vector<std::string>{"a", "b"}));
  // An empty object does not pass for an empty list, nor an empty list for an empty map below; the
  // shape is checked even when there is nothing to read.
  EXPECT_EQ(deserialize_string_vec(parse("{}")).error().message, "invalid type: map, expected a sequence");
  auto m = deserialize_string_map_value(parse(R"({"b": "2", "a": "1"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin()->first, "a");
  EXPECT_EQ(deserialize_string_map_value(parse("[]")).error().message, "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace nuvro::coding_cli
