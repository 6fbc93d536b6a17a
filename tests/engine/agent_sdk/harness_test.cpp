// The agent-SDK harness: message mapping and metering, runs under a cost limit, sessions under a
// quota, sandbox workspaces and the event channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/agent_sdk/harness.hpp"
#include "engine/rt/time.hpp"
#include "tests/engine/agent_sdk/fakes.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::agent_sdk {
namespace {

using testing::Script;
using testing::ScriptedBackend;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Each such result counts 10 + 5 = 15 tokens in the meter; the 3 cached ones are reported
// separately. Without a cost, the money total stays as it is.
AgentSdkMessage result_message(std::optional<double> cost, bool is_error = false, std::string text = "done") {
  message::Result r;
  r.summary.subtype = is_error ? "error_during_execution" : "success";
  r.summary.result = std::move(text);
  r.summary.session_id = "s-1";
  r.summary.num_turns = 2;
  r.summary.cost_usd = cost;
  r.summary.usage = UsageSummary{10, 5, 0, 3};
  r.summary.is_error = is_error;
  return r;
}

AgentSdkMessage text_message(std::string t) {
  message::Assistant a;
  a.blocks.emplace_back(block::Text{std::move(t)});
  return a;
}

// Takes only what is already queued. The loop stops at an error of either kind, empty or lagged,
// so a receiver that has fallen behind would end it right there; events from a pump need
// collect().
std::vector<AgentSdkEvent> drain(EventReceiver& rx) {
  std::vector<AgentSdkEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

std::vector<std::string> kinds(const std::vector<AgentSdkEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(event_kind(e));
  return out;
}

class HarnessTest : public test_support::RuntimeTest {
 protected:
  HarnessTest() : RuntimeTest("sdk-test", "sdk-test-blk") {}

  // Builds a harness around the current script_. The backend keeps that pointer, so a test that
  // swaps in a new Script has to do it before this call. It throws on failure because gtest's
  // ASSERT can't be used in a function that returns a value.
  AgentSdkHarnessRef scripted(AgentSdkHarnessSpec spec = {}, sandbox::SandboxHarnessRef sbx = nullptr,
                              WorkspaceProjection projection = {}) {
    auto h = AgentSdkHarness::make(std::make_shared<ScriptedBackend>(script_), std::move(spec), std::move(sbx),
                                   std::move(projection));
    if (!h) throw std::runtime_error(h.error().display());
    return *h;
  }

  HarnessResult<ResultSummary> query(const AgentSdkHarnessRef& h, std::string prompt = "hi",
                                     std::optional<double> max_cost = std::nullopt, SessionSpec options = {}) {
    QueryRequest req;
    req.prompt = std::move(prompt);
    req.max_cost_usd = max_cost;
    req.options = std::move(options);
    return run(run_query(h, std::move(req)));
  }

  HarnessResult<LiveSessionRef> open(const AgentSdkHarnessRef& h, std::optional<std::string> prompt = std::nullopt,
                                     SessionSpec spec = {}) {
    return run(open_session(h, std::move(spec), std::move(prompt)));
  }

  HarnessResult<void> stop(const AgentSdkHarnessRef& h, std::string id) { return run(stop_session(h, std::move(id))); }

  // Waits for `n` events on `rx`.
  std::vector<AgentSdkEvent> collect(EventReceiver& rx, std::size_t n) {
    // Unlike drain(), this suspends until the events arrive, as those of a pump do in the
    // background. It returns fewer than n only when the channel closes; asking for more events
    // than will come leaves the test waiting.
    return run([](EventReceiver& rx, std::size_t n) -> asio::awaitable<std::vector<AgentSdkEvent>> {
      std::vector<AgentSdkEvent> out;
      while (out.size() < n) {
        auto e = co_await next_event(rx);
        if (!e) break;
        out.push_back(std::move(*e));
      }
      co_return out;
    }(rx, n));
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

// ---- mapping -----------------------------------------------------------------------------------

TEST(UsdToMicro, TruncatesAndSaturates) {
  // Fractions of a micro-dollar are cut off: 1e-7 dollars is 0.1 and gives 0. NaN and negatives
  // become 0 and values past 64 bits the maximum, as casting such doubles to an unsigned integer
  // directly is undefined in C++.
  const std::vector<std::pair<double, std::uint64_t>> cases = {
      {0.0123, 12300}, {0.01, 10000}, {1e-7, 0}, {0.0, 0}, {-1.0, 0},
      {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), kMax}, {1e300, kMax}, {1.5, 1500000},
  };
  for (const auto& [usd, micro] : cases) EXPECT_EQ(usd_to_micro(usd), micro) << usd;
}

TEST_F(HarnessTest, MapperPublishesEventsInOrderAndMetersResults) {
  auto h = AgentSdkHarness::mock();
  auto rx = h->subscribe();
  std::vector<observe::Event> bus_events;
  h->bus().subscribe([&](const observe::Event& e) { bus_events.push_back(e); });

  message::System sys;
  sys.session_id = "s";
  sys.tools = {"Read"};
  message::Assistant a;
  a.blocks = {block::Text{"t"}, block::Thinking{"th"}, block::ToolUse{"u1", "grep", Json{{"q", 1}}},
              block::ToolResult{"u1", Json("r"), true}};
  message::Result big;
  big.summary.subtype = "success";
  big.summary.usage = UsageSummary{std::uint64_t(1) << 40, 7, 0, std::uint64_t(1) << 33};
  big.summary.duration_ms = 42;
  big.summary.num_turns = 3;
  // Only a result message yields a summary; the others just publish.
  EXPECT_FALSE(map_agent_sdk_message(sys, h->sinks()));
  EXPECT_FALSE(map_agent_sdk_message(a, h->sinks()));
  // An unknown message without text publishes nothing, which is why a single note appears below.
  EXPECT_FALSE(map_agent_sdk_message(message::Unknown{}, h->sinks()));
  EXPECT_FALSE(map_agent_sdk_message(message::Unknown{"bad message: missing field `type`"}, h->sinks()));
  auto summary = map_agent_sdk_message(result_message(0.0123), h->sinks());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->result, "done");
  EXPECT_EQ(h->meter().money_total_micro_usd(), 12300u);
  EXPECT_EQ(h->meter().tokens_total(), 15u);
  (void)map_agent_sdk_message(result_message(std::nullopt, true), h->sinks());
  // A failed result with no cost leaves the money alone but still adds its 15 tokens.
  EXPECT_EQ(h->meter().money_total_micro_usd(), 12300u);
  EXPECT_EQ(h->meter().tokens_total(), 30u);
  (void)map_agent_sdk_message(big, h->sinks());

  auto events = drain(rx);
  // The assistant's four blocks give four events in block order, and each of the three results
  // publishes usage before run_finished.
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"system_init", "assistant_text_delta", "thinking_delta", "tool_use",
                                                     "tool_result", "note", "usage", "run_finished", "usage",
                                                     "run_finished", "usage", "run_finished"}));
  EXPECT_EQ(std::get<event::SystemInit>(events[0]), (event::SystemInit{"s", {"Read"}, {}}));
  EXPECT_EQ(std::get<event::ToolUse>(events[3]), (event::ToolUse{"u1", "grep", Json{{"q", 1}}}));
  EXPECT_EQ(std::get<event::ToolResult>(events[4]), (event::ToolResult{"u1", true}));
  EXPECT_EQ(std::get<event::Note>(events[5]).message, "bad message: missing field `type`");
  EXPECT_EQ(std::get<event::Usage>(events[6]), (event::Usage{10, 5, 0.0123}));
  EXPECT_EQ(std::get<event::RunFinished>(events[7]), (event::RunFinished{RunFinishReason::Completed, "s-1", "done"}));
  EXPECT_EQ(std::get<event::RunFinished>(events[9]).reason, RunFinishReason::Error);

  // The bus gets two events for each result, an AgentTurn and a HarnessIteration, and none for the
  // other messages: 3 * 2 = 6.
  ASSERT_EQ(bus_events.size(), 6u);
  const auto& turn = std::get<observe::AgentTurn>(bus_events[0].event);
  EXPECT_EQ(turn.agent_id, "agent-sdk");
  EXPECT_EQ(turn.input_tokens, 10u);
  EXPECT_EQ(turn.cached_tokens, 3u);
  EXPECT_EQ(turn.elapsed_ms, 0u);
  const auto& it = std::get<observe::HarnessIteration>(bus_events[1].event);
  EXPECT_EQ(it.harness_id, "agent-sdk");
  EXPECT_EQ(it.iteration, 2u);
  EXPECT_EQ(it.outcome, "success");
  const auto& sat = std::get<observe::AgentTurn>(bus_events[4].event);
  // 2^40 has zeros in its low 32 bits, so plain narrowing would report 0 tokens; the count is held
  // at the 32-bit maximum instead. The same goes for the 2^33 cached tokens.
  EXPECT_EQ(sat.input_tokens, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(sat.cached_tokens, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(sat.elapsed_ms, 42u);
  EXPECT_EQ(std::get<observe::HarnessIteration>(bus_events[5].event).iteration, 3u);
}

// ---- construction and the channel --------------------------------------------------------------

TEST_F(HarnessTest, CapacityOutsideItsRangeIsRefused) {
  // The range is 1 to 2^63 inclusive, so the probes are 0, one past the top and the largest 64-bit
  // value.
  for (std::uint64_t cap : {std::uint64_t(0), (std::uint64_t(1) << 63) + 1, kMax}) {
    AgentSdkHarnessSpec spec;
    spec.event_channel_capacity = cap;
    auto h = AgentSdkHarness::make(std::make_shared<MockBackend>(), spec);
    ASSERT_FALSE(h) << cap;
    EXPECT_EQ(h.error().display(),
              "invalid agent-sdk config: event_channel_capacity must be between 1 and 9223372036854775808");
  }
  AgentSdkHarnessSpec top;
  // The top of the range must construct, which rules out reserving that many slots in advance.
  top.event_channel_capacity = std::uint64_t(1) << 63;
  EXPECT_TRUE(AgentSdkHarness::make(std::make_shared<MockBackend>(), top));
}

TEST_F(HarnessTest, CapacityRoundsUpAndLagIsSkippedByNextEvent) {
  AgentSdkHarnessSpec spec;
  spec.event_channel_capacity = 3;  // room for 4
  auto h = AgentSdkHarness::make(std::make_shared<MockBackend>(), spec).value();
  auto rx = h->subscribe();
  auto lagging = h->subscribe();
  message::Assistant a;
  // Six events into four slots push out the two oldest, texts 0 and 1. Both receivers miss them,
  // as each keeps its own position.
  for (int i = 0; i < 6; ++i) a.blocks.emplace_back(block::Text{std::to_string(i)});
  (void)map_agent_sdk_message(a, h->sinks());
  // A bare try_recv reports the gap as an error with the number lost, whereas next_event hides it
  // and goes on with text 2.
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, rt::broadcast::TryRecvError::Kind::Lagged);
  EXPECT_EQ(first.error().skipped, 2u);
  auto rest = collect(lagging, 4);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(std::get<event::AssistantTextDelta>(rest[0]).text, "2");
}

