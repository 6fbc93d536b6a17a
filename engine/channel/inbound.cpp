// The inbound task: one message at a time, from the duplicate check to the queued reply.
#include <array>
#include <iterator>
#include <utility>

#include "engine/base/ids.hpp"
#include "engine/base/log.hpp"
#include "engine/channel/harness.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nuvro::channel {

namespace {

constexpr std::string_view kLogTarget = "nuvro_agents_channel_harness::inbound";

agent::CallContext turn_context() {
  agent::CallContext ctx;
  ctx.tokens = core::TokenBudget(64000);
  ctx.time = core::TimeBudget(120000);
  ctx.money = core::MoneyBudget(1000000);
  ctx.iterations = core::IterationBudget(16);
  return ctx;
}

// What a handling carries past its turn.
struct TurnState {
  LiveThreadRef thread;
  std::string thread_id;
  std::string message_id;
};

void report(const HarnessCore& core, const TurnState& turn, std::string reason) {
  core.events.emit(ErrorEvent{turn.thread_id, turn.message_id, std::move(reason)});
}

// A thread the default target opens for a new peer; none without a default target.
std::optional<ThreadRecord> default_thread(const HarnessCore& core, const InboundMessage& message) {
  if (!core.default_target) return std::nullopt;
  ThreadRecord record = ThreadRecord::make(message.channel_id, message.peer, *core.default_target);
  record.max_history = core.max_history;
  record.option = core.thread_option;
  return record;
}

// The made thread goes live before it is stored, as the store may wait.
LiveThreadRef go_live(HarnessCore& core, const std::string& thread_id, const ThreadRecord& record) {
  auto thread = std::make_shared<LiveThread>(record);
  core.threads.insert(thread_id, thread);
  return thread;
}

// The inbound entry in the thread's history; the message as it is stored.
ChannelMessage record_inbound(const TurnState& turn, const InboundMessage& message) {
  {
    std::unique_lock lk(turn.thread->lock);
    turn.thread->record.push_history(message.content, HistoryEntry::kInbound);
  }
  return ChannelMessage::make(turn.thread_id, Direction::Inbound, message.content, message.provider_msg_id,
                              std::nullopt);
}

// After the inbound message is stored: its events, and the target the turn runs.
ThreadTarget start_turn(const HarnessCore& core, const TurnState& turn, const InboundMessage& message) {
  if (core.events.listening())
    core.events.emit(MessageReceived{turn.thread_id, turn.message_id, message.peer, message.content.summary()});
  ThreadTarget target;
  {
    std::shared_lock lk(turn.thread->lock);
    target = turn.thread->record.target;
  }
  if (core.events.listening()) core.events.emit(TurnStarted{turn.thread_id, turn.message_id});
  return target;
}

// A callable target's call, run here as far as it goes without waiting. A borrowing target
// reads the core's reused input; when it declines, the call goes on with a copy of it.
agent::CallNow begin_call(HarnessCore& core, const TurnState& turn, const ThreadTarget& target,
                          const InboundMessage& message) {
  Json input;
  if (const auto* borrowing = dynamic_cast<const BorrowingCallable*>(target.callable.get())) {
    {
      std::shared_lock lk(turn.thread->lock);
      core.turn_input.fill(message, turn.thread->record);
    }
    std::optional<agent::CallNow> now = borrowing->call_borrowed(core.turn_input.value(), turn_context());
    if (now) return agent::keep_while_running(target.callable, std::move(*now));
    input = core.turn_input.value();
  } else {
    std::shared_lock lk(turn.thread->lock);
    input = build_turn_input(message, turn.thread->record);
  }
  return agent::call_now_shared(target.callable, std::move(input), turn_context(), {});
}

// The reply a callable target's outcome gives, its failures reported.
std::optional<MessageContent> reply_of(const HarnessCore& core, const TurnState& turn, agent::CallResult out) {
  if (!out) {
    report(core, turn, out.error().display());
    return std::nullopt;
  }
  ReplyChoice choice = reply_from_output(*out);
  if (!choice.reply && choice.content_error) report(core, turn, "reply content: " + *choice.content_error);
  return std::move(choice.reply);
}

// A harness target's turn: its adapter applies the message, then, once ready, the callable runs
// and the adapter reads the reply.
boost::asio::awaitable<std::optional<MessageContent>> run_harness_turn(HarnessCoreRef core, const TurnState& turn,
                                                                       ThreadTarget target,
                                                                       const InboundMessage& message) {
  auto applied = target.adapter->apply(message);
  auto a = co_await std::move(applied);
  if (!a) {
    report(*core, turn, "adapter.apply: " + a.error().display());
    co_return std::nullopt;
  }
  if (!target.adapter->ready()) co_return std::nullopt;
  auto call = agent::call_shared(target.callable, Json(nullptr), turn_context());
  auto out = co_await std::move(call);
  if (!out) {
    report(*core, turn, out.error().display());
    co_return std::nullopt;
  }
  co_return target.adapter->to_reply(*out);
}

boost::asio::awaitable<ChannelResult<void>> wait_room(HarnessCoreRef core, OutboundQueue queue,
                                                      OutboundBox job, TurnState turn) {
  auto send = queue.send(std::move(job));
  auto sent = co_await std::move(send);
  if (!sent) report(*core, turn, "outbound queue closed");
  co_return ChannelResult<void>{};
}

// The turn's end: its event, the reply in the history and queued for the channel, in place
// while the queue has room. The message's last use.
Handling finish_turn(const HarnessCoreRef& core, TurnState&& turn, InboundMessage&& message,
                     std::optional<MessageContent> reply) {
  if (core->events.listening())
    core->events.emit(TurnCompleted{turn.thread_id, turn.message_id, reply ? reply->summary() : std::string()});
  if (!reply) return ChannelResult<void>{};
  {
    std::unique_lock lk(turn.thread->lock);
    turn.thread->record.push_history(*reply, HistoryEntry::kReply);
  }
  std::optional<OutboundQueue> queue;
  ChannelProviderRef provider;
  core->providers.visit(message.channel_id, [&](const AttachedChannel& ch) {
    queue.emplace(ch.outbound_tx);
    provider = ch.provider;
  });
  if (!queue) return fail(ChannelError::unknown_channel(message.channel_id));
  const std::string channel_id = message.channel_id;
  // "turn-" + message id + "-" + a new uuid, in one allocation.
  std::string key;
  key.reserve(5 + turn.message_id.size() + 1 + kUuidLength);
  key.append("turn-").append(turn.message_id).append("-");
  const std::size_t tail = key.size();
  key.resize(tail + kUuidLength);
  write_uuid_v4(key.data() + tail);
  auto job = std::make_unique<OutboundJob>(OutboundJob{
      std::nullopt, OutboundMessage{std::move(message.channel_id), turn.thread_id, std::move(message.peer),
                                    std::move(key), std::move(message.provider_msg_id), std::move(*reply)}});
  if (send_in_place(core, *provider, channel_id, *queue, job)) return ChannelResult<void>{};
  auto placed = queue->try_send(std::move(job));
  if (placed) return ChannelResult<void>{};
  if (placed.error().kind == rt::TrySendError<OutboundBox>::Kind::Closed) {
    report(*core, turn, "outbound queue closed");
    return ChannelResult<void>{};
  }
  return wait_room(core, std::move(*queue), std::move(placed.error().value), std::move(turn));
}

// The turn from its start, awaiting what must wait.
boost::asio::awaitable<ChannelResult<void>> run_turn(HarnessCoreRef core, TurnState turn, ThreadTarget target,
                                                     InboundMessage message) {
  std::optional<MessageContent> reply;
  if (target.kind == ThreadTarget::Kind::Harness) {
    auto harness_turn = run_harness_turn(core, turn, std::move(target), message);
    reply = co_await std::move(harness_turn);
  } else {
    auto call = agent::finish(begin_call(*core, turn, target, message));
    auto out = co_await std::move(call);
    reply = reply_of(*core, turn, std::move(out));
  }
  auto rest = settle<void>(finish_turn(core, std::move(turn), std::move(message), std::move(reply)));
  co_return co_await std::move(rest);
}

boost::asio::awaitable<ChannelResult<void>> after_call(HarnessCoreRef core, TurnState turn, InboundMessage message,
                                                       agent::CallOp call) {
  auto out = co_await std::move(call);
  std::optional<MessageContent> reply = reply_of(*core, turn, std::move(out));
  auto rest = settle<void>(finish_turn(core, std::move(turn), std::move(message), std::move(reply)));
  co_return co_await std::move(rest);
}

// The turn from its start, in place as far as it goes without waiting.
Handling turn_now(const HarnessCoreRef& core, TurnState&& turn, InboundMessage&& message) {
  ThreadTarget target = start_turn(*core, turn, message);
  if (target.kind == ThreadTarget::Kind::Harness)
    return run_turn(core, std::move(turn), std::move(target), std::move(message));
  agent::CallNow now = begin_call(*core, turn, target, message);
  if (auto* op = std::get_if<agent::CallOp>(&now))
    return after_call(core, std::move(turn), std::move(message), std::move(*op));
  std::optional<MessageContent> reply = reply_of(*core, turn, std::move(std::get<agent::CallResult>(now)));
  return finish_turn(core, std::move(turn), std::move(message), std::move(reply));
}

}  // namespace

