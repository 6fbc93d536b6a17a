/*
 * Tests the harness that ties vendors, the event broadcast, the session registry and the run store
 * together. Helpers build a harness with one vendor and an in-memory store, and a session record
 * whose pump is just a pair of channels, so no real terminal is needed. The synchronous tests
 * cover lookup, events, cancelling and registration. The others run coroutines on a test runtime,
 * for the order of the store and for stopping a session, where a fake tmux records how it was
 * called.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/coding_cli/claude_vendor.hpp"
#include "engine/coding_cli/harness.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/fake_tool.hpp"

namespace nuvro::coding_cli {
namespace {

namespace fs = std::filesystem;
using test_support::FakeTools;

std::shared_ptr<CodingCliHarness> harness(CodingCliHarnessConfig config = {}) {
  VendorTable vendors{{VendorKind::Kind::Claude, std::make_shared<ClaudeVendor>()}};
  auto h = CodingCliHarness::create(std::move(config), std::move(vendors), std::make_shared<LocalIsolator>(),
                                    std::make_shared<InMemorySessionStore>());
  // EXPECT records a failed creation and goes on. ASSERT cannot be used here, because it returns
  // without a value.
  EXPECT_TRUE(h);
  return h ? *h : nullptr;
}

// Keeps the receiving end beside the record. While it lives, the pump's command channel is open
// and a test can read what was sent; replacing it closes the channel.
struct Session {
  SessionRef record;
  rt::mpsc::Receiver<PtyCommand> commands;  // the pump's end
};

Session session(std::string id, std::string workdir) {
  // The first receiver is dropped when this function returns; just the sender goes into the pump.
  auto [events, first] = rt::broadcast::channel<PtyEvent>(kPumpEventCapacity);
  auto [tx, rx] = rt::mpsc::bounded<PtyCommand>(kPumpCommandCapacity);
  auto rec = std::make_shared<InteractiveSessionRecord>();
  rec->id = id;
  rec->vendor = VendorKind::Kind::Claude;
  rec->tmux_session = tmux_session_name(id);
  rec->request.workdir = std::move(workdir);
  rec->pump = PtyPump{std::move(events), std::move(tx)};
  return {rec, std::move(rx)};
}

TEST(CodingCliHarnessTest, VendorsEventsAndTheCancelFlag) {
  CodingCliHarnessConfig zero;
  zero.event_capacity = 0;
  EXPECT_FALSE(CodingCliHarness::create(zero, {}, nullptr, nullptr));
  auto h = harness();
  EXPECT_EQ(h->vendor_kinds(), std::vector<VendorKind>{VendorKind::Kind::Claude});
  EXPECT_TRUE(h->vendor(VendorKind::Kind::Claude));
  // An other kind named claude is not the claude kind.
  EXPECT_FALSE(h->vendor(VendorKind::other("claude")));
  EXPECT_FALSE(h->vendor(VendorKind::Kind::Codex));
  EXPECT_EQ(CodingCliError::unknown_vendor(VendorKind::other("claude")).display(), "unknown vendor: claude");

  h->emit(event::AssistantTextDelta{"before"});
  // A subscriber gets what is emitted from now on. The text "before" was sent with nobody
  // listening, which must do no harm, and it must not turn up here.
  auto rx = h->subscribe();
  h->emit(event::AssistantTextDelta{"after"});
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<event::AssistantTextDelta>(*got).text, "after");
  EXPECT_FALSE(rx.try_recv());

  EXPECT_FALSE(h->is_cancelled());
  h->cancel();
  // The second call shows that cancelling twice is allowed and does not switch the flag back.
  h->cancel();
  EXPECT_TRUE(h->is_cancelled());
}

TEST(CodingCliHarnessTest, TheBroadcastHoldsThePowerOfTwoAtOrAboveTheCapacity) {
  CodingCliHarnessConfig three;
  three.event_capacity = 3;
  // A capacity of 3 is rounded up to 4. Four events fit, so the first read gives "0". The fifth
  // overwrites "0", so the first read reports a lag of 1 instead of an event.
  for (int sent : {4, 5}) {
    auto h = harness(three);
    auto rx = h->subscribe();
    for (int i = 0; i < sent; ++i) h->emit(event::AssistantTextDelta{std::to_string(i)});
    auto first = rx.try_recv();
    if (sent == 4) {
      ASSERT_TRUE(first);  // four fit
      EXPECT_EQ(std::get<event::AssistantTextDelta>(*first).text, "0");
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().kind, rt::broadcast::TryRecvError::Kind::Lagged);
      EXPECT_EQ(first.error().skipped, 1u);
    }
  }
}

TEST(CodingCliHarnessTest, TheRegistryKeepsOrderAndUnregisterRemovesEveryCopy) {
  auto h = harness();
  auto a = session("cli-sess-a", "/"), b = session("cli-sess-b", "/");
  EXPECT_EQ(a.record->tmux_session, "nuvro-cli-cli-sess-a");
  h->register_session(a.record);
  h->register_session(b.record);
  // Registering a record again adds a second entry: a, b, a makes three. Removal goes by id and
  // takes both entries of a, which leaves b.
  h->register_session(a.record);
  EXPECT_EQ(h->list_sessions().size(), 3u);
  EXPECT_EQ(h->find_session("cli-sess-b"), b.record);
  // A mere prefix of an id must not match.
  EXPECT_FALSE(h->find_session("cli-sess-"));
  h->unregister_session("cli-sess-a");
  auto left = h->list_sessions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], b.record);
}

// The store and stop_session are awaited, so these tests need a runtime to drive them.
class HarnessRuntimeTest : public test_support::RuntimeTest {
 protected:
  HarnessRuntimeTest() : RuntimeTest("harness-test", "harness-blk") {}
};

asio::awaitable<std::vector<std::string>> store_order(std::size_t limit) {
  InMemorySessionStore store;
  // The insertion order differs from the order in time, so a list that merely kept or reversed
  // insertion would fail.
  for (auto [id, secs] : {std::pair{"old", 10}, std::pair{"new", 30}, std::pair{"mid", 20}}) {
    CliRunResult r = new_run_result(id, VendorKind::Kind::Claude);
    r.started_at = UtcDateTime{secs, 0};
    auto op = store.put(std::move(r));
    (void)co_await std::move(op);
  }
  // A second put under a known id replaces the run. It keeps the time 20, so mid stays between new
  // and old and the list still has three entries.
  CliRunResult replaced = new_run_result("mid", VendorKind::Kind::Codex);
  replaced.started_at = UtcDateTime{20, 0};
  auto put_op = store.put(std::move(replaced));
  (void)co_await std::move(put_op);
  auto get_op = store.get("mid");
  auto mid = co_await std::move(get_op);
  // The checks in this coroutine use EXPECT, since ASSERT expands to a plain return, which a
  // coroutine may not contain.
  EXPECT_TRUE(mid && mid->vendor == VendorKind(VendorKind::Kind::Codex));
  auto miss_op = store.get("none");
  EXPECT_FALSE(co_await std::move(miss_op));
  auto list_op = store.list(limit);
  auto list = co_await std::move(list_op);
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.run_id);
  co_return ids;
}

TEST_F(HarnessRuntimeTest, TheStoreListsNewestFirstUpToTheLimit) {
  EXPECT_EQ(run(store_order(10)), (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(run(store_order(2)), (std::vector<std::string>{"new", "mid"}));
  // A limit of zero means no runs, not an unlimited list.
  EXPECT_TRUE(run(store_order(0)).empty());
}

// The harness and the id are taken by value, so the coroutine frame keeps them alive across the
// await.
asio::awaitable<std::expected<void, CodingCliError>> stop(std::shared_ptr<CodingCliHarness> h, std::string id) {
  auto op = h->stop_session(std::move(id));
  co_return co_await std::move(op);
}

TEST_F(HarnessRuntimeTest, StoppingASessionStopsItsPumpKillsItsTmuxSessionAndUnregistersIt) {
  FakeTools tools;
  auto h = harness();
  auto missing = run(stop(h, "cli-sess-none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "session not found: cli-sess-none");

  auto work = tools.dir() / "work";
  fs::create_directories(work);
  auto s = session("cli-sess-1", work.string());
  h->register_session(s.record);

  // tmux absent: the failure is reported and the session stays for a second try.
  ::setenv("PATH", tools.dir().string().c_str(), 1);
  auto absent = run(stop(h, "cli-sess-1"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(), "spawn failed: tmux: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_TRUE(h->find_session("cli-sess-1"));
  // The Stop is already in the channel although the call failed, so the pump is told to stop
  // before tmux is tried.
  auto first = s.commands.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<pty_command::Stop>(*first));

  // A pump that has ended refuses the Stop; tmux still runs and the session goes.
  ::setenv("PATH", (tools.dir().string() + ":/usr/bin:/bin").c_str(), 1);
  // Exit code 1 from tmux must still count as stopped. What keeps a session registered is tmux
  // failing to start, as above.
  tools.install("tmux", test_support::FakeToolSpec{.code = 1});
  s.commands = {};
  auto stopped = run(stop(h, "cli-sess-1"));
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_FALSE(h->find_session("cli-sess-1"));
  EXPECT_EQ(FakeTools::recorded_argv(work, "tmux"), (std::vector<std::string>{"kill-session", "-t", "nuvro-cli-cli-sess-1"}));
  // tmux is started in the session's own work folder, which is also where the fake tool leaves its
  // records.
  EXPECT_EQ(FakeTools::recorded(work, "tmux.cwd"), work.string() + "\n");
}

}  // namespace
}  // namespace nuvro::coding_cli
