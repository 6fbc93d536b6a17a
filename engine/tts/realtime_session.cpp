/*
 * Adapts the generic WebSocket session core to realtime items. start wraps the protocol's decoder
 * and error texts into a codec and hands it to the core, send_text and close go through the core,
 * and events wraps the core's receiver in a stream that can add a final Done. Two atomic flags
 * carry the shared state: `closed` refuses later sends, and `events_taken` decides which stream
 * says Done.
 */
#include "engine/tts/realtime_session.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "engine/net/ws_session.hpp"
#include "engine/rt/mutex.hpp"

namespace nuvro::tts {
namespace asio = boost::asio;

namespace {

using Core = net::WsSession<RealtimeItem>;

constexpr std::string_view kClientRecv = "ws recv: ";

// The core's items, then Done once the queue has ended (both tasks gone). Only the stream
// that got the queue says Done; a later `events` gets one that ends at once.
class DoneLastStream final : public RealtimeEventStream {
 public:
  DoneLastStream(rt::mpsc::Receiver<RealtimeItem> rx, bool says_done) : rx_(std::move(rx)), done_left_(says_done) {}

  asio::awaitable<std::optional<RealtimeItem>> next() override {
    // Held until the call returns, so concurrent readers take turns and `done_left_` is changed by
    // one at a time.
    auto locking = reader_.lock();
    auto guard = co_await std::move(locking);
    auto receiving = rx_.recv();
    auto item = co_await std::move(receiving);
    if (item) co_return item;
    if (!done_left_) co_return std::nullopt;
    done_left_ = false;
    co_return RealtimeItem(RealtimeEvent{RealtimeEvent::Done{}});
  }

  std::optional<std::optional<RealtimeItem>> try_next() override {
    auto guard = reader_.try_lock();
    // An empty outer optional means nothing can be read now, here because another reader holds the
    // lock; a set outer one with an empty inner one means the stream has ended.
    if (!guard) return std::nullopt;
    auto item = rt::mpsc::try_next(rx_);
    // Passed on as it is: nothing ready, a real item, or an end for which this stream has no Done
    // left to give.
    if (!item || *item || !done_left_) return item;
    done_left_ = false;
    item->emplace(RealtimeEvent{RealtimeEvent::Done{}});
    return item;
  }

 private:
  rt::AsyncMutex reader_;  // one reader at a time
  rt::mpsc::Receiver<RealtimeItem> rx_;
  bool done_left_;  // under reader_
};

}  // namespace

struct RealtimeWs::Impl {
  std::string name;
  Core core;
  std::atomic<bool> closed{false};
  std::atomic<bool> events_taken{false};
};

// These are defined here because Impl is incomplete in the header. A default-constructed or
// moved-from object has no Impl, and the other members use it unchecked, so move a started one in
// before calling them.
RealtimeWs::RealtimeWs() = default;
RealtimeWs::RealtimeWs(RealtimeWs&&) noexcept = default;
RealtimeWs& RealtimeWs::operator=(RealtimeWs&&) noexcept = default;
RealtimeWs::~RealtimeWs() = default;

RealtimeWs RealtimeWs::start(const asio::any_io_executor& ex, net::WsStream ws, RealtimeProtocol protocol) {
  net::WsSessionCodec<RealtimeItem> codec;
  codec.write_limit = protocol.write_limit;
  // Built before protocol.name is moved into Impl below.
  const std::string parse = protocol.name + " parse: ";
  codec.decode = [decode = std::move(protocol.decode), decode_items = std::move(protocol.decode_items),
                  parse](const std::string& text) -> std::expected<std::vector<RealtimeItem>, std::string> {
    // decode_items wins when set; otherwise `decode` must be set, and its events are wrapped one
    // by one as items.
    if (decode_items) {
      auto items = decode_items(text);
      if (!items) return std::unexpected(parse + items.error());
      return items;
    }
    auto events = decode(text);
    if (!events) return std::unexpected(parse + events.error());
    std::vector<RealtimeItem> items;
    items.reserve(events->size());
    for (auto& e : *events) items.emplace_back(std::move(e));
    return items;
  };
  // For example "ws recv: reset" becomes "openai realtime recv: reset", while a text that starts
  // with "openai realtime parse: " is left unchanged.
  codec.error = [recv = protocol.name + " recv: "](std::string text) -> RealtimeItem {
    // The client's own texts carry its prefix; ours replaces it. Decoder texts come whole.
    if (text.starts_with(kClientRecv)) text = recv + text.substr(kClientRecv.size());
    return std::unexpected(SttError::transport(std::move(text)));
  };
  RealtimeWs s;
  s.impl_ = std::make_unique<Impl>();
  s.impl_->name = std::move(protocol.name);
  s.impl_->core = Core::start(ex, std::move(ws), std::move(codec));
  return s;
}

SttError RealtimeWs::stream_closed() const { return SttError::transport(impl_->name + ": stream closed"); }

asio::awaitable<SttResult<void>> RealtimeWs::send_text(std::string message) {
  // After `close` the message could only be dropped: refuse it rather than report success.
  if (impl_->closed.load()) co_return std::unexpected(stream_closed());
  auto pushing = impl_->core.push(net::WsOut{net::WsOut::Kind::Text, std::move(message)});
  const bool queued = co_await std::move(pushing);
  if (!queued) co_return std::unexpected(stream_closed());
  co_return SttResult<void>{};
}

asio::awaitable<void> RealtimeWs::close() {
  // The exchange lets one caller through, so concurrent closes make one close request.
  if (impl_->closed.exchange(true)) co_return;
  auto finishing = impl_->core.finish();
  co_await std::move(finishing);
}

bool RealtimeWs::closed() const { return impl_->closed.load(); }

RealtimeEventStreamHandle RealtimeWs::events() {
  const bool first = !impl_->events_taken.exchange(true);
  return std::make_shared<DoneLastStream>(impl_->core.events(), first);
}

}  // namespace nuvro::tts
