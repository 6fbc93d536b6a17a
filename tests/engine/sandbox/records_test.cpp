// Sandbox records: the request reader's texts, profiles and languages, the resource rule, the
// dictionary forms of results and events, selection and error texts.
#include <gtest/gtest.h>

#include <string>

#include "engine/base/json.hpp"
#include "tests/engine/support/json.hpp"
#include "engine/sandbox/records.hpp"

namespace nuvro::sandbox {
namespace {

using test_support::parse;

// Both members point at string literals, which last for the whole run, so gtest can copy a case
// without owning any text.
struct BadRequestCase {
  const char* json;
  const char* message;
};

// The fixture keeps no state; it only gives the test body access to the current pair through
// GetParam.
class ExecRequestRejects : public ::testing::TestWithParam<BadRequestCase> {};

// The whole message is compared, so a change of wording in the reader fails here. The fatal
// assertion comes first because error() may only be asked of a result that holds no request; the
// JSON is printed to tell the cases apart.
TEST_P(ExecRequestRejects, WithTheReaderMessage) {
  auto r = read_exec_request(parse(GetParam().json));
  ASSERT_FALSE(r.has_value()) << GetParam().json;
  EXPECT_EQ(r.error().message, GetParam().message);
}

// With both required fields absent, `language` is the one reported. The list form is judged by
// length: zero or one element is too short, and seven is one more than the record's six. For
// `timeout_secs`, -1 is an integer with a bad value, while 1.5 is already the wrong type, so the
// two texts start differently. A language map must hold exactly one key, hence the failure for
// python plus js.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecRequestRejects,
    ::testing::Values(
        BadRequestCase{R"({})", "missing field `language`"},
        BadRequestCase{R"({"code": "x"})", "missing field `language`"},
        BadRequestCase{R"({"language": "python"})", "missing field `code`"},
        BadRequestCase{R"(["bash"])", "invalid length 1, expected struct ExecRequest with 6 elements"},
        BadRequestCase{R"([])", "invalid length 0, expected struct ExecRequest with 6 elements"},
        BadRequestCase{R"(["bash", "ls", [], null, {}, null, 1])", "invalid length 7, expected fewer elements in array"},
        BadRequestCase{R"({"language": "cobol", "code": ""})",
                       "unknown variant `cobol`, expected one of `python`, `bash`, `js`, `rust`"},
        BadRequestCase{R"({"language": null, "code": ""})", "invalid type: null, expected string or map"},
        BadRequestCase{R"({"language": {"python": null, "js": null}, "code": ""})",
                       "invalid value: map, expected map with a single key"},
        BadRequestCase{R"({"language": "bash", "code": "", "timeout_secs": -1})",
                       "invalid value: integer `-1`, expected u64"},
        BadRequestCase{R"({"language": "bash", "code": "", "timeout_secs": 1.5})",
                       "invalid type: floating point `1.5`, expected u64"},
        BadRequestCase{R"({"language": "bash", "code": 5})", "invalid type: integer `5`, expected a string"},
        BadRequestCase{R"({"language": "bash", "code": "", "dependencies": [1]})",
                       "invalid type: integer `1`, expected a string"},
        BadRequestCase{R"({"language": "bash", "code": "", "env": {"A": 1}})",
                       "invalid type: integer `1`, expected a string"},
        BadRequestCase{R"("bash")", "invalid type: string \"bash\", expected struct ExecRequest"},
        BadRequestCase{R"(null)", "invalid type: null, expected struct ExecRequest"}));

TEST(ExecRequestReader, FillsDefaultsAndReadsBothForms) {
  // The raw string needs the delimiter `j` because the code value holds `)` followed by a quote,
  // which would end a plain raw string early. The unknown key `extra` must not make the read fail.
  auto dict = read_exec_request(parse(R"j({"language": "python", "code": "print(1)", "extra": 1})j"));
  ASSERT_TRUE(dict.has_value());
  EXPECT_EQ(dict->language, ExecLanguage::Python);
  EXPECT_EQ(dict->code, "print(1)");
  EXPECT_TRUE(dict->dependencies.empty());
  EXPECT_FALSE(dict->stdin_text.has_value());
  EXPECT_TRUE(dict->env.empty());
  EXPECT_FALSE(dict->timeout_secs.has_value());

  // The list form is positional, language first and then code. The last four elements may be left
  // out, so two elements must give the same request as the two-key dictionary.
  auto list = read_exec_request(parse(R"(["bash", "ls"])"));
  auto same = read_exec_request(parse(R"({"language": "bash", "code": "ls"})"));
  ASSERT_TRUE(list.has_value() && same.has_value());
  EXPECT_EQ(*list, *same);

  // A language may also be a map of one name to null. The timeout is the largest unsigned 64-bit
  // value, which a reader going through a signed integer or a double could not return exactly.
  auto full = read_exec_request(parse(
      R"({"language": {"rust": null}, "code": "fn main(){}", "dependencies": ["serde"], "stdin": "in",
          "env": {"B": "2", "A": "1"}, "timeout_secs": 18446744073709551615})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->language, ExecLanguage::Rust);
  EXPECT_EQ(full->stdin_text, "in");
  EXPECT_EQ(full->env.size(), 2u);
  EXPECT_EQ(full->timeout_secs, 18446744073709551615ull);

