// Outbound delivery: one worker per attached channel sends its jobs in queue order, each made
// idempotent through the store and tried three times; the admin send waits for its job.
#include <chrono>
#include <thread>
#include <utility>

#include "engine/base/ids.hpp"
#include "engine/base/log.hpp"
#include "engine/channel/harness.hpp"
#include "engine/rt/rt.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nuvro::channel {

namespace {

// Takes an outbound message from a queued job, or straight from the caller's task, to a stored and
// reported send. send_in_place tries the short route; what it can't finish goes through
// OutboundQueue to outbound_worker. Both routes check for an earlier send under the same key and
// for missing capabilities, then attempt the send and store the message. They share the channel's
// OutboundGate, held by one sender at a time, with a count of queued jobs. Steps that may or may
// not wait return either a finished result or an operation to await.
constexpr std::string_view kLogTarget = "nuvro_agents_channel_harness::outbound";
// Counts the first attempt too, even one already made by send_in_place or deliver_now.
constexpr int kAttempts = 3;
constexpr std::uint64_t kFirstPauseMs = 100;
constexpr std::uint64_t kMaxPauseMs = 4000;

using Delivery = InPlace<SendReceipt>;

// One attempt, in place when the provider answers so.
ChannelProvider::SendNow attempt(ChannelProvider& provider, const OutboundMessage& job) {
  return provider.send_now(job);
}

// The job's last use: its content and key move into the stored message.
ChannelMessage sent_message(OutboundMessage& job, const SendReceipt& receipt) {
  // The key is stored with the message so that a later find_sent for the same thread and key can
  // end a repeated delivery early. The thread id is copied, not moved, because report_sent still
  // reads it from the job.
  return ChannelMessage::make(job.thread_id, Direction::Outbound, std::move(job.content), receipt.provider_msg_id,
                              std::move(job.idempotency_key));
}

void report_sent(const HarnessCore& core, const OutboundMessage& job, const std::string& message_id,
                 const SendReceipt& receipt) {
  if (core.events.listening()) core.events.emit(MessageSent{job.thread_id, message_id, receipt.provider_msg_id});
}

// The attempts after a first one, a pause before each, then the sent message stored.
boost::asio::awaitable<ChannelResult<SendReceipt>> send_and_store(HarnessCoreRef core, ChannelProvider& provider,
                                                                 OutboundMessage& job, ChannelProvider::SendNow first) {
  std::optional<ChannelError> last;
  std::optional<SendReceipt> receipt;
  std::uint64_t pause = kFirstPauseMs;
  for (int n = 1; n <= kAttempts; ++n) {
    // Round one only settles the attempt handed in, whether it has finished or is still an
    // operation; later rounds call the provider again. The job must stay whole until one succeeds,
    // so nothing is moved out of it inside the loop.
    auto send = settle<SendReceipt>(n == 1 ? std::move(first) : attempt(provider, job));
    auto r = co_await std::move(send);
    if (r) {
      receipt = std::move(*r);
      break;
    }
    last = std::move(r.error());
    // No pause follows the last attempt. If all three fail, the pauses are 100 ms and 200 ms, and
    // the third error is the one returned.
    if (n == kAttempts) break;
    auto wait = rt::sleep(std::chrono::milliseconds(pause));
    co_await std::move(wait);
    pause = next_pause_ms(pause);
  }
  if (!receipt) co_return fail(last ? std::move(*last) : ChannelError::transport("retry exhausted with no error"));
  ChannelMessage stored = sent_message(job, *receipt);
  // Copied before the message moves into the store, as the event after the append needs it.
  // MessageSent goes out only once the append has succeeded.
  const std::string message_id = stored.id;
  auto append = core->store->append_message(std::move(stored));
  if (auto a = co_await std::move(append); !a) co_return std::unexpected(std::move(a.error()));
  report_sent(*core, job, message_id, *receipt);
  co_return std::move(*receipt);
}

// Provider, channel id and job are held by reference, so the caller must keep them alive until the
// operation ends; the worker does so in its own frame.
boost::asio::awaitable<ChannelResult<SendReceipt>> deliver(HarnessCoreRef core, ChannelProvider& provider,
                                                           const std::string& channel_id, OutboundMessage& job) {
  auto find = core->store->find_sent(job.thread_id, job.idempotency_key);
  auto found = co_await std::move(find);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A repeat returns the earlier provider message id with the current time; nothing is sent,
  // stored or emitted again.
  if (*found) co_return SendReceipt{std::move(**found), UtcDateTime::now()};

  auto get = core->store->get_channel(channel_id);
  auto record = co_await std::move(get);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // A channel the store has no record of skips the capability check and is still attempted,
  // whereas admin_send refuses it.
  if (*record) {
    if (auto ok = check_capabilities(job.content, (*record)->capabilities); !ok)
      co_return std::unexpected(std::move(ok.error()));
  }
  auto rest = send_and_store(core, provider, job, attempt(provider, job));
  co_return co_await std::move(rest);
}

// The checks before the first attempt, with a store that answers in place: their outcome when
// they end the delivery (sent before under the key, or a capability the channel lacks).
std::optional<ChannelResult<SendReceipt>> checked_now(ChannelStoreNow& store, const std::string& channel_id,
                                                      const OutboundMessage& job) {
  if (auto sent = store.find_sent_now(job.thread_id, job.idempotency_key))
    return SendReceipt{std::move(*sent), UtcDateTime::now()};
  if (auto caps = store.capabilities_now(channel_id)) {
    if (auto ok = check_capabilities(job.content, *caps); !ok) return std::unexpected(std::move(ok.error()));
  }
  return std::nullopt;
}

ChannelResult<SendReceipt> keep_sent_now(const HarnessCore& core, ChannelStoreNow& store, OutboundMessage& job,
                                         SendReceipt receipt) {
  ChannelMessage stored = sent_message(job, receipt);
  const std::string message_id = stored.id;
  store.append_message_now(std::move(stored));
  report_sent(core, job, message_id, receipt);
  return receipt;
}

// The same with a store that answers in place: a first attempt that succeeds in place is
// stored here, without an operation.
Delivery deliver_now(const HarnessCoreRef& core, ChannelStoreNow& store, ChannelProvider& provider,
                     const std::string& channel_id, OutboundMessage& job) {
  if (auto done = checked_now(store, channel_id, job)) return std::move(*done);
  ChannelProvider::SendNow first = attempt(provider, job);
  auto* done = std::get_if<ChannelResult<SendReceipt>>(&first);
  // Covers both an attempt that must wait and one that failed at once. A failed one counts as the
  // first of three, so two remain.
  if (!done || !*done) return send_and_store(core, provider, job, std::move(first));
  return keep_sent_now(*core, store, job, std::move(**done));
}

// What nobody waits for: a failure is logged and reported.
void report_unwaited(const HarnessCore& core, const std::string& channel_id, const ChannelResult<SendReceipt>& outcome) {
  if (outcome) return;
  const std::string text = outcome.error().display();
  log::warn(kLogTarget, "outbound failed", {{"channel", channel_id}, {"error", text}});
  core.events.emit(ErrorEvent{std::nullopt, std::nullopt, text});
}

}  // namespace

