/*
 * Feeds scripted speech stream items through the voice session's pump and checks which voice items
 * come out in live and turn-based mode. The items are queued in a channel whose sender is gone
 * before the pump starts, so the stream ends by itself after the last one. Reading the output
 * until it ends then gives the full result, turned into strings for comparison. The scripted
 * session hands its stream out once, so either the test or the pump may take it, not both.
 */
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rt/mpsc.hpp"
#include "engine/speech/mock.hpp"
#include "engine/speech/voice_session.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::speech {
namespace {

namespace asio = boost::asio;

struct Calls {
  std::atomic<int> events{0}, other{0};
};

// A null receiver stands for a stream that was already taken: next() then reports the end at once.
class QueueStream final : public EventStream {
 public:
  explicit QueueStream(std::shared_ptr<rt::mpsc::Receiver<StreamItem>> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<StreamItem>> next() override {
    if (!rx_) co_return std::nullopt;
    co_return co_await rx_->recv();
  }

 private:
  std::shared_ptr<rt::mpsc::Receiver<StreamItem>> rx_;
};

// Hands its scripted stream out once; counts every call the pump must never make.
class ScriptSession final : public StreamingSession {
 public:
  ScriptSession(std::vector<StreamItem> items, std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {
    // tx lives only until the constructor returns; its end closes the channel, so recv() gives the
    // queued items and then nothing instead of waiting for more. The channel is unbounded because
    // there is no reader yet while the script is sent.
    auto [tx, rx] = rt::mpsc::unbounded<StreamItem>();
    for (auto& i : items) (void)tx.send(std::move(i));
    rx_ = std::make_shared<rt::mpsc::Receiver<StreamItem>>(std::move(rx));
  }
  const Capabilities& capabilities() const override { return mock_capabilities(); }
  asio::awaitable<SttResult<void>> push_audio(SharedBytes) override {
    calls_->other++;
    co_return SttResult<void>{};
  }
  asio::awaitable<SttResult<void>> finish() override {
    calls_->other++;
    co_return SttResult<void>{};
  }
  asio::awaitable<SttResult<void>> close() override {
    calls_->other++;
    co_return SttResult<void>{};
  }
  EventStreamHandle events() override {
    calls_->events++;
    return std::make_shared<QueueStream>(std::exchange(rx_, nullptr));
  }

 private:
  std::shared_ptr<Calls> calls_;
  std::shared_ptr<rt::mpsc::Receiver<StreamItem>> rx_;
};

StreamItem partial_item(std::string text, std::vector<std::string> words = {}) {
  StreamEvent::Partial p{std::move(text), 0, 0, {}};
  for (auto& w : words) p.words.push_back(Word{std::move(w), 1, 2, 0.5f});
  return StreamEvent{std::move(p)};
}
// The times 10 and 20 mark a turn made from a final; a turn made from pending partial text shows
// 0-0.
StreamItem final_(std::string text) {
  Segment s;
  s.text = std::move(text);
  s.start_ms = 10;
  s.end_ms = 20;
  return StreamEvent{StreamEvent::Final{std::move(s)}};
}
// The 55 shows up in no expected result: silence_detected carries 700 or 0 in the table, so the
// value is not taken from this event.
StreamItem utterance_end() { return StreamEvent{StreamEvent::UtteranceEnd{55}}; }

// The words "segment differs" appear when a turn and its segment disagree on the text, so a match
// without them checks both. An event kind not handled above makes the last std::get throw.
std::string describe_item(const VoiceItem& i) {
  if (!i) return "error " + i.error().display();
  std::string d(i->kind());
  if (auto* p = std::get_if<VoiceEvent::PartialTranscript>(&i->value)) return d + " " + p->text;
  if (auto* t = std::get_if<VoiceEvent::UserTurn>(&i->value))
    return d + " " + t->text + " " + std::to_string(t->segment.start_ms) + "-" + std::to_string(t->segment.end_ms) +
           (t->segment.text == t->text ? "" : " segment differs");
  if (auto* s = std::get_if<VoiceEvent::SpeakerChange>(&i->value)) return d + " " + std::to_string(s->speaker.id);
  if (auto* s = std::get_if<VoiceEvent::SilenceDetected>(&i->value)) return d + " " + std::to_string(s->duration_ms);
  return d + " " + std::get<VoiceEvent::InterimWord>(i->value).word.text;
}

class VoiceSessionTest : public test_support::RuntimeTest {
 protected:
  VoiceSessionTest() : RuntimeTest("voice-test", "voice-block") {}

