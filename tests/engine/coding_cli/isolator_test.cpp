/*
 * Runs real child processes through `LocalIsolator`, with pipes and with a pseudo-terminal, and
 * checks their output, input, exit codes, errors, signals and clean-up. Plain tests hand a command
 * to the fixture, which starts it, feeds it, drains both streams and waits; tests about timing or
 * handles use their own coroutine, run to its end on the fixture's runtime. Streams are taken from
 * the process once and then read as chunks, and dropping the stdin sender is what ends a child's
 * input. Some tests change process-wide state, such as signal handlers and environment variables,
 * and put it back or clear it themselves.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/coding_cli/isolator.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/fake_tool.hpp"

namespace nuvro::coding_cli {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::FakeTools;
using test_support::FakeToolSpec;

using Process = std::unique_ptr<IsolatedProcess>;

// Commands start in "/" with no environment changes; tests needing another folder or variable set
// them on the result.
CliCommand command(std::string program, std::vector<std::string> args, bool pty = false) {
  return CliCommand{std::move(program), std::move(args), "/", {}, pty};
}
CliCommand shell(std::string script, bool pty = false) { return command("sh", {"-c", std::move(script)}, pty); }

// The order is stdout, then stderr.
constexpr SpawnOptions kCaptureBoth{true, true};

std::string text(const std::vector<Chunk>& chunks) {
  std::string s;
  for (const auto& c : chunks) s.append(c.begin(), c.end());
  return s;
}
Chunk bytes(std::string_view s) { return Chunk(s.begin(), s.end()); }

// Starts `cmd`; a failed start fails the test and gives null.
asio::awaitable<Process> start(CliCommand cmd, SpawnOptions opts = {}) {
  // The isolator dies when this coroutine ends, while the returned process lives on, so the tests
  // using this helper also show that a handle outlives its isolator.
  LocalIsolator iso;
  auto op = iso.spawn(std::move(cmd), opts);
  auto p = co_await std::move(op);
  EXPECT_TRUE(p) << p.error().display();
  co_return p ? std::move(*p) : nullptr;
}

// `tx` is held by reference across a suspension, so the caller's sender must stay alive until this
// has been awaited.
asio::awaitable<void> send(ChunkSender& tx, std::string s) {
  Chunk c = bytes(s);
  auto op = tx.send(std::move(c));
  auto sent = co_await std::move(op);
  EXPECT_TRUE(sent);
}

// A stream that was never captured gives the same empty result as one that printed nothing. The
// receiver is taken by value and goes away when the reading ends.
asio::awaitable<std::vector<Chunk>> drain(std::optional<ChunkReceiver> rx) {
  std::vector<Chunk> out;
  if (!rx) co_return out;
  while (auto c = co_await rx->recv()) out.push_back(std::move(*c));
  co_return out;
}

// Reads a terminal's output until `needle` has appeared; gives everything read.
asio::awaitable<std::string> read_until(ChunkReceiver& rx, std::string needle) {
  std::string seen;
  // The search covers all text so far because the needle may be split between two chunks. If the
  // stream ends first, the text comes back without it, so callers look for it again.
  while (seen.find(needle) == std::string::npos) {
    auto c = co_await rx.recv();
    if (!c) break;
    seen.append(c->begin(), c->end());
  }
  co_return seen;
}

struct Ran {
  std::vector<Chunk> out, err;
  // Starts as an error, so the `Ran{}` returned for a failed start can't pass for a clean exit.
  IsolatorResult<ProcessExit> exit = std::unexpected(IsolatorError::already_exited());
};

// Starts the command, writes `input` and closes standard input, reads both streams to their
// end and waits.
asio::awaitable<IsolatorResult<Ran>> run_command(CliCommand cmd, SpawnOptions opts, std::string input) {
  LocalIsolator iso;
  auto op = iso.spawn(std::move(cmd), opts);
  auto spawned = co_await std::move(op);
  if (!spawned) co_return std::unexpected(spawned.error());
  Process p = std::move(*spawned);
  {
    // The sender lives only in this block. Without its destruction here, a child such as `cat`
    // would never see the end of its input and the drain below would hang.
    auto in = p->take_stdin();
    if (!input.empty()) {
      auto w = send(*in, input);
      co_await std::move(w);
    }
  }
  Ran r;
  // Stderr is read only after stdout has ended, so a command that writes a great deal to stderr
  // could stall here. Keep error output small in tests using this helper.
  auto out_op = drain(p->take_stdout());
  r.out = co_await std::move(out_op);
  auto err_op = drain(p->take_stderr());
  r.err = co_await std::move(err_op);
  r.exit = co_await p->wait();
  co_return r;
}

class IsolatorTest : public test_support::RuntimeTest {
 protected:
  IsolatorTest() : RuntimeTest("iso-test", "iso-test-blk") {}

  Ran ran(CliCommand cmd, SpawnOptions opts = kCaptureBoth, std::string input = "") {
    auto r = run(run_command(std::move(cmd), opts, std::move(input)));
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : Ran{};
  }
  IsolatorError spawn_error(CliCommand cmd) {
    auto r = run(run_command(std::move(cmd), kCaptureBoth, ""));
    EXPECT_FALSE(r);
    // If the start wrongly succeeds there is no error to read, so a substitute is returned and the
    // caller's own comparison fails as well.
    return r ? IsolatorError::already_exited() : r.error();
  }
};

TEST(IsolatorErrorTest, DisplaysEachVariantWithItsPrefix) {
  struct Case {
    IsolatorError e;
    const char* shown;
  } cases[] = {
      {IsolatorError::spawn_failed("x: No such file or directory"), "spawn failed: x: No such file or directory"},
      {IsolatorError::io(std::make_error_code(std::errc::broken_pipe)), "io error: Broken pipe"},
      {IsolatorError::pty("openpty: boom"), "pty error: openpty: boom"},
      {IsolatorError::already_exited(), "process already exited"},
      {IsolatorError::docker("no daemon"), "docker error: no daemon"},
      {IsolatorError::not_supported("resize on piped stdin process"),
       "not supported in this isolator: resize on piped stdin process"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.shown);
  EXPECT_EQ(LocalIsolator().name(), "local");
}

TEST_F(IsolatorTest, ExitStatusAndSignalGiveTheCodeInBothModes) {
  struct Case {
    const char* script;
    std::optional<std::int32_t> code;
    // Death by a signal is reported as code -1 whatever the signal, not as the shell's 128 plus
    // its number.
    bool success;
  } cases[] = {{"exit 0", 0, true}, {"exit 3", 3, false}, {"kill -9 $$", -1, false}, {"kill -TERM $$", -1, false}};
  for (bool pty : {false, true})
    for (const auto& c : cases) {
      auto r = ran(shell(c.script, pty));
      ASSERT_TRUE(r.exit) << c.script;
      EXPECT_EQ(r.exit->code, c.code) << c.script << " pty=" << pty;
      EXPECT_EQ(r.exit->success, c.success) << c.script;
    }
}

TEST_F(IsolatorTest, StartFailuresNameTheProgramAndLeaveNothingRunning) {
  // The text is asked of the system, so the expected messages match its own wording.
  const std::string enoent = std::system_category().message(ENOENT);
  struct Case {
    CliCommand cmd;
    std::string piped, pty;
  };
  CliCommand missing_cwd = command("true", {});
  // A missing working folder is reported under the program's name with the same "not found" text
  // as a missing program.
  missing_cwd.cwd = "/nonexistent/nuvro-folder";
  CliCommand nul_env = command("true", {});
  // The explicit length of 3 keeps the NUL and the `b`; built from the bare literal, the string
  // would stop at `a`.
  nul_env.env["NUVRO_X"] = std::string("a\0b", 3);
  CliCommand nul_cwd = command("true", {});
  nul_cwd.cwd = std::string("/\0tmp", 5);
  std::vector<Case> cases = {
      {command("nuvro-no-such-tool", {}), "spawn failed: nuvro-no-such-tool: " + enoent,
       "pty error: spawn_command: nuvro-no-such-tool: " + enoent},
      {command("/nonexistent/tool", {}), "spawn failed: /nonexistent/tool: " + enoent,
       "pty error: spawn_command: /nonexistent/tool: " + enoent},
      {missing_cwd, "spawn failed: true: " + enoent, "pty error: spawn_command: true: " + enoent},
      {command("echo", {std::string("a\0b", 3)}), "spawn failed: echo: NUL byte in command",
       "pty error: spawn_command: echo: NUL byte in command"},
      {nul_env, "spawn failed: true: NUL byte in command", "pty error: spawn_command: true: NUL byte in command"},
      {nul_cwd, "spawn failed: true: NUL byte in command", "pty error: spawn_command: true: NUL byte in command"},
  };
  // Each case runs piped and then on a terminal, where the same cause carries a different prefix.
  for (auto& c : cases) {
    EXPECT_EQ(spawn_error(c.cmd).display(), c.piped);
    c.cmd.pty = true;
    EXPECT_EQ(spawn_error(c.cmd).display(), c.pty);
  }
  // A NUL in the program name would otherwise run the program named by its first part.
  EXPECT_EQ(spawn_error(command(std::string("true\0x", 6), {})).kind(), IsolatorError::Kind::SpawnFailed);
  int status = 0;
  // ECHILD means this process has no children left, running or unreaped; a child still running
  // would give 0. The check spans the whole process, so a child left behind by another test would
  // fail it too.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

asio::awaitable<void> check_handles(CliCommand cmd, SpawnOptions opts) {
  auto start_op = start(cmd, opts);
  auto p = co_await std::move(start_op);
  EXPECT_TRUE(p);
  if (!p) co_return;
  auto& proc = *p;
  EXPECT_EQ(proc.is_pty(), cmd.pty);
  // A terminal has one merged output: stdout exists whatever the options say, and stderr never
  // does.
  bool out = cmd.pty || opts.capture_stdout, err = !cmd.pty && opts.capture_stderr;
  EXPECT_EQ(proc.take_stdout().has_value(), out);
  EXPECT_EQ(proc.take_stderr().has_value(), err);
  EXPECT_TRUE(proc.take_stdin().has_value());
  // The streams were taken just above, so a second take must find nothing, even for those that
  // existed.
  EXPECT_FALSE(proc.take_stdout());
  EXPECT_FALSE(proc.take_stderr());
  EXPECT_FALSE(proc.take_stdin());
  // `true` may already have exited by now, and resizing its terminal must still succeed.
  auto resized = co_await proc.resize(100, 30);
  EXPECT_EQ(resized.has_value(), cmd.pty);
  if (!cmd.pty) {
    EXPECT_EQ(resized.error().display(), "not supported in this isolator: resize on piped stdin process");
  }
  auto exit = co_await proc.wait();
  EXPECT_TRUE(exit && exit->success);
}

TEST_F(IsolatorTest, EachStreamIsHandedOutOnceAndOnlyWhenItExists) {
  for (SpawnOptions opts : {SpawnOptions{false, false}, SpawnOptions{true, false}, SpawnOptions{false, true}, kCaptureBoth})
    run(check_handles(command("true", {}), opts));
  run(check_handles(command("true", {}, true), {}));
}

TEST_F(IsolatorTest, PipedOutputArrivesAsLinesOfBytesReadToTheEnd) {
  // A line that is not UTF-8 is forwarded like any other, and what follows it still comes.
  auto r = ran(shell(R"(printf 'one\n\377\376bad\nlast'; printf 'err1\nerr2\n' >&2)"));
  ASSERT_TRUE(r.exit && r.exit->success);
  // Each chunk keeps its line feed, and the unfinished last line arrives as a chunk of its own.
  ASSERT_EQ(r.out.size(), 3u);
  EXPECT_EQ(r.out[0], bytes("one\n"));
  // The literal is split because a hex escape takes every hex digit after it: in one piece, `\xfe`
  // would swallow `bad` as well.
  EXPECT_EQ(r.out[1], bytes("\xff\xfe" "bad\n"));
  EXPECT_EQ(r.out[2], bytes("last"));
  ASSERT_EQ(r.err.size(), 2u);
  EXPECT_EQ(text(r.err), "err1\nerr2\n");
}

TEST_F(IsolatorTest, AnUncapturedStreamIsDiscarded) {
  // Only stderr is captured, so there is no stdout receiver and the drain gives an empty list.
  auto r = ran(shell("echo out; echo err >&2"), SpawnOptions{false, true});
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(text(r.err), "err\n");
}

TEST_F(IsolatorTest, ALineWithoutEndComesInCappedPiecesWithNothingDropped) {
  // Zero bytes hold no line feed, so only the cap can split them: two full pieces and a remainder
  // of 5.
  const std::size_t total = 2 * kMaxLineChunk + 5;
  auto r = ran(command("head", {"-c", std::to_string(total), "/dev/zero"}));
  ASSERT_EQ(r.out.size(), 3u);
  EXPECT_EQ(r.out[0].size(), kMaxLineChunk);
  EXPECT_EQ(r.out[1].size(), kMaxLineChunk);
  EXPECT_EQ(r.out[2].size(), 5u);
}

TEST_F(IsolatorTest, StandardInputReachesTheChildAndClosingItEndsIt) {
  // `cat` ends only when its input does, so a successful exit shows that the end reached it.
  auto r = ran(command("cat", {}), kCaptureBoth, "hello\nworld\n");
  EXPECT_EQ(text(r.out), "hello\nworld\n");
  EXPECT_TRUE(r.exit && r.exit->success);
}

TEST_F(IsolatorTest, ArgumentsFolderAndEnvironmentAreTheCommandsOwn) {
  // The process id in the name keeps test processes running at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("nuvro-iso-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("NUVRO_ISO_KEPT", "kept", 1);
  ::setenv("NUVRO_ISO_REPLACED", "old", 1);
  // After `sh -c script`, the next argument becomes `$0` and the one after it `$1`. If the
  // arguments passed through another shell, `$HOME` would be expanded and `echo no` would run.
  CliCommand cmd = command("sh", {"-c", R"(pwd; printf '%s\n' "$0" "$1"; echo "$NUVRO_ISO_KEPT $NUVRO_ISO_REPLACED $NUVRO_ISO_ADDED")",
                                  "$HOME; echo no", "two words"});
  cmd.cwd = dir.string();
  // These entries are laid over the inherited environment: one variable is inherited, one is
  // overridden and one is new, giving "kept new added".
  cmd.env = {{"NUVRO_ISO_REPLACED", "new"}, {"NUVRO_ISO_ADDED", "added"}};
  auto r = ran(cmd);
  EXPECT_EQ(text(r.out), dir.string() + "\n$HOME; echo no\ntwo words\nkept new added\n");
  ::unsetenv("NUVRO_ISO_KEPT");
  ::unsetenv("NUVRO_ISO_REPLACED");
  std::filesystem::remove_all(dir);
}

TEST_F(IsolatorTest, FakeToolsAreFoundOnPathAndRecordWhatTheyWereGiven) {
  FakeTools tools;
  auto work = tools.dir() / "work";
  std::filesystem::create_directories(work);
  FakeTools::write(tools.dir() / "lines.jsonl", "{\"a\":1}\n{\"b\":2}\n");
  tools.install("claude", FakeToolSpec{.stdout_file = (tools.dir() / "lines.jsonl").string(),
                                       .stderr_text = "warned\n",
                                       .read_stdin = true,
                                       .code = 4});
  CliCommand cmd = command("claude", {"-p", "hi there", "--verbose"});
  cmd.cwd = work.string();
  auto r = ran(cmd, kCaptureBoth, "typed\n");
  ASSERT_TRUE(r.exit);
  EXPECT_EQ(r.exit->code, 4);
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_EQ(text(r.out), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(text(r.err), "warned\n");
  // The fake tool leaves its records in the folder it runs in, so they are looked up in `work`,
  // not beside the tool.
  EXPECT_EQ(FakeTools::recorded_argv(work, "claude"), (std::vector<std::string>{"-p", "hi there", "--verbose"}));
  EXPECT_EQ(FakeTools::recorded(work, "claude.cwd"), work.string() + "\n");
  EXPECT_EQ(FakeTools::recorded(work, "claude.stdin"), "typed\n");

  // The PATH the child gets decides where its program is found.
  CliCommand hidden = command("codex", {});
  tools.install("codex", FakeToolSpec{.code = 9});
  // The tool exists, but not on the child's own PATH, so the start must fail.
  hidden.env["PATH"] = "/nonexistent";
  EXPECT_EQ(spawn_error(hidden).kind(), IsolatorError::Kind::SpawnFailed);
  hidden.env["PATH"] = tools.dir().string() + ":/usr/bin:/bin";
  hidden.cwd = work.string();
  EXPECT_EQ(ran(hidden).exit->code, 9);
}

TEST_F(IsolatorTest, ChildrenStartWithDefaultSignalsWhateverThisProcessIgnores) {
  // An ignored signal stays ignored across `exec`, so without a reset the child would inherit this
  // setting.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto r = ran(command("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}));
  ::signal(SIGPIPE, old);
  std::string out = text(r.out);
  auto field = [&](const std::string& name) {
    auto at = out.find(name + ":");
    // The masks are hexadecimal with signal n at bit n - 1: SIGPIPE is 13, so its bit is 0x1000. A
    // missing field gives all ones, which makes both checks below fail.
    return at == std::string::npos ? ~0ull : std::strtoull(out.c_str() + at + name.size() + 1, nullptr, 16);
  };
  EXPECT_EQ(field("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << out;
  EXPECT_EQ(field("SigBlk"), 0u) << out;
}

asio::awaitable<void> write_after_exit() {
  auto start_op = start(command("true", {}), {});
  auto p = co_await std::move(start_op);
  // Waiting first makes sure the child has gone before anything is written to it.
  auto exit = co_await p->wait();
  EXPECT_TRUE(exit && exit->success);
  auto in = p->take_stdin();
  // The write fails with EPIPE inside the writer; SIGPIPE must not end this process.
  for (int i = 0; i < 3; ++i) {
    Chunk late = bytes("late\n");
    auto op = in->send(std::move(late));
    (void)co_await std::move(op);
  }
  // A send only hands the chunk over. The pause gives the writer time to meet the error while
  // SIGPIPE still has its default action.
  co_await rt::sleep(50ms);
}

TEST_F(IsolatorTest, WritingToAChildThatHasGoneRaisesNoSignalHere) {
  // With the default action a stray SIGPIPE would kill the test program, so merely finishing is
  // the proof.
  auto old = ::signal(SIGPIPE, SIG_DFL);
  run(write_after_exit());
  ::signal(SIGPIPE, old);
}

asio::awaitable<void> concurrent_waits() {
  // The short sleep gives both waits time to be pending before the child exits.
  auto start_op = start(shell("sleep 0.2; exit 5"), {});
  auto p = co_await std::move(start_op);
  auto& proc = *p;
  auto w1 = rt::spawn(proc.wait());
  auto w2 = rt::spawn(proc.wait());
  auto a = co_await w1.join();
  auto b = co_await w2.join();
  // Two layers are checked: that the task was joined, and that the wait inside it gave an exit.
  EXPECT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->code, 5);
  EXPECT_EQ(**a, **b);
  auto later = co_await proc.wait();  // cached
  EXPECT_EQ(*later, **a);
  // Once reaped there is nothing to kill.
  EXPECT_TRUE(co_await proc.kill());
}

TEST_F(IsolatorTest, ConcurrentWaitsShareOneExitAndLaterWaitsGetItCached) { run(concurrent_waits()); }

asio::awaitable<void> kill_during_waits(bool pty) {
  auto start_op = start(command("sleep", {"30"}, pty), {});
  auto p = co_await std::move(start_op);
  auto& proc = *p;
  auto w1 = rt::spawn(proc.wait());
  auto w2 = rt::spawn(proc.wait());
  // Gives both waits time to begin, so the kill arrives while they are pending.
  co_await rt::sleep(20ms);
  EXPECT_TRUE(co_await proc.kill());
  for (auto* w : {&w1, &w2}) {
    auto r = co_await w->join();
    EXPECT_TRUE(r && *r);
    EXPECT_EQ(**r, ProcessExit::with_code(-1));
  }
}

TEST_F(IsolatorTest, AKillDuringTwoPendingWaitsEndsTheChildForBoth) {
  run(kill_during_waits(false));
  run(kill_during_waits(true));
}

asio::awaitable<void> kill_group() {
  // The grandchild holds the stdout pipe: only a kill of the group ends the stream.
  auto start_op = start(shell("sleep 30 & echo started; wait"), {true, false});
  auto p = co_await std::move(start_op);
  auto out = p->take_stdout();
  // The shell prints this only after starting `sleep` in the background, so the grandchild exists
  // before the kill.
  auto first = co_await out->recv();
  EXPECT_EQ(first, bytes("started\n"));
  EXPECT_TRUE(co_await p->kill());
  // If the grandchild survived, this drain would last until its 30 seconds were over.
  auto rest_op = drain(std::move(out));
  auto rest = co_await std::move(rest_op);
  EXPECT_TRUE(rest.empty());
  auto exit = co_await p->wait();
  EXPECT_EQ(exit->code, -1);
}

TEST_F(IsolatorTest, KillEndsWhatTheChildStartedToo) { run(kill_group()); }

// Nothing waits for the child: the handle is destroyed on return, and only the process id gets
// out.
asio::awaitable<pid_t> drop_handle() {
  auto start_op = start(shell("echo $$"), {true, false});
  auto p = co_await std::move(start_op);
  auto out = p->take_stdout();
  auto line = co_await out->recv();
  // `$$` is the shell's own id, and `stol` stops at the line feed after it.
  co_return static_cast<pid_t>(std::stol(std::string(line->begin(), line->end())));
}

TEST_F(IsolatorTest, ADroppedHandlesChildIsReapedInTheBackground) {
  pid_t pid = run(drop_handle());
  bool gone = run(eventually([pid] {
    siginfo_t si{};
    // WNOWAIT leaves an exited child unreaped, so this probe can't do the reaping it is looking
    // for. A running or unreaped child makes the call succeed; ECHILD appears only once something
    // else has collected it.
    return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | WNOHANG) == -1 && errno == ECHILD;
  }));
  EXPECT_TRUE(gone);
}

asio::awaitable<std::int32_t> spawn_and_wait(CliCommand cmd) {
  auto start_op = start(std::move(cmd), {});
  auto p = co_await std::move(start_op);
  auto exit = co_await p->wait();
  // The codes -2 (no exit code) and -3 (failed wait) can't be mistaken for the 2 the caller
  // expects.
  co_return exit ? exit->code.value_or(-2) : -3;
}

TEST_F(IsolatorTest, AChildStartedElsewhereInTheProcessIsNeverTaken) {
  // Forked directly, so the isolator knows nothing of it. Reaping by "any child" instead of by
  // process id could take its status.
  pid_t mine = ::fork();
  if (mine == 0) {
    ::usleep(200 * 1000);
    ::_exit(7);
  }
  ASSERT_GT(mine, 0);
  // Several short children are started and reaped while the forked one is sleeping or exiting.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run(spawn_and_wait(shell("exit 2"))), 2);
  int status = 0;
  // Succeeds only if nobody else has collected the status; otherwise it would give -1.
  ASSERT_EQ(::waitpid(mine, &status, 0), mine);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

asio::awaitable<std::string> echo_through_cat(int i) {
  auto start_op = start(command("cat", {}), {true, false});
  auto p = co_await std::move(start_op);
  auto& proc = *p;
  {
    // Closing the input at the end of this block lets `cat` finish, which the drain below depends
    // on.
    auto in = proc.take_stdin();
    auto w = send(*in, "child " + std::to_string(i) + "\n");
    co_await std::move(w);
  }
  auto out_op = drain(proc.take_stdout());
  auto out = co_await std::move(out_op);
  auto exit = co_await proc.wait();
  co_return exit && exit->success ? text(out) : "failed";
}

asio::awaitable<void> fifty_at_once() {
  std::vector<rt::JoinHandle<std::string>> runs;
  // All fifty are launched before the first join, so their starts can overlap.
  for (int i = 0; i < 50; ++i) runs.push_back(rt::spawn(echo_through_cat(i)));
  for (int i = 0; i < 50; ++i) {
    auto r = co_await runs[i].join();
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(*r, "child " + std::to_string(i) + "\n");
    }
  }
}

// A descriptor leaked into a sibling would keep a cat's input open and this would hang.
TEST_F(IsolatorTest, FiftyChildrenStartedAtOnceEachSeeTheirInputEnd) { run(fifty_at_once()); }

asio::awaitable<void> flood() {
  auto start_op = start(command("yes", {}), {true, false});
  auto p = co_await std::move(start_op);
  auto out = p->take_stdout();
  // Nothing calls `recv` in this test, so the channel can only fill.
  auto is_full = [&] { return out->size() >= kStdoutCapacity; };
  auto full_op = eventually(is_full);
  bool full = co_await std::move(full_op);
  EXPECT_TRUE(full);
  // `yes` never stops writing, so the pause would show any growth past the capacity.
  co_await rt::sleep(50ms);
  EXPECT_EQ(out->size(), kStdoutCapacity);
  EXPECT_TRUE(co_await p->kill());
  // The wait must finish even though the channel is still full and nobody drains it.
  auto exit = co_await p->wait();
  EXPECT_EQ(exit->code, -1);
}

TEST_F(IsolatorTest, AFloodIsHeldBackByTheFullChannel) { run(flood()); }

// ---- pseudo-terminal -------------------------------------------------------------------

asio::awaitable<void> terminal_size() {
  auto start_op = start(
      shell("stty size; trap 'stty size; exit 0' WINCH; echo ready; while :; do sleep 0.05; done", true), {});
  auto p = co_await std::move(start_op);
  auto& proc = *p;
  auto out = *proc.take_stdout();
  // "ready" is printed after the trap is set, so a resize made from here on can't arrive before
  // the child handles it.
  auto first_op = read_until(out, "ready");
  auto first = co_await std::move(first_op);
  // `stty size` prints rows before columns, while `resize` takes columns first: `resize(80, 24)`
  // shows up as "24 80".
  EXPECT_NE(first.find("32 120"), std::string::npos) << first;
  EXPECT_TRUE(co_await proc.resize(80, 24));
  auto second_op = read_until(out, "24 80");
  auto second = co_await std::move(second_op);
  EXPECT_NE(second.find("24 80"), std::string::npos) << second;
  auto exit = co_await proc.wait();
  EXPECT_TRUE(exit && exit->success);
}

TEST_F(IsolatorTest, ATerminalIs120By32UntilAResizeWhichTheChildIsSignalledOf) { run(terminal_size()); }

asio::awaitable<void> terminal_burst(CliCommand cmd, std::string expected) {
  auto start_op = start(std::move(cmd), {});
  auto p = co_await std::move(start_op);
  auto chunks_op = drain(p->take_stdout());
  auto chunks = co_await std::move(chunks_op);
  // In reads of at most 4096 bytes, 10000 bytes need at least three: 4096 + 4096 + 1808.
  EXPECT_GT(chunks.size(), 2u);
  for (const auto& c : chunks) EXPECT_LE(c.size(), kPtyReadSize);
  // The chunks are joined before line endings are turned back, since a CR and its LF may fall in
  // different reads.
  std::string got = text(chunks);
  // The terminal turns each line feed into CR LF.
  for (std::size_t at; (at = got.find("\r\n")) != std::string::npos;) got.replace(at, 2, "\n");
  EXPECT_EQ(got, expected);
  auto exit = co_await p->wait();
  EXPECT_TRUE(exit && exit->success);
}

TEST_F(IsolatorTest, ATerminalBurstArrivesInOrderInReadsOfAtMost4096Bytes) {
  // Zero bytes contain no line feed, so they pass through the terminal unchanged; the `seq` run
  // covers the converted endings.
  run(terminal_burst(command("head", {"-c", "10000", "/dev/zero"}, true), std::string(10000, '\0')));
  std::string numbers;
  for (int i = 1; i <= 3000; ++i) numbers += std::to_string(i) + "\n";
  run(terminal_burst(command("seq", {"1", "3000"}, true), numbers));
}

asio::awaitable<void> terminal_echo() {
  auto start_op = start(shell("read line; echo \"got $line\"", true), {});
  auto p = co_await std::move(start_op);
  auto& proc = *p;
  auto out = *proc.take_stdout();
  auto in = *proc.take_stdin();
  // The line feed completes the line that `read` is waiting for.
  auto w = send(in, "hello\n");
  co_await std::move(w);
  // A terminal can echo typed text by itself, so only the "got " prefix shows that the child read
  // the line.
  auto seen_op = read_until(out, "got hello");
  auto seen = co_await std::move(seen_op);
  EXPECT_NE(seen.find("got hello"), std::string::npos) << seen;
  auto exit = co_await proc.wait();
  EXPECT_TRUE(exit && exit->success);
}

TEST_F(IsolatorTest, TerminalInputReachesTheChild) { run(terminal_echo()); }

}  // namespace
}  // namespace nuvro::coding_cli
