#pragma once
// What a channel harness reports: ten kinds of event on one broadcast channel. Emitting never
// waits and drops the event when nobody listens; each stream reads from where it subscribed,
// skipping silently what it fell too far behind to see.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/base/json.hpp"
#include "engine/channel/records.hpp"
#include "engine/rt/broadcast.hpp"
#include "engine/rt/fork.hpp"
#include "engine/rt/mutex.hpp"

namespace nuvro::channel {

struct ProviderConnected {
  ChannelKind provider;
  std::string channel_id;
};
struct ProviderDisconnected {
  ChannelKind provider;
  std::string channel_id;
  std::string reason;
};
struct ThreadOpened {
  std::string thread_id;
  std::string channel_id;
  std::string peer;
};
struct ThreadClosed {
  std::string thread_id;
  std::string reason;
};
struct MessageReceived {
  std::string thread_id;
  std::string message_id;
  std::string peer;
  std::string summary;
};
struct MessageDuplicate {
  std::string thread_id;
  std::string provider_msg_id;
};
struct TurnStarted {
  std::string thread_id;
  std::string message_id;
};
struct TurnCompleted {
  std::string thread_id;
  std::string message_id;
  std::string output_summary;
};
struct MessageSent {
  std::string thread_id;
  std::string message_id;
  std::string provider_msg_id;
};
struct ErrorEvent {
  std::optional<std::string> thread_id;
  std::optional<std::string> message_id;
  std::string reason;
};

using ChannelEvent = std::variant<ProviderConnected, ProviderDisconnected, ThreadOpened, ThreadClosed,
                                  MessageReceived, MessageDuplicate, TurnStarted, TurnCompleted, MessageSent,
                                  ErrorEvent>;

// "provider_connected", ..., "error".
std::string_view event_kind(const ChannelEvent& e);
// The dictionary form: "kind" and one member per field; the absent ids of "error" left out.
Json event_json(const ChannelEvent& e);

// One subscription. Copies share it; recv calls of one stream are served one at a time.
class ChannelEventStream {
 public:
  // The next event, or nullopt once every sender is gone and what was kept has been read.
  // Cancelling a waiting recv takes nothing and frees the stream for the next.
  boost::asio::awaitable<std::optional<ChannelEvent>> recv() const;
  // What recv would give without waiting (an empty inner optional at the end); nullopt while
  // nothing new is kept or another recv is under way.
  std::optional<std::optional<ChannelEvent>> try_recv() const;

 private:
  friend class ChannelEvents;
  struct State {
    rt::ForkLocal<rt::AsyncMutex> lock;  // a recv of the parent's may hold it in a forked child
    rt::broadcast::Receiver<ChannelEvent> rx;
    // The events' count of live streams, one less once this one goes.
    std::shared_ptr<std::atomic<std::size_t>> streams;
    ~State() {
      if (streams) streams->fetch_sub(1);
    }
  };
  explicit ChannelEventStream(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static boost::asio::awaitable<std::optional<ChannelEvent>> recv_on(std::shared_ptr<State> st);
  std::shared_ptr<State> state_;
};

// The sending side, kept by the harness and its tasks; the channel closes with the last copy.
class ChannelEvents {
 public:
  static constexpr std::size_t kCapacity = 512;
  explicit ChannelEvents(std::size_t capacity = kCapacity);

  void emit(ChannelEvent event) const;
  // Whether any stream would see an event now: callers on hot paths skip building one otherwise.
  bool listening() const { return streams_->load() > 0; }
  // Sees only what is emitted after the call.
  ChannelEventStream subscribe() const;

 private:
  // Sending is thread-safe; the sender only counts as one end of the channel.
  mutable rt::broadcast::Sender<ChannelEvent> tx_;
  // Streams are the channel's only receivers: counted here, `listening` reads one atomic
  // instead of taking the channel's lock.
  std::shared_ptr<std::atomic<std::size_t>> streams_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace nuvro::channel
