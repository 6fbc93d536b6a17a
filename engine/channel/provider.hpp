#pragma once
// A channel provider connects a harness to one messaging channel: it forwards the channel's
// inbound messages into the harness's inbound queue, sends outbound messages and names its
// kind. The in-memory provider is a channel inside the process: messages are pushed into it
// by hand and its sends are answered locally.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/channel/error.hpp"
#include "engine/channel/records.hpp"
#include "engine/rt/broadcast.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::channel {

// A delivered message as the queues carry it: a hop moves a pointer, not the message.
using InboundBox = std::unique_ptr<InboundMessage>;
// The sending end of a harness's bounded inbound queue.
using InboundSink = rt::mpsc::Sender<InboundBox>;

// What a started provider hands back: setting the stop flag ends its forwarding task.
struct ProviderHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  rt::JoinHandle<void> task;

  void request_stop() const {
    if (stop) stop->store(true);
  }
};

// A webhook request as a provider's web endpoint would see it.
struct WebhookRequest {
  std::map<std::string, std::string> headers;
  std::string body;
};

class ChannelProvider {
 public:
  template <class T>
  using Op = boost::asio::awaitable<ChannelResult<T>>;

  virtual ~ChannelProvider() = default;
  virtual ChannelKind kind() const = 0;
  virtual ChannelCapabilities capabilities() const = 0;
  // Starts forwarding inbound messages into `sink` on the current runtime.
  virtual Op<ProviderHandle> start(InboundSink sink) = 0;
  virtual Op<SendReceipt> send(OutboundMessage message) = 0;
  // `send` answered on the calling thread by a provider whose sends never wait; the default
  // gives the operation, lazy as `send`'s.
  using SendNow = std::variant<ChannelResult<SendReceipt>, Op<SendReceipt>>;
  virtual SendNow send_now(const OutboundMessage& message) { return send(message); }
  // Whether `send_now` answers in place (and soon): then the harness may send a reply from its
  // inbound task instead of handing it to the channel's worker.
  virtual bool sends_in_place() const { return false; }
  virtual Op<std::vector<std::uint8_t>> fetch_media(std::string media_ref) = 0;
  // Both refuse with Unsupported unless a provider has webhooks.
  virtual ChannelResult<void> verify_webhook(const WebhookRequest& request) const;
  virtual ChannelResult<std::vector<InboundMessage>> parse_webhook(const WebhookRequest& request) const;
};

using ChannelProviderRef = std::shared_ptr<ChannelProvider>;

class InMemoryProvider final : public ChannelProvider {
 public:
  InMemoryProvider(std::string channel_id, ChannelCapabilities capabilities);

  const std::string& channel_id() const { return channel_id_; }
  // Queues the message without waiting; Transport "memory inbox closed" once the forwarding
  // task has ended. Messages pushed before start wait for it.
  ChannelResult<void> push_inbound(InboundMessage message) const;
  // A receiver of copies of every message sent from now on.
  rt::broadcast::Receiver<OutboundMessage> subscribe_sent() const { return sent_.subscribe(); }

  ChannelKind kind() const override { return ChannelKind::memory(); }
  ChannelCapabilities capabilities() const override { return capabilities_; }
  // Once in the provider's life: later starts fail with "InMemoryProvider already started".
  Op<ProviderHandle> start(InboundSink sink) override;
  // Never fails: "mem-0", "mem-1", ... in the order of the sends.
  Op<SendReceipt> send(OutboundMessage message) override;
  SendNow send_now(const OutboundMessage& message) override;
  bool sends_in_place() const override { return true; }
  Op<std::vector<std::uint8_t>> fetch_media(std::string media_ref) override;

 private:
  std::string channel_id_;
  ChannelCapabilities capabilities_;
  rt::mpsc::UnboundedSender<InboundBox> inbox_tx_;
  std::mutex inbox_m_;
  std::optional<rt::mpsc::Receiver<InboundBox>> inbox_rx_;
  rt::broadcast::Sender<OutboundMessage> sent_;
  std::mutex media_m_;
  std::unordered_map<std::string, std::vector<std::uint8_t>> media_;
  std::atomic<std::uint64_t> next_number_{0};
};

}  // namespace nuvro::channel