TEST_F(HarnessTest, ChannelClosesOnceHarnessSessionsAndPumpsAreGone) {
  auto h = AgentSdkHarness::mock();
  auto rx = h->subscribe();
  LiveSessionRef s = open(h).value();
  ASSERT_TRUE(stop(h, s->id));
  h.reset();
  // The session still holds a sender.
  EXPECT_EQ(rx.try_recv().error().kind, rt::broadcast::TryRecvError::Kind::Empty);
  s.reset();
  // With the last sender gone, next_event returns an empty optional instead of waiting, which is
  // how a subscriber learns to stop.
  EXPECT_EQ(run(next_event(rx)), std::nullopt);
}

// ---- runs --------------------------------------------------------------------------------------

TEST_F(HarnessTest, MockRunPublishesItsEventsAndReturnsTheSummary) {
  auto h = AgentSdkHarness::mock();
  EXPECT_EQ(h->backend_name(), "mock");
  auto rx = h->subscribe();
  auto r = query(h, "hi");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->result, "[mock] hi");
  auto events = drain(rx);
  // run_started precedes the events made from the backend's three messages; the session test
  // further down shows no such event for a prompt.
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"run_started", "system_init", "assistant_text_delta", "usage",
                                                     "run_finished"}));
  const auto& started = std::get<event::RunStarted>(events[0]);
  EXPECT_TRUE(started.run_id.starts_with("agent-run-"));
  EXPECT_EQ(started.run_id.size(), 10u + 36u);
  EXPECT_EQ(started.model, "claude-opus-4-8");
  EXPECT_EQ(started.session_id, std::nullopt);
  EXPECT_EQ(h->live_count(), 0u);
}

