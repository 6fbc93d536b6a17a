/*
 * Names, serialises and broadcasts channel events. emit hands an event to the shared sender, and
 * each stream reads it through its own receiver under that stream's lock. Stream copies and
 * pending recv calls share one State, whose end lowers the live-stream count.
 */
#include "engine/channel/events.hpp"

#include <utility>

#include "engine/channel/event_writer.hpp"
#include "engine/rt/broadcast_next.hpp"

namespace nuvro::channel {

namespace {

// Indexed by the variant's index, so the order must match ChannelEvent's alternatives: TurnStarted
// is alternative 6 and gives "turn_started".
constexpr std::string_view kKinds[] = {
    "provider_connected", "provider_disconnected", "thread_opened", "thread_closed", "message_received",
    "message_duplicate",  "turn_started",          "turn_completed", "message_sent", "error",
};

}  // namespace

std::string_view event_kind(const ChannelEvent& e) { return kKinds[e.index()]; }

Json event_json(const ChannelEvent& e) {
  Json o = record_begin();
  write_event(o, e);
  return o;
}

// Takes the state by value, so a waiting recv keeps receiver and lock alive after its stream is
// dropped.
boost::asio::awaitable<std::optional<ChannelEvent>> ChannelEventStream::recv_on(std::shared_ptr<State> st) {
  auto guard = co_await st->lock->lock();
  auto next = rt::broadcast::next_skipping_lag(st->rx);
  co_return co_await std::move(next);
}

boost::asio::awaitable<std::optional<ChannelEvent>> ChannelEventStream::recv() const { return recv_on(state_); }

std::optional<std::optional<ChannelEvent>> ChannelEventStream::try_recv() const {
  auto guard = state_->lock->try_lock();
  if (!guard) return std::nullopt;
  return rt::broadcast::try_next_skipping_lag(state_->rx);
}

ChannelEvents::ChannelEvents(std::size_t capacity)
    : tx_(rt::broadcast::channel<ChannelEvent>(capacity, {"nuvro_agents_channel_harness::events", "ChannelEventStream"})
              .first) {}

void ChannelEvents::emit(ChannelEvent event) const { (void)tx_.send(std::move(event)); }

ChannelEventStream ChannelEvents::subscribe() const {
  auto st = std::make_shared<ChannelEventStream::State>();
  st->rx = tx_.subscribe();
  st->streams = streams_;
  streams_->fetch_add(1);
  return ChannelEventStream(std::move(st));
}

}  // namespace nuvro::channel
