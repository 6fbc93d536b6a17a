/*
 * Exercises a memory-backed channel provider from its first send to the end of its task. Each
 * coroutine goes through the fixture's run, and the values it returns are checked outside it.
 * Inbound messages are pushed into the provider, and the task made by start forwards them to a
 * bounded sink. A provider accepts one start in its life, and once its task has ended, by a stop
 * or a closed sink, later pushes fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/channel/provider.hpp"
#include "engine/rt/rt.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::channel {
namespace {

namespace asio = boost::asio;
using test_support::RuntimeTest;

InboundMessage inbound_from(std::string peer, std::string id) {
  return InboundMessage{"mem", thread_id_of("mem", peer), peer, std::move(id), MessageContent::text("hi"), nullptr,
                        UtcDateTime::now()};
}

// Only the thread varies, so two sends to one thread carry equal messages and must still get
// separate ids.
OutboundMessage outbound(std::string thread) {
  return OutboundMessage{"mem", std::move(thread), "peer", "k", std::nullopt, MessageContent::text("reply")};
}

class ProviderTest : public RuntimeTest {
 protected:
  ProviderTest() : RuntimeTest("chan-test", "chan-block") {}
  // GoogleTest builds a new fixture object for each test, so neither the send counter nor the
  // started state carries over between tests.
  std::shared_ptr<InMemoryProvider> provider =
      std::make_shared<InMemoryProvider>("mem", ChannelCapabilities::text_only());
};

TEST_F(ProviderTest, SendsAreNumberedPerProviderAndPublishedToSubscribers) {
  auto sent = provider->subscribe_sent();
  auto other = std::make_shared<InMemoryProvider>("other", ChannelCapabilities{});
  auto ids = run([](std::shared_ptr<InMemoryProvider> p, std::shared_ptr<InMemoryProvider> q)
                     -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Returning to mem#a after mem#b shows that the counter ignores threads: mem#a gets mem-0 and
    // mem-2.
    for (const char* t : {"mem#a", "mem#b", "mem#a"}) {
      auto op = p->send(outbound(t));
      auto r = co_await std::move(op);
      out.push_back(r ? r->provider_msg_id : r.error().display());
    }
    // The second provider counts from zero by itself, and its id starts with "mem-" although it
    // was built as "other".
    auto op = q->send(outbound("other#a"));
    auto r = co_await std::move(op);
    out.push_back(r ? r->provider_msg_id : r.error().display());
    co_return out;
  }(provider, other));
  EXPECT_EQ(ids, (std::vector<std::string>{"mem-0", "mem-1", "mem-2", "mem-0"}));
  auto first = sent.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->thread_id, "mem#a");
  EXPECT_EQ(provider->kind(), ChannelKind::memory());
  EXPECT_EQ(provider->capabilities(), ChannelCapabilities::text_only());
}

TEST_F(ProviderTest, MessagesPushedBeforeStartArriveInOrderAndASecondStartLeavesTheFirstRunning) {
  ASSERT_TRUE(provider->push_inbound(inbound_from("a", "p0")));
  ASSERT_TRUE(provider->push_inbound(inbound_from("b", "p1")));
  auto got = run([](std::shared_ptr<InMemoryProvider> p) -> asio::awaitable<std::vector<std::string>> {
    // Room for 256 exceeds the 50 messages, so the task never has to wait for space here.
    auto [tx, rx] = rt::mpsc::bounded<InboundBox>(256);
    auto [tx2, rx2] = rt::mpsc::bounded<InboundBox>(256);
    auto start = p->start(tx);
    auto handle = co_await std::move(start);
    std::vector<std::string> out;
    if (!handle) co_return std::vector<std::string>{handle.error().display()};
    // The second start gets a sink of its own, so if it took over, messages would go there and be
    // missing from rx.
    auto again = p->start(tx2);
    auto second = co_await std::move(again);
    out.push_back(second ? "started twice" : second.error().display());
    for (int i = 2; i < 50; ++i) (void)p->push_inbound(inbound_from("c", "p" + std::to_string(i)));
    for (int i = 0; i < 50; ++i) {
      auto m = co_await rx.recv();
      if (!m) break;
      out.push_back((*m)->provider_msg_id);
    }
    handle->request_stop();
    co_return out;
  }(provider));
  // One entry for the refused start plus 50 messages; hence the offset below, where got[1] is "p0"
  // and got[50] is "p49".
  ASSERT_EQ(got.size(), 51u);
  EXPECT_EQ(got[0], "provider error: InMemoryProvider already started");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i + 1], "p" + std::to_string(i));
}

TEST_F(ProviderTest, AStopEndsTheTaskAfterWhichPushesAndStartsFail) {
  auto ended = run([](std::shared_ptr<InMemoryProvider> p) -> asio::awaitable<bool> {
    auto [tx, rx] = rt::mpsc::bounded<InboundBox>(4);
    auto start = p->start(tx);
    auto handle = co_await std::move(start);
    if (!handle) co_return false;
    handle->request_stop();
    // Joining waits until the task is really over, so the push made after run meets a closed inbox
    // instead of racing the stop.
    auto joined = co_await handle->task.join();
    co_return joined.has_value();
  }(provider));
  EXPECT_TRUE(ended);
  auto pushed = provider->push_inbound(inbound_from("a", "late"));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().display(), "transport error: memory inbox closed");
  // A stop does not clear the started state: a fresh sink is refused with the same error as a
  // start during the run.
  auto restart = run([](std::shared_ptr<InMemoryProvider> p) -> asio::awaitable<std::string> {
    auto [tx, rx] = rt::mpsc::bounded<InboundBox>(4);
    auto start = p->start(tx);
    auto r = co_await std::move(start);
    co_return r ? std::string("started") : r.error().display();
  }(provider));
  EXPECT_EQ(restart, "provider error: InMemoryProvider already started");
}

TEST_F(ProviderTest, TheTaskWaitsWhileTheSinkIsFullAndEndsWhenItCloses) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(provider->push_inbound(inbound_from("a", "p" + std::to_string(i))));
  auto got = run([](std::shared_ptr<InMemoryProvider> p) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // With one slot and five queued messages the task must wait for the reader, and no message may
    // be lost or reordered by that.
    auto [tx, rx] = rt::mpsc::bounded<InboundBox>(1);
    auto start = p->start(tx);
    auto handle = co_await std::move(start);
    if (!handle) co_return out;
    for (int i = 0; i < 3; ++i) {
      auto m = co_await rx.recv();
      if (m) out.push_back((*m)->provider_msg_id);
    }
    { auto closing = std::move(rx); }
    // No stop is requested. The inner scope above destroyed the receiver while p3 and p4 were
    // still unread, and that closure alone must release the waiting task, or this join would not
    // return.
    auto joined = co_await handle->task.join();
    out.push_back(joined ? "ended" : "join failed");
    co_return out;
  }(provider));
  EXPECT_EQ(got, (std::vector<std::string>{"p0", "p1", "p2", "ended"}));
  auto pushed = provider->push_inbound(inbound_from("a", "late"));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().display(), "transport error: memory inbox closed");
}

TEST_F(ProviderTest, MediaLookupsAndWebhooksAreRefused) {
  auto media = run([](std::shared_ptr<InMemoryProvider> p) -> asio::awaitable<std::string> {
    auto op = p->fetch_media("x");
    auto r = co_await std::move(op);
    co_return r ? std::string("found") : r.error().display();
  }(provider));
  EXPECT_EQ(media, "provider error: unknown media_ref: x");
  EXPECT_EQ(provider->verify_webhook({}).error().display(), "unsupported operation for this provider: verify_webhook");
  EXPECT_EQ(provider->parse_webhook({}).error().display(), "unsupported operation for this provider: parse_webhook");
}

}  // namespace
}  // namespace nuvro::channel
