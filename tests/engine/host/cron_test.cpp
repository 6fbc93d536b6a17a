// The scheduler's clock-driven behaviour, with the time given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "engine/host/cron.hpp"

namespace nuvro::host {
namespace {

CronEntry entry(std::string id, std::string expr, bool enabled = true) {
  // Built before the return, because id is moved into the entry there and could no longer be read
  // reliably.
  Json call("call-" + id);
  return CronEntry{std::move(id), std::move(expr), std::move(call), Json::object(), enabled};
}

// Sorted, so that the tests do not depend on the order in which entries due at the same time are
// fired.
std::vector<std::string> ids(const std::vector<CronFireResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.cron_id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Scheduler, FiresWhenDueAndRearmsFromTheFiring) {
  Scheduler s;
  // Registration returns the first due time, one full period from now: 1000 + 60000 = 61000.
  ASSERT_EQ(s.register_entry_at(entry("a", "every:1m"), 1000).value(), 61000u);
  ASSERT_EQ(s.register_entry_at(entry("b", "every:1s"), 1000).value(), 2000u);
  // The due time itself counts as due: nothing fires at 1999, and b fires at 2000.
  EXPECT_TRUE(s.fire_due_at(1999).empty());
  auto first = s.fire_due_at(2000);
  ASSERT_EQ(ids(first), std::vector<std::string>{"b"});
  EXPECT_EQ(first[0].fired_at_ms, 2000u);
  EXPECT_EQ(first[0].call, Json("call-b"));
  // Firing at 2000 moved b on to 3000, so one millisecond earlier it is still quiet.
  EXPECT_TRUE(s.fire_due_at(2999).empty());
  // Long overdue: each fires once, both with the call's time, and are due again from then.
  auto late = s.fire_due_at(500000);
  EXPECT_EQ(ids(late), (std::vector<std::string>{"a", "b"}));
  for (const auto& r : late) EXPECT_EQ(r.fired_at_ms, 500000u);
  // Missed periods are not made up. Counted from 500000, b is due at 501000 and a at 560000.
  EXPECT_EQ(ids(s.fire_due_at(501000)), std::vector<std::string>{"b"});
  EXPECT_EQ(ids(s.fire_due_at(560000)), (std::vector<std::string>{"a", "b"}));
}

TEST(Scheduler, DisabledEntriesStayDueButNeverFire) {
  Scheduler s;
  ASSERT_TRUE(s.register_entry_at(entry("off", "every:1s", false), 0));
  EXPECT_TRUE(s.fire_due_at(5000).empty());
  // Being passed over must not drop the entry from the list.
  EXPECT_EQ(s.list().size(), 1u);
  // Registered again enabled, it is armed afresh from that moment.
  ASSERT_EQ(s.register_entry_at(entry("off", "every:1s"), 6000).value(), 7000u);
  EXPECT_TRUE(s.fire_due_at(6999).empty());
  EXPECT_EQ(ids(s.fire_due_at(7000)), std::vector<std::string>{"off"});
  EXPECT_TRUE(s.remove("off"));
  EXPECT_TRUE(s.fire_due_at(100000).empty());
}

TEST(Scheduler, DueTimesSaturateInsteadOfWrapping) {
  Scheduler s;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Fits in seconds but not in milliseconds past now.
  const std::string huge = "every:" + std::to_string(kMax / 86400) + "d";
  // kMax / 86400 is 213503982334601 days, which still fits in 64 bits as seconds. Times 1000 it
  // does not, so the due time is held at the maximum; a wrapped value could be small and fire at
  // once.
  ASSERT_EQ(s.register_entry_at(entry("h", huge), 1000).value(), kMax);
  EXPECT_TRUE(s.fire_due_at(kMax - 1).empty());
  const Scheduler copy = s;  // copies share the state
  EXPECT_EQ(copy.list().size(), 1u);
}

TEST(ScaffoldCron, RefusesWhatTheSchedulerRefusesBeforeWritingAnything) {
  // The process id in the name keeps test processes running side by side out of each other's
  // folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("cron-scaffold-" + std::to_string(::getpid()));
  // A folder left over from an earlier run would make the existence checks below fail.
  std::filesystem::remove_all(dir);
  for (const char* expr : {"0 9 * * *", "garbage", "every:0s", "every:5x"}) {
    auto written = cron::scaffold_cron(dir / "crons", "daily", expr, Json(1));
    ASSERT_FALSE(written) << expr;
    // The expected text comes from a fresh scheduler, so the two must agree without the wording
    // being fixed here.
    EXPECT_EQ(written.error().display(), Scheduler().register_entry(entry("daily", expr)).error().display());
    // Checks the parent and not just crons, so even creating the folders before the refusal would
    // be noticed.
    EXPECT_FALSE(std::filesystem::exists(dir)) << expr;
  }
  // The same path works with a valid expression, so the refusals above were due to the expression.
  ASSERT_TRUE(cron::scaffold_cron(dir / "crons", "daily", "every:1d", Json(1)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nuvro::host
