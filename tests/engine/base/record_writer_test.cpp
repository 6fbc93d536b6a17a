#include <gtest/gtest.h>

#include <optional>

#include "engine/base/record_writer.hpp"

namespace nuvro {
namespace {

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
    EXPECT_EQ(json_dump(o["finish_reason"]), text);
  }
}

TEST(RecordWriter, AValueThatIsNotAnObjectFailsAndStaysUnchanged) {
  Json arr = Json::array();
  auto r = json_field_bool(arr, "ok", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
  EXPECT_TRUE(arr.empty());
}

}  // namespace
}  // namespace nuvro
