// The sandbox harness: selection checks, the ceiling and its slots, the registry, the events of
// each flow, the one-shot run, the warm pool and best-fit placement.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/sandbox/harness.hpp"
#include "tests/engine/sandbox/fakes.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::sandbox {
namespace {

using testing::FakeBackend;
using testing::FakeScript;
using Rx = rt::broadcast::Receiver<SandboxEvent>;

// Coroutines are driven to completion from the test body through the inherited run(), so most
// tests read as plain sequential code. Tests that need real overlap spawn tasks on rt() instead.
class HarnessTest : public test_support::RuntimeTest {
 protected:
  HarnessTest() : RuntimeTest("sbx-test", "sbx-test-blk") {}

  // The config holds the event capacity first and the ceiling on live sandboxes second. An ASSERT
  // is only allowed in a function returning void, so a refused config is reported by throwing. The
  // caller keeps its own pointer to the script and can change the backend's behaviour after the
  // harness is built.
  SandboxHarnessRef fake_harness(std::shared_ptr<FakeScript> script, std::uint64_t max = 64) {
    auto h = SandboxHarness::make(std::make_shared<FakeBackend>(std::move(script)),
                                  std::make_shared<BestFitScheduler>(), {256, max, 4});
    if (!h) throw std::runtime_error(h.error().display());
    return *h;
  }