void OutboundGate::enter_worker() {
  // Spins on the thread rather than suspending the coroutine. That suits the other holder,
  // send_in_place, which never awaits while it has the gate. After 65 failed tries each further
  // one yields the thread.
  for (int spins = 0;; ++spins) {
    // Set afresh each round, because a failed exchange overwrites it with the state it found.
    int idle = kIdle;
    if (state_.compare_exchange_weak(idle, kWorker)) return;
    if (spins > 64) std::this_thread::yield();
  }
}

std::expected<void, rt::TrySendError<OutboundBox>> OutboundQueue::try_send(OutboundBox job) const {
  if (!link_) return std::unexpected(rt::TrySendError<OutboundBox>{rt::TrySendError<OutboundBox>::Kind::Closed, std::move(job)});
  // Counted before the job is placed, since the worker may take it and uncount it before try_send
  // returns. A refused job is uncounted here and handed back in the error.
  link_->gate->queued();
  auto placed = link_->tx.try_send(std::move(job));
  if (!placed) link_->gate->unqueued();
  return placed;
}

boost::asio::awaitable<std::expected<void, rt::SendError<OutboundBox>>> OutboundQueue::send(OutboundBox job) {
  if (!link_) co_return std::unexpected(rt::SendError<OutboundBox>{std::move(job)});
  // Held by the operation: the queue stays open while it waits, as a sender it held would.
  const std::shared_ptr<const Link> link = link_;
  // Counted from the call: a reply made before a later one stays ahead of it while waiting.
  struct Count {
    OutboundGate& gate;
    bool placed = false;
    ~Count() {
      // Runs when the queue refuses the job and also when the operation is destroyed while
      // waiting. Once placed, uncounting is the worker's part.
      if (!placed) gate.unqueued();
    }
  } count{*link->gate};
  link->gate->queued();
  rt::mpsc::Sender<OutboundBox> tx = link->tx;
  auto send = tx.send(std::move(job));
  auto sent = co_await std::move(send);
  count.placed = sent.has_value();
  co_return sent;
}

