#include "engine/speech/remote/ws_stream_session.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "engine/net/io_thread.hpp"
#include "engine/rt/mutex.hpp"
#include "engine/speech/remote/http.hpp"

namespace nuvro::speech::remote {

namespace asio = boost::asio;

namespace {

// The core's item receiver, read by one reader at a time; `try_next` lets a pump forward what
// has arrived while the session still runs.
class ReceiverEventStream final : public EventStream {
 public:
  explicit ReceiverEventStream(rt::mpsc::Receiver<StreamItem> rx) : rx_(std::move(rx)) {}

  asio::awaitable<std::optional<StreamItem>> next() override {
    auto lock = reader_.lock();
    auto guard = co_await std::move(lock);
    auto op = rx_.recv();
    co_return co_await std::move(op);
  }

  Polled try_next() override {
    auto guard = reader_.try_lock();
    if (!guard) return {};
    auto r = rx_.try_recv();
    if (r) return {Polled::State::Item, std::move(*r)};
    if (r.error() == rt::TryRecvError::Closed) return {Polled::State::Ended, std::nullopt};
    return {};
  }

  std::optional<bool> arm_ready(const std::shared_ptr<rt::detail::Wakeup>& w) override {
    auto guard = reader_.try_lock();
    if (!guard) return std::nullopt;  // a reader waits in next(): it has the receiver's one waker
    return rx_.register_waker(w, 0);
  }

  std::size_t queued() const override { return rx_.size(); }

 private:
  rt::AsyncMutex reader_;
  rt::mpsc::Receiver<StreamItem> rx_;
};

class WsStreamingSession final : public StreamingSession {
 public:
  WsStreamingSession(std::string name, const Capabilities& caps, net::WsSession<StreamItem> core,
                     asio::any_io_executor home)
      : closed_text_(std::move(name) + ": stream closed"), caps_(caps), core_(std::move(core)), home_(std::move(home)) {}

  const Capabilities& capabilities() const override { return caps_; }

  asio::awaitable<SttResult<void>> push_audio(SharedBytes chunk) override {
    if (!chunk || chunk->empty()) co_return SttResult<void>{};
    // Audio pushed after `finish` would never be sent: refuse it rather than drop it.
    if (core_.finished()) co_return stt_fail(SttError::transport(closed_text_));
    net::WsOut out{net::WsOut::Kind::Binary, {}, chunk};
    auto op = core_.push(std::move(out));
    const bool queued = co_await std::move(op);
    if (!queued) co_return stt_fail(SttError::transport(closed_text_));
    co_return SttResult<void>{};
  }

  std::optional<SttResult<void>> try_push_audio(const SharedBytes& chunk) override {
    if (!chunk || chunk->empty()) return SttResult<void>{};
    if (core_.finished()) return stt_fail(SttError::transport(closed_text_));
    using Try = net::WsSession<StreamItem>::TryPush;
    switch (core_.try_push(net::WsOut{net::WsOut::Kind::Binary, {}, chunk})) {
      case Try::Queued: return SttResult<void>{};
      case Try::Closed: return stt_fail(SttError::transport(closed_text_));
      case Try::Full: break;
    }
    return std::nullopt;
  }

  asio::awaitable<SttResult<void>> finish() override {
    auto op = core_.finish();
    co_await std::move(op);
    co_return SttResult<void>{};
  }

  asio::awaitable<SttResult<void>> close() override {
    core_.close();
    co_return SttResult<void>{};
  }

  EventStreamHandle events() override { return std::make_shared<ReceiverEventStream>(core_.events()); }

  // The connection's I/O thread: both of the core's tasks run there.
  std::optional<asio::any_io_executor> home() const override { return home_; }

 private:
  std::string closed_text_;
  const Capabilities& caps_;
  net::WsSession<StreamItem> core_;
  asio::any_io_executor home_;
};

}  // namespace

StreamItem transport_item(std::string text) { return stt_fail(SttError::transport(std::move(text))); }

namespace {

asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_here(std::string name, const Capabilities& caps,
                                                                        std::string url, net::Headers headers,
                                                                        net::WsOptions options, WsCodec codec) {
  auto connect = net::connect_ws(std::move(url), std::move(headers), std::move(options));
  auto ws = co_await std::move(connect);
  if (!ws) co_return stt_fail(from_net(ws.error()));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto core = net::WsSession<StreamItem>::start(ex, std::move(*ws), std::move(codec));
  std::unique_ptr<StreamingSession> s = std::make_unique<WsStreamingSession>(std::move(name), caps, std::move(core), ex);
  co_return s;
}

}  // namespace

// The connection and both of its tasks live on one I/O thread: each frame sent or read resumes
// its task in place, and the caller's thread only meets them at the two queues.
asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_ws_session(std::string name,
                                                                              const Capabilities& caps,
                                                                              std::string url, net::Headers headers,
                                                                              net::WsOptions options, WsCodec codec) {
  return net::on_io_thread(open_here(std::move(name), caps, std::move(url), std::move(headers), std::move(options),
                                     std::move(codec)));
}

}  // namespace nuvro::speech::remote