TEST_F(HarnessTest, DefaultsFillOnlyUnsetFields) {
  AgentSdkHarnessSpec spec;
  spec.fallback_model = "fb";
  spec.default_max_turns = 7;
  spec.default_effort = Effort::High;
  spec.default_permission_mode = PermissionMode::Plan;
  auto h = scripted(spec);
  // A run needs at least one result message, otherwise query() fails as a closed stream.
  script_->run_items = {result_message(0)};
  ASSERT_TRUE(query(h));
  SessionSpec own;
  own.model = "mine";
  own.setting_sources = {SettingSource::User};
  own.max_turns = 1;
  ASSERT_TRUE(query(h, "x", std::nullopt, own));
  ASSERT_EQ(script_->specs_seen.size(), 2u);
  const SessionSpec& filled = script_->specs_seen[0];
  EXPECT_EQ(filled.model, "claude-opus-4-8");
  EXPECT_EQ(filled.fallback_model, "fb");
  EXPECT_EQ(filled.max_turns, 7u);
  EXPECT_EQ(filled.effort, Effort::High);
  EXPECT_EQ(filled.setting_sources, std::vector<SettingSource>{SettingSource::Project});
  EXPECT_EQ(filled.permission_mode, PermissionMode::BypassPermissions);  // untouched
  const SessionSpec& kept = script_->specs_seen[1];
  EXPECT_EQ(kept.model, "mine");
  EXPECT_EQ(kept.setting_sources, std::vector<SettingSource>{SettingSource::User});
  EXPECT_EQ(kept.max_turns, 1u);
}

