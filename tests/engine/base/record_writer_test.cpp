/*
 * Checks the basic record writers one member at a time, from an empty record_begin object to
 * either the dumped text or a single stored value. Writes return a result that is true on success
 * and otherwise holds a CoreError. Keys come out sorted whatever the order of the calls, and
 * writing a key again replaces its value.
 */
#include <gtest/gtest.h>

#include <optional>

#include "engine/base/record_writer.hpp"

namespace nuvro {
namespace {

// Declared here rather than taken from the engine, which shows that json_field_finish_reason
// accepts an enum type of the caller's own. The values run from 0 to 4 in this order.
enum class Reason : std::uint8_t { Stop, Length, ToolCalls, ContentFilter, Error };

TEST(RecordWriter, KeysSortAndALaterWriteOfAKeyWins) {
  Json o = record_begin();
  ASSERT_TRUE(json_field_str(o, "z", "first"));
  ASSERT_TRUE(json_field_u32(o, "kind", 1));
  ASSERT_TRUE(json_field_opt_string(o, "absent", std::nullopt));
  ASSERT_TRUE(json_field_str(o, "z", "second"));
  EXPECT_EQ(json_dump(o), R"({"absent":null,"kind":1,"z":"second"})");
}

TEST(RecordWriter, FinishReasonsAreSpelledAndAbsentIsNull) {
  const std::pair<std::optional<Reason>, const char*> cases[] = {
      {Reason::Stop, R"("stop")"},          {Reason::Length, R"("length")"}, {Reason::ToolCalls, R"("tool_calls")"},
      {Reason::ContentFilter, R"("content_filter")"}, {Reason::Error, R"("error")"},   {std::nullopt, "null"},
  };
  for (const auto& [reason, text] : cases) {
    Json o = record_begin();
    ASSERT_TRUE(json_field_finish_reason(o, reason));
    // Only the member's value is dumped, so the expected text includes the JSON quotes and an
    // absent reason is a bare null.
    EXPECT_EQ(json_dump(o["finish_reason"]), text);
  }
}

TEST(RecordWriter, AValueThatIsNotAnObjectFailsAndStaysUnchanged) {
  // An array cannot take a named member, so the call must fail with an Internal error and must not
  // turn the array into an object or append to it.
  Json arr = Json::array();
  auto r = json_field_bool(arr, "ok", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
  EXPECT_TRUE(arr.empty());
}

TEST(RecordWriter, ChannelMembersWriteTheirFixedKeysAndValues) {
  Json o = record_begin();
  ASSERT_TRUE(json_field_peer(o, "alice"));
  ASSERT_TRUE(json_field_thread_id(o, std::nullopt));
  ASSERT_TRUE(json_field_usize(o, "history_len", 3));
  ASSERT_TRUE(json_field_value(o, "config", Json{{"b", 1}, {"a", nullptr}}));
  ASSERT_TRUE(json_field_str_slice(o, "s", "x"));
  // Both calls write the key s, so only y remains in the dump.
  ASSERT_TRUE(json_field_str_pair(o, "s", "y"));
  EXPECT_EQ(json_dump(o), R"({"config":{"a":null,"b":1},"history_len":3,"peer":"alice","s":"y","thread_id":null})");
  // A null member can be filled in later by writing the same key again.
  ASSERT_TRUE(json_field_thread_id(o, "mem#alice"));
  EXPECT_EQ(o["thread_id"], "mem#alice");
}

TEST(RecordWriter, DateTimesShowTheFewestFractionDigitsAndSignedYearsBeyondFourDigits) {
  // 120'000 ns is written as .000120, keeping its last zero because digits come in groups of
  // three. The two entries around -62'167'219'200 cross from year 0000 to -0001, one second apart.
  const std::pair<UtcDateTime, const char*> cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{61, 500'000'000}, "1970-01-01T00:01:01.500Z"},
      {{1, 1'000}, "1970-01-01T00:00:01.000001Z"},
      {{1, 1}, "1970-01-01T00:00:01.000000001Z"},
      {{1, 120'000}, "1970-01-01T00:00:01.000120Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{1'709'210'096, 0}, "2024-02-29T12:34:56Z"},
      {{253'402'300'799, 0}, "9999-12-31T23:59:59Z"},
      {{253'402'300'800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
      {{-62'167'219'201, 0}, "-0001-12-31T23:59:59Z"},
      {{1'483'228'799, 1'000'000'000}, "2016-12-31T23:59:60Z"},
  };
  for (const auto& [t, text] : cases) {
    Json o = record_begin();
    ASSERT_TRUE(json_field_datetime(o, "at", t));
    EXPECT_EQ(o["at"], text) << t.seconds << "s " << t.nanos << "ns";
  }
}

}  // namespace
}  // namespace nuvro
