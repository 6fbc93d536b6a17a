/*
 * Pins down the plain values of the channel layer: error texts, JSON forms, generated ids, bounded
 * thread history and the capability check. Nothing here needs a store or a provider. Records are
 * built in place and compared mostly as dumped JSON text, so key order and omitted members count
 * as much as the values, and a change of spelling in the output fails a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/base/record_writer.hpp"
#include "engine/channel/error.hpp"
#include "engine/channel/records.hpp"

namespace nuvro::channel {
namespace {

// Returns its input, though nothing here invokes it: the tests read just the label and the kind of
// the target built around it.
agent::CallableRef echo() {
  return agent::make_fn_callable("echo", [](Json in, agent::CallContext) -> agent::CallOp { co_return in; });
}

TEST(ChannelError, EveryKindShowsItsPrefixAndACoreErrorItsOwnText) {
  // Row order matters, because row i must hold the kind whose numeric value is i; provider, for
  // example, is row 3. A new kind needs its row at the matching position.
  const std::pair<ChannelError, const char*> cases[] = {
      {ChannelError::unknown_channel("c"), "unknown channel: c"},
      {ChannelError::unknown_thread("t"), "unknown thread: t"},
      {ChannelError::duplicate_channel("c"), "duplicate channel: c"},
      {ChannelError::provider("p"), "provider error: p"},
      {ChannelError::webhook_verification("v"), "webhook verification failed: v"},
      {ChannelError::webhook_parse("w"), "webhook parse failed: w"},
      {ChannelError::capability_disabled("text"), "capability disabled on this channel: text"},
      {ChannelError::unsupported("verify_webhook"), "unsupported operation for this provider: verify_webhook"},
      {ChannelError::config("x"), "config error: x"},
      {ChannelError::store("s"), "store error: s"},
      {ChannelError::transport("memory inbox closed"), "transport error: memory inbox closed"},
      {ChannelError::serialization(JsonError{"bad", 1, 2}), "serialization error: bad at line 1 column 2"},
      {ChannelError::core(CoreError::tool("boom")), "tool invocation failed: boom"},
      {ChannelError::internal("i"), "internal: i"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.display(), cases[i].second);
  }
}

TEST(ChannelRecords, DictionariesSortTheirKeysAndLeaveOutAbsentMembers) {
  // The two empty members differ in the output: a missing description is left out, while a null
  // config is written as null.
  ChannelRecord rec{"mem", std::nullopt, ChannelKind::memory(), nullptr, ChannelCapabilities::text_only()};
  EXPECT_EQ(json_dump(rec.to_json()),
            R"({"capabilities":{"attachments":false,"reactions":false,"text":true,"threads_native":false,)"
            R"("typing":false,"voice":false},"config":null,"id":"mem","kind":"memory"})");
  rec.description = "d";
  rec.kind = ChannelKind::custom("sms");
  rec.config = Json{{"k", 1}};
  const Json j = rec.to_json();
  EXPECT_EQ(j["description"], "d");
  // A custom kind becomes an object holding its name, whereas the memory kind above is a bare
  // string.
  EXPECT_EQ(json_dump(j["kind"]), R"({"custom":"sms"})");
  EXPECT_EQ(json_dump(j["config"]), R"({"k":1})");

  // Direction is not set before the first dump, so "inbound" there is the default. The provider id
  // and the idempotency key stay out of the dump until they are given values.
  ChannelMessage m;
  m.thread_id = "mem#a";
  m.id = "id1";
  // One second and 500,000,000 nanoseconds after the epoch, printed with milliseconds as
  // 00:00:01.500.
  m.at = UtcDateTime{1, 500'000'000};
  m.content = MessageContent::text("hi");
  EXPECT_EQ(json_dump(m.to_json()), R"({"at":"1970-01-01T00:00:01.500Z","content":{"kind":"text","text":"hi"},)"
                                    R"("direction":"inbound","id":"id1","thread_id":"mem#a"})");
  m.direction = Direction::Outbound;
  m.provider_msg_id = "mem-0";
  m.idempotency_key = "turn-1";
  const Json sent = m.to_json();
  EXPECT_EQ(sent["direction"], "outbound");
  EXPECT_EQ(sent["provider_msg_id"], "mem-0");
  EXPECT_EQ(sent["idempotency_key"], "turn-1");
}

TEST(ChannelRecords, ProviderKindsAreSpelledForEveryTag) {
  const std::pair<ChannelKind, const char*> cases[] = {
      {{ChannelKind::Tag::WhatsApp, {}}, R"("whats_app")"}, {{ChannelKind::Tag::Signal, {}}, R"("signal")"},
      {{ChannelKind::Tag::Discord, {}}, R"("discord")"},    {ChannelKind::memory(), R"("memory")"},
      {ChannelKind::custom("x"), R"({"custom":"x"})"},
  };
  for (const auto& [kind, text] : cases) {
    // A fresh record for each kind keeps a field written by an earlier round from hiding a failed
    // write.
    Json o = record_begin();
    ASSERT_TRUE(json_field_channel_provider(o, "provider", kind));
    EXPECT_EQ(json_dump(o["provider"]), text);
  }
}

TEST(ChannelRecords, NewMessagesTakeALowerCaseVersionFourId) {
  auto m = ChannelMessage::make("t", Direction::Inbound, MessageContent::text("x"), "p1", std::nullopt);
  ASSERT_EQ(m.id.size(), 36u);
  // In the 8-4-4-4-12 layout the version digit follows eight digits, a dash, four digits and a
  // dash, which puts it at index 14.
  EXPECT_EQ(m.id[14], '4');
  EXPECT_EQ(m.id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(m.id, ChannelMessage::make("t", Direction::Inbound, MessageContent::text("x"), {}, {}).id);
  EXPECT_EQ(m.provider_msg_id, "p1");
  // Shows that make fills in the time: a current clock reading is past this mark, a zero would not
  // be.
  EXPECT_GT(m.at.seconds, 1'700'000'000);
}

TEST(ThreadRecord, NewThreadsJoinChannelAndPeerAndKeepTheNewestHistory) {
  auto t = ThreadRecord::make("mem", "alice", ThreadTarget::of_callable(echo()));
  EXPECT_EQ(t.id, "mem#alice");
  EXPECT_EQ(t.max_history, 200u);
  EXPECT_EQ(t.option, 0u);
  EXPECT_TRUE(t.history.empty());
  // The separator is not escaped, so both pairs give "a#b#c". An id therefore cannot be split back
  // into channel and peer with certainty.
  EXPECT_EQ(ThreadRecord::make("a#b", "c", {}).id, ThreadRecord::make("a", "b#c", {}).id);

  // With room for two, the third push drops the oldest entry, "one". The 1 in the expected entries
  // is kInbound.
  t.max_history = 2;
  for (const char* s : {"one", "two", "three"}) t.push_history(MessageContent::text(s), HistoryEntry::kInbound);
  EXPECT_EQ(t.history, (std::deque<HistoryEntry>{{"two", 1}, {"three", 1}}));

  // Zero means no limit rather than no history: the two kept entries plus 300 new ones make 302,
  // well past the default of 200.
  t.max_history = 0;
  for (int i = 0; i < 300; ++i) t.push_history(MessageContent::text("x"), HistoryEntry::kReply);
  EXPECT_EQ(t.history.size(), 302u);

  // The summary carries the length of the history, not its entries.
  const ThreadSummary s = t.summary();
  EXPECT_EQ(json_dump(s.to_json()),
            R"({"channel":"mem","history_len":302,"id":"mem#alice","peer":"alice","target_kind":"callable"})");
  EXPECT_EQ(t.target.label(), "echo");
  EXPECT_EQ(ThreadTarget::of_harness(echo(), nullptr).kind_text(), "harness");
}

TEST(Capabilities, TheFirstPartAChannelCannotCarryFailsTheCheck) {
  const auto text = MessageContent::text("t");
  const auto pic = MessageContent::attachment("r", "image/png");
  const ChannelCapabilities text_only = ChannelCapabilities::text_only();
  const ChannelCapabilities pictures{.attachments = true};
  struct Case {
    MessageContent content;
    ChannelCapabilities caps;
    const char* error;  // nullptr: passes
  };
  // Parts are checked depth first and in order, and the first one refused names the error. In the
  // fifth row both kinds are disabled, but the nested picture comes before the text, so
  // attachments is reported. In the sixth the picture passes and the text fails. An empty mix has
  // no part to refuse, so it passes even with no capabilities.
  const Case cases[] = {
      {text, text_only, nullptr},
      {MessageContent::mixed({text, text}), text_only, nullptr},
      {MessageContent::mixed({}), ChannelCapabilities{}, nullptr},
      {MessageContent::mixed({text, pic}), text_only, "capability disabled on this channel: attachments"},
      {MessageContent::mixed({MessageContent::mixed({pic}), text}), ChannelCapabilities{},
       "capability disabled on this channel: attachments"},
      {MessageContent::mixed({pic, text}), pictures, "capability disabled on this channel: text"},
      {text, pictures, "capability disabled on this channel: text"},
  };
  for (const auto& c : cases) {
    auto r = check_capabilities(c.content, c.caps);
    if (!c.error) {
      EXPECT_TRUE(r) << c.content.debug_text();
    } else {
      // Must stop the test here, since the next line reads an error that exists only when the
      // check failed.
      ASSERT_FALSE(r) << c.content.debug_text();
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace nuvro::channel
