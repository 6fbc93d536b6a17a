/*
 * Pins the exact JSON text and date text that the record writers produce. The record tests share
 * one path: record_begin gives an empty object, json_field_ calls add members to it, and json_dump
 * turns the result into a string that is compared whole, so a change in key order, null handling
 * or spelling shows up. The date test calls rfc3339_utc directly, and the last test checks the
 * lookup from a number to its written word.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/base/record_writer_fields.hpp"

namespace nuvro {
namespace {

// Fractions grow in groups of three digits: 250'000'000 ns gives .250, 5'000 ns gives .000005 and
// 1 ns needs all nine. A nanosecond count of 1'000'000'000 stands for a leap second, so 23:59:59
// is written as 23:59:60. Years outside 0000 to 9999 carry a sign.
TEST(UtcTimeTextTest, FractionsTakeTheFewestExactDigits) {
  struct Case {
    UtcDateTime t;
    const char* text;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1767605400, 250'000'000}, "2026-01-05T09:30:00.250Z"},
      {{1767605400, 5'000'000}, "2026-01-05T09:30:00.005Z"},
      {{1767605400, 5'000}, "2026-01-05T09:30:00.000005Z"},
      {{1767605400, 1}, "2026-01-05T09:30:00.000000001Z"},
      {{61, 500'000'000}, "1970-01-01T00:01:01.500Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{1483228799, 1'000'000'000}, "2016-12-31T23:59:60Z"},
      {{-62198755200, 0}, "-0001-01-01T00:00:00Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.t), c.text);
  // The second argument replaces the closing Z, while the fraction is chosen as before.
  EXPECT_EQ(rfc3339_utc({1767605400, 5'000'000}, "+00:00"), "2026-01-05T09:30:00.005+00:00");
}

TEST(RecordWriterFieldsTest, ValueKindsConvertAsTheRecordsNeed) {
  Json o = record_begin();
  // JSON has no NaN or infinity, so both become null, the same result as an absent number.
  ASSERT_TRUE(json_field_opt_f64(o, "nan", std::numeric_limits<double>::quiet_NaN()));
  json_field_opt_f64(o, "inf", std::numeric_limits<double>::infinity());
  json_field_opt_f64(o, "none", std::nullopt);
  json_field_opt_f64(o, "half", 0.5);
  Json v = Json::parse(R"({"b":[1]})");
  // The value can arrive as a pointer or as an optional, and an empty optional still writes its
  // key with null.
  json_field_opt_value(o, "value", &v);
  json_field_opt_value(o, "absent", std::optional<Json>());
  json_field_string_map(o, "map", {{"b", "2"}, {"a", "1"}});
  json_field_opt_datetime(o, "at", UtcDateTime{0, 0});
  json_field_opt_datetime(o, "never", std::nullopt);
  json_field_str_owned(o, "kind", "first");
  json_field_str_b(o, "kind", "second");  // a later write of a key wins
  EXPECT_EQ(json_dump(o), R"({"absent":null,"at":"1970-01-01T00:00:00Z","half":0.5,"inf":null,"kind":"second",)"
                          R"("map":{"a":"1","b":"2"},"nan":null,"never":null,"none":null,"value":{"b":[1]}})");
  // Writers add members only to an object; given an array, they report failure through a result
  // that tests false.
  Json not_object = Json::array();
  EXPECT_FALSE(json_field_opt_f64(not_object, "x", 1.0));
  EXPECT_FALSE(json_field_usage(not_object, 1, 2, std::nullopt));
}

TEST(RecordWriterFieldsTest, FixedKeyMembersWriteTheirOwnKeys) {
  Json o = record_begin();
  json_field_run_id(o, "r");
  json_field_snapshot(o, "snap-1");
  json_field_session_id(o, std::nullopt);
  json_field_exit_code(o, -9);
  json_field_fields(o, {{"z", Json(1)}});
  // The three numbers land in one nested usage object, and a NaN cost becomes null there too.
  json_field_usage(o, 3, 4, std::numeric_limits<double>::quiet_NaN());
  // Unlike the optional members above, a server with no status leaves the key out instead of
  // writing null.
  std::vector<McpServerStatus> servers{{"a", std::nullopt}, {"b", "ok"}};
  json_field_mcp_servers_status(o, servers);
  EXPECT_EQ(json_dump(o), R"({"exit_code":-9,"fields":{"z":1},"mcp_servers":[{"name":"a"},{"name":"b","status":"ok"}],)"
                          R"("run_id":"r","session_id":null,"snapshot":"snap-1",)"
                          R"("usage":{"cost_usd":null,"input_tokens":3,"output_tokens":4}})");
  Json c = record_begin();
  json_field_cost_usd(c, std::nullopt);
  json_field_exit_code(c, std::nullopt);
  json_field_session_id(c, "s");
  EXPECT_EQ(json_dump(c), R"({"cost_usd":null,"exit_code":null,"session_id":"s"})");
  EXPECT_EQ(json_dump(json_voice_event_part("type", "ready")), R"({"type":"ready"})");
}

// Each lookup goes by numeric value, so moving an entry within a table changes the word written
// for existing values.
TEST(RecordWriterFieldsTest, SpellingTablesByValue) {
  EXPECT_EQ(effort_spelling(3), "xhigh");
  EXPECT_EQ(setting_source_spelling(2), "local");
  EXPECT_EQ(hook_event_spelling(5), "PreCompact");
  EXPECT_EQ(voice_gender_spelling(3), "unspecified");
  EXPECT_EQ(channel_provider_spelling(0), "whats_app");
  // Written stdio, http, sse, in_process (read in another order).
  EXPECT_EQ(mcp_transport_spelling(1), "http");
  EXPECT_EQ(mcp_transport_spelling(2), "sse");
  EXPECT_EQ(permission_mode_spelling(2), "allow_list");
  EXPECT_EQ(voice_library_spelling(1), "static");
}

}  // namespace
}  // namespace nuvro
