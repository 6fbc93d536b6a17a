// The inbound task: one message at a time, from the duplicate check to the queued reply.
#include <utility>

#include "engine/base/ids.hpp"
#include "engine/base/log.hpp"
#include "engine/channel/harness.hpp"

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

// What the turn gave: a reply or none, having reported its own failures.
// `message` and `message_id` belong to the handling that awaits the turn.
boost::asio::awaitable<std::optional<MessageContent>> run_turn(HarnessCoreRef core, LiveThreadRef thread,
                                                               ThreadTarget target, const InboundMessage& message,
                                                               const std::string& message_id) {
  const std::string thread_id = thread->record.id;  // fixed at construction
  auto report = [&](std::string reason) {
    core->events.emit(ErrorEvent{thread_id, message_id, std::move(reason)});
  };
  if (target.kind == ThreadTarget::Kind::Harness) {
    auto applied = target.adapter->apply(message);
    auto a = co_await std::move(applied);
    if (!a) {
      report("adapter.apply: " + a.error().display());
      co_return std::nullopt;
    }
    if (!target.adapter->ready()) co_return std::nullopt;
    auto call = agent::call_shared(target.callable, Json(nullptr), turn_context());
    auto out = co_await std::move(call);
    if (!out) {
      report(out.error().display());
      co_return std::nullopt;
    }
    co_return target.adapter->to_reply(*out);
  }
  Json input;
  {
    std::shared_lock lk(thread->lock);
    input = build_turn_input(message, thread->record);
  }
  auto call = agent::call_shared(target.callable, std::move(input), turn_context());
  auto out = co_await std::move(call);
  if (!out) {
    report(out.error().display());
    co_return std::nullopt;
  }
  ReplyChoice choice = reply_from_output(*out);
  if (!choice.reply && choice.content_error) report("reply content: " + *choice.content_error);
  co_return std::move(choice.reply);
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
  if (chosen && chosen->kind() != MessageContent::Kind::Attachment && chosen->as_text().empty()) chosen.reset();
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
  const std::string thread_id = thread_id_of(message.channel_id, message.peer);
  LiveThreadRef thread;
  if (auto found = core->threads.get(thread_id)) {
    thread = std::move(*found);
  } else {
    if (!core->default_target) co_return fail(ChannelError::unknown_thread(thread_id));
    ThreadRecord record = ThreadRecord::make(message.channel_id, message.peer, *core->default_target);
    record.max_history = core->max_history;
    record.option = core->thread_option;
    thread = std::make_shared<LiveThread>(record);
    core->threads.insert(thread_id, thread);
    auto put = core->store->put_thread(std::move(record));
    if (auto r = co_await std::move(put); !r) co_return r;
    core->events.emit(ThreadOpened{thread_id, message.channel_id, message.peer});
  }
  {
    std::unique_lock lk(thread->lock);
    thread->record.push_history(message.content, HistoryEntry::kInbound);
  }
  ChannelMessage stored =
      ChannelMessage::make(thread_id, Direction::Inbound, message.content, message.provider_msg_id, std::nullopt);
  const std::string message_id = stored.id;
  auto append = core->store->append_message(std::move(stored));
  if (auto r = co_await std::move(append); !r) co_return r;
  if (core->events.listening())
    core->events.emit(MessageReceived{thread_id, message_id, message.peer, message.content.summary()});
  ThreadTarget target;
  {
    std::shared_lock lk(thread->lock);
    target = thread->record.target;
  }
  if (core->events.listening()) core->events.emit(TurnStarted{thread_id, message_id});
  auto turn = run_turn(core, thread, std::move(target), message, message_id);
  std::optional<MessageContent> reply = co_await std::move(turn);
  if (core->events.listening())
    core->events.emit(TurnCompleted{thread_id, message_id, reply ? reply->summary() : std::string()});
  if (!reply) co_return ChannelResult<void>{};
  {
    std::unique_lock lk(thread->lock);
    thread->record.push_history(*reply, HistoryEntry::kReply);
  }
  std::optional<rt::mpsc::Sender<OutboundJob>> queue;
  core->providers.visit(message.channel_id, [&](const AttachedChannel& ch) { queue.emplace(ch.outbound_tx); });
  if (!queue) co_return fail(ChannelError::unknown_channel(message.channel_id));
  OutboundJob job{std::nullopt,
                  message.channel_id,
                  thread_id,
                  message.peer,
                  "turn-" + message_id + "-" + uuid_v4(),
                  message.provider_msg_id,
                  std::move(*reply)};
  auto send = queue->send(std::move(job));
  auto sent = co_await std::move(send);
  if (!sent) core->events.emit(ErrorEvent{thread_id, message_id, "outbound queue closed"});
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<void> inbound_loop(HarnessCoreRef core, rt::mpsc::Receiver<InboundMessage> rx) {
  for (;;) {
    std::optional<InboundMessage> next = co_await rx.recv();
    if (!next) co_return;
    auto handling = handle_inbound(core, std::move(*next));
    auto r = co_await std::move(handling);
    if (!r) {
      const std::string text = r.error().display();
      log::warn(kLogTarget, "inbound handling failed", {{"error", text}});
      core->events.emit(ErrorEvent{std::nullopt, std::nullopt, text});
    }
  }
}

}  // namespace nuvro::channel