  std::vector<std::string> pump(std::vector<StreamItem> items, VoiceMode mode, bool hand_over = false) {
    auto calls = std::make_shared<Calls>();
    auto session = std::make_unique<ScriptSession>(std::move(items), calls);
    // The stream a reader took before the hand-over goes to the pump with the session.
    EventStreamHandle taken = hand_over ? session->events() : nullptr;
    auto out = run([](std::unique_ptr<StreamingSession> s, VoiceMode mode,
                      EventStreamHandle taken) -> asio::awaitable<std::vector<std::string>> {
      VoiceSession v = VoiceSession::open(std::move(s), mode, nullptr, std::move(taken),
                                          co_await asio::this_coro::executor);
      std::vector<std::string> seen;
      for (;;) {
        auto item = co_await v.events().recv();
        if (!item) break;
        seen.push_back(describe_item(*item));
      }
      co_return seen;
    }(std::move(session), mode, std::move(taken)));
    // One call in either case: with hand_over the test made it above, without it the pump does. A
    // second call would get a stream that has already ended.
    EXPECT_EQ(calls->events.load(), 1);
    EXPECT_EQ(calls->other.load(), 0);
    return out;
  }
};

TEST_F(VoiceSessionTest, MappingTable) {
  struct Case {
    const char* name;
    VoiceMode mode;
    std::vector<StreamItem> items;
    std::vector<std::string> want;
  };
  const StreamItem turn = StreamEvent{StreamEvent::SpeakerTurn{Speaker{4, "Di"}, 9}};
  const StreamItem meta = StreamEvent{StreamEvent::Metadata{Json::object()}};
  // In turn-based mode a partial replaces the pending text, so "he" and "hello" give one turn,
  // "hello". Text still pending when the stream ends or fails becomes a turn too, see "a b" and
  // "left". The silence is 700 where the utterance end commits pending text and 0 where a final
  // has cleared it. Live mode sends partials as they come and makes no turn of them.
  const std::vector<Case> cases = {
      {"turn-based commits the last pending text at utterance end", VoiceMode::turn_based(700),
       {partial_item("he"), partial_item("hello"), utterance_end()},
       {"user_turn hello 0-0", "silence_detected 700"}},
      {"a final clears the pending text", VoiceMode::turn_based(700),
       {partial_item("x"), final_("done"), utterance_end()},
       {"user_turn done 10-20", "silence_detected 0"}},
      {"live: words, then the partial", VoiceMode::live(),
       {partial_item("a b", {"a", "b"}), utterance_end()},
       {"interim_word a", "interim_word b", "partial_transcript a b", "silence_detected 0"}},
      {"turn-based still sends interim words", VoiceMode::turn_based(1), {partial_item("a b", {"a", "b"})},
       {"interim_word a", "interim_word b", "user_turn a b 0-0"}},
      {"speaker turns in both modes, metadata never", VoiceMode::turn_based(5), {turn, meta},
       {"speaker_change 4"}},
      {"live speaker turn", VoiceMode::live(), {meta, turn}, {"speaker_change 4"}},
      {"an error comes before the pending turn and ends the pump", VoiceMode::turn_based(5),
       {partial_item("left"), stt_fail(SttError::transport("gone")), partial_item("never")},
       {"error transport error: gone", "user_turn left 0-0"}},
      {"an empty stream ends at once", VoiceMode::live(), {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pump(c.items, c.mode), c.want) << c.name;
}

// A session that hands its stream out once, read once before the hand-over: the pump goes on
// with that stream instead of ending at once.
TEST_F(VoiceSessionTest, TakenStreamIsHandedOver) {
  EXPECT_EQ(pump({partial_item("p"), final_("f")}, VoiceMode::live(), true),
            (std::vector<std::string>{"partial_transcript p", "user_turn f 10-20"}));
}

TEST_F(VoiceSessionTest, SixtyFourQueuedThenThePumpWaits) {
  std::vector<StreamItem> items;
  // Live mode turns each of these partials into one voice item, so 100 of them overfill the queue
  // and the pump has to wait.
  for (int i = 0; i < 100; ++i) items.push_back(partial_item("p" + std::to_string(i)));
  auto calls = std::make_shared<Calls>();
  run([](std::unique_ptr<StreamingSession> s) -> asio::awaitable<void> {
    VoiceSession v = VoiceSession::open(std::move(s), VoiceMode::live(), nullptr, nullptr,
                                        co_await asio::this_coro::executor);
    EXPECT_TRUE(co_await test_support::eventually([&] { return v.events().size() == VoiceSession::kCapacity; }));
    // Gives a pump that ignored the limit time to go past it; without the pause the size check
    // could pass at the first moment the queue is full.
    co_await rt::sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(v.events().size(), VoiceSession::kCapacity);
    int n = 0;
    // Each receive frees a slot and lets the pump go on; the running number shows that no item is
    // lost or out of order.
    while (auto item = co_await v.events().recv()) {
      EXPECT_EQ(describe_item(*item), "partial_transcript p" + std::to_string(n));
      ++n;
    }
    EXPECT_EQ(n, 100);
    // The output has ended by now, so this checks that abort() may be called late and more than
    // once.
    v.abort();
    v.abort();
  }(std::make_unique<ScriptSession>(std::move(items), calls)));
}

}  // namespace
}  // namespace nuvro::speech