  // Returns the result unchecked, so the same helper serves tests that expect a refusal. The two
  // empty arguments leave the optional settings unset.
  SandboxResult<SandboxInfo> create(const SandboxHarnessRef& h, SandboxProfile p = SandboxProfile::PythonOnly,
                                    SandboxBackendSel sel = {}) {
    return run(harness_create(h, p, std::move(sel), std::nullopt, std::nullopt));
  }
};

// The environment value is a marker: tests search events and log fields for it to show that
// request variables do not leak there.
ExecRequest request(ExecLanguage l, std::string code = "x") {
  ExecRequest req;
  req.language = l;
  req.code = std::move(code);
  req.env = {{"TOKEN", "secret-value"}};
  return req;
}

// Any error from try_recv ends the loop, be it an empty channel, a closed one or a lag report. A
// test that overflows the channel must therefore take the lag report itself before draining, or it
// would see an empty list.
std::vector<SandboxEvent> drain(Rx& rx) {
  std::vector<SandboxEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

// Reduces events to their names, so that order and number can be compared without knowing the
// generated ids.
std::vector<std::string> kinds(const std::vector<SandboxEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(event_kind(e));
  return out;
}

// Each selection goes through both entry points, create and the one-shot run, and both must give
// the same error. The receiver is opened before the first attempt, so an event from any of them
// would show up in the drain.
TEST_F(HarnessTest, SelectionsTheBackendCannotServeAreRefusedBeforeAnything) {
  auto h = SandboxHarness::local_default();
  EXPECT_EQ(h->backend_name(), "mock");
  Rx rx = h->subscribe();
  for (const auto& sel : {SandboxBackendSel::docker(std::nullopt), SandboxBackendSel::docker("img"),
                          SandboxBackendSel::firecracker(), SandboxBackendSel::remote("h:1")}) {
    auto r = create(h, SandboxProfile::PythonOnly, sel);
    ASSERT_FALSE(r.has_value()) << sel.display();
    EXPECT_EQ(r.error().display(),
              "not supported by this backend: requested sandbox backend is not available on this harness");
    auto once = run(harness_run_once(h, request(ExecLanguage::Bash), std::nullopt, sel));
    EXPECT_EQ(once.error(), r.error());
  }
  EXPECT_EQ(h->live_count(), 0u);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(create(h, SandboxProfile::PythonOnly, SandboxBackendSel::automatic()).has_value());
  EXPECT_TRUE(create(h, SandboxProfile::PythonOnly, SandboxBackendSel::mock()).has_value());

  // Selection is matched on the name the backend reports. A fake renamed to docker accepts a
  // docker selection whatever the image, and now refuses the mock one.
  auto script = std::make_shared<FakeScript>();
  script->name = "docker";
  auto docker = fake_harness(script);
  EXPECT_TRUE(docker->check_backend(SandboxBackendSel::docker("any")).has_value());
  EXPECT_FALSE(docker->check_backend(SandboxBackendSel::mock()).has_value());
}

// Fills the ceiling exactly, then shows which calls need a slot: create and fork are refused with
// the same error, the one-shot run is not. Refused calls must leave the counter and the registry
// at 64.
TEST_F(HarnessTest, TheCeilingRefusesWithoutAnEventAndFreesOnDestroy) {
  auto h = SandboxHarness::local_default();
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(create(h)->id);
  // Subscribed only after the pool is full, so the 64 created events are not in this receiver and
  // an empty drain means the refusals were silent.
  Rx rx = h->subscribe();
  auto over = create(h);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "budget violation: max concurrent sandboxes (64) reached");
  auto fork = run(harness_fork(h, ids[0]));
  EXPECT_EQ(fork.error(), over.error());
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(h->live_count(), 64u);
  EXPECT_EQ(h->registry_len(), 64u);

  // A one-shot run is not held against the ceiling.
  auto once = run(harness_run_once(h, request(ExecLanguage::Python), std::nullopt, {}));
  EXPECT_TRUE(once.has_value());
  EXPECT_EQ(h->live_count(), 64u);

  // One destroy takes the count from 64 to 63, which leaves room for exactly one more create.
  ASSERT_TRUE(run(harness_destroy(h, ids[0])));
  EXPECT_EQ(h->live_count(), 63u);
  EXPECT_TRUE(create(h).has_value());
}

// Spawns 100 creates as separate tasks. Checking the ceiling and claiming the slot have to be one
// step: if the count rose only after provisioning, several tasks could pass the check on the same
// free slot and more than 64 would succeed.
TEST_F(HarnessTest, ConcurrentCreatesNeverPassTheCeiling) {
  auto h = SandboxHarness::local_default();
  std::vector<rt::JoinHandle<SandboxResult<SandboxInfo>>> tasks;
  for (int i = 0; i < 100; ++i)
    tasks.push_back(rt::spawn(rt(), harness_create(h, SandboxProfile::NpmOnly, {}, std::nullopt, std::nullopt)));
  int made = 0, refused = 0;
  for (auto& t : tasks) {
    auto r = t.blocking_join();
    // There are two layers of result here: the outer one says the task was joined without being
    // cancelled, the inner one whether the create succeeded. The inner one picks the counter, and
    // 64 made plus 36 refused accounts for all 100 tasks.
    ASSERT_TRUE(r.has_value());
    (*r ? made : refused) += 1;
  }
  EXPECT_EQ(made, 64);
  EXPECT_EQ(refused, 36);
  EXPECT_EQ(h->live_count(), 64u);
  EXPECT_EQ(h->registry_len(), 64u);
}

// With a ceiling of 1, a single leaked slot would make the final create fail. The two ways to lose
// a slot are tried in turn: the backend returns an error, and the task is aborted while the
// backend is still waiting.
TEST_F(HarnessTest, AFailedOrCancelledProvisionGivesTheSlotBack) {
  auto script = std::make_shared<FakeScript>();
  script->fail_provision = true;
  auto h = fake_harness(script, 1);
  Rx rx = h->subscribe();
  auto r = create(h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "backend error: no capacity");
  EXPECT_EQ(h->live_count(), 0u);
  EXPECT_TRUE(drain(rx).empty());

  script->fail_provision = false;
  script->hang_provision = true;
  auto task = rt::spawn(rt(), harness_create(h, SandboxProfile::PythonOnly, {}, std::nullopt, std::nullopt));
  // The slot is claimed before provisioning completes, so a count of 1 shows the task has got that
  // far. Aborting without this wait could cancel a task that had not claimed anything, and the
  // test would prove nothing.
  ASSERT_TRUE(run(test_support::eventually([&] { return h->live_count() == 1; })));
  task.abort();
  EXPECT_FALSE(task.blocking_join().has_value());
  // Read straight after the join with no further waiting, so the slot must have been returned by
  // the time the aborted task counts as finished.
  EXPECT_EQ(h->live_count(), 0u);
  EXPECT_EQ(h->registry_len(), 0u);

  script->hang_provision = false;
  EXPECT_TRUE(create(h).has_value());
  // Neither the failed nor the cancelled attempt was announced; the one event belongs to the last
  // create.
  EXPECT_EQ(kinds(drain(rx)), std::vector<std::string>{"created"});
}

// Makes three calls: one that succeeds, one refused by the profile and one for an unknown id.
TEST_F(HarnessTest, ExecReportsStartAndEndOrError) {
  auto h = SandboxHarness::local_default();
  auto info = create(h);
  ASSERT_TRUE(info.has_value());
  Rx rx = h->subscribe();

  auto ok = run(harness_exec(h, info->id, request(ExecLanguage::Python, "print(1)")));
  ASSERT_TRUE(ok.has_value());
  auto refused = run(harness_exec(h, info->id, request(ExecLanguage::Rust)));
  ASSERT_FALSE(refused.has_value());
  auto unknown = run(harness_exec(h, "sbx-nope", request(ExecLanguage::Bash)));
  EXPECT_EQ(unknown.error().display(), "sandbox not found: sbx-nope");

  auto events = drain(rx);
  // Four events come from three calls. The permitted run gives a start and an end, the refused one
  // a start and an error, and the unknown id gives nothing, because it is turned away before a
  // start is sent.
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"exec_started", "exec_ended", "exec_started", "exec_error"}));
  EXPECT_EQ(std::get<event::ExecStarted>(events[0]), (event::ExecStarted{info->id, ExecLanguage::Python}));
  const auto& ended = std::get<event::ExecEnded>(events[1]);
  EXPECT_EQ(ended.id, info->id);
  // The event and the returned result carry the same exec id, which lets a listener match the two.
  EXPECT_EQ(ended.exec_id, ok->exec_id);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(std::get<event::ExecError>(events[3]),
            (event::ExecError{info->id, "budget violation: profile PythonOnly cannot run language Rust"}));
  // Checks the serialized form, which covers every field that is written out, not just those
  // compared above.
  for (const auto& e : events) EXPECT_EQ(json_dump(write_sandbox_event(e)).find("secret-value"), std::string::npos);
}