// Built once per message: members go in in key order behind an end hint, so each insert is
// constant time, and each object is moved into its parent rather than copied.
Json build_turn_input(const InboundMessage& message, const ThreadRecord& thread) {
  Json::object_t t;
  t.emplace_hint(t.end(), "history_len", Json(static_cast<std::uint64_t>(thread.history.size())));
  t.emplace_hint(t.end(), "id", Json(thread.id));
  Json::object_t c;
  c.emplace_hint(c.end(), "id", Json(thread.channel_id));
  c.emplace_hint(c.end(), "peer", Json(message.peer));
  Json::object_t in;
  in.emplace_hint(in.end(), "channel", Json(std::move(c)));
  in.emplace_hint(in.end(), "content", message.content.to_json());
  in.emplace_hint(in.end(), "provider_msg_id", Json(message.provider_msg_id));
  in.emplace_hint(in.end(), "thread", Json(std::move(t)));
  in.emplace_hint(in.end(), "user", Json(message.content.as_text()));
  return Json(std::move(in));
}

namespace {

// A string member set in place when it holds a string already (often the same one: a thread's
// ids repeat from turn to turn).
void put_text(Json& member, std::string_view text) {
  if (auto* s = member.get_ptr<std::string*>()) {
    if (*s != text) s->assign(text);
  } else {
    member = Json(text);
  }
}

// A text content over a text content's members; any other change builds it afresh.
void put_content(Json& member, const MessageContent& content) {
  const auto* text = std::get_if<MessageContent::Text>(&content.value());
  auto* o = member.get_ptr<Json::object_t*>();
  if (text && o && o->size() == 2) {
    auto kind = o->begin();
    auto body = std::next(kind);
    const auto* kind_text = kind->second.get_ptr<const std::string*>();
    if (kind->first == "kind" && kind_text && *kind_text == "text" && body->first == "text") {
      put_text(body->second, text->text);
      return;
    }
  }
  member = content.to_json();
}

// The members of an object in key order, when it has exactly these.
template <std::size_t N>
bool members_of(Json& value, const std::array<std::string_view, N>& keys, std::array<Json*, N>& out) {
  auto* o = value.get_ptr<Json::object_t*>();
  if (!o || o->size() != N) return false;
  std::size_t i = 0;
  for (auto& [key, member] : *o) {
    if (key != keys[i]) return false;
    out[i++] = &member;
  }
  return true;
}

}  // namespace

