/*
 * Checks the logger through its two outputs: Capture objects, which collect events in memory, and
 * the line written to standard error. The filter outlives the call that sets it, so the fixture
 * puts it back to "warn" around each test. An event counts as enabled when either the filter or a
 * live capture wants it, which is why several tests first set the filter to "off" to see the
 * captures alone. The remaining tests cover how filter text is parsed, read from the environment
 * and matched to targets.
 */
#include "engine/base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nuvro::log {
namespace {

constexpr std::string_view kActor = "nuvro_core::actor::actor_cell";

// Every test starts from and returns to the default filter.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { set_filter("warn"); }
  void TearDown() override { set_filter("warn"); }
};

TEST_F(LogTest, CaptureRecordsTargetLevelMessageAndFieldsInOrder) {
  // With the filter off, the event can only be enabled by the capture, so the test also shows that
  // a capture needs no help from the filter.
  set_filter("off");
  Capture cap;
  const std::string path = "/user/a1";
  // One field of each accepted kind: text, signed, unsigned, bool, double and an owned string.
  // Captured fields hold text, so 0.5 is compared as "0.5" and false as "false".
  warn(kActor, "handle panicked",
       {{"path", path}, {"attempt", 3}, {"backoff_ms", std::uint64_t{250}}, {"delta", -7},
        {"ok", false}, {"score", 0.5}, {"error", std::string("boom")}});
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.level, Level::Warn);
  EXPECT_EQ(e.target, kActor);
  EXPECT_EQ(e.message, "handle panicked");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"path", "/user/a1"}, {"attempt", "3"}, {"backoff_ms", "250"}, {"delta", "-7"},
      {"ok", "false"},      {"score", "0.5"}, {"error", "boom"}};
  EXPECT_EQ(e.fields, fields);
  EXPECT_EQ(e.field("attempt"), "3");
  EXPECT_EQ(e.field("missing"), std::nullopt);
}

TEST_F(LogTest, CaptureSeesEventsBelowTheStandardErrorFilterButNotBelowItsOwnLevel) {
  set_filter("off");
  Capture all;
  // Both captures are alive at once and each applies its own level: the three events below reach
  // the first, but only the error reaches this one.
  Capture warnings(Level::Warn);
  debug("t", "d");
  info("t", "i");
  error("other", "e");
  EXPECT_EQ(all.events().size(), 3u);
  ASSERT_EQ(warnings.events().size(), 1u);
  EXPECT_EQ(warnings.events()[0].message, "e");
  EXPECT_EQ(all.events_for("other").size(), 1u);
  all.clear();
  EXPECT_TRUE(all.events().empty());
}

TEST_F(LogTest, EnabledFollowsTheFilterAndLiveCaptures) {
  EXPECT_TRUE(enabled(Level::Warn, "x"));
  EXPECT_TRUE(enabled(Level::Error, "x"));
  EXPECT_FALSE(enabled(Level::Info, "x"));
  set_filter("off");
  EXPECT_FALSE(enabled(Level::Error, "x"));
  {
    Capture cap(Level::Info);
    EXPECT_TRUE(enabled(Level::Info, "x"));
    EXPECT_FALSE(enabled(Level::Debug, "x"));
  }
  EXPECT_FALSE(enabled(Level::Error, "x"));
  // Off serves as a threshold only; asking whether an event of that level is enabled gives false.
  EXPECT_FALSE(enabled(Level::Off, "x"));
}

TEST_F(LogTest, TargetDirectivesUseTheLongestMatchingPrefix) {
  // Blanks around a directive are ignored. kActor matches both prefixes and takes the longer one's
  // trace; nuvro_core::budget matches only nuvro_core and gets error; nuvro_host matches neither
  // and falls to the bare warn.
  EXPECT_TRUE(set_filter("warn, nuvro_core=error ,nuvro_core::actor=trace"));
  EXPECT_TRUE(enabled(Level::Trace, kActor));
  EXPECT_FALSE(enabled(Level::Warn, "nuvro_core::budget"));
  EXPECT_TRUE(enabled(Level::Error, "nuvro_core::budget"));
  EXPECT_TRUE(enabled(Level::Warn, "nuvro_host"));
  EXPECT_FALSE(enabled(Level::Info, "nuvro_host"));
}

TEST_F(LogTest, UnparsableDirectivesAreSkippedAndReported) {
  // The false result reports "loud", yet x=debug still takes effect and also covers x::y. With no
  // usable bare level, other targets such as z stay at warn.
  EXPECT_FALSE(set_filter("loud,x=debug"));
  EXPECT_TRUE(enabled(Level::Debug, "x::y"));
  EXPECT_TRUE(enabled(Level::Warn, "z"));
  EXPECT_FALSE(enabled(Level::Info, "z"));
  EXPECT_FALSE(set_filter("=debug"));
}

TEST_F(LogTest, LevelNamesParseCaseInsensitively) {
  EXPECT_EQ(parse_level("TRACE"), Level::Trace);
  EXPECT_EQ(parse_level("Debug"), Level::Debug);
  EXPECT_EQ(parse_level("info"), Level::Info);
  EXPECT_EQ(parse_level("warning"), Level::Warn);
  EXPECT_EQ(parse_level("error"), Level::Error);
  EXPECT_EQ(parse_level("off"), Level::Off);
  EXPECT_EQ(parse_level("verbose"), std::nullopt);
  EXPECT_EQ(level_name(Level::Warn), "WARN");
}

TEST_F(LogTest, FilterComesFromNuvroLogWithWarnAsDefault) {
  ::setenv("NUVRO_LOG", "debug", 1);
  // Changing the variable has no effect asserted here until the filter is reloaded, so each change
  // is followed by this call.
  reload_filter_from_env();
  EXPECT_TRUE(enabled(Level::Debug, "any"));
  EXPECT_FALSE(enabled(Level::Trace, "any"));
  ::unsetenv("NUVRO_LOG");
  reload_filter_from_env();
  EXPECT_FALSE(enabled(Level::Info, "any"));
  EXPECT_TRUE(enabled(Level::Warn, "any"));
}

TEST_F(LogTest, StandardErrorLineShowsLevelTargetMessageAndFields) {
  testing::internal::CaptureStderr();
  warn("nuvro_agents_channel_harness::outbound", "outbound failed",
       {{"channel", "web"}, {"error", "send failed: timeout"}, {"attempt", 2}, {"empty", ""}});
  info("nuvro_agents_channel_harness::outbound", "not shown");
  const std::string out = testing::internal::GetCapturedStderr();
  // Values are quoted only where needed: web stays bare, while a text with blanks and an empty
  // text get quotes.
  EXPECT_NE(out.find(" WARN nuvro_agents_channel_harness::outbound: outbound failed channel=web "
                     "error=\"send failed: timeout\" attempt=2 empty=\"\"\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("not shown"), std::string::npos) << out;
  // A UTC time stamp leads the line.
  ASSERT_GE(out.size(), 28u);
  // Offsets of a stamp with microseconds: the date fills 0 to 9, T is at 10, the time with six
  // decimals runs from 11 to 25 and Z is at 26. The blank before WARN makes up the 28 characters
  // required above.
  EXPECT_EQ(out[4], '-');
  EXPECT_EQ(out[10], 'T');
  EXPECT_EQ(out[26], 'Z');
}

}  // namespace
}  // namespace nuvro::log