TEST_F(HarnessTest, RunOutcomesFromTheStream) {
  struct Case {
    const char* name;
    testing::Items items;
    std::optional<AgentSdkError> run_error;
    std::string want;  // the result text, or the error's
    bool ok;
  };
  // A run reads its stream to the end and returns the last result, so two beats one. An error item
  // ends the run with that error, and the result behind it is not used. A refusal by the backend
  // comes back as a harness error with the same text.
  const std::vector<Case> cases = {
      {"no result", {text_message("a")}, std::nullopt, "stream closed before result", false},
      {"last result wins", {result_message(0, false, "one"), result_message(0, false, "two")}, std::nullopt, "two", true},
      {"error item ends it",
       {text_message("a"), std::unexpected(AgentSdkError::other("stream: boom")), result_message(0)},
       std::nullopt, "agent-sdk error: stream: boom", false},
      {"backend refuses", {}, AgentSdkError::unavailable("down"), "agent-sdk backend unavailable: down", false},
  };
  for (const Case& c : cases) {
    script_ = std::make_shared<Script>();
    script_->run_items = c.items;
    script_->run_error = c.run_error;
    auto h = scripted();
    auto rx = h->subscribe();
    auto r = query(h);
    ASSERT_EQ(bool(r), c.ok) << c.name;
    EXPECT_EQ(r ? *r->result : r.error().display(), c.want) << c.name;
    // Comes first in all four cases, even when the backend refuses the run and there is no stream
    // to read.
    EXPECT_EQ(kinds(drain(rx)).front(), "run_started") << c.name;
  }
}

TEST_F(HarnessTest, MissingWorkdirFailsBeforeAnyEvent) {
  const auto file = std::filesystem::temp_directory_path() / ("nuvro-sdk-file-" + std::to_string(::getpid()));
  { std::ofstream(file) << "x"; }
  auto h = scripted();
  auto rx = h->subscribe();
  SessionSpec spec;
  // The path exists but is a plain file, which the check has to refuse just like a missing
  // directory.
  spec.cwd = file;
  auto r = query(h, "hi", std::nullopt, spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "workdir is missing or not a directory: " + file.string());
  auto s = open(h, std::nullopt, spec);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), HarnessError::Kind::WorkdirMissing);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(script_->specs_seen.empty());
  EXPECT_EQ(h->live_count(), 0u);
  std::filesystem::remove(file);
}