// Sandbox a is destroyed normally and then used again through its stale id. Sandbox b is destroyed
// by a backend that refuses, which shows what remains after a failure.
TEST_F(HarnessTest, DestroyUnregistersFirstAndOnlyOnce) {
  auto script = std::make_shared<FakeScript>();
  auto h = fake_harness(script);
  auto a = create(h);
  auto b = create(h);
  ASSERT_TRUE(a && b);
  Rx rx = h->subscribe();
  ASSERT_TRUE(run(harness_destroy(h, a->id)));
  auto again = run(harness_destroy(h, a->id));
  EXPECT_EQ(again.error().display(), "sandbox not found: " + a->id);
  EXPECT_EQ(h->live_count(), 1u);

  // Stale ids: exec, fork, snapshot and destroy name the id; the file operations do not.
  EXPECT_EQ(run(harness_fork(h, a->id)).error().display(), "sandbox not found: " + a->id);
  EXPECT_EQ(run(harness_snapshot(h, a->id)).error().display(), "sandbox not found: " + a->id);
  EXPECT_EQ(run(harness_write_file(h, a->id, "p", {})).error().display(), "sandbox not found");
  EXPECT_EQ(run(harness_read_file(h, a->id, "p")).error().display(), "sandbox not found");

  // The switch reaches b although it was created earlier, since the instance shares the script.
  // The caller gets the backend's error, yet the slot is free and the id is gone, so a failed
  // destroy cannot be retried through the harness.
  script->fail_destroy = true;
  auto failed = run(harness_destroy(h, b->id));
  EXPECT_EQ(failed.error().display(), "backend error: destroy refused");
  EXPECT_EQ(h->live_count(), 0u);
  EXPECT_EQ(h->get(b->id), nullptr);
  auto events = drain(rx);
  // Only a's destroy is announced. The repeated call, the stale calls and the refused destroy send
  // nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Destroyed>(events[0]).id, a->id);
}

// Checks that all four events carry the id of one sandbox and that nothing stays registered after
// the run.
TEST_F(HarnessTest, OneShotRunsAThrowAwaySandboxInOrder) {
  auto script = std::make_shared<FakeScript>();
  auto h = fake_harness(script);
  Rx rx = h->subscribe();
  auto r = run(harness_run_once(h, request(ExecLanguage::Bash, "ls"), std::nullopt, {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(h->live_count(), 0u);
  EXPECT_EQ(h->registry_len(), 0u);
  auto events = drain(rx);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"created", "exec_started", "exec_ended", "destroyed"}));
  const auto& created = std::get<event::Created>(events[0]);
  // No profile was passed, so the harness chose one itself; for Bash that is FullStack.
  EXPECT_EQ(created.profile, SandboxProfile::FullStack);
  EXPECT_EQ(std::get<event::ExecStarted>(events[1]).id, created.id);
  EXPECT_EQ(std::get<event::ExecEnded>(events[2]).id, created.id);
  EXPECT_EQ(std::get<event::Destroyed>(events[3]).id, created.id);
  EXPECT_EQ(script->destroys.load(), 1);

  // A profile that cannot run the language is refused before provisioning.
  const int before = script->provisions.load();
  auto refused = run(harness_run_once(h, request(ExecLanguage::Rust), SandboxProfile::PythonOnly, {}));
  EXPECT_EQ(refused.error().display(), "budget violation: profile PythonOnly cannot run language Rust");
  // An unchanged provision counter proves the refusal came before the backend was asked. Checking
  // the events alone would not show a sandbox that was built and dropped silently.
  EXPECT_EQ(script->provisions.load(), before);
  EXPECT_TRUE(drain(rx).empty());
}

