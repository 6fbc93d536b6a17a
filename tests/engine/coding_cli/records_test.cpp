/*
 * Pins the exact text that the records of a command-line run turn into: events and run results as
 * compact JSON, finish reasons as short names, and errors as display strings. The table tests
 * build one value per row, pass it through its writer and compare the whole string, so an added,
 * dropped or renamed key fails the row. Only writing is covered here; no record is read back from
 * its JSON.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/coding_cli/records.hpp"

namespace nuvro::coding_cli {
namespace {

using namespace event;

// Empty optionals at the top level of an event are written as null, so RunStarted without a model
// still has a "model" key. Nested tool and server entries differ: a missing description or status
// leaves the key out, as in {"name":"fs"}. A Note with an empty field map also drops "fields".
TEST(CliEventTest, EachVariantWritesItsKindAndFieldsWithSortedKeys) {
  // JSON has no form for NaN or infinity, so such a cost must come out as null. That is the same
  // text as an absent cost, and a reader can't tell the two apart.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // The ApiRetry row holds the largest 32-bit and 64-bit unsigned values. They must be written
    // as integers: a double would round 18446744073709551615 up to 18446744073709551616.
    CliEvent e;
    // Keys are expected in byte order at each depth, payloads included: the input
    // {"z":1,"a":[true]} comes out with "a" first.
    const char* json;
  } cases[] = {
      {RunStarted{"r1", std::nullopt, std::nullopt, VendorKind::Kind::Claude},
       R"({"kind":"run_started","model":null,"run_id":"r1","session_id":null,"vendor":"claude"})"},
      {RunStarted{"r1", "m", "s", VendorKind::other("cli-x")},
       R"({"kind":"run_started","model":"m","run_id":"r1","session_id":"s","vendor":{"other":"cli-x"}})"},
      {SystemInit{{{"Read", std::nullopt}, {"Bash", "runs"}}, {{"fs", std::nullopt}, {"gh", "connected"}}, {"p"}},
       R"({"kind":"system_init","mcp_servers":[{"name":"fs"},{"name":"gh","status":"connected"}],)"
       R"("plugins":["p"],"tools":[{"name":"Read"},{"description":"runs","name":"Bash"}]})"},
      {AssistantTextDelta{"hi"}, R"({"kind":"assistant_text_delta","text":"hi"})"},
      {ToolCallStarted{"t1", "Read", Json::parse(R"({"z":1,"a":[true]})")},
       R"({"input":{"a":[true],"z":1},"kind":"tool_call_started","name":"Read","tool_call_id":"t1"})"},
      {ToolCallFinished{"t1", std::nullopt, std::nullopt},
       R"({"error":null,"kind":"tool_call_finished","output":null,"tool_call_id":"t1"})"},
      {ToolCallFinished{"t1", Json("ok"), "bad"},
       R"({"error":"bad","kind":"tool_call_finished","output":"ok","tool_call_id":"t1"})"},
      {ApiRetry{4294967295u, 18446744073709551615ull, "overloaded"},
       R"({"attempt":4294967295,"delay_ms":18446744073709551615,"kind":"api_retry","reason":"overloaded"})"},
      {Usage{1, 2, 0.25}, R"({"cost_usd":0.25,"input_tokens":1,"kind":"usage","output_tokens":2})"},
      {Usage{1, 2, nan}, R"({"cost_usd":null,"input_tokens":1,"kind":"usage","output_tokens":2})"},
      {Usage{1, 2, std::numeric_limits<double>::infinity()},
       R"({"cost_usd":null,"input_tokens":1,"kind":"usage","output_tokens":2})"},
      {Usage{0, 0, std::nullopt}, R"({"cost_usd":null,"input_tokens":0,"kind":"usage","output_tokens":0})"},
      {RunFinished{CliFinishReason::BudgetExhausted, std::nullopt},
       R"({"kind":"run_finished","reason":"budget_exhausted","result_text":null})"},
      {RawVendorEvent{VendorKind::Kind::Codex, Json::parse(R"([1,null])")},
       R"({"kind":"raw_vendor_event","payload":[1,null],"vendor":"codex"})"},
      {Note{"stderr: boom", {}}, R"({"kind":"note","message":"stderr: boom"})"},
      {Note{"n", {{"b", Json(1)}, {"a", Json(nullptr)}}}, R"({"fields":{"a":null,"b":1},"kind":"note","message":"n"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_dump(event_to_json(c.e)), c.json);
}

TEST(CliFinishReasonTest, NamesByValue) {
  // A name's position is the numeric value of its enumerator, so reordering the enum fails here
  // even if the names stay right. A new enumerator needs both another name and a higher loop
  // bound.
  const char* names[] = {"completed", "budget_exhausted", "cancelled", "process_error", "stream_error"};
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(cli_finish_reason_name(static_cast<CliFinishReason>(i)), names[i]);
}

TEST(CliRunResultTest, ANewResultAndAFinishedOneWriteTheirDicts) {
  CliRunResult fresh = new_run_result("cli-run-1", VendorKind::Kind::Aider);
  EXPECT_EQ(fresh.finish_reason, CliFinishReason::Completed);
  // The start time differs from run to run, so only a lower bound is checked; a field left at zero
  // would fail. The next line then puts in a fixed time so that the whole JSON text can be
  // compared.
  EXPECT_GT(fresh.started_at.seconds, 1'700'000'000);
  fresh.started_at = UtcDateTime{1767605400, 250'000'000};  // 2026-01-05T09:30:00.250Z
  // An unset ended_at or exit_code is written as null, but an unset structured_output has no key
  // at all; it appears only in the finished result below.
  EXPECT_EQ(json_dump(run_result_to_json(fresh)),
            R"({"ended_at":null,"exit_code":null,"final_text":"","finish_reason":"completed","run_id":"cli-run-1",)"
            R"("started_at":"2026-01-05T09:30:00.250Z","tool_calls":[],)"
            R"("usage":{"cost_usd":null,"input_tokens":0,"output_tokens":0},"vendor":"aider"})");

  // The copy is taken after the start time was fixed, so it carries over the run id, the vendor
  // and the .250 start.
  CliRunResult done = fresh;
  done.usage = {10, 20, 0.5};
  done.final_text = "ok";
  done.exit_code = -1;
  done.structured_output = Json::parse(R"({"x":1})");
  done.ended_at = UtcDateTime{1767605401, 0};
  done.finish_reason = CliFinishReason::ProcessError;
  // A call that never got its start event: no name, null input.
  done.tool_calls.push_back(CliToolCall{"t9", "", std::nullopt, Json(), std::nullopt, UtcDateTime{1767605400, 5'000}, std::nullopt});
  // The times cover each width of the fraction: 0 ns prints none, 250'000'000 prints .250, 5'000
  // prints .000005 and 1 prints .000000001, so digits come in groups of three and only as many as
  // needed.
  done.tool_calls.push_back(CliToolCall{"t1", "Read", "denied", Json::parse(R"({"p":"/x"})"), Json(3),
                                        UtcDateTime{1767605400, 0}, UtcDateTime{1767605400, 1}});
  // Tool calls keep the order in which they were added: t9 comes before t1 although it sorts later
  // by id and started 5 microseconds after it.
  EXPECT_EQ(json_dump(run_result_to_json(done)),
            R"({"ended_at":"2026-01-05T09:30:01Z","exit_code":-1,"final_text":"ok","finish_reason":"process_error",)"
            R"("run_id":"cli-run-1","started_at":"2026-01-05T09:30:00.250Z","structured_output":{"x":1},"tool_calls":[)"
            R"({"error":null,"finished_at":null,"input":null,"name":"","output":null,"started_at":"2026-01-05T09:30:00.000005Z","tool_call_id":"t9"},)"
            R"({"error":"denied","finished_at":"2026-01-05T09:30:00.000000001Z","input":{"p":"/x"},"name":"Read","output":3,)"
            R"("started_at":"2026-01-05T09:30:00Z","tool_call_id":"t1"}],)"
            R"("usage":{"cost_usd":0.5,"input_tokens":10,"output_tokens":20},"vendor":"aider"})");
}

// Projection and isolation errors show the inner text as it is, while parse, serialization and io
// errors put their own prefix before it. So the same JsonError reads "serialization failed: bad"
// through a projection and "serialization error: bad" directly.
TEST(CodingCliErrorTest, DisplaysFillTheirTemplates) {
  // An unclosed object gives a genuine parser error to wrap. The row that uses it takes its
  // expected text from that error, so the parser's wording can change without breaking this test.
  auto bad_json = json_parse("{");
  ASSERT_FALSE(bad_json);
  struct Case {
    CodingCliError e;
    // This is a std::string because one row joins its expected text at run time.
    std::string shown;
  } cases[] = {
      {CodingCliError::unknown_vendor(VendorKind::other("cli-x")), "unknown vendor: cli-x"},
      {CodingCliError::unknown_vendor(VendorKind::Kind::Cursor), "unknown vendor: cursor"},
      {CodingCliError::vendor_unavailable(VendorKind::Kind::Codex), "vendor not available locally: codex"},
      {CodingCliError::invalid_request("headless run in interactive mode"),
       "invalid request: headless run in interactive mode"},
      {CodingCliError::workdir_missing("/no/dir"), "workdir is missing or not a directory: /no/dir"},
      {CodingCliError::session_not_found("cli-sess-1"), "session not found: cli-sess-1"},
      {CodingCliError::projection(ProjectionError::filesystem("/w/CLAUDE.md", std::make_error_code(std::errc::permission_denied))),
       "filesystem error at /w/CLAUDE.md: Permission denied"},
      {CodingCliError::projection(ProjectionError::unsupported("hooks")), "vendor does not support concept hooks"},
      {CodingCliError::projection(ProjectionError::serialization(JsonError{"bad", 0, 0})), "serialization failed: bad"},
      {CodingCliError::isolation(IsolatorError::spawn_failed("claude: No such file or directory")),
       "spawn failed: claude: No such file or directory"},
      {CodingCliError::parse(CliParseError::missing_field("type")), "parse error: missing required field: type"},
      {CodingCliError::parse(CliParseError::malformed_json(bad_json.error())), "parse error: malformed json: " + bad_json.error().text()},
      {CodingCliError::parse(CliParseError::unsupported_event_shape("x")), "parse error: unsupported event shape: x"},
      {CodingCliError::parse(CliParseError::invalid_value("attempt", "not a number")),
       "parse error: invalid value for attempt: not a number"},
      {CodingCliError::serialization(JsonError{"bad", 0, 0}), "serialization error: bad"},
      {CodingCliError::io(std::make_error_code(std::errc::broken_pipe)), "io error: Broken pipe"},
      {CodingCliError::cancelled(), "cancelled"},
  };
  // "Permission denied" and "Broken pipe" come from the standard library's error category, so
  // those two rows depend on the platform's wording.
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.shown);
}

}  // namespace
}  // namespace nuvro::coding_cli
