#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/speech/mock.hpp"
#include "engine/speech/session_slot.hpp"
#include "tests/engine/support/probe_speech.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::speech {
namespace {

namespace asio = boost::asio;
using test_support::ProbeSpeechToText;

SharedBytes bytes(std::size_t n) { return std::make_shared<const std::vector<std::uint8_t>>(n, 'x'); }
SharedBytes text(const std::string& s) { return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end()); }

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
    EXPECT_TRUE(co_await a.join());
    EXPECT_TRUE(co_await b.join());
    std::vector<std::string> all = sa;
    all.insert(all.end(), sb.begin(), sb.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kPushes + 1 + (probe ? 1 : 0)));
    // Each reader sees its share in order.
    for (const auto* seen : {&sa, &sb}) {
      int last = 0;
      for (const auto& s : *seen) {
        if (!s.starts_with("(partial ")) continue;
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
    auto taken = co_await slot->take();
    EXPECT_TRUE(taken && taken->session);
    EXPECT_FALSE(co_await slot->take());
    EXPECT_EQ((co_await slot->push_audio(bytes(1))).error().text(), kSessionConsumed);
    EXPECT_EQ((co_await slot->finish()).error().text(), kSessionConsumed);
    EXPECT_EQ(describe(co_await slot->next_event()), "error " + std::string(kSessionConsumed));
    EXPECT_EQ(slot->capabilities().error().text(), kSessionConsumed);
    EXPECT_TRUE(co_await slot->close());
  }(slot));
}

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
    EXPECT_EQ(describe(co_await slot.next_event()), "chunk 2");
    EXPECT_TRUE(co_await slot.push_audio(text("error")));
    EXPECT_EQ(describe(co_await slot.next_event()), "error backend rejected request (500): probe event failed");
    EXPECT_EQ((co_await slot.push_audio(text("fail"))).error().text(), "transport error: probe push failed");
    EXPECT_TRUE(co_await slot.close());
    EXPECT_TRUE(co_await slot.close());
    EXPECT_EQ(describe(co_await slot.next_event()), "end");
    EXPECT_EQ(engine->closes->load(), 2);
  }());
}

}  // namespace
}  // namespace nuvro::speech
