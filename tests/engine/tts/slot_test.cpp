#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tts/mock.hpp"
#include "engine/tts/slot.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/engine/support/script_tts.hpp"

namespace nuvro::tts {
namespace {

namespace asio = boost::asio;
using test_support::ScriptTts;

template <class T>
std::string describe(const SlotResult<std::optional<T>>& r) {
  if (!r) return "error " + r.error().text();
  if (!*r) return "end";
  if constexpr (std::is_same_v<T, RealtimeEvent>) {
    if (const auto* t = std::get_if<RealtimeEvent::OutboundText>(&(*r)->value)) return "text " + t->text;
    return std::string((*r)->kind());
  } else {
    return "chunk " + std::to_string((*r)->size());
  }
}

class SlotTest : public test_support::RuntimeTest {
 protected:
  SlotTest() : RuntimeTest("tts-slot", "tts-slot-block") {}

  // Filled through an out-parameter: a handle returned through run() trips GCC 12's
  // maybe-uninitialized warning.
  SessionSlotHandle open(const TextToSpeech& e) {
    SessionSlotHandle slot;
    run([](const TextToSpeech* e, SessionSlotHandle* out) -> asio::awaitable<void> {
      auto op = e->open_realtime({});
      auto s = co_await std::move(op);
      *out = std::make_shared<SessionSlot>(std::move(*s), kSessionClosed);
    }(&e, &slot));
    return slot;
  }
  StreamSlotHandle stream(const TextToSpeech& e, SynthesisRequest req = {}) {
    StreamSlotHandle slot;
    run([](const TextToSpeech* e, SynthesisRequest req, StreamSlotHandle* out) -> asio::awaitable<void> {
      auto op = e->synthesize_stream(std::move(req));
      auto s = co_await std::move(op);
      *out = std::make_shared<StreamSlot>(std::move(*s), kStreamClosed);
    }(&e, std::move(req), &slot));
    return slot;
  }
};

// The engine speaks only after input: a waiting draw must not keep the push back.
TEST_F(SlotTest, WaitingDrawLetsThePushThatFeedsItThrough) {
  ScriptTts engine(Json::parse(R"({"events": {"push_text": ["echo", "done"]}})"));
  auto slot = open(engine);
  run([](SessionSlotHandle slot) -> asio::awaitable<void> {
    auto reader = std::make_shared<EventReader>(slot);
    auto draw = rt::spawn([](EventReaderHandle r) -> asio::awaitable<std::string> {
      auto got = co_await r->next();
      co_return describe(got);
    }(reader));
    co_await rt::sleep(std::chrono::milliseconds(20));
    auto push_hi = slot->call(&RealtimeSession::push_text, std::string("hi"));
    EXPECT_TRUE(co_await std::move(push_hi));
    auto first = co_await draw.join();
    EXPECT_EQ(*first, "text hi");
    EXPECT_EQ(describe(co_await reader->next()), "done");
  }(slot));
}

// A draw that passed its check before close ends with what its stream gives; every later draw
// and operation sees the closed slot, and closing again calls nothing.
TEST_F(SlotTest, CloseWhileADrawWaits) {
  ScriptTts engine(Json::parse(R"({"errors": {"close": "second close reached the engine"}})"));
  auto slot = open(engine);
  run([](SessionSlotHandle slot, test_support::LiveCount live) -> asio::awaitable<void> {
    auto reader = std::make_shared<EventReader>(slot);
    auto draw = rt::spawn([](EventReaderHandle r) -> asio::awaitable<std::string> {
      auto got = co_await r->next();
      co_return describe(got);
    }(reader));
    co_await rt::sleep(std::chrono::milliseconds(20));
    auto closed = co_await slot->close();
    EXPECT_EQ(closed.error().text(), "transport error: second close reached the engine");
    EXPECT_EQ(*co_await draw.join(), "end");
    EXPECT_EQ(describe(co_await reader->next()), "error RealtimeSession was consumed or closed");
    auto pushed = co_await slot->call(&RealtimeSession::commit_input);
    EXPECT_EQ(pushed.error().text(), "RealtimeSession was consumed or closed");
    EXPECT_TRUE(co_await slot->close());
    reader.reset();
    EXPECT_EQ(live->load(), 0);
  }(slot, engine.live));
}

TEST_F(SlotTest, ErrorItemFailsOneDrawAndTheEndIsRemembered) {
  ScriptTts engine(Json::parse(R"({"chunks": ["ab", "cde", {"error": "broke"}]})"));
  auto slot = stream(engine);
  run([](StreamSlotHandle slot) -> asio::awaitable<void> {
    ChunkReader r(slot);
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(describe(co_await r.next()));
    EXPECT_EQ(seen, (std::vector<std::string>{"chunk 2", "chunk 3", "error transport error: broke", "end", "end"}));
    // A second iterator takes its own stream: handed out once, it ends at once.
    ChunkReader second(slot);
    EXPECT_EQ(describe(co_await second.next()), "end");
  }(slot));
}

// A draw that must not wait gives what a draw would when it is there (the error item failing
// that draw only, the end remembered), and nothing while another draw holds the turn; an element
// it drew and dropped untaken is the next draw's.
TEST_F(SlotTest, DrawsWithoutWaitingGiveWhatIsThereInOrder) {
  ScriptTts engine(Json::parse(R"({"chunks": ["ab", "cde", {"error": "broke"}]})"));
  auto slot = stream(engine);
  auto r = std::make_shared<ChunkReader>(slot);
  auto take = [&] {
    auto d = ChunkReader::try_draw(r);
    if (!d) return std::string("nothing");
    std::string seen = describe(*d->item);
    d->item.reset();
    return seen;
  };
  auto ticket = r->ticket();  // a draw on its way holds the turn first
  EXPECT_EQ(take(), "nothing");
  { auto gone = std::move(ticket); }
  {
    auto d = ChunkReader::try_draw(r);
    ASSERT_TRUE(d);
    *d->back = std::move(d->item);  // given back before its turn passes on
  }
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(take());
  EXPECT_EQ(seen, (std::vector<std::string>{"chunk 2", "chunk 3", "error transport error: broke", "end", "end"}));
}

// The mock lends a stream over one queue to every iterator: each chunk goes to one draw.
TEST_F(SlotTest, MockIteratorsShareOneQueue) {
  MockTts engine;
  auto slot = stream(engine, SynthesisRequest::speech(std::string(80, 'a'), VoiceRef{}));  // 1 s: ten chunks
  run([](StreamSlotHandle slot) -> asio::awaitable<void> {
    ChunkReader a(slot), b(slot);
    int n = 0;
    for (bool more = true; more;) {
      more = false;
      for (ChunkReader* r : {&a, &b}) {
        auto got = co_await r->next();
        if (got && *got) {
          EXPECT_EQ((*got)->seq, static_cast<std::uint64_t>(n));
          ++n;
          more = true;
        }
      }
    }
    EXPECT_EQ(n, 10);
    EXPECT_TRUE(co_await slot->close());
    EXPECT_EQ(describe(co_await a.next()), "error SynthesisStream was consumed or closed");
  }(slot));
}

// A draw can hold the last reference to its reader (an iterator dropped while its draw was on
// its way): dropping the draw passes the turn on before the reader goes.
TEST_F(SlotTest, DrawHoldingTheLastReaderTakesItsResult) {
  ScriptTts engine(Json::parse(R"({"chunks": ["ab"]})"));
  auto slot = stream(engine);
  run([](StreamSlotHandle slot) -> asio::awaitable<void> {
    auto reader = std::make_shared<ChunkReader>(slot);
    auto ticket = reader->ticket();
    auto op = ChunkReader::draw(std::move(reader), std::move(ticket));
    auto drawn = co_await std::move(op);
    EXPECT_TRUE(drawn.item);
    if (!drawn.item) co_return;
    EXPECT_EQ(describe(std::move(*drawn.item)), "chunk 2");
    // Going now, the draw holds the reader's last reference: its turn must pass on first.
  }(slot));
}

// Cancelling an operation inside its engine call releases the lock for the next one.
TEST_F(SlotTest, CancelledEngineCallReleasesTheLock) {
  ScriptTts engine(Json::parse(R"({"hold": ["interrupt"], "events": {"push_text": ["echo"]}})"));
  auto slot = open(engine);
  run([](SessionSlotHandle slot) -> asio::awaitable<void> {
    auto hold = rt::timeout(std::chrono::milliseconds(20), slot->call(&RealtimeSession::interrupt));
    auto held = co_await std::move(hold);
    EXPECT_FALSE(held);
    auto push_after = slot->call(&RealtimeSession::push_text, std::string("after"));
    EXPECT_TRUE(co_await std::move(push_after));
    EventReader r(slot);
    EXPECT_EQ(describe(co_await r.next()), "text after");
  }(slot));
}

// A call cancelled while it waits for the lock leaves the queue and never reaches the engine.
TEST_F(SlotTest, CancelledWaitForTheLockNeverReachesTheEngine) {
  ScriptTts engine(Json::parse(R"({"hold": ["interrupt"], "events": {"push_text": ["echo"]}})"));
  auto slot = open(engine);
  run([](SessionSlotHandle slot) -> asio::awaitable<void> {
    auto holder = rt::spawn(rt::timeout(std::chrono::milliseconds(500), slot->call(&RealtimeSession::interrupt)));
    co_await rt::sleep(std::chrono::milliseconds(5));
    auto wait = rt::timeout(std::chrono::milliseconds(5), slot->call(&RealtimeSession::push_text, std::string("dropped")));
    auto queued = co_await std::move(wait);
    EXPECT_FALSE(queued);
    EXPECT_TRUE(co_await holder.join());
    auto push_next = slot->call(&RealtimeSession::push_text, std::string("next"));
    EXPECT_TRUE(co_await std::move(push_next));
    EventReader r(slot);
    EXPECT_EQ(describe(co_await r.next()), "text next");
  }(slot));
}

}  // namespace
}  // namespace nuvro::tts