const Json& TurnInput::fill(const InboundMessage& message, const ThreadRecord& thread) {
  if (!members_) {
    value_ = build_turn_input(message, thread);
    static constexpr std::array<std::string_view, 5> kTop = {"channel", "content", "provider_msg_id", "thread",
                                                             "user"};
    static constexpr std::array<std::string_view, 2> kChannel = {"id", "peer"};
    static constexpr std::array<std::string_view, 2> kThread = {"history_len", "id"};
    std::array<Json*, 5> top;
    std::array<Json*, 2> channel, t;
    // Always so for what build_turn_input gives; otherwise the next fill builds again.
    if (members_of(value_, kTop, top) && members_of(*top[0], kChannel, channel) && members_of(*top[3], kThread, t))
      members_ = Members{channel[0], channel[1], top[1], top[2], t[0], t[1], top[4]};
    return value_;
  }
  put_text(*members_->channel_id, thread.channel_id);
  put_text(*members_->peer, message.peer);
  put_content(*members_->content, message.content);
  put_text(*members_->provider_msg_id, message.provider_msg_id);
  *members_->history_len = Json(static_cast<std::uint64_t>(thread.history.size()));
  put_text(*members_->thread_id, thread.id);
  if (const auto* text = std::get_if<MessageContent::Text>(&message.content.value())) {
    put_text(*members_->user, text->text);
  } else {
    put_text(*members_->user, message.content.as_text());
  }
  return value_;
}

ReplyChoice reply_from_output(const Json& output) {
  ReplyChoice out;
  std::optional<MessageContent> chosen;
  if (output.is_string()) {
    chosen = MessageContent::text(output.get<std::string>());
  } else if (output.is_object()) {
    if (auto it = output.find("content"); it != output.end()) {
      auto read = MessageContent::from_json(*it);
      if (read) {
        chosen = std::move(*read);
      } else {
        out.content_error = std::move(read.error().message);
      }
    }
    if (!chosen) {
      if (auto it = output.find("text"); it != output.end() && it->is_string()) {
        chosen = MessageContent::text(it->get<std::string>());
      } else if (auto o = output.find("output"); o != output.end() && o->is_string()) {
        chosen = MessageContent::text(o->get<std::string>());
      }
    }
  }
  if (chosen && chosen->kind() != MessageContent::Kind::Attachment) {
    const auto* text = std::get_if<MessageContent::Text>(&chosen->value());
    if (text ? text->text.empty() : chosen->as_text().empty()) chosen.reset();
  }
  out.reply = std::move(chosen);
  return out;
}