TEST_F(HarnessTest, CostLimitStopsAfterTheMessageThatPassesIt) {
  auto h = scripted();
  script_->run_items = {result_message(1e-7), text_message("more")};
  ASSERT_TRUE(query(h, "hi", 0.0));  // under a micro-dollar meters as 0

  // 0.01 dollars is 10000 micro-dollars, above the limit of 0. The run stops after this message,
  // so its cost is already metered, and the text behind it is not published.
  script_->run_items = {result_message(0.01, false, "paid"), text_message("never")};
  auto rx = h->subscribe();
  auto r = query(h, "hi", 0.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "budget exhausted: money");
  auto events = drain(rx);
  // Two run_finished events: the first comes from mapping the result, the second from the limit,
  // and it carries over that result's session and text.
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"run_started", "usage", "run_finished", "run_finished"}));
  EXPECT_EQ(std::get<event::RunFinished>(events[3]),
            (event::RunFinished{RunFinishReason::BudgetExhausted, "s-1", "paid"}));

  // The total is the harness's: an earlier run's cost stops this one at its first message.
  script_->run_items = {text_message("a"), result_message(0)};
  rx = h->subscribe();
  // The meter still holds 10000 from the run before and the limit is 5000, so the check trips
  // after the first text message. No result has been seen by then, hence no session and no text in
  // the last event.
  r = query(h, "hi", 0.005);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<event::RunFinished>(drain(rx).back()),
            (event::RunFinished{RunFinishReason::BudgetExhausted, std::nullopt, std::nullopt}));

  // The harness's default applies when the request sets none; no limit at all means no check.
  AgentSdkHarnessSpec spec;
  spec.default_max_cost_usd = 0.0;
  script_->run_items = {result_message(0.01)};
  // scripted() makes a new harness with an empty meter, so only this run's 10000 counts against
  // the default of 0.
  EXPECT_FALSE(query(scripted(spec)));
  EXPECT_TRUE(query(scripted()));
}

TEST_F(HarnessTest, MoneyTotalsSaturateInsteadOfWrappingUnderTheLimit) {
  auto h = scripted();
  // 1e13 dollars is 1e19 micro-dollars, which still fits in 64 bits. Twice that is 2e19, past the
  // maximum of about 1.84e19, and would wrap to about 1.55e18, well under the limit. Saturating
  // keeps the total above it, so the second run is refused.
  script_->run_items = {result_message(1e13)};
  ASSERT_TRUE(query(h, "hi", 1e13));  // exactly at the limit
  auto r = query(h, "hi", 1e13);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "budget exhausted: money");
  EXPECT_EQ(h->meter().money_total_micro_usd(), kMax);
}

// ---- sessions ----------------------------------------------------------------------------------

TEST_F(HarnessTest, QuotaRefusesPastTheCeilingAndStopFreesAPlace) {
  AgentSdkHarnessSpec spec;
  spec.max_concurrent_sessions = 1;
  auto h = AgentSdkHarness::make(std::make_shared<MockBackend>(), spec).value();
  LiveSessionRef first = open(h).value();
  auto second = open(h);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "session quota reached (1)");
  EXPECT_EQ(h->live_count(), 1u);
  ASSERT_TRUE(stop(h, first->id));
  EXPECT_EQ(h->live_count(), 0u);
  // A second stop finds nothing, so the place can't be freed twice.
  auto again = stop(h, first->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "session not found: " + first->id);
  EXPECT_TRUE(open(h));

  // Zero means that no session can be opened, not that there is no limit.
  spec.max_concurrent_sessions = 0;
  auto none = AgentSdkHarness::make(std::make_shared<MockBackend>(), spec).value();
  EXPECT_EQ(open(none).error().display(), "session quota reached (0)");
  EXPECT_EQ(none->live_count(), 0u);
}