// True means the job is finished, even if it ended in a reported failure, and its content may have
// been moved out. False leaves the job with the caller, who must queue it.
bool send_in_place(const HarnessCoreRef& core, ChannelProvider& provider, const std::string& channel_id,
                   const OutboundQueue& queue, OutboundBox& job) {
  ChannelStoreNow* store = core->store->now();
  // The gate is tried last, so a store or provider that can't work in place never leaves it taken
  // without the guard below to release it.
  if (!store || !provider.sends_in_place() || !queue.gate()->try_enter()) return false;
  struct Leave {
    OutboundGate& gate;
    ~Leave() { gate.leave(); }
  } leave{*queue.gate()};
  OutboundMessage& msg = job->message;
  if (auto done = checked_now(*store, channel_id, msg)) {
    report_unwaited(*core, channel_id, *done);
    return true;
  }
  ChannelProvider::SendNow first = attempt(provider, msg);
  auto* done = std::get_if<ChannelResult<SendReceipt>>(&first);
  if (done && *done) {
    report_unwaited(*core, channel_id, keep_sent_now(*core, *store, msg, std::move(**done)));
    return true;
  }
  // The first attempt failed or must wait: the worker goes on from it, queued while the gate is
  // held so nothing gets ahead of it.
  job->first.emplace(std::move(first));
  return false;
}

// Doubles up to the cap: from 100 it gives 200, 400, 800, 1600, 3200, then 4000 in place of 6400,
// and stays there.
std::uint64_t next_pause_ms(std::uint64_t pause_ms) {
  const float doubled = static_cast<float>(pause_ms) * 2.0f;
  const auto whole = static_cast<std::uint64_t>(doubled);
  return whole < kMaxPauseMs ? whole : kMaxPauseMs;
}

