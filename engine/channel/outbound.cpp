// Outbound delivery: one worker per attached channel sends its jobs in queue order, each made
// idempotent through the store and tried three times; the admin send waits for its job.
#include <chrono>
#include <utility>

#include "engine/base/ids.hpp"
#include "engine/base/log.hpp"
#include "engine/channel/harness.hpp"
#include "engine/rt/rt.hpp"

namespace nuvro::channel {

namespace {

constexpr std::string_view kLogTarget = "nuvro_agents_channel_harness::outbound";
constexpr int kAttempts = 3;
constexpr std::uint64_t kFirstPauseMs = 100;
constexpr std::uint64_t kMaxPauseMs = 4000;

boost::asio::awaitable<ChannelResult<SendReceipt>> deliver(HarnessCoreRef core, ChannelProvider& provider,
                                                           const std::string& channel_id, const OutboundJob& job) {
  auto find = core->store->find_sent(job.thread_id, job.idempotency_key);
  auto found = co_await std::move(find);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) co_return SendReceipt{std::move(**found), UtcDateTime::now()};

  auto get = core->store->get_channel(channel_id);
  auto record = co_await std::move(get);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (*record) {
    if (auto ok = check_capabilities(job.content, (*record)->capabilities); !ok)
      co_return std::unexpected(std::move(ok.error()));
  }

  std::optional<ChannelError> last;
  std::optional<SendReceipt> receipt;
  std::uint64_t pause = kFirstPauseMs;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    OutboundMessage msg{job.channel_id, job.thread_id, job.peer, job.idempotency_key, job.reply_to, job.content};
    auto send = provider.send(std::move(msg));
    auto r = co_await std::move(send);
    if (r) {
      receipt = std::move(*r);
      break;
    }
    last = std::move(r.error());
    if (attempt == kAttempts) break;
    co_await rt::sleep(std::chrono::milliseconds(pause));
    pause = next_pause_ms(pause);
  }
  if (!receipt) co_return fail(last ? std::move(*last) : ChannelError::transport("retry exhausted with no error"));

  ChannelMessage stored = ChannelMessage::make(job.thread_id, Direction::Outbound, job.content,
                                               receipt->provider_msg_id, job.idempotency_key);
  const std::string message_id = stored.id;
  auto append = core->store->append_message(std::move(stored));
  if (auto a = co_await std::move(append); !a) co_return std::unexpected(std::move(a.error()));
  if (core->events.listening()) core->events.emit(MessageSent{job.thread_id, message_id, receipt->provider_msg_id});
  co_return std::move(*receipt);
}

}  // namespace

std::uint64_t next_pause_ms(std::uint64_t pause_ms) {
  const float doubled = static_cast<float>(pause_ms) * 2.0f;
  const auto whole = static_cast<std::uint64_t>(doubled);
  return whole < kMaxPauseMs ? whole : kMaxPauseMs;
}

boost::asio::awaitable<void> outbound_worker(HarnessCoreRef core, ChannelProviderRef provider, std::string channel_id,
                                             rt::mpsc::Receiver<OutboundJob> rx) {
  for (;;) {
    std::optional<OutboundJob> job = co_await rx.recv();
    if (!job) co_return;
    auto delivery = deliver(core, *provider, channel_id, *job);
    ChannelResult<SendReceipt> outcome = co_await std::move(delivery);
    if (job->reply) {
      (void)job->reply->send(std::move(outcome));
    } else if (!outcome) {
      const std::string text = outcome.error().display();
      log::warn(kLogTarget, "outbound failed", {{"channel", channel_id}, {"error", text}});
      core->events.emit(ErrorEvent{std::nullopt, std::nullopt, text});
    }
  }
}

ChannelHarness::Op<SendReceipt> ChannelHarness::admin_send(HarnessCoreRef core, std::string thread_id,
                                                           MessageContent content) {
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
  if (auto ok = check_capabilities(content, (*record)->capabilities); !ok)
    co_return std::unexpected(std::move(ok.error()));

  std::string key = "admin-" + uuid_v4();
  auto [reply_tx, reply_rx] = rt::oneshot::channel<ChannelResult<SendReceipt>>();
  std::optional<rt::mpsc::Sender<OutboundJob>> queue;
  core->providers.visit(channel_id, [&](const AttachedChannel& ch) { queue.emplace(ch.outbound_tx); });
  if (!queue) co_return fail(ChannelError::unknown_channel(channel_id));

  OutboundJob job{std::move(reply_tx), channel_id, thread_id, std::move(peer), std::move(key), std::nullopt,
                  std::move(content)};
  auto send = queue->send(std::move(job));
  auto queued = co_await std::move(send);
  if (!queued) co_return fail(ChannelError::transport("outbound queue closed"));
  auto wait = reply_rx.recv();
  auto outcome = co_await std::move(wait);
  if (!outcome) co_return fail(ChannelError::transport("outbound worker dropped reply"));
  co_return std::move(*outcome);
}

}  // namespace nuvro::channel