// A cleanup failure must not cost the caller the result of a run that worked. It shows up as a
// missing destroyed event and one warning.
TEST_F(HarnessTest, OneShotAnnouncesNoDestroyThatFailed) {
  auto script = std::make_shared<FakeScript>();
  script->fail_destroy = true;
  auto h = fake_harness(script);
  Rx rx = h->subscribe();
  // Has to exist before the run, since it collects what is logged from here on.
  log::Capture logs(log::Level::Warn);
  auto r = run(harness_run_once(h, request(ExecLanguage::Python), std::nullopt, {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success);
  auto events = drain(rx);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"created", "exec_started", "exec_ended"}));
  auto warned = logs.events_for("nuvro_agents_sandbox_harness::harness");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  // The id is taken from the created event because the one-shot result is not what names the
  // sandbox here.
  EXPECT_EQ(warned[0].field("id"), std::get<event::Created>(events[0]).id);
  EXPECT_EQ(warned[0].field("error"), "backend error: destroy refused");
  // Scans the fields of all captured records, not only the warning, for the marker set in
  // request().
  for (const auto& e : logs.events())
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find("secret-value"), std::string::npos);

}

// Forks the same parent three times: with a snapshot name from the backend, without one, and with
// a refusal.
TEST_F(HarnessTest, ForkRegistersTheChildAndNamesItsSnapshot) {
  auto script = std::make_shared<FakeScript>();
  auto h = fake_harness(script);
  auto parent = create(h);
  ASSERT_TRUE(parent.has_value());
  Rx rx = h->subscribe();
  auto child = run(harness_fork(h, parent->id));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->from_snapshot, "snap-given");
  EXPECT_EQ(h->live_count(), 2u);
  EXPECT_NE(h->get(child->id), nullptr);
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Forked>(events[0]), (event::Forked{parent->id, child->id, "snap-given"}));

  // When the backend names no snapshot, the harness makes up a name. The returned info and the
  // event must agree on it, so it has to be chosen once and used for both.
  script->fork_without_snapshot = true;
  auto bare = run(harness_fork(h, parent->id));
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(bare->from_snapshot.has_value());
  EXPECT_TRUE(bare->from_snapshot->starts_with("snap-"));
  EXPECT_EQ(std::get<event::Forked>(drain(rx).at(0)).snapshot, *bare->from_snapshot);

  script->fail_fork = true;
  EXPECT_EQ(run(harness_fork(h, parent->id)).error().display(), "backend error: fork refused");
  // The parent and two children make 3. The refused fork must not keep a slot.
  EXPECT_EQ(h->live_count(), 3u);
  EXPECT_TRUE(drain(rx).empty());
}

// Files and snapshots go through to the instance and leave no trace in the event stream or the
// live count.
TEST_F(HarnessTest, SnapshotAndFilesGoToTheRegisteredInstance) {
  auto h = SandboxHarness::local_default();
  auto info = create(h);
  ASSERT_TRUE(info.has_value());
  Rx rx = h->subscribe();
  Bytes big(1 << 20);
  // Truncated to a byte, the pattern runs 0, 31, 62 and so on; index 9 gives 279 - 256 = 23. As 31
  // is odd, it repeats only every 256 bytes, so a lost or shifted block of another size would
  // break the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 31);
  ASSERT_TRUE(run(harness_write_file(h, info->id, "data.bin", big)));
  EXPECT_EQ(*run(harness_read_file(h, info->id, "data.bin")), big);
  EXPECT_EQ(run(harness_read_file(h, info->id, "nope")).error().display(), "guest agent error: no such file: nope");
  auto snap = run(harness_snapshot(h, info->id));
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->starts_with("snap-"));
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(h->live_count(), 1u);
}