TEST_F(HarnessTest, DefaultCeilingIsSixteen) {
  auto h = AgentSdkHarness::mock();
  std::vector<LiveSessionRef> open_ones;
  for (int i = 0; i < 16; ++i) open_ones.push_back(open(h).value());
  EXPECT_EQ(open(h).error().display(), "session quota reached (16)");
  EXPECT_EQ(h->list_sessions().size(), 16u);
  ASSERT_TRUE(stop(h, open_ones[3]->id));
  EXPECT_TRUE(open(h));
}

// A failed opening must not keep a place in the quota; otherwise repeated failures would use it up
// with no session to stop.
TEST_F(HarnessTest, FailedOpeningLeavesNothingBehind) {
  script_->open_error = AgentSdkError::unavailable("no");
  auto h = scripted();
  auto r = open(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "agent-sdk backend unavailable: no");
  EXPECT_EQ(h->live_count(), 0u);
  EXPECT_TRUE(h->list_sessions().empty());
}

// The backend session exists by the time its first prompt is refused, and the caller gets only the
// error, not a reference. The session stays listed and keeps its place in the quota until someone
// finds it through list_sessions and stops it.
TEST_F(HarnessTest, RefusedInitialPromptLeavesTheSessionOpen) {
  script_->send_error = AgentSdkError::other("send refused");
  auto h = scripted();
  auto r = open(h, std::string("first"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "agent-sdk error: send refused");
  ASSERT_EQ(h->list_sessions().size(), 1u);
  EXPECT_EQ(h->live_count(), 1u);
  EXPECT_TRUE(stop(h, h->list_sessions()[0]->id));
  EXPECT_EQ(h->live_count(), 0u);
}

// Sessions are stopped by id, so a second one under the id same can't be kept beside the first.
// The new handle is closed again and takes no place in the quota, while the first stays listed and
// can be stopped as before.
TEST_F(HarnessTest, ASecondSessionUnderAnOpenIdIsRefused) {
  script_->fixed_session_id = "same";
  auto h = scripted();
  ASSERT_TRUE(open(h));
  auto dup = open(h);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "agent-sdk error: session id already open: same");
  EXPECT_EQ(script_->closes, 1);  // the refused handle
  EXPECT_EQ(h->live_count(), 1u);
  EXPECT_EQ(h->list_sessions().size(), 1u);
  ASSERT_TRUE(stop(h, "same"));
  EXPECT_EQ(h->live_count(), 0u);
}

// The session is removed and its place freed even though the close fails, so the error can't be
// answered with a retry: a second stop only gets session not found.
TEST_F(HarnessTest, AFailedCloseIsReportedAfterTheStopIsDone) {
  script_->close_error = AgentSdkError::other("close: boom");
  auto h = scripted();
  LiveSessionRef s = open(h).value();
  auto r = stop(h, s->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "agent-sdk error: close: boom");
  EXPECT_TRUE(h->list_sessions().empty());
  EXPECT_EQ(h->live_count(), 0u);
  EXPECT_EQ(stop(h, s->id).error().kind(), HarnessError::Kind::SessionNotFound);
}

TEST_F(HarnessTest, EachPromptIsAnsweredThroughItsOwnPump) {
  auto h = AgentSdkHarness::mock();
  auto rx = h->subscribe();
  LiveSessionRef s = open(h, std::string("one")).value();
  // An answer is four events, with no run_started. They are published in the background, so
  // collect() waits for them, and these four must be taken first for the next batch to be the
  // answer to two.
  auto first = collect(rx, 4);
  ASSERT_EQ(kinds(first), (std::vector<std::string>{"system_init", "assistant_text_delta", "usage", "run_finished"}));
  EXPECT_EQ(std::get<event::AssistantTextDelta>(first[1]).text, "[mock] one");
  ASSERT_TRUE(run(send_query(s, "two")));
  auto second = collect(rx, 4);
  EXPECT_EQ(std::get<event::AssistantTextDelta>(second.at(1)).text, "[mock] two");
  // The mock reports 1 + 1 tokens for an answer, and there were two answers.
  EXPECT_EQ(h->meter().tokens_total(), 4u);
}

