/*
 * Tests starting an interactive session through the harness and pumping a terminal's output into
 * it. Most tests build a harness on an isolator, call `start_interactive` through the fixture,
 * then compare the error text with what a fake `tmux` recorded in the session's folder and what
 * the harness still lists. The last test skips the harness and joins an isolated process, the pump
 * and the session calls directly. Fake tools must be installed before the start that runs them.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/coding_cli/headless.hpp"
#include "engine/coding_cli/interactive.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/fake_tool.hpp"

namespace nuvro::coding_cli {
namespace {

namespace fs = std::filesystem;
using test_support::FakeTools;
using test_support::FakeToolSpec;

// The local isolator, refusing terminal starts.
class NoPtyIsolator final : public Isolator {
 public:
  std::string name() const override { return "no-pty"; }
  asio::awaitable<IsolatorResult<std::unique_ptr<IsolatedProcess>>> spawn(CliCommand command,
                                                                          SpawnOptions options) override {
    // Only commands asking for a terminal are refused. Piped ones still run through `local_`, so a
    // start can get past its early `tmux` commands and fail later.
    if (command.pty) co_return std::unexpected(IsolatorError::pty("refused"));
    auto op = local_.spawn(std::move(command), options);
    co_return co_await std::move(op);
  }

 private:
  LocalIsolator local_;
};

class InteractiveStartTest : public test_support::RuntimeTest {
 protected:
  InteractiveStartTest() : RuntimeTest("interactive-test", "interactive-blk") {
    std::string t = (fs::temp_directory_path() / "nuvro-interactive-XXXXXX").string();
    // `mkdtemp` writes the chosen name over the X's, which is why `t` is a writable local string.
    // The canonical form has no symbolic links.
    root_ = fs::canonical(::mkdtemp(t.data()));
  }
  ~InteractiveStartTest() override { fs::remove_all(root_); }

  std::shared_ptr<CodingCliHarness> harness(std::shared_ptr<Isolator> isolator, std::size_t limit = 16) {
    CodingCliHarnessConfig config;
    config.max_concurrent_sessions = limit;
    return *CodingCliHarness::create(config, default_vendor_table(), std::move(isolator),
                                     std::make_shared<InMemorySessionStore>());
  }

  CliRequest request(VendorKind vendor = VendorKind::Kind::Codex) {
    CliRequest r;
    r.vendor = std::move(vendor);
    r.mode = CliMode::Interactive;
    r.workdir = root_.string();
    r.model = "m";
    return r;
  }

  std::expected<SessionHandle, CodingCliError> start(std::shared_ptr<CodingCliHarness> h, CliRequest r) {
    return run(start_interactive(std::move(h), std::move(r)));
  }

  fs::path root_;
  FakeTools tools_;
};

TEST_F(InteractiveStartTest, ChecksComeFirstAndTheLimitCountsRegisteredSessions) {
  auto h = harness(std::make_shared<LocalIsolator>(), 1);
  auto missing = request();
  missing.workdir = (root_ / "nope").string();
  // The folder check must refuse this before any process runs, as no fake `tmux` is installed
  // here.
  EXPECT_EQ(start(h, missing).error().display(), "workdir is missing or not a directory: " + missing.workdir);
  EXPECT_EQ(start(h, request(VendorKind::Kind::Aider)).error().display(), "unknown vendor: aider");

  auto [events, first] = rt::broadcast::channel<PtyEvent>(kPumpEventCapacity);
  auto [tx, rx] = rt::mpsc::bounded<PtyCommand>(kPumpCommandCapacity);
  auto rec = std::make_shared<InteractiveSessionRecord>();
  rec->id = "cli-sess-x";
  // A record built by hand is enough to take up the limit of 1, with no process behind it.
  rec->pump = PtyPump{std::move(events), std::move(tx)};
  h->register_session(rec);
  // The same request gave "unknown vendor" while no session was registered, so the limit is
  // checked before the vendor.
  EXPECT_EQ(start(h, request(VendorKind::Kind::Aider)).error().display(),
            "invalid request: max_concurrent_sessions reached (1)");
  // None of the refused starts may have written into the folder.
  EXPECT_FALSE(fs::exists(root_ / "AGENTS.md"));
}

TEST_F(InteractiveStartTest, AFailedNewSessionNamesItsExitCode) {
  tools_.install("tmux", FakeToolSpec{.code = 1});
  auto h = harness(std::make_shared<LocalIsolator>());
  auto r = start(h, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid request: tmux new-session failed with exit code Some(1); check that tmux is installed in the "
            "isolator");
  auto argv = FakeTools::recorded_argv(root_, "tmux");
  // Three fixed words, the session name, `-c` with the folder, and `codex --model m` make 3 + 1 +
  // 2 + 3 = 9.
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3), (std::vector<std::string>{"new-session", "-d", "-s"}));
  EXPECT_TRUE(argv[3].starts_with("nuvro-cli-cli-sess-")) << argv[3];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 4, argv.end()),
            (std::vector<std::string>{"-c", root_.string(), "codex", "--model", "m"}));
  EXPECT_TRUE(fs::exists(root_ / "AGENTS.md"));  // the workspace stays
  EXPECT_TRUE(h->list_sessions().empty());
  // The place reserved for the failed start is free again.
  EXPECT_TRUE(h->reserve_session());
}

TEST_F(InteractiveStartTest, AStartFailingAfterNewSessionKillsTheTmuxSession) {
  tools_.install("tmux");
  // `new-session` is piped and succeeds. The refusal then comes from the later step that asks for
  // a terminal, so there is a session to clean up.
  auto h = harness(std::make_shared<NoPtyIsolator>());
  auto r = start(h, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "pty error: refused");
  auto argv = FakeTools::recorded_argv(root_, "tmux");  // the last command line run
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], "kill-session");
  EXPECT_EQ(argv[1], "-t");
  EXPECT_TRUE(argv[2].starts_with("nuvro-cli-cli-sess-"));
  EXPECT_TRUE(h->list_sessions().empty());
}

TEST_F(InteractiveStartTest, WithoutTmuxTheStartFailsToSpawnIt) {
  ::setenv("PATH", tools_.dir().c_str(), 1);  // restored by the fake tools
  // PATH now names only the fake tools' folder, where this test has put no `tmux`.
  auto r = start(harness(std::make_shared<LocalIsolator>()), request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("spawn failed: tmux: ")) << r.error().display();
}

TEST_F(InteractiveStartTest, ThePumpSendsExitWhenTheTerminalOutputEnds) {
  // A "client" that prints and exits at once, with no Stop ever queued.
  tools_.install("client", FakeToolSpec{.stdout_file = [&] {
    fs::path p = root_ / "out";
    std::ofstream(p) << "hello\n";
    return p.string();
  }()});
  auto got = run([&]() -> asio::awaitable<std::pair<std::string, bool>> {
    LocalIsolator iso;
    auto spawn_op = iso.spawn(CliCommand{"client", {}, root_.string(), {}, true}, SpawnOptions{});
    auto p = co_await std::move(spawn_op);
    EXPECT_TRUE(p);
    auto ex = co_await asio::this_coro::executor;
    auto [pump, first] = start_pump(ex, std::move(*p));
    auto record = std::make_shared<InteractiveSessionRecord>();
    record->pump = pump;
    auto out = std::make_shared<SessionOutput>(std::move(first));
    std::string text;
    // With no Stop queued, the loop can leave only if the end of the output itself makes
    // `session_read` give nothing.
    for (;;) {
      auto read_op = session_read(out);
      auto chunk = co_await std::move(read_op);
      if (!chunk) break;
      text.append(chunk->begin(), chunk->end());
    }
    // Reading past the end must give nothing again instead of waiting for more.
    auto again = session_read(out);
    EXPECT_FALSE(co_await std::move(again));
    // Once the pump has finished, a command has no taker and must be reported as not queued.
    auto keys = session_command(record, PtyCommand{pty_command::Write{{'x'}}});
    bool queued = co_await std::move(keys);
    co_return std::pair{text, queued};
  }());
  // A search, not an equality, because the terminal changes the line ending.
  EXPECT_NE(got.first.find("hello"), std::string::npos) << got.first;
  EXPECT_FALSE(got.second);
}

}  // namespace
}  // namespace nuvro::coding_cli