TEST_F(HarnessTest, EventsReachOnlyReceiversSubscribedBeforeAndLaggardsLoseTheOldest) {
  auto made = SandboxHarness::make(std::make_shared<MockSandboxBackend>(), std::make_shared<BestFitScheduler>(),
                                   {3, 64, 4});
  ASSERT_TRUE(made.has_value());
  auto h = *made;
  // Sent while nobody listens. It must neither fail nor be kept for the receiver opened next.
  h->emit(event::Destroyed{"unheard"});
  Rx rx = h->subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  // Five events go into four places, so "0" is overwritten before the receiver reads anything.
  for (int i = 0; i < 5; ++i) h->emit(event::Destroyed{std::to_string(i)});
  // Capacity 3 is rounded up to 4: the first event is lost.
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag.has_value());
  // The lag report carries the number of lost events, here 1. Once it has been taken, reading
  // resumes at the oldest event still held, which is "1".
  EXPECT_EQ(lag.error(), (rt::broadcast::TryRecvError{rt::broadcast::TryRecvError::Kind::Lagged, 1}));
  std::vector<std::string> ids;
  for (auto& e : drain(rx)) ids.push_back(std::get<event::Destroyed>(e).id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));

  // Both variables own the harness. Only when the two are released does it go away, and with it
  // the sending side, so the receiver reports closed instead of empty.
  made = {};
  h.reset();
  auto closed = rx.try_recv();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, rt::broadcast::TryRecvError::Kind::Closed);
}

TEST(HarnessConfig, RefusesAChannelThatCannotBeBuilt) {
  // Zero, 2^63 and the largest 64-bit value are refused as errors. The limit lies between 2^63 -
  // 1, accepted below, and 2^63. Accepting so large a capacity also means the event slots cannot
  // be allocated up front.
  for (std::uint64_t capacity : {std::uint64_t{0}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    auto h = SandboxHarness::make(std::make_shared<MockSandboxBackend>(), std::make_shared<BestFitScheduler>(),
                                  {capacity, 64, 4});
    ASSERT_FALSE(h.has_value()) << capacity;
    EXPECT_NE(h.error().display().find("event capacity"), std::string::npos);
  }
  EXPECT_TRUE(SandboxHarness::make(std::make_shared<MockSandboxBackend>(), std::make_shared<BestFitScheduler>(),
                                   {(std::uint64_t{1} << 63) - 1, 64, 4})
                  .has_value());
}

// A full pool refuses the new entry instead of pushing out the oldest, so snap-0 to snap-3 come
// back in order. The limit is counted per profile: RustOnly still accepts one while NpmOnly is
// full. Pooled snapshots are not live sandboxes and use no slot.
TEST(WarmPool, KeepsFourPerProfileFirstInFirstOut) {
  auto h = SandboxHarness::local_default();
  EXPECT_FALSE(h->take_warm(SandboxProfile::NpmOnly).has_value());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(h->put_warm(SandboxProfile::NpmOnly, "snap-" + std::to_string(i)));
  EXPECT_FALSE(h->put_warm(SandboxProfile::NpmOnly, "snap-4"));
  EXPECT_TRUE(h->put_warm(SandboxProfile::RustOnly, "snap-r"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(h->take_warm(SandboxProfile::NpmOnly), "snap-" + std::to_string(i));
  EXPECT_FALSE(h->take_warm(SandboxProfile::NpmOnly).has_value());
  EXPECT_EQ(h->take_warm(SandboxProfile::RustOnly), "snap-r");
  EXPECT_EQ(h->live_count(), 0u);
  EXPECT_EQ(h->registry_len(), 0u);
}

// Nodes that cannot hold the request are dropped first, then affinity is preferred, then the least
// spare room wins.
TEST(BestFit, PrefersAffinityThenTheTightestFit) {
  BestFitScheduler s;
  const std::vector<PlacementCandidate> nodes = {
      {"a", {"gpu"}, 4, 8192}, {"b", {}, 2, 4096}, {"c", {}, 2, 4096}, {"d", {}, 1, 1024}};
  // Node d is too small for this request, and b and c fit equally well, so the one listed first
  // wins. Affinity gpu picks a although it fits more loosely, while an affinity no node offers
  // falls back to b instead of failing.
  const SandboxResources need{2, 2048, 0, 0};
  struct Case {
    SandboxResources need;
    std::optional<std::string_view> affinity;
    std::optional<std::string> expected;
  } cases[] = {
      {need, std::nullopt, "b"},
      {need, "gpu", "a"},
      {need, "none", "b"},
      {{8, 512, 0, 0}, std::nullopt, std::nullopt},
      {{1, 1024, 0, 0}, std::nullopt, "d"},
      {{2, 8192, 0, 0}, std::nullopt, "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.pick(c.need, c.affinity, nodes), c.expected);
  // The second numbers are equal, so the first decides: y has 0 to spare and x has 2. That y is
  // listed last shows list order only breaks full ties.
  const std::vector<PlacementCandidate> cpu_tie = {{"x", {}, 4, 4096}, {"y", {}, 2, 4096}};
  EXPECT_EQ(s.pick(need, std::nullopt, cpu_tie), "y");
  EXPECT_EQ(s.pick(need, std::nullopt, {}), std::nullopt);
}

}  // namespace
}  // namespace nuvro::sandbox