TEST_F(HarnessTest, PumpFailuresReachTheSubscribers) {
  struct Case {
    bool stream_refused;
    std::string want;
  };
  for (const Case& c : {Case{true, "agent-sdk error: stream refused"}, Case{false, "agent-sdk error: stream: bad"}}) {
    script_ = std::make_shared<Script>();
    if (c.stream_refused) script_->stream_error = AgentSdkError::other("stream refused");
    script_->run_items = {text_message("partial"), std::unexpected(AgentSdkError::other("stream: bad"))};
    auto h = scripted();
    auto rx = h->subscribe();
    LiveSessionRef s = open(h, std::string("go")).value();
    // A refused stream gives just the note and run_finished; a stream that breaks midway first
    // delivers the text partial, hence one more.
    auto events = collect(rx, c.stream_refused ? 2 : 3);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::get<event::Note>(events[events.size() - 2]).message, c.want);
    // No result message supplied a session id here, so the event carries the session's own.
    EXPECT_EQ(std::get<event::RunFinished>(events.back()), (event::RunFinished{RunFinishReason::Error, s->id, std::nullopt}));
  }
}

// ---- workspaces --------------------------------------------------------------------------------

AgentSdkHarnessSpec sandboxed(SandboxOnClose on_close = SandboxOnClose::Discard) {
  AgentSdkHarnessSpec spec;
  spec.workspace.enabled = true;
  spec.workspace.on_close = on_close;
  spec.workspace.profile = sandbox::SandboxProfile::PythonOnly;
  return spec;
}

TEST_F(HarnessTest, SandboxWorkspaceWithoutASandboxHarnessIsRefused) {
  auto h = scripted(sandboxed());
  // A usable result is scripted, so the run can't fail for want of one.
  script_->run_items = {result_message(0)};
  const std::string want = "sandbox workspace requested but no SandboxHarness was configured";
  EXPECT_EQ(query(h).error().display(), want);
  EXPECT_EQ(open(h).error().display(), want);
  EXPECT_EQ(h->live_count(), 0u);
}

TEST_F(HarnessTest, RunsGetAWiredSandboxThatIsDestroyedAfterwards) {
  auto sbx = sandbox::SandboxHarness::local_default();
  WorkspaceProjection p;
  p.commands.push_back({"c", {}, {}, {}, "body"});
  auto h = scripted(sandboxed(), sbx, p);
  script_->run_items = {result_message(0)};
  SessionSpec spec;
  // Already allowed by the request, to show that wiring the sandbox doesn't list it twice. The
  // request's own disallowed Edit is kept too, with Bash and Write added behind it.
  spec.allowed_tools = {"mcp__nuvro__run_in_sandbox"};
  spec.disallowed_tools = {"Edit"};
  ASSERT_TRUE(query(h, "hi", std::nullopt, spec));
  const SessionSpec& seen = script_->specs_seen.at(0);
  ASSERT_TRUE(seen.sandbox_workspace_id);
  EXPECT_TRUE(seen.sandbox_workspace_id->starts_with("sbx-"));
  EXPECT_EQ(seen.disallowed_tools, (std::vector<std::string>{"Edit", "Bash", "Write"}));
  EXPECT_EQ(seen.allowed_tools, std::vector<std::string>{"mcp__nuvro__run_in_sandbox"});
  // The registry and the live count are checked apart, and the run has to clear both.
  EXPECT_EQ(sbx->registry_len(), 0u);
  EXPECT_EQ(sbx->live_count(), 0u);

  // Failures close it too.
  script_->run_items = {text_message("no result")};
  EXPECT_FALSE(query(h));
  EXPECT_EQ(sbx->live_count(), 0u);
}

