/*
 * Drives a whole channel harness through in-memory providers and checks the events, replies and
 * stored messages that come out. A typical test attaches a provider, opens a thread for a peer,
 * subscribes, pushes an inbound message and reads events up to a chosen kind. The message is
 * checked against duplicates and open threads, runs a turn on a scripted callable, and its reply
 * goes through the channel's outbound queue to the provider. Scripted callables record their
 * inputs in a shared Script and FlakyProvider counts its sends, so both ends of the path can be
 * checked. A test subscribes before it pushes, and successive events_until calls on one stream
 * carry on from the last event read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/record_writer.hpp"
#include "engine/channel/harness.hpp"
#include "engine/rt/rt.hpp"
#include "tests/engine/support/runtime_test.hpp"

namespace nuvro::channel {
namespace {

namespace asio = boost::asio;
using test_support::eventually;
using test_support::RuntimeTest;

// ---- fixtures ---------------------------------------------------------------------------

// Every input the callable saw, and what it answers with.
struct Script {
  // Guards inputs only. The answer function is read without it, so tests set it before they push
  // the first message.
  std::mutex m;
  std::vector<Json> inputs;
  std::function<agent::CallResult(const Json&)> answer;
  // Returns a copy, so a test can index the result while the callable may still be recording.
  std::vector<Json> seen() {
    std::lock_guard lk(m);
    return inputs;
  }
};

// Both parameters are taken by value, so the coroutine frame owns the script and the input for as
// long as the call runs.
agent::CallOp scripted_call(std::shared_ptr<Script> s, Json in) {
  {
    std::lock_guard lk(s->m);
    s->inputs.push_back(in);
  }
  // Runs after the inner block has released the lock, so an answer function may take its time or
  // call seen() without a deadlock.
  co_return s->answer(in);
}

agent::CallableRef scripted(std::shared_ptr<Script> s) {
  // The lambda holds its own reference to the script, which keeps a Script alive even when the
  // caller has no other pointer to it, as with shouter's default argument.
  return agent::make_fn_callable("scripted", [s](Json in, agent::CallContext) { return scripted_call(s, std::move(in)); });
}

// Upper-cases "user".
agent::CallableRef shouter(std::shared_ptr<Script> s = std::make_shared<Script>()) {
  // Replaces whatever answer the passed script had. The input must carry a string under "user", as
  // turn inputs do; "hi" gives "HI".
  s->answer = [](const Json& in) -> agent::CallResult {
    std::string t = in["user"].get<std::string>();
    // std::toupper is undefined for negative values other than EOF, and a plain char holding a
    // non-ASCII byte may be negative, hence the cast to unsigned char first.
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Json(t);
  };
  return scripted(std::move(s));
}

// Answers `answer` where it is called, as a plain function does (no operation).
class InPlaceCallable final : public agent::Callable {
 public:
  explicit InPlaceCallable(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Both entry points share answer(), so the input is recorded once whichever the harness uses;
  // here the finished result is merely wrapped as an operation.
  agent::CallOp call(Json in, agent::CallContext) const override { return agent::ready(answer(std::move(in))); }
  agent::CallNow call_now(Json in, agent::CallContext, agent::NowOptions) const override {
    return answer(std::move(in));
  }
  std::string_view label() const override { return "in-place"; }

 private:
  agent::CallResult answer(Json in) const {
    {
      std::lock_guard lk(s_->m);
      s_->inputs.push_back(in);
    }
    return s_->answer(in);
  }
  std::shared_ptr<Script> s_;
};

// Reads the harness's borrowed input and answers at once, or later (an operation that no longer
// refers to the input), or declines and leaves every turn to call_now.
class BorrowingTarget final : public BorrowingCallable {
 public:
  // The modes pick the harness's path: a result straight away, the same result inside an operation
  // that must be awaited, or no result, so that the harness has to fall back to call_now.
  enum class Mode { answers, answers_later, declines };
  BorrowingTarget(std::shared_ptr<Script> s, Mode mode) : s_(std::move(s)), mode_(mode) {}
  std::optional<agent::CallNow> call_borrowed(const Json& in, const agent::CallContext&) const override {
    // Declines before recording anything. The turn is then recorded once, by call_now, which keeps
    // the count of seen inputs equal to the other modes.
    if (mode_ == Mode::declines) return std::nullopt;
    // answer(in) runs here, before the operation is returned, so the operation holds a result and
    // no reference to the borrowed input.
    if (mode_ == Mode::answers_later) return agent::CallNow(agent::ready(answer(in)));
    return agent::CallNow(answer(in));
  }
  agent::CallOp call(Json in, agent::CallContext) const override { return agent::ready(answer(in)); }
  agent::CallNow call_now(Json in, agent::CallContext, agent::NowOptions) const override { return answer(in); }
  std::string_view label() const override { return "borrowing"; }

 private:
  agent::CallResult answer(const Json& in) const {
    {
      std::lock_guard lk(s_->m);
      s_->inputs.push_back(in);
    }
    return s_->answer(in);
  }
  std::shared_ptr<Script> s_;
  Mode mode_;
};

// The in-memory store reached only through its operations, as a store that may wait is.
class WaitingStore final : public ChannelStore {
 public:
  // This and the methods below hand their arguments on to the inner store unchanged, so any
  // difference in outcome comes from the way the store is reached, not from what it keeps.
  Op<void> put_channel(ChannelRecord r) override { return inner_->put_channel(std::move(r)); }
  Op<std::optional<ChannelRecord>> get_channel(std::string id) override { return inner_->get_channel(std::move(id)); }
  Op<std::vector<ChannelRecord>> list_channels() override { return inner_->list_channels(); }
  Op<void> remove_channel(std::string id) override { return inner_->remove_channel(std::move(id)); }
  Op<void> put_thread(ThreadRecord t) override { return inner_->put_thread(std::move(t)); }
  Op<std::optional<ThreadRecord>> get_thread(std::string id) override { return inner_->get_thread(std::move(id)); }
  Op<std::vector<ThreadSummary>> list_threads(std::string id) override { return inner_->list_threads(std::move(id)); }
  Op<void> remove_thread(std::string id) override { return inner_->remove_thread(std::move(id)); }
  Op<void> append_message(ChannelMessage m) override { return inner_->append_message(std::move(m)); }
  Op<std::vector<ChannelMessage>> list_messages(std::string id, std::uint64_t limit) override {
    return inner_->list_messages(std::move(id), limit);
  }
  Op<std::optional<std::string>> find_sent(std::string id, std::string key) override {
    return inner_->find_sent(std::move(id), std::move(key));
  }
  Op<bool> is_duplicate(std::string channel, std::string id) override {
    return inner_->is_duplicate(std::move(channel), std::move(id));
  }

 private:
  // Each WaitingStore builds its own inner store, so one case of a table does not see the messages
  // of another.
  ChannelStoreRef inner_ = make_in_memory_store();
};

// An in-memory channel whose sends fail `failures` times first; counts its calls. `in_place`:
// its sends answer where they are called.
class FlakyProvider final : public ChannelProvider {
 public:
  // Failed sends stop here and don't reach the inner provider, whose receipt numbers therefore
  // count successes: with failures = 2, attempts 1 and 2 fail and attempt 3 gets "mem-0".
  FlakyProvider(std::string id, int failures, ChannelCapabilities caps = ChannelCapabilities::text_only(),
                bool in_place = false)
      : inner_(std::make_shared<InMemoryProvider>(std::move(id), caps)), failures_(failures), in_place_(in_place) {}
  SendNow send_now(const OutboundMessage& m) override {
    // The waiting path leaves the counting to send(), so one attempt is counted once whichever way
    // it goes.
    if (!in_place_) return send(m);
    // fetch_add gives the old value, so n is the attempt's number starting at 1. It also ends up
    // in the error text, which lets a test tell which attempt an error came from.
    const int n = calls.fetch_add(1) + 1;
    if (n <= failures_) return ChannelResult<SendReceipt>(fail(ChannelError::transport("flaky " + std::to_string(n))));
    return inner_->send_now(m);
  }
  // Reports the same flag that send_now branches on; the two have to agree.
  bool sends_in_place() const override { return in_place_; }
  ChannelKind kind() const override { return ChannelKind::custom("flaky"); }
  ChannelCapabilities capabilities() const override { return inner_->capabilities(); }
  Op<ProviderHandle> start(InboundSink sink) override { return inner_->start(std::move(sink)); }
  Op<SendReceipt> send(OutboundMessage m) override {
    const int n = calls.fetch_add(1) + 1;
    if (n <= failures_) co_return fail(ChannelError::transport("flaky " + std::to_string(n)));
    // Only a successful attempt gets this far, and the message is moved on because the coroutine
    // owns it.
    auto op = inner_->send(std::move(m));
    co_return co_await std::move(op);
  }
  Op<std::vector<std::uint8_t>> fetch_media(std::string ref) override { return inner_->fetch_media(std::move(ref)); }
  // Tests push inbound messages through the inner provider, since this wrapper has no push of its
  // own.
  const std::shared_ptr<InMemoryProvider>& inner() const { return inner_; }
  // Atomic because sends happen in the harness's tasks while the test reads the count from its own
  // thread.
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<InMemoryProvider> inner_;
  int failures_;
  bool in_place_;
};

// The record says memory even when a FlakyProvider is attached under it. The disconnect event in
// the detach test still shows {"custom":"flaky"}, so events take the kind from the provider and
// not from this record.
ChannelRecord spec_of(std::string id, ChannelCapabilities caps = ChannelCapabilities::text_only()) {
  return ChannelRecord{std::move(id), std::nullopt, ChannelKind::memory(), nullptr, caps};
}

// channel and peer are copied, not moved, into the first fields because later initializers read
// them again. The thread id is derived from the two, "mem" and "alice" giving "mem#alice".
InboundMessage inbound(std::string channel, std::string peer, std::string id, std::string text = "hi") {
  return InboundMessage{channel, thread_id_of(channel, peer), peer, std::move(id),
                        MessageContent::text(std::move(text)), nullptr, UtcDateTime::now()};
}

// The dictionary texts of events up to and including the first of `kind`.
asio::awaitable<std::vector<std::string>> events_until(ChannelEventStream s, std::string kind) {
  // An event already read is consumed for the next call too, as the stream copies share their
  // position. If the kind does not come and the stream stays open, this keeps waiting.
  std::vector<std::string> out;
  for (;;) {
    auto op = s.recv();
    auto e = co_await std::move(op);
    // The end of the stream also ends the loop, with "closed" as the last entry, so asking for a
    // kind that does not exist drains a stream to its end.
    if (!e) {
      out.push_back("closed");
      co_return out;
    }
    out.push_back(json_dump(event_json(*e)));
    if (event_kind(*e) == kind) co_return out;
  }
}

std::vector<std::string> kinds(const std::vector<std::string>& dumps) {
  std::vector<std::string> out;
  for (const auto& d : dumps) {
    auto j = json_parse(d);
    // The "closed" entry is no JSON text, so parsing fails and it passes through as it is.
    out.push_back(j ? (*j)["kind"].get<std::string>() : d);
  }
  return out;
}

// Turns a failed result into an exception. The setup coroutines need this because gtest's ASSERT
// macros use a plain return, which a coroutine does not allow.
template <class T>
T must(ChannelResult<T> r) {
  if (!r) throw std::runtime_error(r.error().display());
  // For ChannelResult<void> there is no value to move out, and the branch is not compiled.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A job queued straight into the "mem" channel's outbound queue, for alice's thread.
OutboundBox job_for_alice(std::optional<rt::oneshot::Sender<ChannelResult<SendReceipt>>> reply, std::string key,
                          std::string text) {
  // The key becomes the message's idempotency key, so jobs meant to be sent separately need
  // different keys. Without a reply sender, the outcome shows only in events, the store and the
  // provider's call count.
  return std::make_unique<OutboundJob>(OutboundJob{
      std::move(reply),
      OutboundMessage{"mem", "mem#alice", "alice", std::move(key), std::nullopt, MessageContent::text(std::move(text))}});
}

class HarnessTest : public RuntimeTest {
 protected:
  HarnessTest() : RuntimeTest("chan-h", "chan-h-block") {}
  // The harness is held by shared pointer, so a test can destroy it early by resetting its pointer
  // while providers and streams live on.
  std::shared_ptr<ChannelHarness> make(ChannelHarnessConfig config = {}) {
    return std::make_shared<ChannelHarness>(std::move(config), rt());
  }
  // gtest builds a new fixture for each test, so each starts with an unused provider. That matters
  // because an InMemoryProvider can't be started a second time; loops within a test create their
  // own.
  std::shared_ptr<InMemoryProvider> mem = std::make_shared<InMemoryProvider>("mem", ChannelCapabilities::text_only());

  // Attaches `p` under `id` and opens (id, peer) on `target`.
  template <class P>
  void attach_and_open(ChannelHarness& h, std::shared_ptr<P> p, std::string id, std::string peer,
                       agent::CallableRef target) {
    // The lambda captures nothing and gets everything as parameters. Parameters are kept in the
    // coroutine frame, whereas captures would live in the temporary lambda object.
    run([](ChannelHarness& h, std::shared_ptr<P> p, std::string id, std::string peer,
           agent::CallableRef target) -> asio::awaitable<void> {
      auto a = h.attach(spec_of(id), p);
      must(co_await std::move(a));
      auto o = h.open_thread(id, peer, ThreadTarget::of_callable(target));
      must(co_await std::move(o));
    }(h, std::move(p), std::move(id), std::move(peer), std::move(target)));
  }
};

// ---- reply rules ------------------------------------------------------------------------

TEST(ReplyFromOutput, TheFirstRuleThatGivesAReplyWins) {
  struct Case {
    const char* output;
    std::optional<MessageContent> reply;
    bool content_error = false;
  };
  const auto hi = MessageContent::text("hi");
  // The rows fix the order content, text, output. A wrongly typed field is passed over, so text 5
  // falls through to output "x", but an empty text still wins and gives no reply although output
  // has one. Unreadable content is noted as an error while the later fields are still tried. An
  // attachment with empty strings counts as a reply; a mixed content without parts does not.
  const Case cases[] = {
      {R"("hi")", hi},
      {R"({"text":"hi"})", hi},
      {R"({"output":"hi"})", hi},
      {R"({"content":{"kind":"attachment","media_ref":"r","mime":"m"}})", MessageContent::attachment("r", "m")},
      {R"({"content":{"kind":"attachment","media_ref":"","mime":""}})", MessageContent::attachment("", "")},
      {R"({"content":{"kind":"nope"},"text":"hi"})", hi, true},
      {R"({"content":{"kind":"nope"}})", std::nullopt, true},
      {R"({"text":5,"output":"x"})", MessageContent::text("x")},
      {R"({"output":5})", std::nullopt},
      {R"({"text":"","output":"x"})", std::nullopt},
      {R"({"content":{"kind":"mixed","parts":[]}})", std::nullopt},
      {R"({})", std::nullopt},
      {"null", std::nullopt},
      {"42", std::nullopt},
      {"true", std::nullopt},
      {R"(["hi"])", std::nullopt},
      {R"("")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto j = json_parse(c.output);
    // Stops the test here because the parsed value is dereferenced next.
    ASSERT_TRUE(j) << c.output;
    ReplyChoice got = reply_from_output(*j);
    EXPECT_EQ(got.reply, c.reply) << c.output;
    EXPECT_EQ(got.content_error.has_value(), c.content_error) << c.output;
  }
  EXPECT_EQ(reply_from_output(*json_parse(R"({"content":{"kind":"nope"}})")).content_error,
            "unknown variant `nope`, expected one of `text`, `attachment`, `mixed`");
}

// A turn input written over the last one equals the one built afresh, whatever came before:
// other threads and peers, every kind of content, longer and shorter texts.
TEST(TurnInput, WrittenOverTheLastOneEqualsOneBuiltAfresh) {
  ThreadRecord alice = ThreadRecord::make("mem", "alice", {});
  ThreadRecord bob = ThreadRecord::make("chat-longer-channel", "bob-with-a-long-name", {});
  auto message = [](const ThreadRecord& t, std::string id, MessageContent content) {
    return InboundMessage{t.channel_id, t.id, t.peer, std::move(id), std::move(content), nullptr, UtcDateTime::now()};
  };
  const std::string long_text(100, 'x');
  // The order matters: p2 grows the text, p3 switches to the other thread with an empty one, p4
  // changes the content to an attachment and p5 changes it back. Any key or characters left from
  // the previous fill would make the comparison fail.
  const InboundMessage sequence[] = {
      message(alice, "p1", MessageContent::text("hi")),
      message(alice, "p2-a-much-longer-provider-id", MessageContent::text(long_text)),
      message(bob, "p3", MessageContent::text("")),
      message(alice, "p4", MessageContent::attachment("ref-1", "image/png", "a caption")),
      message(alice, "p5", MessageContent::text("back to text")),
      message(bob, "p6", MessageContent::mixed({MessageContent::text("one"), MessageContent::attachment("r", "a/b")})),
      message(bob, "p7", MessageContent::attachment("ref-2", "audio/ogg")),
      message(alice, "p8", MessageContent::text("short")),
      message(bob, "p9", MessageContent::text(long_text + "y")),
  };
  TurnInput input;
  for (const InboundMessage& m : sequence) {
    ThreadRecord& t = m.peer == "alice" ? alice : bob;
    // Pushed before the fill because the message counts in its own history length, as in the
    // harness, where a thread's first input reports 1.
    t.push_history(m.content, HistoryEntry::kInbound);
    const Json& filled = input.fill(m, t);
    // fill returns a reference to the value it keeps, so the result is overwritten by the next
    // fill and must be compared before that.
    EXPECT_EQ(&filled, &input.value());
    EXPECT_EQ(filled, build_turn_input(m, t)) << m.provider_msg_id;
    // Adds a reply as a completed turn would, so the history changes between two messages of one
    // thread.
    t.push_history(MessageContent::text("reply"), HistoryEntry::kReply);
  }
}

// 100 and 200 simply double, 3000 would give 6000 and is cut to 4000, and 4000 stays there.
// 16777217 is 2^24 + 1, the first whole number a float can't hold exactly; the cap hides that
// rounding.
TEST(OutboundPauses, DoubleInSinglePrecisionUpToFourSeconds) {
  EXPECT_EQ(next_pause_ms(100), 200u);
  EXPECT_EQ(next_pause_ms(200), 400u);
  EXPECT_EQ(next_pause_ms(3000), 4000u);
  EXPECT_EQ(next_pause_ms(4000), 4000u);
  EXPECT_EQ(next_pause_ms(16777217), 4000u);
}

// ---- inbound ----------------------------------------------------------------------------

TEST_F(HarnessTest, AMessageRunsOneTurnWhoseReplyIsDeliveredAndStored) {
  auto h = make();
  auto script = std::make_shared<Script>();
  attach_and_open(*h, mem, "mem", "alice", shouter(script));
  // Subscribed after the thread was opened, so the expected kinds start with message_received and
  // hold no thread_opened.
  auto stream = h->subscribe();
  ASSERT_TRUE(mem->push_inbound(inbound("mem", "alice", "p1", "hi")));
  auto evs = run(events_until(stream, "message_sent"));
  EXPECT_EQ(kinds(evs), (std::vector<std::string>{"message_received", "turn_started", "turn_completed", "message_sent"}));
  auto received = *json_parse(evs[0]);
  EXPECT_EQ(received["summary"], "hi");
  EXPECT_EQ(received["peer"], "alice");
  EXPECT_EQ((*json_parse(evs[2]))["output_summary"], "HI");
  EXPECT_EQ((*json_parse(evs[3]))["provider_msg_id"], "mem-0");

  auto inputs = script->seen();
  ASSERT_EQ(inputs.size(), 1u);
  // history_len is 1 on a new thread because the message joins the history before its input is
  // built.
  EXPECT_EQ(json_dump(inputs[0]),
            R"({"channel":{"id":"mem","peer":"alice"},"content":{"kind":"text","text":"hi"},"provider_msg_id":"p1",)"
            R"("thread":{"history_len":1,"id":"mem#alice"},"user":"hi"})");

  // Called right after message_sent was read, so the reply must be stored before that event goes
  // out. The limit 0 does not cut the list; a later test reads more than 40 messages with it.
  auto stored = run(h->list_messages("mem#alice", 0));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  const ChannelMessage& in = (*stored)[0];
  const ChannelMessage& out = (*stored)[1];
  EXPECT_EQ(in.direction, Direction::Inbound);
  EXPECT_EQ(in.provider_msg_id, "p1");
  EXPECT_EQ(in.idempotency_key, std::nullopt);
  EXPECT_EQ(out.direction, Direction::Outbound);
  EXPECT_EQ(out.provider_msg_id, "mem-0");
  EXPECT_EQ(out.content, MessageContent::text("HI"));
  ASSERT_TRUE(out.idempotency_key);
  // The key is "turn-", the 36 characters of the inbound message's id, a dash and 36 more
  // characters: 78 in all. The next check ties its first part to the message being answered.
  EXPECT_EQ(out.idempotency_key->size(), 5 + 36 + 1 + 36);
  EXPECT_EQ(out.idempotency_key->substr(0, 5 + 36 + 1), "turn-" + in.id + "-");

  ASSERT_TRUE(mem->push_inbound(inbound("mem", "alice", "p2", "again")));
  (void)run(events_until(stream, "message_sent"));
  inputs = script->seen();
  ASSERT_EQ(inputs.size(), 2u);
  // The three entries are p1, its reply and p2 itself.
  EXPECT_EQ(inputs[1]["thread"]["history_len"], 3);
}

// A store answering in place or only through operations, a target finishing in place or not,
// a provider sending in place or not: each way through gives the same events, replies and
// stored messages.
TEST_F(HarnessTest, EveryWayThroughTheHarnessGivesTheSameOutcome) {
  enum class Target { Waits, InPlace, Borrows, BorrowsThenWaits, DeclinesToBorrow };
  struct Case {
    const char* name;
    bool waiting_store;
    Target target;
    bool waiting_provider;
  };
  // Not every combination is listed, but each kind of target occurs with a store that answers in
  // place, and all except the declining one also with a store that waits.
  const Case cases[] = {
      {"in place throughout", false, Target::InPlace, false},
      {"target that waits", false, Target::Waits, false},
      {"store that waits", true, Target::InPlace, false},
      {"store and target that wait", true, Target::Waits, false},
      {"provider that waits", false, Target::InPlace, true},
      {"everything waits", true, Target::Waits, true},
      {"target that borrows its input", false, Target::Borrows, false},
      {"borrowing target, store that waits", true, Target::Borrows, false},
      {"borrowing target that answers later", false, Target::BorrowsThenWaits, false},
      {"borrowing target that answers later, store that waits", true, Target::BorrowsThenWaits, false},
      {"borrowing target that declines", false, Target::DeclinesToBorrow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelHarnessConfig config;
    if (c.waiting_store) config.store = std::make_shared<WaitingStore>();
    auto h = make(std::move(config));
    auto script = std::make_shared<Script>();
    // The text of the message selects the outcome: "boom" fails the turn, "unreadable" returns
    // content whose kind can't be parsed, and the rest is echoed with "!" so that each reply can
    // be matched to its message.
    script->answer = [](const Json& in) -> agent::CallResult {
      if (in["user"] == "boom") return fail(CoreError::tool("boom"));
      if (in["user"] == "unreadable") return Json{{"content", {{"kind", "TEXT"}}}};
      return Json(in["user"].get<std::string>() + "!");
    };
    agent::CallableRef target;
    switch (c.target) {
      case Target::Waits: target = scripted(script); break;
      case Target::InPlace: target = std::make_shared<InPlaceCallable>(script); break;
      case Target::Borrows:
        target = std::make_shared<BorrowingTarget>(script, BorrowingTarget::Mode::answers);
        break;
      case Target::BorrowsThenWaits:
        target = std::make_shared<BorrowingTarget>(script, BorrowingTarget::Mode::answers_later);
        break;
      case Target::DeclinesToBorrow:
        target = std::make_shared<BorrowingTarget>(script, BorrowingTarget::Mode::declines);
        break;
    }
    std::shared_ptr<InMemoryProvider> p;
    if (c.waiting_provider) {
      // With 0 failures and in_place left false, this provider differs from the plain one only in
      // answering through an operation. The harness gets the wrapper, and p is its inner provider,
      // used for pushing.
      auto flaky = std::make_shared<FlakyProvider>("mem", 0);
      p = flaky->inner();
      attach_and_open(*h, flaky, "mem", "alice", target);
    } else {
      p = std::make_shared<InMemoryProvider>("mem", ChannelCapabilities::text_only());
      attach_and_open(*h, p, "mem", "alice", target);
    }
    auto stream = h->subscribe();

    ASSERT_TRUE(p->push_inbound(inbound("mem", "alice", "p1", "hi")));
    auto evs = run(events_until(stream, "message_sent"));
    EXPECT_EQ(kinds(evs), (std::vector<std::string>{"message_received", "turn_started", "turn_completed", "message_sent"}));
    // These four are pushed without waiting in between. The events checked below must come in push
    // order: the repeated p1, then the two failing turns, then the message to a thread that isn't
    // open.
    ASSERT_TRUE(p->push_inbound(inbound("mem", "alice", "p1", "hi")));
    ASSERT_TRUE(p->push_inbound(inbound("mem", "alice", "p2", "boom")));
    ASSERT_TRUE(p->push_inbound(inbound("mem", "alice", "p3", "unreadable")));
    ASSERT_TRUE(p->push_inbound(inbound("mem", "bob", "p4", "hi")));
    ::testing::internal::CaptureStderr();
    // Read in three steps, since events_until stops at the first match: five events up to the end
    // of p2's turn, four for p3 and one for p4. Stopping at "error" from the start would end
    // inside p2's turn.
    evs = run(events_until(stream, "turn_completed"));
    auto more = run(events_until(stream, "turn_completed"));
    evs.insert(evs.end(), more.begin(), more.end());
    more = run(events_until(stream, "error"));
    (void)::testing::internal::GetCapturedStderr();
    evs.insert(evs.end(), more.begin(), more.end());
    ASSERT_EQ(kinds(evs), (std::vector<std::string>{"message_duplicate", "message_received", "turn_started", "error",
                                                    "turn_completed", "message_received", "turn_started", "error",
                                                    "turn_completed", "error"}));
    EXPECT_EQ((*json_parse(evs[3]))["reason"], "tool invocation failed: boom");
    // rfind with position 0 finds a match only at the very start, so this checks the prefix and
    // leaves the parser's wording open.
    EXPECT_EQ((*json_parse(evs[7]))["reason"].get<std::string>().rfind("reply content: ", 0), 0u);
    EXPECT_EQ(evs.back(), R"({"kind":"error","reason":"unknown thread: mem#bob"})");

    auto stored = run(h->list_messages("mem#alice", 0));
    ASSERT_TRUE(stored);
    // The four are p1, its reply, p2 and p3. A failed turn keeps its inbound message but stores no
    // reply, and neither the duplicate nor bob's message is stored.
    ASSERT_EQ(stored->size(), 4u);
    EXPECT_EQ((*stored)[1].direction, Direction::Outbound);
    EXPECT_EQ((*stored)[1].content, MessageContent::text("hi!"));
    EXPECT_EQ((*stored)[1].provider_msg_id, "mem-0");
    EXPECT_EQ((*stored)[3].provider_msg_id, "p3");
    auto inputs = script->seen();
    // The duplicate and the message for the unknown thread don't reach the target.
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(json_dump(inputs[0]),
              R"({"channel":{"id":"mem","peer":"alice"},"content":{"kind":"text","text":"hi"},"provider_msg_id":"p1",)"
              R"("thread":{"history_len":1,"id":"mem#alice"},"user":"hi"})");
    EXPECT_EQ(inputs[2]["provider_msg_id"], "p3");
    EXPECT_EQ(inputs[2]["user"], "unreadable");
    EXPECT_EQ(inputs[0]["thread"]["history_len"], 1);
    // p1 and its reply make two entries, so p2 sees 3. Its turn failed and added no reply, so p3
    // sees 4 rather than 5.
    EXPECT_EQ(inputs[1]["thread"]["history_len"], 3);
    EXPECT_EQ(inputs[2]["thread"]["history_len"], 4);
    EXPECT_TRUE(run(h->list_messages("mem#bob", 0))->empty());

    // Replies pushed at once are sent and stored in the order of their messages.
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(p->push_inbound(inbound("mem", "alice", "q" + std::to_string(i), "m" + std::to_string(i))));
    // One wait for each of the 40 replies, so all are sent before the store is read.
    for (int i = 0; i < 40; ++i) (void)run(events_until(stream, "message_sent"));
    stored = run(h->list_messages("mem#alice", 0));
    std::vector<std::string> sent;
    for (const ChannelMessage& m : *stored)
      if (m.direction == Direction::Outbound) sent.push_back(m.content.as_text() + " " + *m.provider_msg_id);
    ASSERT_EQ(sent.size(), 41u);
    // Index 0 and receipt "mem-0" belong to the earlier "hi!", so both are shifted by one: i = 0
    // expects "m0! mem-1".
    for (int i = 0; i < 40; ++i) EXPECT_EQ(sent[i + 1], "m" + std::to_string(i) + "! mem-" + std::to_string(i + 1));
    // Winds this case's harness down before the next one is built.
    ASSERT_TRUE(run(h->shutdown()));
  }
}

TEST_F(HarnessTest, DuplicatesAndUnknownThreadsAreReportedAndNothingElseHappens) {
  auto h = make();
  auto other = std::make_shared<InMemoryProvider>("other", ChannelCapabilities::text_only());
  attach_and_open(*h, mem, "mem", "alice", shouter());
  attach_and_open(*h, other, "other", "alice", shouter());
  auto stream = h->subscribe();
  ASSERT_TRUE(mem->push_inbound(inbound("mem", "alice", "p1")));
  (void)run(events_until(stream, "message_sent"));

  auto dup = inbound("mem", "alice", "p1");
  // The changed thread id comes back in the event unaltered and does not stop the match, so
  // duplicates are found by channel and provider message id.
  dup.thread_id = "as-the-provider-filled-it";
  ASSERT_TRUE(mem->push_inbound(dup));
  auto evs = run(events_until(stream, "message_duplicate"));
  EXPECT_EQ(evs, (std::vector<std::string>{
                     R"({"kind":"message_duplicate","provider_msg_id":"p1","thread_id":"as-the-provider-filled-it"})"}));

  // The same message id on another channel runs a full turn, so ids are compared within one
  // channel.
  ASSERT_TRUE(other->push_inbound(inbound("other", "alice", "p1")));
  EXPECT_EQ(kinds(run(events_until(stream, "message_sent"))),
            (std::vector<std::string>{"message_received", "turn_started", "turn_completed", "message_sent"}));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(mem->push_inbound(inbound("mem", "bob", "p9")));
  evs = run(events_until(stream, "error"));
  // The capture ends once the error event has been read, so the warning is expected to be written
  // by then.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find(R"(WARN nuvro_agents_channel_harness::inbound: inbound handling failed error="unknown thread: mem#bob")"),
            std::string::npos)
      << logged;
  EXPECT_EQ(evs, (std::vector<std::string>{R"({"kind":"error","reason":"unknown thread: mem#bob"})"}));
  EXPECT_TRUE(run(h->list_messages("mem#bob", 0))->empty());
  // A refused message is not remembered as seen, otherwise its redelivery would be dropped. Asking
  // does not mark it either, as the same p9 is handled below.
  EXPECT_FALSE(*run(h->core()->store->is_duplicate("mem", "p9")));

  // Once the thread is open, a redelivery is handled.
  run([](ChannelHarness& h) -> asio::awaitable<void> {
    auto o = h.open_thread("mem", "bob", ThreadTarget::of_callable(shouter()));
    must(co_await std::move(o));
  }(*h));
  (void)run(events_until(stream, "thread_opened"));
  // The thread_opened event was read off first, so message_received must be the front of what
  // follows.
  ASSERT_TRUE(mem->push_inbound(inbound("mem", "bob", "p9")));
  EXPECT_EQ(kinds(run(events_until(stream, "message_sent"))).front(), "message_received");
}

TEST_F(HarnessTest, AFailedTurnOrAnUnreadableReplyIsReportedBeforeTheTurnCompletes) {
  auto h = make();
  auto script = std::make_shared<Script>();
  script->answer = [](const Json& in) -> agent::CallResult {
    if (in["user"] == "boom") return fail(CoreError::tool("boom"));
    return Json{{"content", {{"kind", "TEXT"}}}};
  };
  attach_and_open(*h, mem, "mem", "alice", scripted(script));
  auto stream = h->subscribe();
  ASSERT_TRUE(mem->push_inbound(inbound("mem", "alice", "p1", "boom")));
  auto evs = run(events_until(stream, "turn_completed"));
  ASSERT_EQ(kinds(evs), (std::vector<std::string>{"message_received", "turn_started", "error", "turn_completed"}));
  auto err = *json_parse(evs[2]);
  EXPECT_EQ(err["reason"], "tool invocation failed: boom");
  EXPECT_EQ(err["thread_id"], "mem#alice");
  // An error inside a turn carries the thread and the message id, which links it to the received
  // event. The error for an unknown thread above has neither.
  EXPECT_EQ(err["message_id"], (*json_parse(evs[0]))["message_id"]);
  // turn_completed is sent even for a failed turn, with an empty summary, so a reader can wait for
  // it after every turn started here.
  EXPECT_EQ((*json_parse(evs[3]))["output_summary"], "");

  ASSERT_TRUE(mem->push_inbound(inbound("mem", "alice", "p2", "fine")));
  evs = run(events_until(stream, "turn_completed"));
  ASSERT_EQ(kinds(evs), (std::vector<std::string>{"message_received", "turn_started", "error", "turn_completed"}));
  EXPECT_EQ((*json_parse(evs[2]))["reason"],
            "reply content: unknown variant `TEXT`, expected one of `text`, `attachment`, `mixed`");
}

TEST_F(HarnessTest, ADefaultTargetOpensThreadsForNewPeersWithTheConfiguredSettings) {
  ChannelHarnessConfig config;
  config.default_target = ThreadTarget::of_callable(shouter());
  // Small enough to show trimming: the inbound "hi" fills the single place and the reply "HI" then
  // pushes it out, as the history check at the end expects.
  config.max_history = 1;
  config.thread_option = 7;
  auto h = make(std::move(config));
  // Only attaches. No thread is opened for carol, so her first message has to do it through the
  // default target.
  run([](ChannelHarness& h, std::shared_ptr<InMemoryProvider> p) -> asio::awaitable<void> {
    auto a = h.attach(spec_of("mem"), p);
    must(co_await std::move(a));
  }(*h, mem));
  auto stream = h->subscribe();
  ASSERT_TRUE(mem->push_inbound(inbound("mem", "carol", "p1")));
  auto evs = run(events_until(stream, "message_sent"));
  EXPECT_EQ(evs.front(), R"({"channel_id":"mem","kind":"thread_opened","peer":"carol","thread_id":"mem#carol"})");
  auto live = h->core()->threads.get("mem#carol");
  ASSERT_TRUE(live);
  const ThreadRecord r = (*live)->snapshot();
  EXPECT_EQ(r.option, 7u);
  EXPECT_EQ(r.history, (std::deque<HistoryEntry>{{"HI", HistoryEntry::kReply}}));
}

TEST_F(HarnessTest, HarnessTargetsApplyThenAskTheirAdapterForTheReply) {
  struct Adapter final : ChannelAdapter {
    std::atomic<int> applied{0};
    bool is_ready = true;
    asio::awaitable<ChannelResult<void>> apply(InboundMessage m) override {
      // Counted before the failure check, so the rejected message is included in the total of 2
      // below.
      ++applied;
      if (m.provider_msg_id == "bad") co_return fail(ChannelError::internal("no"));
      co_return ChannelResult<void>{};
    }
    bool ready() const override { return is_ready; }
    // The output here is the number 1, which gives no reply under the rules of reply_from_output,
    // so "adapted 1" can only come from this method.
    std::optional<MessageContent> to_reply(const Json& out) const override {
      return MessageContent::text("adapted " + json_dump(out));
    }
  };
  auto adapter = std::make_shared<Adapter>();
  auto script = std::make_shared<Script>();
  script->answer = [](const Json&) -> agent::CallResult { return Json(1); };
  auto h = make();
  run([](ChannelHarness& h, std::shared_ptr<InMemoryProvider> p, ThreadTarget t) -> asio::awaitable<void> {
    auto a = h.attach(spec_of("mem"), p);
    must(co_await std::move(a));
    auto o = h.open_thread("mem", "alice", std::move(t));
    must(co_await std::move(o));
  }(*h, mem, ThreadTarget::of_harness(scripted(script), adapter)));
  auto stream = h->subscribe();
  ASSERT_TRUE(mem->push_inbound(inbound("mem", "alice", "p1")));
  auto evs = run(events_until(stream, "message_sent"));
  EXPECT_EQ((*json_parse(evs[2]))["output_summary"], "adapted 1");
  // The callable of a harness target gets null instead of a turn input; the message itself is
  // handed over through apply.
  EXPECT_EQ(script->seen(), std::vector<Json>{Json(nullptr)});

  ASSERT_TRUE(mem->push_inbound(inbound("mem", "alice", "bad")));
  evs = run(events_until(stream, "turn_completed"));
  // A failed apply is reported like a failed turn, third after message_received and turn_started,
  // with "adapter.apply: " before the adapter's own error.
  EXPECT_EQ((*json_parse(evs[2]))["reason"], "adapter.apply: internal: no");
  EXPECT_EQ(adapter->applied.load(), 2);
}

// ---- outbound ---------------------------------------------------------------------------

TEST_F(HarnessTest, AdminSendsRetryThreeTimesAndGiveTheLastErrorOrTheReceipt) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "provider sending in place" : "provider that waits");
    auto h = make();
    // Two failures are just within the limit of three attempts, while the 100 of the next provider
    // can't be outlasted.
    auto flaky = std::make_shared<FlakyProvider>("mem", 2, ChannelCapabilities::text_only(), in_place);
    auto broken = std::make_shared<FlakyProvider>("dead", 100, ChannelCapabilities::text_only(), in_place);
    attach_and_open(*h, flaky, "mem", "alice", shouter());
    attach_and_open(*h, broken, "dead", "alice", shouter());
    auto stream = h->subscribe();
    auto ok = run(h->send("mem#alice", MessageContent::text("x")));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->provider_msg_id, "mem-0");
    // Two failed attempts and the successful third. The receipt is "mem-0" because the failed ones
    // did not reach the inner provider.
    EXPECT_EQ(flaky->calls.load(), 3);
    EXPECT_EQ(kinds(run(events_until(stream, "message_sent"))), std::vector<std::string>{"message_sent"});

    auto bad = run(h->send("dead#alice", MessageContent::text("x")));
    ASSERT_FALSE(bad);
    // The caller gets the error of the last attempt, number 3, not the first.
    EXPECT_EQ(bad.error().display(), "transport error: flaky 3");
    EXPECT_EQ(broken->calls.load(), 3);

    // A reply nobody waits for is reported.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(broken->inner()->push_inbound(inbound("dead", "alice", "p1")));
    // The turn itself succeeds here; the error comes from sending its reply. The provider's count
    // goes on from 3, so the three new attempts are 4 to 6 and the reported one is "flaky 6".
    auto evs = run(events_until(stream, "error"));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(R"(WARN nuvro_agents_channel_harness::outbound: outbound failed channel=dead error="transport error: flaky 6")"),
              std::string::npos)
        << logged;
    EXPECT_EQ(evs.back(), R"({"kind":"error","reason":"transport error: flaky 6"})");
    EXPECT_EQ(broken->calls.load(), 6);

    // A reply whose first attempt fails is retried, and sent.
    auto once = std::make_shared<FlakyProvider>("once", 1, ChannelCapabilities::text_only(), in_place);
    attach_and_open(*h, once, "once", "alice", shouter());
    ASSERT_TRUE(once->inner()->push_inbound(inbound("once", "alice", "p1", "hi")));
    evs = run(events_until(stream, "message_sent"));
    // One failed attempt and one that succeeds. The store must then hold the inbound message and a
    // single reply, so the retry leaves no second copy.
    EXPECT_EQ(once->calls.load(), 2);
    auto stored = run(h->list_messages("once#alice", 0));
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[1].content, MessageContent::text("HI"));
    ASSERT_TRUE(run(h->shutdown()));
  }
}

TEST_F(HarnessTest, AdminSendsCheckTheThreadAndCapabilitiesBeforeSending) {
  auto h = make();
  auto flaky = std::make_shared<FlakyProvider>("mem", 0);
  attach_and_open(*h, flaky, "mem", "alice", shouter());
  // A mixed content is refused as a whole when one of its parts is an attachment, even though its
  // text part alone would be allowed.
  const std::pair<std::string, MessageContent> refused[] = {
      {"mem#nobody", MessageContent::text("x")},
      {"mem#alice", MessageContent::attachment("r", "m")},
      {"mem#alice", MessageContent::mixed({MessageContent::text("a"), MessageContent::attachment("r", "m")})},
  };
  const char* texts[] = {"unknown thread: mem#nobody", "capability disabled on this channel: attachments",
                         "capability disabled on this channel: attachments"};
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    auto r = run(h->send(refused[i].first, refused[i].second));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), texts[i]);
  }
  // None of the refused sends got as far as the provider.
  EXPECT_EQ(flaky->calls.load(), 0);

  // The channel is gone from the providers map but its record and thread stay.
  ASSERT_TRUE(run(h->detach("mem")));
  auto gone = run(h->send("mem#alice", MessageContent::text("x")));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "unknown channel: mem");
}

TEST_F(HarnessTest, AJobAlreadySentUnderItsKeyIsNotSentAgain) {
  auto h = make();
  auto flaky = std::make_shared<FlakyProvider>("mem", 0);
  attach_and_open(*h, flaky, "mem", "alice", shouter());
  // Stands in the store as if a send under key "k1" had already succeeded with receipt "mem-77".
  auto prior = ChannelMessage::make("mem#alice", Direction::Outbound, MessageContent::text("old"), "mem-77", "k1");
  ASSERT_TRUE(run(h->core()->store->append_message(prior)));
  auto [reply_tx, reply_rx] = rt::oneshot::channel<ChannelResult<SendReceipt>>();
  std::optional<OutboundQueue> queue;
  // visit lends the channel only for the callback, so the queue is copied out. The optional stays
  // empty if "mem" is not attached, which the next line checks.
  h->core()->providers.visit("mem", [&](const AttachedChannel& ch) { queue.emplace(ch.outbound_tx); });
  ASSERT_TRUE(queue);
  ASSERT_TRUE(queue->try_send(job_for_alice(std::move(reply_tx), "k1", "new")));
  // Two layers to check: the outer one says whether the worker answered at all, the inner one
  // whether the send succeeded.
  auto outcome = reply_rx.blocking_recv();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  // The receipt comes from the stored message, so the caller sees a success although the provider
  // was not called and the text "new" was not stored.
  EXPECT_EQ((*outcome)->provider_msg_id, "mem-77");
  EXPECT_EQ(flaky->calls.load(), 0);
  EXPECT_EQ(run(h->list_messages("mem#alice", 0))->size(), 1u);
}

// ---- attach, threads, detach, shutdown --------------------------------------------------

TEST_F(HarnessTest, AttachRefusesHashesAndDuplicatesAndKeepsTheRecordOfAFailedStart) {
  registry::Registry reg;
  ChannelHarnessConfig config;
  config.artifact_registry = reg;
  auto h = make(std::move(config));
  auto attach = [&](std::string id, std::shared_ptr<InMemoryProvider> p) {
    return run(h->attach(spec_of(std::move(id)), std::move(p)));
  };
  // Thread ids join channel and peer with '#', so a channel id containing one could make two
  // threads share an id. The refusal comes before a record is written, as the empty list shows.
  auto hashed = attach("a#b", std::make_shared<InMemoryProvider>("a#b", ChannelCapabilities{}));
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().display(), "config error: channel id must not contain '#': a#b");
  EXPECT_TRUE(run(h->list_channels())->empty());

  ASSERT_TRUE(attach("mem", mem));
  auto twice = attach("mem", mem);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "duplicate channel: mem");
  // Attaching publishes the channel's record under version 0.1.0. The lookup goes through the
  // test's own registry object, so the copy given to the config shares its contents.
  auto published = reg.get(registry::ArtifactKind::Channel, "mem", Version{0, 1, 0, {}, {}});
  ASSERT_TRUE(published);
  EXPECT_EQ(published->payload, spec_of("mem").to_json());

  ASSERT_TRUE(run(h->detach("mem")));
  auto again = run(h->detach("mem"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "unknown channel: mem");
  // The id is free again after the detach, so this gets past the duplicate check and fails only
  // when the provider refuses to start twice.
  auto restart = attach("mem", mem);
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().display(), "provider error: InMemoryProvider already started");
  // The record remains listed while no channel is attached: the two lists answer different
  // questions.
  EXPECT_EQ(run(h->list_channels())->size(), 1u);
  EXPECT_TRUE(h->attached_channels().empty());
}

TEST_F(HarnessTest, ReopeningKeepsTheLiveHistoryAndStoresAnEmptyCopy) {
  auto h = make();
  attach_and_open(*h, mem, "mem", "alice", shouter());
  auto stream = h->subscribe();
  ASSERT_TRUE(mem->push_inbound(inbound("mem", "alice", "p1")));
  (void)run(events_until(stream, "message_sent"));
  auto second = std::make_shared<Script>();
  second->answer = [](const Json&) -> agent::CallResult { return Json("second"); };
  auto thread = run([](ChannelHarness& h, agent::CallableRef t) -> asio::awaitable<ChannelResult<LiveThreadRef>> {
    auto o = h.open_thread("mem", "alice", ThreadTarget::of_callable(std::move(t)));
    co_return co_await std::move(o);
  }(*h, scripted(second)));
  ASSERT_TRUE(thread);
  // Opening an open thread again swaps its target but keeps the message and the reply already in
  // its history.
  EXPECT_EQ((*thread)->snapshot().history.size(), 2u);
  auto stored = run(h->core()->store->list_threads("mem"));
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].history_len, 0u);
  // The listing reports the live thread's history, not the stored copy's.
  auto listed = run(h->list_threads("mem"));
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].history_len, 2u);
  ASSERT_TRUE(mem->push_inbound(inbound("mem", "alice", "p2")));
  auto evs = run(events_until(stream, "turn_completed"));
  // The new target takes effect with the next message.
  EXPECT_EQ((*json_parse(evs.back()))["output_summary"], "second");

  // Channel a#b peer c and channel a peer b#c would share a#b#c; the hash is refused at attach.
  ASSERT_TRUE(run(h->close_thread("mem#alice")));
  // Closing a thread that was not opened also succeeds and sends its event, so callers need not
  // check first.
  ASSERT_TRUE(run(h->close_thread("never#opened")));
  // Two closes sent two events. The first read passes over whatever is left from p2 and stops at
  // mem#alice; the second stops at the other one.
  evs = run(events_until(stream, "thread_closed"));
  evs = run(events_until(stream, "thread_closed"));
  EXPECT_EQ(evs.back(), R"({"kind":"thread_closed","reason":"closed","thread_id":"never#opened"})");
  EXPECT_TRUE(run(h->list_messages("mem#alice", 0))->empty());
  EXPECT_TRUE(run(h->list_threads("mem"))->empty());
  // The reference obtained earlier stays usable after the close, although the thread is gone from
  // the listing.
  EXPECT_EQ((*thread)->snapshot().id, "mem#alice");
}

TEST_F(HarnessTest, DetachDeliversTheQueuedJobsBeforeTheWorkerEnds) {
  auto h = make();
  auto flaky = std::make_shared<FlakyProvider>("mem", 0);
  attach_and_open(*h, flaky, "mem", "alice", shouter());
  auto stream = h->subscribe();
  std::optional<OutboundQueue> queue;
  h->core()->providers.visit("mem", [&](const AttachedChannel& ch) { queue.emplace(ch.outbound_tx); });
  ASSERT_TRUE(queue);
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(queue->try_send(job_for_alice(std::nullopt, "k" + std::to_string(i), "x")));
  // Gives up the test's own sender before detaching, so that it can't keep the queue open while
  // the worker is meant to finish.
  queue.reset();
  ASSERT_TRUE(run(h->detach("mem")));
  // Checked straight after detach returns, without waiting for events, so detach has to wait until
  // all ten jobs are sent and stored. Their keys differ, so none counts as already sent.
  EXPECT_EQ(flaky->calls.load(), 10);
  EXPECT_EQ(run(h->list_messages("mem#alice", 0))->size(), 10u);
  auto evs = run(events_until(stream, "provider_disconnected"));
  EXPECT_EQ(evs.back(), R"({"channel_id":"mem","kind":"provider_disconnected","provider":{"custom":"flaky"},"reason":"detached"})");
}

TEST_F(HarnessTest, ShutdownDetachesEveryChannelAndStopsHandling) {
  auto h = make();
  auto other = std::make_shared<InMemoryProvider>("other", ChannelCapabilities::text_only());
  attach_and_open(*h, mem, "mem", "alice", shouter());
  attach_and_open(*h, other, "other", "alice", shouter());
  ASSERT_TRUE(run(h->shutdown()));
  EXPECT_TRUE(h->attached_channels().empty());
  // A second shutdown finds nothing attached and still succeeds.
  ASSERT_TRUE(run(h->shutdown()));
  // Shutdown closes the provider's inbox, so the push itself fails and the message does not vanish
  // unnoticed.
  auto late = mem->push_inbound(inbound("mem", "alice", "p1"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "transport error: memory inbox closed");
}

TEST_F(HarnessTest, DroppingTheHarnessWindsItsChannelsDownAndEndsItsStreams) {
  auto h = make();
  auto flaky = std::make_shared<FlakyProvider>("mem", 0);
  attach_and_open(*h, flaky, "mem", "alice", shouter());
  auto stream = h->subscribe();
  std::optional<OutboundQueue> queue;
  h->core()->providers.visit("mem", [&](const AttachedChannel& ch) { queue.emplace(ch.outbound_tx); });
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(queue->try_send(job_for_alice(std::nullopt, "k" + std::to_string(i), "x")));
  queue.reset();
  // Releases the test's pointer to the harness without a shutdown. The three queued jobs must
  // still be delivered.
  h.reset();
  // "never" matches no event, so this reads until the stream ends. No provider_disconnected is
  // expected, unlike after a detach.
  auto evs = run(events_until(stream, "never"));
  EXPECT_EQ(kinds(evs), (std::vector<std::string>{"message_sent", "message_sent", "message_sent", "closed"}));
  // Polled, because the inbox may close a little after the stream has ended.
  EXPECT_TRUE(run(eventually([&] { return !flaky->inner()->push_inbound(inbound("mem", "alice", "late")); })));
}

// Waits by sleeping in short steps rather than blocking, which leaves the runtime free to carry
// out the detach meanwhile. The flag is shared by pointer, so it lives as long as the call.
agent::CallOp reply_when_released(std::shared_ptr<std::atomic<bool>> released) {
  while (!released->load()) co_await rt::sleep(std::chrono::milliseconds(1));
  co_return Json("late");
}

TEST_F(HarnessTest, AReplyWhoseChannelWasDetachedDuringTheTurnFailsTheHandling) {
  auto h = make();
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto slow = agent::make_fn_callable("slow", [released](Json, agent::CallContext) { return reply_when_released(released); });
  attach_and_open(*h, mem, "mem", "alice", slow);
  auto stream = h->subscribe();
  ASSERT_TRUE(mem->push_inbound(inbound("mem", "alice", "p1")));
  (void)run(events_until(stream, "turn_started"));
  // Sent after turn_started was read, so the detach falls within the turn. It returns although the
  // turn is still held back, so it doesn't wait for running turns.
  ASSERT_TRUE(run(h->detach("mem")));
  released->store(true);
  auto evs = run(events_until(stream, "error"));
  // The turn still completes once released; the error follows when its reply finds no channel to
  // go to.
  ASSERT_EQ(kinds(evs), (std::vector<std::string>{"provider_disconnected", "turn_completed", "error"}));
  EXPECT_EQ(evs.back(), R"({"kind":"error","reason":"unknown channel: mem"})");
  // The history keeps both the message and the reply, even though the reply was not delivered.
  EXPECT_EQ((*h->core()->threads.get("mem#alice"))->snapshot().history.size(), 2u);
}

}  // namespace
}  // namespace nuvro::channel