  // A null `stdin` reads as absent, not as an empty text.
  auto no_stdin = read_exec_request(parse(R"({"language": "js", "code": "", "stdin": null})"));
  ASSERT_TRUE(no_stdin.has_value());
  EXPECT_FALSE(no_stdin->stdin_text.has_value());
}

// The bash column is true in every row; the other columns vary by profile. The third row, for
// example, takes bash and rust and refuses python and js.
TEST(Profiles, PermitTheirLanguagesAndBashEverywhere) {
  using L = ExecLanguage;
  using P = SandboxProfile;
  // Rows: profiles in order; columns: python, bash, js, rust.
  const bool table[5][4] = {
      {true, true, false, false}, {false, true, true, false}, {false, true, false, true},
      {true, true, true, false},  {true, true, true, true}};
  // Plain integers are cast to the enums, so this relies on both enums counting from zero in the
  // order of the table. A sixth profile would make the loop read past the five rows: add its row
  // when kProfileCount grows. The language count 4 is written out and must be changed by hand.
  for (int p = 0; p < kProfileCount; ++p)
    for (int l = 0; l < 4; ++l)
      EXPECT_EQ(profile_permits(P(p), L(l)), table[p][l]) << profile_display_name(P(p)) << " " << language_display_name(L(l));
  // A single run gets the narrow profile of its language, except bash, which gets FullStack
  // although every profile permits it.
  EXPECT_EQ(one_shot_profile(L::Python), P::PythonOnly);
  EXPECT_EQ(one_shot_profile(L::Bash), P::FullStack);
  EXPECT_EQ(one_shot_profile(L::Js), P::NpmOnly);
  EXPECT_EQ(one_shot_profile(L::Rust), P::RustOnly);
  // The refusal is shown as a budget violation and spells the profile and language by their
  // display names, not by the lower-case names used in JSON.
  EXPECT_EQ(SandboxError::profile_refuses(P::PythonOnly, L::Rust).display(),
            "budget violation: profile PythonOnly cannot run language Rust");
}

// Two rules meet here: what a profile gets when nothing is given, and the minimum that RustOnly
// and FullStack impose on values that are given.
TEST(Resources, DefaultsAndTheFloorOfTheLargeProfiles) {
  using P = SandboxProfile;
  // The first two numbers lie below the large profiles' minimum of 2 and 2048, so this one value
  // shows both the raised and the untouched outcome.
  const SandboxResources small{1, 1024, 100, 5};
  // An empty `given` asks for the profile's defaults; a value present goes through the minimum
  // rule instead.
  struct Case {
    P profile;
    std::optional<SandboxResources> given;
    SandboxResources expected;
  } cases[] = {
      {P::PythonOnly, std::nullopt, {1, 512, 2048, 60}},
      {P::NpmOnly, std::nullopt, {1, 512, 2048, 60}},
      {P::PythonAndNpm, std::nullopt, {1, 512, 2048, 60}},
      {P::RustOnly, std::nullopt, {2, 2048, 2048, 60}},
      {P::FullStack, std::nullopt, {2, 2048, 2048, 60}},
      {P::FullStack, small, {2, 2048, 100, 5}},
      {P::RustOnly, SandboxResources{1, 256, 10, 1}, {2, 2048, 10, 1}},
      {P::PythonOnly, small, small},
      {P::FullStack, SandboxResources{8, 4096, 1, 1}, {8, 4096, 1, 1}},
  };
  // The minimum works on each number by itself and touches only the first two: {1, 256, 10, 1} for
  // RustOnly becomes {2, 2048, 10, 1}. Larger values such as {8, 4096, 1, 1} pass unchanged, and
  // PythonOnly keeps {1, 1024, 100, 5} as given.
  for (const Case& c : cases) EXPECT_EQ(resolve_limits(c.profile, c.given), c.expected) << profile_display_name(c.profile);
}

