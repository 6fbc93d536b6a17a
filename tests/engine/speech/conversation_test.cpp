/*
 * Exercises the conversation record that collects transcribed segments into numbered turns, along
 * with its store and error texts. Segments and pending partials are committed into a shared list
 * of turns, and the later checks read that list back as speaker ids, as model input and as JSON.
 * The store tests save and load whole conversations through coroutines, to show that callers work
 * on copies. Most checks depend on the order of commits, since each commit changes the turns and
 * the total audio time that follow.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/speech/conversation.hpp"
#include "tests/engine/support/run.hpp"

namespace nuvro::speech {
namespace {

// Builds a segment with times in milliseconds; without `who` it carries no speaker, which leaves
// the choice to the conversation.
Segment seg(std::string text, std::uint32_t start, std::uint32_t end, std::optional<Speaker> who = std::nullopt) {
  Segment s;
  s.text = std::move(text);
  s.start_ms = start;
  s.end_ms = end;
  s.speaker = std::move(who);
  return s;
}

TEST(SttConversationTest, SegmentSpeakerThenAnnouncedSpeakerThenUnknown) {
  SttConversation c;
  EXPECT_EQ(c.commit_segment(seg("a", 0, 100)).speaker, TurnSpeaker{});
  // Set after the first commit, so turn 0 stays unknown: an announced speaker applies to later
  // segments and does not rewrite earlier turns.
  c.last_speaker = Speaker{1, "Bo"};
  EXPECT_EQ(c.commit_segment(seg("b", 100, 200)).speaker, TurnSpeaker::diarized(Speaker{1, "Bo"}));
  // The segment's own speaker wins over the announced one, even though it has no label.
  EXPECT_EQ(c.commit_segment(seg("c", 200, 300, Speaker{4, std::nullopt})).speaker,
            TurnSpeaker::diarized(Speaker{4, std::nullopt}));
  ASSERT_EQ(c.turns.size(), 3u);
  for (std::size_t i = 0; i < c.turns.size(); ++i) EXPECT_EQ(c.turns[i].index, i);
  // The last segment ends at 300 ms, which gives 0.3 s.
  EXPECT_FLOAT_EQ(c.total_audio_secs, 0.3f);
}

TEST(SttConversationTest, FinalClearsPendingAndPendingCommitKeepsItsTimes) {
  SttConversation c;
  c.pending = PendingPartial{"half", {}, 1000, 3200};
  // The committed text has nothing to do with the partial, yet the partial is dropped: a final
  // segment replaces whatever was pending.
  c.commit_segment(seg("other", 0, 10));
  EXPECT_FALSE(c.pending);
  // With nothing pending the commit returns no turn, and its 9000 ms argument must not reach the
  // total, which stays at 0.01 s.
  EXPECT_FALSE(c.commit_pending(9000));
  EXPECT_FLOAT_EQ(c.total_audio_secs, 0.01f);

  c.pending = PendingPartial{"half", {}, 1000, 3200};
  // The argument moves only the audio total, to at least 5 s. The turn keeps the partial's own end
  // of 3200 ms and has no confidence.
  auto t = c.commit_pending(5000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->start_ms, 1000u);
  EXPECT_EQ(t->end_ms, 3200u);
  EXPECT_FALSE(t->confidence);
  EXPECT_EQ(t->index, 1u);
  EXPECT_GE(c.total_audio_secs, 5.0f);
  EXPECT_FALSE(c.pending);
}

TEST(SttConversationTest, SpeakerIdsLabelsAndTurnInput) {
  SttConversation c;
  // The ids come out of order and with 2 twice, so the expected {0, 1, 2} shows both sorting and
  // removal of repeats.
  for (std::uint8_t id : {2, 0, 2, 1}) c.commit_segment(seg("s" + std::to_string(id), 0, 1, Speaker{id, std::nullopt}));
  c.commit_segment(seg("nobody", 0, 1));
  SttTurn assistant;
  assistant.text = "bot";
  assistant.speaker = TurnSpeaker::role(MessageRole::Assistant);
  // Pushed straight into the list, because a segment can only carry a diarized speaker, not a
  // role.
  c.turns.push_back(assistant);
  c.commit_segment(seg("last", 0, 1));
  EXPECT_EQ(c.speaker_ids(), (std::vector<std::uint8_t>{0, 1, 2}));
  // Speaker 9 never spoke; a label can be asked for and renamed regardless, and falls back to
  // "speaker_" plus the id.
  EXPECT_EQ(c.effective_label(9), "speaker_9");
  c.rename_speaker(9, "Alice");
  EXPECT_EQ(c.effective_label(9), "Alice");

  // The last turn becomes the content and the six before it the history. Id 2 is mapped to System,
  // ids 0 and 1 and the unknown speaker take the User default, and the assistant turn keeps its
  // role. The mapping for the absent id 5 has no effect.
  auto in = c.to_turn_input({{2, MessageRole::System}, {5, MessageRole::Tool}}, MessageRole::User);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->content, "last");
  const std::vector<std::pair<std::string, MessageRole>> want = {
      {"s2", MessageRole::System}, {"s0", MessageRole::User},      {"s2", MessageRole::System},
      {"s1", MessageRole::User},   {"nobody", MessageRole::User}, {"bot", MessageRole::Assistant}};
  EXPECT_EQ(in->history, want);
  // With no turns there is nothing to send, so no input is returned.
  EXPECT_FALSE(SttConversation{}.to_turn_input({}, MessageRole::User));
}

TEST(SttConversationTest, TurnJsonKeysAndSpeakerForms) {
  SttTurn t;
  t.text = "hi";
  EXPECT_EQ(json_dump(*t.to_json()),
            R"({"confidence":null,"end_ms":0,"index":0,"speaker":{"kind":"unknown"},"start_ms":0,"state":"final","text":"hi","words":[]})");
  t.speaker = TurnSpeaker::diarized(Speaker{3, std::nullopt});
  t.confidence = 0.1f;
  const Json j = *t.to_json();
  EXPECT_EQ(json_dump(j["speaker"]), R"({"kind":"diarized","tag":{"id":3,"label":null}})");
  // The float 0.1f widens to a double that differs from 0.1, so the expected value is widened the
  // same way.
  EXPECT_EQ(j["confidence"].get<double>(), static_cast<double>(0.1f));
  t.speaker = TurnSpeaker::role(MessageRole::Tool);
  EXPECT_EQ(json_dump((*t.to_json())["speaker"]), R"({"kind":"role","role":"tool"})");
}

TEST(SttConversationTest, LabelsWriteAsTextKeys) {
  SttConversation c;
  c.id = "h:run-1";
  c.rename_speaker(2, "two");
  c.rename_speaker(10, "ten");
  // Numeric ids become text keys and sort as text, which puts "10" before "2".
  EXPECT_EQ(json_dump((*c.to_json())["speaker_labels"]), R"({"10":"ten","2":"two"})");
}

TEST(InMemoryConversationStoreTest, SaveReplacesByIdAndCopiesBothWays) {
  InMemoryConversationStore store;
  SttConversation a;
  a.id = "x";
  a.commit_segment(seg("first", 0, 1));
  // The copy takes over the id "x", so saving it later has to replace the first conversation.
  SttConversation b = a;
  b.turns[0].text = "second";
  b.pending = PendingPartial{"p", {}, 0, 1};
  using Loaded = HarnessResult<std::optional<SttConversation>>;
  auto load = [&](std::string id) {
    // The coroutine gets a copy of the store, yet its effects are seen through `store` afterwards:
    // copies share the same contents.
    return test_support::run([](InMemoryConversationStore s, std::string id) -> boost::asio::awaitable<Loaded> {
      co_return co_await s.load(std::move(id));
    }(store, std::move(id)));
  };
  for (const SttConversation* c : {&a, &b})
    EXPECT_TRUE(test_support::run([](InMemoryConversationStore s, const SttConversation* c)
                                      -> boost::asio::awaitable<HarnessResult<void>> { co_return co_await s.save(*c); }(
        store, c)));
  // Changes the caller's object after saving; the load must still return "second".
  b.turns[0].text = "changed after save";
  Loaded got = load("x");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->turns[0].text, "second");
  EXPECT_TRUE((*got)->pending);
  (*got)->turns.clear();
  // Loads again after the first result was emptied, showing that a loaded conversation is detached
  // from the stored one.
  Loaded again = load("x");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->turns.size(), 1u);
  // An unknown id is a successful load with no conversation in it, not an error.
  Loaded none = load("y");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(store.size(), 1u);
}

TEST(SttHarnessErrorTest, DisplayPrefixes) {
  EXPECT_EQ(SttHarnessError::config("c").display(), "configuration error: c");
  // The inner error keeps its own prefix, so wrapping it puts "stt error: " in front of the
  // complete inner text.
  EXPECT_EQ(SttHarnessError::stt(SttError::audio_decode("bad")).display(), "stt error: audio decode failed: bad");
  EXPECT_EQ(SttHarnessError::persistence("p").display(), "persistence error: p");
}

}  // namespace
}  // namespace nuvro::speech