boost::asio::awaitable<ChannelResult<void>> handle_inbound(HarnessCoreRef core, InboundMessage message) {
  auto dup = core->store->is_duplicate(message.channel_id, message.provider_msg_id);
  auto seen = co_await std::move(dup);
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  if (*seen) {
    core->events.emit(MessageDuplicate{message.thread_id, message.provider_msg_id});
    co_return ChannelResult<void>{};
  }
  TurnState turn{nullptr, thread_id_of(message.channel_id, message.peer), {}};
  if (auto found = core->threads.get(turn.thread_id)) {
    turn.thread = std::move(*found);
  } else {
    std::optional<ThreadRecord> record = default_thread(*core, message);
    if (!record) co_return fail(ChannelError::unknown_thread(turn.thread_id));
    turn.thread = go_live(*core, turn.thread_id, *record);
    auto put = core->store->put_thread(std::move(*record));
    if (auto r = co_await std::move(put); !r) co_return r;
    core->events.emit(ThreadOpened{turn.thread_id, message.channel_id, message.peer});
  }
  ChannelMessage stored = record_inbound(turn, message);
  turn.message_id = stored.id;
  auto append = core->store->append_message(std::move(stored));
  if (auto r = co_await std::move(append); !r) co_return r;
  auto rest = settle<void>(turn_now(core, std::move(turn), std::move(message)));
  co_return co_await std::move(rest);
}

Handling handle_inbound_now(const HarnessCoreRef& core, ChannelStoreNow& store, InboundMessage message) {
  if (store.is_duplicate_now(message.channel_id, message.provider_msg_id)) {
    core->events.emit(MessageDuplicate{message.thread_id, message.provider_msg_id});
    return ChannelResult<void>{};
  }
  TurnState turn{nullptr, thread_id_of(message.channel_id, message.peer), {}};
  if (auto found = core->threads.get(turn.thread_id)) {
    turn.thread = std::move(*found);
  } else {
    std::optional<ThreadRecord> record = default_thread(*core, message);
    if (!record) return fail(ChannelError::unknown_thread(turn.thread_id));
    turn.thread = go_live(*core, turn.thread_id, *record);
    store.put_thread_now(std::move(*record));
    core->events.emit(ThreadOpened{turn.thread_id, message.channel_id, message.peer});
  }
  ChannelMessage stored = record_inbound(turn, message);
  turn.message_id = stored.id;
  store.append_message_now(std::move(stored));
  return turn_now(core, std::move(turn), std::move(message));
}

boost::asio::awaitable<void> inbound_loop(HarnessCoreRef core, rt::mpsc::Receiver<InboundBox> rx) {
  ChannelStoreNow* in_place = core->store->now();
  // Handled in a row without a real wait: past this many the task lets others run (and an
  // abort reach it) before going on. Such a pause hands the task to whichever worker is free,
  // while a wait on an empty queue resumes it where the provider refills the queue: longer than
  // a queue's worth, so a burst the provider hands over stays on one worker's caches.
  constexpr std::size_t kRun = 2 * kInboundCapacity;
  std::size_t run = 0;
  for (;;) {
    std::optional<InboundBox> next;
    if (auto ready = rx.try_recv()) {
      next.emplace(std::move(*ready));
    } else if (ready.error() == rt::TryRecvError::Closed) {
      co_return;
    } else {
      run = 0;
      auto wait = rx.recv();
      next = co_await std::move(wait);
      if (!next) co_return;
    }
    if (++run >= kRun) {
      run = 0;
      auto others = boost::asio::post(boost::asio::use_awaitable);
      co_await std::move(others);
    }
    Handling handled = in_place ? handle_inbound_now(core, *in_place, std::move(**next))
                                : Handling(handle_inbound(core, std::move(**next)));
    ChannelResult<void> r;
    if (auto* op = std::get_if<boost::asio::awaitable<ChannelResult<void>>>(&handled)) {
      auto rest = std::move(*op);
      r = co_await std::move(rest);
    } else {
      r = std::move(std::get<ChannelResult<void>>(handled));
    }
    if (!r) {
      const std::string text = r.error().display();
      log::warn(kLogTarget, "inbound handling failed", {{"error", text}});
      core->events.emit(ErrorEvent{std::nullopt, std::nullopt, text});
    }
  }
}

}  // namespace nuvro::channel