TEST(Writers, ResultAndEventsCarryEveryKey) {
  ExecResult r;
  r.exec_id = "exec-1";
  r.stdout_text = "out";
  // A missing exit code is written as null instead of dropping the key, so consumers find the same
  // keys in each result. The keys come out in alphabetical order, which the literal must follow.
  EXPECT_EQ(json_dump(exec_result_to_json(r)),
            R"({"exec_id":"exec-1","exit_code":null,"stderr":"","stdout":"out","success":false,"timed_out":false})");
  // A negative exit code has to keep its sign on the way out.
  r.exit_code = -3;
  EXPECT_EQ(exec_result_to_json(r)["exit_code"], -3);

  // The full dump is compared, so an added, lost or renamed key fails. The two ExecEnded rows keep
  // an unknown exit code (null) apart from a real code of 0.
  struct Case {
    SandboxEvent event;
    const char* json;
  } cases[] = {
      {event::Created{"s", SandboxProfile::PythonAndNpm, 0},
       R"({"boot_ms":0,"id":"s","kind":"created","profile":"python_and_npm"})"},
      {event::ExecStarted{"s", ExecLanguage::Js}, R"({"id":"s","kind":"exec_started","language":"js"})"},
      {event::ExecEnded{"s", "e", std::nullopt, 7},
       R"({"elapsed_ms":7,"exec_id":"e","exit_code":null,"id":"s","kind":"exec_ended"})"},
      {event::ExecEnded{"s", "e", 0, 0}, R"({"elapsed_ms":0,"exec_id":"e","exit_code":0,"id":"s","kind":"exec_ended"})"},
      {event::ExecError{"s", "budget violation: x"}, R"({"error":"budget violation: x","id":"s","kind":"exec_error"})"},
      {event::Forked{"p", "c", "snap-1"}, R"({"child":"c","kind":"forked","parent":"p","snapshot":"snap-1"})"},
      {event::Destroyed{"s"}, R"({"id":"s","kind":"destroyed"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_dump(write_sandbox_event(c.event)), c.json);
}

// These texts are fixed output; each expectation is the complete string, punctuation included.
TEST(Texts, SelectionsAndErrorsDisplayTheirFixedForms) {
  EXPECT_EQ(SandboxBackendSel::automatic().display(), "Auto");
  EXPECT_EQ(SandboxBackendSel::mock().display(), "Mock");
  EXPECT_EQ(SandboxBackendSel::firecracker().display(), "Firecracker");
  // An absent image prints as None and a present one as Some with the name in quotes, so the two
  // cannot be confused.
  EXPECT_EQ(SandboxBackendSel::docker(std::nullopt).display(), "Docker { image: None }");
  EXPECT_EQ(SandboxBackendSel::docker("img").display(), R"(Docker { image: Some("img") })");
  EXPECT_EQ(SandboxBackendSel::remote("h:1").display(), R"(Remote { endpoint: "h:1" })");
  // The value holds a real quote, backslash and newline. The display must escape all three, so the
  // newline appears as a backslash and an n, as the raw literal on the right spells it.
  EXPECT_EQ(SandboxBackendSel::remote("a\"b\\c\n").display(), R"(Remote { endpoint: "a\"b\\c\n" })");

  EXPECT_EQ(SandboxError::unsupported("t").display(), "not supported by this backend: t");
  EXPECT_EQ(SandboxError::backend("t").display(), "backend error: t");
  EXPECT_EQ(SandboxError::timeout().display(), "operation timed out");
  EXPECT_EQ(SandboxError::not_found("sbx-1").display(), "sandbox not found: sbx-1");
  // Without a name the colon goes too, leaving no dangling separator.
  EXPECT_EQ(SandboxError::not_found_unnamed().display(), "sandbox not found");
  EXPECT_EQ(SandboxError::budget_violation("t").display(), "budget violation: t");
  EXPECT_EQ(SandboxError::guest_agent("t").display(), "guest agent error: t");
  EXPECT_EQ(SandboxError::io("t").display(), "io error: t");
}

}  // namespace
}  // namespace nuvro::sandbox
