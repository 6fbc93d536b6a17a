/*
 * Tests how SessionSlot lets several tasks share one streaming session: pushing, reading, taking
 * it away and closing it at the same time. The parameterized tests run against both a mock and a
 * probe engine, and the others use the probe's reactions to certain texts or a local session whose
 * push waits for a read. Reads go through a turn that one reader holds at a time; an event can be
 * put back under that turn, and the turn itself keeps the slot alive. Results are flattened to
 * short strings, so that errors, the end of the stream and events can be compared alike.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rt/mpsc.hpp"
#include "engine/speech/mock.hpp"
#include "engine/speech/session_slot.hpp"
#include "tests/engine/support/probe_speech.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::speech {
namespace {

namespace asio = boost::asio;
using test_support::ProbeSpeechToText;

SharedBytes bytes(std::size_t n) { return std::make_shared<const std::vector<std::uint8_t>>(n, 'x'); }
// For the probe the content matters: certain words make it fail, as the tests further down use.
SharedBytes text(const std::string& s) { return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end()); }

// Unwraps in order: first a failed read, then a stream that has ended, then the event. Partials
// give their bare text, finals get a prefix, and other events give only the name of their kind.
std::string describe(const SlotResult<std::optional<StreamEvent>>& r) {
  if (!r) return "error " + r.error().text();
  if (!*r) return "end";
  if (const auto* p = std::get_if<StreamEvent::Partial>(&(*r)->value)) return p->text;
  if (const auto* f = std::get_if<StreamEvent::Final>(&(*r)->value)) return "final " + f->segment.text;
  return std::string((*r)->kind());
}

// Both kinds of session: one whose every events() continues the queue, one that hands it out once.
class SessionSlotTest : public test_support::RuntimeTest, public ::testing::WithParamInterface<bool> {
 protected:
  SessionSlotTest() : RuntimeTest("slot-test", "slot-block") {}

  std::shared_ptr<SessionSlot> open() {
    std::shared_ptr<SessionSlot> slot;
    // The slot is written through a pointer to a local of open, which works because run returns
    // only after the coroutine has finished.
    run([](bool probe, std::shared_ptr<SessionSlot>* out) -> asio::awaitable<void> {
      SpeechToTextHandle e = probe ? SpeechToTextHandle(std::make_shared<ProbeSpeechToText>())
                                   : SpeechToTextHandle(std::make_shared<MockSpeechToText>("done"));
      auto op = e->open_stream({});
      auto s = co_await std::move(op);
      *out = std::make_shared<SessionSlot>(std::move(*s));
    }(GetParam(), &slot));
    return slot;
  }
};

TEST_P(SessionSlotTest, PushAndReadConcurrentlyEachEventOnceInOrder) {
  auto slot = open();
  const bool probe = GetParam();
  run([](std::shared_ptr<SessionSlot> slot, bool probe) -> asio::awaitable<void> {
    constexpr int kPushes = 50;
    // Two readers race for the events while a third task pushes; together they see each once.
    auto reader = [](std::shared_ptr<SessionSlot> slot, std::vector<std::string>* seen) -> asio::awaitable<void> {
      // Each reader goes on until it sees the end itself, so the end of the stream must reach both
      // of them and not just the first to ask.
      for (;;) {
        auto r = co_await slot->next_event();
        const std::string d = describe(r);
        if (d == "end") break;
        seen->push_back(d);
      }
    };
    std::vector<std::string> sa, sb;
    auto a = rt::spawn(reader(slot, &sa));
    auto b = rt::spawn(reader(slot, &sb));
    for (int i = 0; i < kPushes; ++i) EXPECT_TRUE(co_await slot->push_audio(bytes(1)));
    EXPECT_TRUE(co_await slot->finish());
    // Readers are waiting now; capabilities and close still answer.
    EXPECT_TRUE(slot->capabilities());
    co_await rt::sleep(std::chrono::milliseconds(10));
    EXPECT_TRUE(co_await slot->close());
    // Joining waits for both readers to leave their loops. Only then may sa and sb be read, since
    // the readers write to them through pointers.
    EXPECT_TRUE(co_await a.join());
    EXPECT_TRUE(co_await b.join());
    std::vector<std::string> all = sa;
    all.insert(all.end(), sb.begin(), sb.end());
    // Fifty pushes give an event each and finish adds one; the probe also begins with metadata.
    // That makes 51 for the mock and 52 for the probe.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kPushes + 1 + (probe ? 1 : 0)));
    // Each reader sees its share in order.
    for (const auto* seen : {&sa, &sb}) {
      int last = 0;
      for (const auto& s : *seen) {
        if (!s.starts_with("(partial ")) continue;
        // "(partial " is nine characters long, so the number starts at index 9 and stoi stops at
        // the closing parenthesis. The numbers must rise but may skip, because the other reader
        // took the ones between.
        const int n = std::stoi(s.substr(9));
        EXPECT_GT(n, last);
        last = n;
      }
    }
  }(slot, probe));
}

TEST_P(SessionSlotTest, ConsumedSlot) {
  auto slot = open();
  run([](std::shared_ptr<SessionSlot> slot) -> asio::awaitable<void> {
    // Taking moves the session out for good: a second take fails, and pushing, finishing, reading
    // and asking for capabilities all report the same consumed error.
    auto taken = co_await slot->take();
    EXPECT_TRUE(taken && taken->session);
    EXPECT_FALSE(co_await slot->take());
    EXPECT_EQ((co_await slot->push_audio(bytes(1))).error().text(), kSessionConsumed);
    EXPECT_EQ((co_await slot->finish()).error().text(), kSessionConsumed);
    EXPECT_EQ(describe(co_await slot->next_event()), "error " + std::string(kSessionConsumed));
    EXPECT_EQ(slot->capabilities().error().text(), kSessionConsumed);
    // Close is the exception and succeeds on a consumed slot, so cleanup code need not know
    // whether the session was taken.
    EXPECT_TRUE(co_await slot->close());
  }(slot));
}

TEST_P(SessionSlotTest, AnEventGivenBackIsTheNextReadsFirst) {
  auto slot = open();
  run([](std::shared_ptr<SessionSlot> slot, bool probe) -> asio::awaitable<void> {
    if (probe) (void)co_await slot->next_event();  // its metadata
    EXPECT_TRUE(co_await slot->push_audio(bytes(1)));
    // The two pushes differ in size so that their events differ for the probe as well, which names
    // chunks by length. The last check relies on this.
    EXPECT_TRUE(co_await slot->push_audio(bytes(2)));
    std::vector<std::string> given;
    // Two rounds show that putting an event back repeatedly neither duplicates it nor lets the
    // next one overtake it.
    for (int i = 0; i < 2; ++i) {
      SessionSlot::Held held = co_await slot->next_event_held();
      given.push_back(describe(*held.item));
      EXPECT_FALSE(slot->try_take_turn());  // the turn is still held
      *held.back = std::move(held.item);   // not handed on: back in line before the turn goes
    }
    EXPECT_EQ(given[0], given[1]);
    EXPECT_EQ(describe(co_await slot->next_event()), given[0]);
    {
      SessionSlot::Held held = co_await slot->next_event_held();
      given.push_back(describe(*held.item));
      *held.back = std::move(held.item);
    }
    // The block above has ended and released its turn, so it can be had without waiting.
    auto turn = slot->try_take_turn();
    EXPECT_TRUE(turn);
    if (turn) {
      // Polling requires the turn as an argument and finds the event that was put back, with no
      // need to wait for the session.
      auto polled = slot->poll_event(*turn);
      EXPECT_TRUE(polled);
      if (polled) {
        EXPECT_EQ(describe(*polled), given[2]);
      }
    }
    // Shows that the ordinary read in between did use up the first event, so the third hold saw
    // the second push.
    EXPECT_NE(given[0], given[2]);
  }(slot, GetParam()));
}

// A reader's turn outlives every other owner of its slot (a read's task ended, the session
// dropped): the turn keeps the slot, and lets go of its lock before the slot goes.
TEST_P(SessionSlotTest, AHeldTurnKeepsItsSlot) {
  // A turn can be obtained by waiting in next_event_held or by try_take_turn, and both must keep
  // the slot alive.
  for (const bool waited : {true, false}) {
    SCOPED_TRACE(waited ? "turn waited for" : "turn taken at hand");
    auto slot = open();
    // A weak pointer observes the slot without being one of its owners. The slot is then moved
    // into the coroutine, so no strong pointer stays behind in the test body.
    const std::weak_ptr<SessionSlot> seen = slot;
    run([](std::shared_ptr<SessionSlot> slot, bool waited, std::weak_ptr<SessionSlot> seen) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await slot->push_audio(bytes(1)));
      // Kept in an optional so that the turn can be released at a chosen point instead of at the
      // end of the scope.
      std::optional<SessionSlot::Held> held(co_await slot->next_event_held());
      if (!waited) {
        *held->back = std::move(held->item);
        // The first turn must go before the next line, or try_take_turn would be refused.
        held.reset();
        auto turn = slot->try_take_turn();
        EXPECT_TRUE(turn);
        if (!turn) co_return;
        auto polled = slot->poll_event(*turn);
        EXPECT_TRUE(polled);
        if (!polled) co_return;
        // Joins a turn and an already polled result into the same kind of object that a waiting
        // read returns, so the checks below serve both routes.
        held.emplace(slot->held(std::move(*turn), std::move(*polled)));
      }
      // Drops the last ordinary owner; from here on only the held turn keeps the slot.
      slot.reset();
      EXPECT_FALSE(seen.expired());
      // Releasing the turn now also destroys the slot, so the lock inside it has to be let go
      // first.
      held.reset();
      EXPECT_TRUE(seen.expired());
    }(std::move(slot), waited, seen));
  }
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sessions, SessionSlotTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "hands_stream_out_once" : "mock"; });

class SessionSlotProbeTest : public test_support::RuntimeTest {
 protected:
  SessionSlotProbeTest() : RuntimeTest("slot-probe", "slot-probe-b") {}
};

TEST_F(SessionSlotProbeTest, StreamTakenOnceSurvivesStepsAndErrorsPassThrough) {
  run([]() -> asio::awaitable<void> {
    auto engine = std::make_shared<ProbeSpeechToText>();
    auto op = engine->open_stream({});
    auto s = co_await std::move(op);
    SessionSlot slot(std::move(*s));
    EXPECT_EQ(describe(co_await slot.next_event()), "metadata");
    EXPECT_TRUE(co_await slot.push_audio(text("ab")));
    // The probe reports the length of what it was sent, so "ab" gives chunk 2. Getting it after
    // the metadata shows that the slot keeps the stream it was handed once.
    EXPECT_EQ(describe(co_await slot.next_event()), "chunk 2");
    // The word error lets the push succeed and fails the following read, while fail makes the push
    // itself fail. The slot passes both errors on unchanged.
    EXPECT_TRUE(co_await slot.push_audio(text("error")));
    EXPECT_EQ(describe(co_await slot.next_event()), "error backend rejected request (500): probe event failed");
    EXPECT_EQ((co_await slot.push_audio(text("fail"))).error().text(), "transport error: probe push failed");
    EXPECT_TRUE(co_await slot.close());
    EXPECT_TRUE(co_await slot.close());
    EXPECT_EQ(describe(co_await slot.next_event()), "end");
    // Both closes reached the session: the slot forwards a repeated close and does not swallow it.
    EXPECT_EQ(engine->closes->load(), 2);
  }());
}

// A service that takes no more audio until its answer has been read: the push waits for the read.
class BackPressureSession final : public StreamingSession {
 public:
  BackPressureSession() {
    // The channel is only a signal and the value sent means nothing. One place is enough because
    // an Answer sends a single time.
    auto [tx, rx] = rt::mpsc::bounded<char>(1);
    read_tx_ = std::move(tx);
    read_rx_ = std::move(rx);
  }
  const Capabilities& capabilities() const override { return caps_; }
  asio::awaitable<SttResult<void>> push_audio(SharedBytes) override {
    // Suspends until an Answer has been read, so a push without a read never completes.
    auto op = read_rx_.recv();
    (void)co_await std::move(op);
    co_return SttResult<void>{};
  }
  asio::awaitable<SttResult<void>> finish() override { co_return SttResult<void>{}; }
  asio::awaitable<SttResult<void>> close() override { co_return SttResult<void>{}; }
  // Every call makes a new Answer that has not been given yet. A slot that asked again for each
  // read would therefore see the answer twice and never reach the end.
  EventStreamHandle events() override { return std::make_shared<Answer>(read_tx_); }

 private:
  class Answer final : public EventStream {
   public:
    explicit Answer(rt::mpsc::Sender<char> read) : read_(std::move(read)) {}
    asio::awaitable<std::optional<StreamItem>> next() override { co_return take(); }
    // Reports an item or the end and never a pending state, since the answer is there from the
    // start.
    Polled try_next() override {
      auto item = take();
      return item ? Polled{Polled::State::Item, std::move(item)} : Polled{Polled::State::Ended, std::nullopt};
    }

   private:
    std::optional<StreamItem> take() {
      if (given_) return std::nullopt;
      // Marked before the signal goes out. try_send does not wait, so a read completes whether or
      // not a push is pending.
      given_ = true;
      (void)read_.try_send(0);
      return StreamItem(StreamEvent{StreamEvent::Partial{"answer", 0, 0, {}}});
    }
    rt::mpsc::Sender<char> read_;
    bool given_ = false;
  };

  Capabilities caps_;
  rt::mpsc::Sender<char> read_tx_;
  rt::mpsc::Receiver<char> read_rx_;
};

TEST_F(SessionSlotProbeTest, AReadIsNotHeldUpByAPushWaitingForIt) {
  run([]() -> asio::awaitable<void> {
    auto slot = std::make_shared<SessionSlot>(std::make_unique<BackPressureSession>());
    // The first round reads by waiting and the second by polling, each while a push is stuck. They
    // share a slot, so the second starts with the only answer already used.
    for (const bool polled : {false, true}) {
      if (polled) {
        EXPECT_EQ(describe(co_await slot->next_event()), "end");  // the stream is taken
      }
      // The push holds the control permit until the answer has been read.
      auto push = rt::spawn([](std::shared_ptr<SessionSlot> slot) -> asio::awaitable<bool> {
        auto r = co_await slot->push_audio(bytes(1));
        co_return r.has_value();
      }(slot));
      // Gives the push time to start and block, so that the read really meets a pending push.
      co_await rt::sleep(std::chrono::milliseconds(20));
      if (!polled) {
        EXPECT_EQ(describe(co_await slot->next_event()), "answer");
        // Once the answer is read the push can complete; the dereference unwraps the join result
        // to get the task's own bool.
        EXPECT_TRUE(*co_await push.join());
      } else {
        // Must return at once with the end of the stream, although the push is still in progress.
        auto now = slot->try_next_event();
        EXPECT_TRUE(now.has_value());
        if (now) {
          EXPECT_EQ(describe(*now), "end");
        }
        // No further answer will be given in this round, so the push would wait forever and has to
        // be cancelled.
        push.abort();
      }
    }
  }());
}

}  // namespace
}  // namespace nuvro::speech
