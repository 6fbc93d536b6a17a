/*
 * Pins down how single lines of Claude's streamed JSON turn into events. A helper maps one line
 * with a new mapper and prints the resulting events as JSON text, so a table can hold input and
 * expected output side by side as strings. A second test keeps one mapper through several bad
 * lines and a good one, to show that a failure leaves it usable. Exact text is compared, so a
 * changed key, default or fallback breaks a case.
 */
#include <string>

#include <gtest/gtest.h>

#include "engine/coding_cli/claude_mapper.hpp"

namespace nuvro::coding_cli {
namespace {

// The events of one line as their dicts' JSON, one per line; or the error's display.
std::string mapped(std::string_view line) {
  // A new mapper for each call keeps the cases independent of their order.
  ClaudeStreamMapper m;
  auto r = m.map_line(line);
  if (!r) return "error: " + r.error().display();
  std::string out;
  // The line feed after each event makes the number of events visible: a blank line gives an empty
  // string, one event gives one line.
  for (const auto& e : *r) out += json_dump(event_to_json(e)) + "\n";
  return out;
}

TEST(ClaudeStreamMapperTest, EachLineShapeMapsToItsEvent) {
  // In the init cases a tool is an object or a pair of name and description, so ["Bash","runs"] is
  // accepted and an array of three is not. One bad entry empties its whole list: A is lost when
  // the next name is 1. A repeated key has the same effect, while a missing name just becomes
  // empty. A null description is left out.
  struct Case {
    // Retry numbers are clamped and not wrapped: attempt -1 gives 0, and 4294967297 gives
    // 4294967295 where wrapping would give 1. A delay of 2.5 is no integer and gives 0. An error
    // that is not a string becomes the reason "retry".
    const char* line;
    // The two tool events prefer different ids: tool_use takes id first, tool_result takes
    // tool_use_id first. An id of 5 still blocks the fallback to t2 and gives an empty id. A null
    // output and an absent one print alike, so this table cannot tell them apart. A run counts as
    // failed for the boolean true, not for the string "true".
    const char* events;
  } cases[] = {
      {"", ""},
      {" \t\r ", ""},
      {"{}", R"({"kind":"raw_vendor_event","payload":{},"vendor":"claude"})" "\n"},
      {"[1,2]", R"({"kind":"raw_vendor_event","payload":[1,2],"vendor":"claude"})" "\n"},
      {"  7  ", R"({"kind":"raw_vendor_event","payload":7,"vendor":"claude"})" "\n"},
      {R"({"type":"assistant","message":{}})", R"({"kind":"raw_vendor_event","payload":{"message":{},"type":"assistant"},"vendor":"claude"})" "\n"},
      {R"({"type":3})", R"({"kind":"raw_vendor_event","payload":{"type":3},"vendor":"claude"})" "\n"},
      // system/init
      {R"({"type":"system","subtype":"init","tools":[{"name":"Read"},["Bash","runs"],{"name":"X","description":null,"other":1}],"mcp_servers":[{"name":"fs","status":"connected"}]})",
       R"({"kind":"system_init","mcp_servers":[{"name":"fs","status":"connected"}],"plugins":[],"tools":[{"name":"Read"},{"description":"runs","name":"Bash"},{"name":"X"}]})" "\n"},
      {R"({"type":"system","subtype":"init","tools":["Read","Bash"]})",
       R"({"kind":"system_init","mcp_servers":[],"plugins":[],"tools":[]})" "\n"},
      {R"({"type":"system","subtype":"init","tools":[{"name":"A"},{"name":1}]})",
       R"({"kind":"system_init","mcp_servers":[],"plugins":[],"tools":[]})" "\n"},
      {R"({"type":"system","subtype":"init","tools":[{"name":"A","name":"B"}]})",
       R"({"kind":"system_init","mcp_servers":[],"plugins":[],"tools":[]})" "\n"},
      {R"({"type":"system","subtype":"init","tools":[["a","b","c"]],"mcp_servers":[{"status":7}]})",
       R"({"kind":"system_init","mcp_servers":[],"plugins":[],"tools":[]})" "\n"},
      {R"({"type":"system","subtype":"init","tools":[{}]})",
       R"({"kind":"system_init","mcp_servers":[],"plugins":[],"tools":[{"name":""}]})" "\n"},
      // retries
      {R"({"type":"system","subtype":"api_retry","attempt":2,"delay_ms":500,"error":"overloaded"})",
       R"({"attempt":2,"delay_ms":500,"kind":"api_retry","reason":"overloaded"})" "\n"},
      {R"({"type":"system","subtype":"api_error_retry","attempt":-1,"delay_ms":2.5,"error":{}})",
       R"({"attempt":0,"delay_ms":0,"kind":"api_retry","reason":"retry"})" "\n"},
      {R"({"type":"system","subtype":"api_retry","attempt":4294967297})",
       R"({"attempt":4294967295,"delay_ms":0,"kind":"api_retry","reason":"retry"})" "\n"},
      {R"({"type":"system","subtype":"compact"})",
       R"({"kind":"raw_vendor_event","payload":{"subtype":"compact","type":"system"},"vendor":"claude"})" "\n"},
      {R"({"type":"system"})", R"({"kind":"raw_vendor_event","payload":{"type":"system"},"vendor":"claude"})" "\n"},
      // results
      {R"({"type":"result","is_error":true,"result":"failed"})",
       R"({"kind":"run_finished","reason":"process_error","result_text":"failed"})" "\n"},
      {R"({"type":"result","is_error":"true","result":3})",
       R"({"kind":"run_finished","reason":"completed","result_text":null})" "\n"},
      // tool calls
      {R"({"type":"tool_use","id":"t1","tool_use_id":"t2","name":"Read","input":{"p":1}})",
       R"({"input":{"p":1},"kind":"tool_call_started","name":"Read","tool_call_id":"t1"})" "\n"},
      {R"({"type":"tool_use","id":5,"tool_use_id":"t2"})",
       R"({"input":null,"kind":"tool_call_started","name":"","tool_call_id":""})" "\n"},
      {R"({"type":"tool_use","tool_use_id":"t2","input":[1]})",
       R"({"input":[1],"kind":"tool_call_started","name":"","tool_call_id":"t2"})" "\n"},
      {R"({"type":"tool_result","id":"i","tool_use_id":"t","content":"c","output":"o","error":"e"})",
       R"({"error":"e","kind":"tool_call_finished","output":"c","tool_call_id":"t"})" "\n"},
      {R"({"type":"tool_result","id":"i","output":null})",
       R"({"error":null,"kind":"tool_call_finished","output":null,"tool_call_id":"i"})" "\n"},
      {R"({"type":"tool_result","tool_use_id":"t"})",
       R"({"error":null,"kind":"tool_call_finished","output":null,"tool_call_id":"t"})" "\n"},
      // text deltas
      {R"({"type":"stream_event","event":{"delta":{"text":"Hel"}},"delta":{"text":"x"}})",
       R"({"kind":"assistant_text_delta","text":"Hel"})" "\n"},
      {R"({"type":"stream_event","event":{"delta":{"text":5}},"delta":{"text":"lo"}})",
       R"({"kind":"assistant_text_delta","text":"lo"})" "\n"},
      {R"({"type":"stream_event","event":[]})",
       R"({"kind":"raw_vendor_event","payload":{"event":[],"type":"stream_event"},"vendor":"claude"})" "\n"},
  };
  // The line is added to the message because the table has no case names.
  for (const auto& c : cases) EXPECT_EQ(mapped(c.line), c.events) << c.line;
}

TEST(ClaudeStreamMapperTest, OnlyTextThatIsNotJsonFailsAndLaterLinesStillMap) {
  ClaudeStreamMapper m;
  // Three ways to fail: no JSON at all, an object that is cut off, and two values on one line.
  for (std::string_view bad : {"plain words", "{\"type\":\"result\"", "{} {}"}) {
    auto r = m.map_line(bad);
    ASSERT_FALSE(r) << bad;
    // The expected message is built from the parser's own error, so the test holds the prefix and
    // the passing on of the text, not the parser's wording.
    auto expected = json_parse_ordered(bad);
    ASSERT_FALSE(expected);
    EXPECT_EQ(r.error().display(), "malformed json: " + expected.error().text());
  }
  // The same mapper has just failed three times, so this shows that no half-read input is carried
  // over.
  auto ok = m.map_line(R"({"type":"result"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
  auto end = m.finish();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}

}  // namespace
}  // namespace nuvro::coding_cli