boost::asio::awaitable<void> outbound_worker(HarnessCoreRef core, ChannelProviderRef provider, std::string channel_id,
                                             std::shared_ptr<OutboundGate> gate, rt::mpsc::Receiver<OutboundBox> rx) {
  ChannelStoreNow* in_place = core->store->now();
  // Sent in a row without a real wait: past this many the worker lets others run first.
  constexpr int kRun = 64;
  int run = 0;
  for (;;) {
    std::optional<OutboundBox> job;
    if (auto ready = rx.try_recv()) {
      job.emplace(std::move(*ready));
    } else if (ready.error() == rt::TryRecvError::Closed) {
      co_return;
    } else {
      run = 0;
      auto wait = rx.recv();
      job = co_await std::move(wait);
      if (!job) co_return;
    }
    // The pause falls before the 64th job in a row, which is then sent; the count restarts from
    // zero.
    if (++run >= kRun) {
      run = 0;
      auto others = boost::asio::post(boost::asio::use_awaitable);
      co_await std::move(others);
    }
    OutboundJob& next = **job;
    // The gate is entered before the job leaves the count, so at each moment until it is done the
    // job shows in one or the other.
    gate->enter_worker();
    gate->unqueued();
    // Held to the end of the round, across the await below, so retries and their pauses also keep
    // in-place sends out.
    struct Leave {
      OutboundGate& gate;
      ~Leave() { gate.leave(); }
    } leave{*gate};
    // A job carrying a first attempt has passed the checks in send_in_place, so it goes straight
    // to the remaining attempts.
    Delivery delivery = next.first ? Delivery(send_and_store(core, *provider, next.message, std::move(*next.first)))
                        : in_place ? deliver_now(core, *in_place, *provider, channel_id, next.message)
                                   : Delivery(deliver(core, *provider, channel_id, next.message));
    ChannelResult<SendReceipt> outcome;
    if (auto* op = std::get_if<boost::asio::awaitable<ChannelResult<SendReceipt>>>(&delivery)) {
      auto rest = std::move(*op);
      outcome = co_await std::move(rest);
    } else {
      outcome = std::move(std::get<ChannelResult<SendReceipt>>(delivery));
    }
    // A waiting sender gets success and failure alike, and nothing is logged here for it. The
    // send's own result is dropped, as the waiter may be gone.
    if (next.reply) {
      (void)next.reply->send(std::move(outcome));
    } else {
      report_unwaited(*core, channel_id, outcome);
    }
  }
}

ChannelHarness::Op<SendReceipt> ChannelHarness::admin_send(HarnessCoreRef core, std::string thread_id,
                                                           MessageContent content) {
  // Copied out under the thread's lock, because the awaits below must not hold it.
  std::optional<std::pair<std::string, std::string>> where;  // channel id, peer
  core->threads.visit(thread_id, [&](const LiveThreadRef& t) {
    std::shared_lock lk(t->lock);
    where.emplace(t->record.channel_id, t->record.peer);
  });
  if (!where) co_return fail(ChannelError::unknown_thread(thread_id));
  auto [channel_id, peer] = std::move(*where);

  auto get = core->store->get_channel(channel_id);
  auto record = co_await std::move(get);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!*record) co_return fail(ChannelError::unknown_channel(channel_id));
  // Refuses unsuitable content before it takes a place in the queue; the worker checks again when
  // the job's turn comes.
  if (auto ok = check_capabilities(content, (*record)->capabilities); !ok)
    co_return std::unexpected(std::move(ok.error()));

  // A new key per call, so sending the same content twice delivers two messages; only the attempts
  // within one call share a key.
  std::string key = "admin-" + uuid_v4();
  auto [reply_tx, reply_rx] = rt::oneshot::channel<ChannelResult<SendReceipt>>();
  std::optional<OutboundQueue> queue;
  // Copied out of the visit because the send below may wait for room. A channel that is stored but
  // not attached ends here as unknown.
  core->providers.visit(channel_id, [&](const AttachedChannel& ch) { queue.emplace(ch.outbound_tx); });
  if (!queue) co_return fail(ChannelError::unknown_channel(channel_id));

  auto job = std::make_unique<OutboundJob>(OutboundJob{
      std::move(reply_tx),
      OutboundMessage{channel_id, thread_id, std::move(peer), std::move(key), std::nullopt, std::move(content)}});
  auto send = queue->send(std::move(job));
  auto queued = co_await std::move(send);
  if (!queued) co_return fail(ChannelError::transport("outbound queue closed"));
  auto wait = reply_rx.recv();
  auto outcome = co_await std::move(wait);
  // Reached when the job is destroyed without an answer, its reply sender going with it.
  if (!outcome) co_return fail(ChannelError::transport("outbound worker dropped reply"));
  co_return std::move(*outcome);
}

}  // namespace nuvro::channel