TEST_F(HarnessTest, ProjectedFilesAreWrittenIntoTheSandbox) {
  auto sbx = sandbox::SandboxHarness::local_default();
  WorkspaceProjection p;
  p.commands.push_back({"c", {}, {}, {}, "body"});
  auto h = scripted(sandboxed(), sbx, p);
  LiveSessionRef s = open(h).value();
  const std::string id = *script_->specs_seen.at(0).sandbox_workspace_id;
  // The path comes from the command's name c, and the file holds the body with a newline added.
  auto bytes = run(sandbox::harness_read_file(sbx, id, ".claude/commands/c.md"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "body\n");
  ASSERT_TRUE(stop(h, s->id));
  EXPECT_EQ(sbx->registry_len(), 0u);
}

TEST_F(HarnessTest, AFailedFileWriteDestroysTheNewSandbox) {
  auto sbx = sandbox::SandboxHarness::make(std::make_shared<testing::WriteFailingBackend>(),
                                           std::make_shared<sandbox::BestFitScheduler>(), {}).value();
  WorkspaceProjection p;
  // One projected skill is enough to make the opening write a file; with nothing to write, the
  // failing backend wouldn't be noticed.
  p.skills.push_back({"s", {}, {}, {}, "x"});
  auto h = scripted(sandboxed(), sbx, p);
  auto r = open(h);
  ASSERT_FALSE(r);
  // Each layer adds its prefix: the sandbox error gives io error: disk full, and the harness puts
  // sandbox workspace error: before it.
  EXPECT_EQ(r.error().display(), "sandbox workspace error: io error: disk full");
  EXPECT_EQ(sbx->live_count(), 0u);
  EXPECT_EQ(sbx->registry_len(), 0u);
  EXPECT_EQ(h->live_count(), 0u);
  // The workspace is prepared before the session is opened, so the agent backend has not been
  // called.
  EXPECT_TRUE(script_->specs_seen.empty());
}

TEST_F(HarnessTest, ProvisioningFailuresCarryTheSandboxText) {
  // The second limit, 0, is the number that returns in the message below.
  auto sbx = sandbox::SandboxHarness::make(std::make_shared<sandbox::MockSandboxBackend>(),
                                           std::make_shared<sandbox::BestFitScheduler>(), {256, 0, 4}).value();
  auto h = scripted(sandboxed(), sbx);
  auto r = open(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sandbox workspace error: budget violation: max concurrent sandboxes (0) reached");
  EXPECT_EQ(h->live_count(), 0u);
}

TEST_F(HarnessTest, SnapshotOnCloseSeedsTheNextWorkspace) {
  auto sbx = sandbox::SandboxHarness::local_default();
  auto h = scripted(sandboxed(SandboxOnClose::Snapshot), sbx);
  LiveSessionRef s1 = open(h).value();
  const std::string first = *script_->specs_seen.at(0).sandbox_workspace_id;
  EXPECT_EQ(sbx->get(first)->info().from_snapshot, std::nullopt);  // the pool was empty
  // Stopping takes a snapshot and leaves it in the warm pool for its profile; the next opening
  // takes it out and starts from it.
  ASSERT_TRUE(stop(h, s1->id));
  LiveSessionRef s2 = open(h).value();
  const std::string second = *script_->specs_seen.at(1).sandbox_workspace_id;
  auto from = sbx->get(second)->info().from_snapshot;
  ASSERT_TRUE(from);
  EXPECT_TRUE(from->starts_with("snap-"));
  EXPECT_EQ(sbx->take_warm(sandbox::SandboxProfile::PythonOnly), std::nullopt);  // taken
  ASSERT_TRUE(stop(h, s2->id));
  // The second stop has filled the pool again, and this call takes that snapshot out.
  EXPECT_TRUE(sbx->take_warm(sandbox::SandboxProfile::PythonOnly));
}

TEST_F(HarnessTest, ACancelledRunStillClosesItsWorkspace) {
  auto sbx = sandbox::SandboxHarness::local_default();
  // The stream never yields, so the run can end only through the timeout's cancellation.
  script_->endless = true;
  auto h = scripted(sandboxed(), sbx);
  QueryRequest req;
  req.prompt = "forever";
  auto r = run(rt::timeout(std::chrono::milliseconds(50), run_query(h, req)));
  EXPECT_FALSE(r);  // timed out
  // Checked with no further waiting, so the clean-up has to be complete when the timeout returns.
  EXPECT_EQ(sbx->registry_len(), 0u);
  EXPECT_EQ(sbx->live_count(), 0u);
}

}  // namespace
}  // namespace nuvro::agent_sdk
