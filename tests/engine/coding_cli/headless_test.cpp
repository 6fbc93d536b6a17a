/*
 * Drives whole headless runs against fake command line tools and checks the result, the events and
 * the stored run. The fixture subscribes to the harness before a run begins, so the channel holds
 * the events from the first one on. A test installs a fake tool that prints a prepared file, calls
 * run_request and then drains the events. Further tests cover line splitting, refused requests,
 * cancelling, a tool that cannot start, standard error, and a run that is dropped while its tool
 * is alive.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "engine/coding_cli/headless.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/fake_tool.hpp"

namespace nuvro::coding_cli {
namespace {

namespace fs = std::filesystem;
using test_support::FakeTools;
using test_support::FakeToolSpec;
using namespace std::chrono_literals;

TEST(SplitOutputLinesTest, CarriageReturnsGoOnlyWithTheLineFeedAfterThem) {
  using Lines = std::vector<std::string_view>;
  // One carriage return is removed, and just directly before a line feed: "x\r\r\n" keeps its
  // first one, and "a\rb\r" is a single unchanged line. A line feed ends a line and does not open
  // another, so "a\n\nb\n" gives three lines and not four, while text after the last line feed
  // still counts as a line.
  struct Case {
    std::string_view text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\rb\r", {"a\rb\r"}},
      {"x\r\r\n", {"x\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_output_lines(c.text), c.lines) << c.text;
}

// Processes whose folder is `dir` (a reaped child has none).
int processes_in(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    // Entries of /proc that are not processes, processes that have just ended and those of other
    // users give an error here, which is ignored so that the scan goes on.
    auto cwd = fs::read_symlink(e.path() / "cwd", link_ec);
    if (!link_ec && cwd == dir) ++n;
  }
  return n;
}

class HeadlessRunTest : public test_support::RuntimeTest {
 protected:
  HeadlessRunTest() : RuntimeTest("headless-test", "headless-blk") {
    std::string t = (fs::temp_directory_path() / "nuvro-headless-XXXXXX").string();
    // The links in /proc hold resolved paths, so the root must be canonical too, or processes_in
    // would find nothing when the temporary folder is reached through a symbolic link.
    root_ = fs::canonical(::mkdtemp(t.data()));
    harness_ = local_default_harness();
    // Subscribing comes before any run, because a subscriber does not get earlier events.
    rx_ = harness_->subscribe();
  }
  ~HeadlessRunTest() override { fs::remove_all(root_); }

  fs::path output(const std::string& text) {
    // The counter gives each prepared output its own file, so a test can install several tools or
    // reinstall one.
    fs::path p = root_ / ("out-" + std::to_string(files_++));
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  CliRequest request(VendorKind vendor, std::string prompt = "go") {
    CliRequest r;
    r.vendor = std::move(vendor);
    r.prompt = std::move(prompt);
    // The requests of one test share this folder. It is created here because a run refuses a
    // missing one.
    r.workdir = (root_ / "ws").string();
    fs::create_directories(r.workdir);
    return r;
  }

  std::expected<CliRunResult, CodingCliError> run_request(CliRequest r) {
    return run(run_headless(harness_, std::move(r)));
  }

  // The events sent so far, without the standard-error notes (they follow no order).
  std::vector<CliEvent> events(bool with_stderr = false) {
    std::vector<CliEvent> out;
    // Reading removes events from the channel, so a second call returns just the newer ones, and
    // notes skipped here are gone for good.
    while (auto e = rx_.try_recv()) {
      auto* n = std::get_if<event::Note>(&*e);
      if (!with_stderr && n && n->message.starts_with("stderr: ")) continue;
      out.push_back(std::move(*e));
    }
    return out;
  }

  fs::path root_;
  int files_ = 0;
  FakeTools tools_;
  std::shared_ptr<CodingCliHarness> harness_;
  rt::broadcast::Receiver<CliEvent> rx_;
};

CliEvent note(std::string m) { return event::Note{std::move(m), {}}; }

TEST_F(HeadlessRunTest, RequestChecksComeBeforeAnythingIsStoredOrSent) {
  auto file_dir = request(VendorKind::Kind::Claude);
  // The path exists but is a file, which must be refused like a missing folder.
  file_dir.workdir = output("x").string();
  auto missing = run_request(file_dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "workdir is missing or not a directory: " + file_dir.workdir);

  // Cursor is not a known vendor in this harness either, as the loop below shows. Getting the
  // message about the mode proves that the mode is checked before the vendor is looked up.
  auto interactive = request(VendorKind::Kind::Cursor);
  interactive.mode = CliMode::Interactive;
  auto refused = run_request(interactive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid request: run() drives headless mode only; use start_interactive() for interactive runs");

  for (auto kind : {VendorKind(VendorKind::Kind::Cursor), VendorKind::other("claude")}) {
    auto unknown = run_request(request(kind));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "unknown vendor: " + kind.text());
  }
  // A refused request must leave no trace: no stored run and no event, not even a RunStarted.
  EXPECT_TRUE(run(harness_->store()->list(10))->empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(HeadlessRunTest, ClaudeLinesAreMappedFoldedAndFinishedByTheExit) {
  // The seven lines cover the cases of the fold: a blank line that gives nothing, a line that is
  // not JSON, a call t1 without a result, a result t9 without a call, two pieces of text and an
  // empty final result. The tool then exits with code 2.
  tools_.install("claude", FakeToolSpec{.stdout_file = output(
      "{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"Hel\"}}}\r\n"
      "\r\n"
      "not json\n"
      "{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Bash\",\"input\":{\"c\":1}}\n"
      "{\"type\":\"tool_result\",\"tool_use_id\":\"t9\",\"content\":\"orphan\"}\n"
      "{\"type\":\"stream_event\",\"delta\":{\"text\":\"lo\"}}\n"
      "{\"type\":\"result\",\"result\":\"\"}\n").string(), .code = 2});
  auto r = request(VendorKind::Kind::Claude, "fix it");
  r.model = "m1";
  auto got = run_request(r);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->exit_code, 2);
  // "Hel" and "lo" are joined. The empty text of the result line does not replace them.
  EXPECT_EQ(got->final_text, "Hello");
  // The result line alone would mean Completed; the exit code 2 overrides it.
  EXPECT_EQ(got->finish_reason, CliFinishReason::ProcessError);
  ASSERT_EQ(got->tool_calls.size(), 2u);
  // t9 comes first because its result arrived during the run. Having no start event, it gets an
  // empty name and a null input. t1 is added when the run ends, with an error and an end time
  // filled in.
  EXPECT_EQ(got->tool_calls[0].tool_call_id, "t9");
  EXPECT_EQ(got->tool_calls[0].name, "");
  EXPECT_EQ(got->tool_calls[0].input, Json(nullptr));
  EXPECT_EQ(got->tool_calls[0].output, Json("orphan"));
  EXPECT_EQ(got->tool_calls[1].tool_call_id, "t1");
  EXPECT_EQ(got->tool_calls[1].error, "tool call did not finish");
  EXPECT_TRUE(got->tool_calls[1].finished_at);
  EXPECT_TRUE(got->ended_at);
  EXPECT_TRUE(got->run_id.starts_with("cli-run-"));
  EXPECT_EQ(FakeTools::recorded_argv(r.workdir, "claude"),
            (std::vector<std::string>{"-p", "fix it", "--output-format", "stream-json", "--verbose",
                                      "--include-partial-messages", "--model", "m1"}));

  auto ev = events();
  // One start, six events from the lines and two from the end of the run. The blank line adds
  // none.
  ASSERT_EQ(ev.size(), 9u);
  EXPECT_EQ(ev[0], (CliEvent{event::RunStarted{got->run_id, "m1", std::nullopt, VendorKind::Kind::Claude}}));
  EXPECT_EQ(ev[1], CliEvent{event::AssistantTextDelta{"Hel"}});
  auto* parse_note = std::get_if<event::Note>(&ev[2]);
  ASSERT_TRUE(parse_note);
  EXPECT_TRUE(parse_note->message.starts_with("parse error: malformed json: ")) << parse_note->message;
  // The tool's own finish event is passed on as it came. The one at index 8 is the run's final
  // word, with the corrected reason and the joined text, so a reader must not stop at the first.
  EXPECT_EQ(ev[6], (CliEvent{event::RunFinished{CliFinishReason::Completed, ""}}));
  EXPECT_EQ(ev[7], note("tool t1 never reported a result"));
  EXPECT_EQ(ev[8], (CliEvent{event::RunFinished{CliFinishReason::ProcessError, "Hello"}}));

  // The store keeps the run as it started.
  auto stored = run(harness_->store()->list(10));
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].run_id, got->run_id);
  // The stored copy has no exit code, so the full outcome is found in the returned result.
  EXPECT_FALSE((*stored)[0].exit_code);
}

TEST_F(HeadlessRunTest, CodexUsageSaturatesAndCostIsAbsentOnlyWhenNoUsageHadOne) {
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // The input counts add up to twice the maximum and must stay at the maximum instead of wrapping;
  // the output counts give 1 + 2 = 3. A cost of 0.25 plus a missing one stays 0.25, and two
  // missing ones stay absent rather than becoming 0.
  struct Case {
    std::string lines;
    std::optional<double> cost;
  } cases[] = {
      {"{\"type\":\"usage\",\"input_tokens\":" + max + ",\"output_tokens\":1,\"cost_usd\":0.25}\n"
       "{\"type\":\"usage\",\"input_tokens\":" + max + ",\"output_tokens\":2}\n",
       0.25},
      {"{\"type\":\"usage\",\"input_tokens\":" + max + ",\"output_tokens\":1}\n"
       "{\"type\":\"usage\",\"input_tokens\":" + max + ",\"output_tokens\":2}\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    tools_.install("codex", FakeToolSpec{.stdout_file = output(c.lines + "free text\n").string()});
    auto got = run_request(request(VendorKind::Kind::Codex));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->usage.input_tokens, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(got->usage.output_tokens, 3u);
    EXPECT_EQ(got->usage.cost_usd, c.cost);
    // For Codex a line that is not JSON is text and not a parse error, and it gets its line feed
    // back.
    EXPECT_EQ(got->final_text, "free text\n");
    EXPECT_EQ(got->finish_reason, CliFinishReason::Completed);
  }
}

TEST_F(HeadlessRunTest, AResultTextReplacesTheFoldedTextAndInvalidUtf8GivesNothing) {
  // The byte 0xff cannot occur in UTF-8, so the second line is invalid.
  tools_.install("agy", FakeToolSpec{.stdout_file = output(
      "{\"type\":\"message\",\"text\":\"draft\"}\n"
      "{\"type\":\"message\",\"text\":\"\xff\"}\n"
      "{\"type\":\"result\",\"response\":\"final\"}\n").string()});
  auto got = run_request(request(VendorKind::Kind::Antigravity));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->final_text, "final");
  auto ev = events();
  // The start, the draft, the tool's finish and the run's finish. The invalid line adds neither
  // text nor a parse note.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[3], (CliEvent{event::RunFinished{CliFinishReason::Completed, "final"}}));
}

TEST_F(HeadlessRunTest, ACancelledHarnessEndsTheRunAtTheNextLineAndKillsTheTool) {
  // The flag is looked at when a line arrives, so the tool prints one line and then sleeps.
  // Without a kill the run would last the full 30 seconds.
  tools_.install("claude", FakeToolSpec{.stdout_file = output("{\"type\":\"stream_event\",\"delta\":{\"text\":\"x\"}}\n").string(),
                                        .sleep = "30"});
  harness_->cancel();
  auto got = run_request(request(VendorKind::Kind::Claude));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->finish_reason, CliFinishReason::Cancelled);
  // The line that woke the run is not mapped, so its "x" appears neither in the text nor as an
  // event.
  EXPECT_EQ(got->final_text, "");
  EXPECT_EQ(got->exit_code, -1);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], (CliEvent{event::RunFinished{CliFinishReason::Cancelled, ""}}));
}

TEST_F(HeadlessRunTest, AToolThatCannotStartFailsAfterItsWorkspaceAndRunStarted) {
  auto r = request(VendorKind::Kind::Claude);
  ::setenv("PATH", tools_.dir().c_str(), 1);  // restored by the fake tools
  auto got = run_request(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CodingCliError::Kind::Isolation);
  EXPECT_TRUE(got.error().display().starts_with("spawn failed: claude: ")) << got.error().display();
  // The workspace was prepared before the start of the tool was tried, so its file stays behind
  // after the failure.
  EXPECT_TRUE(fs::exists(fs::path(r.workdir) / "CLAUDE.md"));
  auto ev = events();
  // The failure is reported through the return value. No RunFinished follows the RunStarted, so a
  // listener cannot count on getting one.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::RunStarted>(ev[0]));
}

TEST_F(HeadlessRunTest, StandardInputEndsAtOnceAndStandardErrorNeverHoldsTheToolBack) {
  std::string err;
  // This makes about 119 kB, more than the 64 KiB a Linux pipe holds by default. If nobody read
  // standard error during the run, the tool would block on writing and never print "done".
  for (int i = 0; i < 6000; ++i) err += "warning line " + std::to_string(i) + " \t\n";
  tools_.install("codex", FakeToolSpec{.stdout_file = output("done\n").string(), .stderr_text = err,
                                       .read_stdin = true});
  auto r = request(VendorKind::Kind::Codex);
  auto got = run_request(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->final_text, "done\n");
  // The tool reads its input to the end, so an input left open would hang the run. The empty
  // record shows that the end came with no data before it.
  EXPECT_EQ(FakeTools::recorded(r.workdir, "codex.stdin"), "");
}

TEST_F(HeadlessRunTest, StandardErrorLinesBecomeNotesWithoutTrailingWhiteSpace) {
  tools_.install("claude", FakeToolSpec{.stderr_text = "a warning \t\n\n"});
  ASSERT_TRUE(run_request(request(VendorKind::Kind::Claude)));
  std::vector<CliEvent> notes;
  run([&]() -> asio::awaitable<void> {
    // The notes follow no fixed order and may come after the run has returned, so the test polls.
    // Each poll drains the channel, which is why the notes are collected outside the lambda.
    auto both = test_support::eventually([&] {
      for (auto& e : events(true))
        if (auto* n = std::get_if<event::Note>(&e); n && n->message.starts_with("stderr: ")) notes.push_back(e);
      return notes.size() >= 2;
    });
    EXPECT_TRUE(co_await std::move(both));
  }());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], note("stderr: a warning"));
  // An empty line on standard error still makes a note, unlike a blank line on standard output.
  EXPECT_EQ(notes[1], note("stderr: "));
}

TEST_F(HeadlessRunTest, ARunDroppedBeforeItsToolExitsKillsIt) {
  tools_.install("codex", FakeToolSpec{.sleep = "30"});
  auto r = request(VendorKind::Kind::Codex);
  const fs::path ws = r.workdir;
  // Spawned rather than run to its end, so that the test keeps a handle to abort. Before the
  // double colon rt is the namespace; rt() is the fixture's own function.
  auto handle = rt::spawn(rt(), run_headless(harness_, r));
  run([&]() -> asio::awaitable<void> {
    // Wait until the tool is really running in the folder. An abort before that would let the
    // check below pass without anything having been killed.
    auto started = test_support::eventually([&] { return processes_in(ws) > 0; });
    EXPECT_TRUE(co_await std::move(started));
  }());
  handle.abort();
  run([&]() -> asio::awaitable<void> {
    auto gone = test_support::eventually([&] { return processes_in(ws) == 0; });
    EXPECT_TRUE(co_await std::move(gone));
  }());
}

}  // namespace
}  // namespace nuvro::coding_cli
