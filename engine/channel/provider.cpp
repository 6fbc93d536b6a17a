#include "engine/channel/provider.hpp"

#include <chrono>
#include <utility>

#include "engine/rt/rt.hpp"

namespace nuvro::channel {

namespace {

constexpr std::size_t kSentCapacity = 256;
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// Moves inbox messages into the sink, in order, until stopped, the sink closes or the inbox
// can never deliver again. Messages left in the inbox at a stop are not delivered.
boost::asio::awaitable<void> forward_inbox(rt::mpsc::Receiver<InboundBox> inbox, InboundSink sink,
                                           std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    auto next = inbox.try_recv();
    if (!next) {
      if (next.error() == rt::TryRecvError::Closed) co_return;
      // Only an empty inbox is waited on (with a timer): a backlog is handed over at once.
      (void)co_await rt::ready_any(std::optional<rt::Duration>(kStopPoll), inbox);
      continue;
    }
    // Room in the queue: handed over in place, without an operation per message.
    auto placed = sink.try_send(std::move(*next));
    if (placed) continue;
    if (placed.error().kind == rt::TrySendError<InboundBox>::Kind::Closed) co_return;
    auto handover = sink.send(std::move(placed.error().value));
    auto sent = co_await std::move(handover);
    if (!sent) co_return;
  }
}

}  // namespace

ChannelResult<void> ChannelProvider::verify_webhook(const WebhookRequest&) const {
  return fail(ChannelError::unsupported("verify_webhook"));
}

ChannelResult<std::vector<InboundMessage>> ChannelProvider::parse_webhook(const WebhookRequest&) const {
  return fail(ChannelError::unsupported("parse_webhook"));
}

InMemoryProvider::InMemoryProvider(std::string channel_id, ChannelCapabilities capabilities)
    : channel_id_(std::move(channel_id)), capabilities_(capabilities) {
  auto [tx, rx] = rt::mpsc::unbounded<InboundBox>();
  inbox_tx_ = std::move(tx);
  inbox_rx_.emplace(std::move(rx));
  // No receiving end is kept: with nobody subscribed a sent copy is dropped.
  sent_ = rt::broadcast::channel<OutboundMessage>(kSentCapacity,
                                                  {"nuvro_agents_channel_harness::provider", "sent messages"}).first;
}

ChannelResult<void> InMemoryProvider::push_inbound(InboundMessage message) const {
  if (!inbox_tx_.send(std::make_unique<InboundMessage>(std::move(message)))) return fail(ChannelError::transport("memory inbox closed"));
  return {};
}

ChannelProvider::Op<ProviderHandle> InMemoryProvider::start(InboundSink sink) {
  std::optional<rt::mpsc::Receiver<InboundBox>> inbox;
  {
    std::lock_guard lk(inbox_m_);
    inbox.swap(inbox_rx_);
  }
  if (!inbox) co_return fail(ChannelError::provider("InMemoryProvider already started"));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto forwarding = forward_inbox(std::move(*inbox), std::move(sink), stop);
  ProviderHandle handle{stop, rt::spawn(std::move(forwarding))};
  co_return handle;
}

ChannelProvider::Op<SendReceipt> InMemoryProvider::send(OutboundMessage message) {
  co_return std::get<ChannelResult<SendReceipt>>(send_now(message));
}

ChannelProvider::SendNow InMemoryProvider::send_now(const OutboundMessage& message) {
  // A copy only for a listener.
  if (sent_.receiver_count() > 0) (void)sent_.send(message);
  const std::uint64_t n = next_number_.fetch_add(1);
  return ChannelResult<SendReceipt>(SendReceipt{"mem-" + std::to_string(n), UtcDateTime::now()});
}

ChannelProvider::Op<std::vector<std::uint8_t>> InMemoryProvider::fetch_media(std::string media_ref) {
  {
    std::lock_guard lk(media_m_);
    if (auto it = media_.find(media_ref); it != media_.end()) co_return it->second;
  }
  co_return fail(ChannelError::provider("unknown media_ref: " + media_ref));
}

}  // namespace nuvro::channel
