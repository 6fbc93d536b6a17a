#pragma once
// The live-session core the streaming engines share: one WebSocket connection, a writer task
// sending what the caller queues and a reader task turning the service's text messages into
// items. Engines supply the closing messages and the decoder; their texts stay theirs.
//
//   auto s = WsSession<Item>::start(ex, std::move(ws), codec);
//   co_await s.push({WsOut::Kind::Binary, pcm});   // false: the stream is closed
//   co_await s.finish();                            // closing messages, then the close frame
//   auto items = s.events();                        // once; ends after both tasks ended
//
// Writer: one message per queued item; the finish marker sends the closing messages, waits for
// the service to close (at most the connection's close time limit) and then sends the close
// frame if the connection is still open (failures ignored); the queue's end (`close`, the session dropped) sends the close
// frame after what is queued; a failed send ends it without one. Once the service's own close
// frame has been answered (WsStream::close_answered) sends fail at once, the writer goes on to
// the finish marker or the queue's end without lingering, and the close there drops the
// connection the service may still hold; so `finish` or `close` then ends the items at once. Reader: text → decoder (a
// decode error is one error item and reading goes on); binary ignored; a full item queue
// stops reading; a dropped receiver drops items while reading goes on. When the reader leaves
// its loop (the service closed, a read failed) it stops the writer at once, so a consumer
// never waits on a service that has gone. A send not done within `write_limit` (a service that
// stopped reading) drops the connection: the reader ends with one error item; so does a close
// frame the service leaves unanswered past the close time limit (kWsCloseTimedOut), and a
// protocol violation by the service, at once. A push that finds
// the queue full waits until the writer has drained it to half before queuing, so a fast
// producer meets the writer once per half queue instead of once per message.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/net/websocket.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::net {

struct WsOut {
  enum class Kind : std::uint8_t { Text, Binary };
  Kind kind = Kind::Binary;
  std::string data;
  // A binary message's bytes, shared with the caller instead of copied into `data`.
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

template <class Item>
struct WsSessionCodec {
  // Sent at the finish marker, before the close frame.
  std::vector<WsOut> closing;
  // One text message to its items (maybe none), or the error text of one error item.
  std::function<std::expected<std::vector<Item>, std::string>(const std::string&)> decode;
  // An error item from its text ("ws recv: ..." or the decoder's).
  std::function<Item(std::string)> error;
  // How long one send may take before the connection is dropped.
  std::chrono::milliseconds write_limit = std::chrono::seconds(30);
  // Optional: whether a text message that gave no items is the service's last, ending the
  // reading there (its close may follow late, or never).
  std::function<bool(const std::string&)> ends;
};

// The reader's error text after a send overran the codec's write limit.
inline constexpr std::string_view kWsWriteTimedOut = "ws recv: IO error: a send did not finish in time";

template <class Item>
class WsSession {
 public:
  static constexpr std::size_t kQueue = 64;
  // The most queued binary messages sent in one write.
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kBatchBytes = 256 * 1024;  // a batch stops growing past this

  WsSession() = default;
  WsSession(WsSession&&) noexcept = default;
  WsSession& operator=(WsSession&&) noexcept = default;

  static WsSession start(const boost::asio::any_io_executor& ex, WsStream ws, WsSessionCodec<Item> codec) {
    auto [out_tx, out_rx] = rt::mpsc::bounded<Queued>(kQueue);
    auto [item_tx, item_rx] = rt::mpsc::bounded<Item>(kQueue);
    auto [stop_tx, stop_rx] = rt::mpsc::bounded<char>(1);
    WsSession s;
    s.tx_ = std::move(out_tx);
    s.room_ = std::make_shared<Room>();
    s.slot_ = std::make_shared<Slot>();
    s.slot_->rx.emplace(std::move(item_rx));
    auto shared = std::make_shared<const WsSessionCodec<Item>>(std::move(codec));
    auto overran = std::make_shared<std::atomic<bool>>(false);
    s.reader_ = rt::spawn(ex, read_loop(std::move(ws), std::move(item_tx), std::move(stop_tx), std::move(stop_rx),
                                        std::move(out_rx), std::move(shared), std::move(overran), s.room_));
    return s;
  }

  // Queues one message, waiting for room; false when the writer has ended or `close` ran.
  boost::asio::awaitable<bool> push(WsOut m) {
    // Waiting before queuing: a cancelled push has queued nothing.
    for (;;) {
      auto wait = room_->wait_for_half();
      if (!wait) break;
      auto got = wait->recv();
      (void)co_await std::move(got);
    }
    // The writer has gone: what its queue would take now is never sent.
    if (!room_->add()) co_return false;
    auto op = tx_.send(Queued(std::move(m)));
    auto r = co_await std::move(op);
    if (!r) room_->taken();
    co_return r.has_value();
  }

  enum class TryPush : std::uint8_t { Queued, Full, Closed };
  // Queues one message if there is room now; Full leaves it to `push`.
  TryPush try_push(WsOut m) {
    if (!room_->add()) return TryPush::Closed;
    auto r = tx_.try_send(Queued(std::move(m)));
    if (r) return TryPush::Queued;
    room_->taken();
    return r.error().kind == rt::TrySendError<Queued>::Kind::Full ? TryPush::Full : TryPush::Closed;
  }

  // Queues the finish marker once; a later call, or one after `close`, does nothing.
  boost::asio::awaitable<void> finish() {
    if (finished_) co_return;
    finished_ = true;
    if (!room_->add()) co_return;
    auto op = tx_.send(Queued());
    auto r = co_await std::move(op);
    if (!r) room_->taken();
  }

  // Ends the queue for the writer after what it already holds; later pushes fail.
  void close() {
    finished_ = true;
    auto [tx, rx] = rt::mpsc::bounded<Queued>(1);
    tx_ = std::move(tx);  // the old sender goes, so the writer sees the end
  }

  bool finished() const { return finished_; }

  // The items in the reader's order, ending once both tasks ended. Handed out once: a later
  // call gets a receiver that ends at once.
  rt::mpsc::Receiver<Item> events() {
    if (slot_) {
      std::lock_guard lock(slot_->m);
      if (slot_->rx) {
        auto rx = std::move(*slot_->rx);
        slot_->rx.reset();
        return rx;
      }
    }
    auto [tx, rx] = rt::mpsc::bounded<Item>(1);
    return std::move(rx);
  }

 private:
  using Queued = std::optional<WsOut>;  // nullopt is the finish marker

  // What the queue holds (counted before each send, so never below the truth) and the one
  // push waiting for it to drain to half.
  struct Room {
    std::mutex m;
    std::size_t queued = 0;
    bool ended = false;
    std::optional<rt::oneshot::Sender<char>> waiter;

    // False once the writer has ended.
    bool add() {
      std::lock_guard lock(m);
      if (ended) return false;
      ++queued;
      return true;
    }
    std::size_t pending() {
      std::lock_guard lock(m);
      return queued;
    }
    void taken() {
      std::optional<rt::oneshot::Sender<char>> wake;
      {
        std::lock_guard lock(m);
        if (queued > 0) --queued;
        if (waiter && queued <= kQueue / 2) wake = std::exchange(waiter, std::nullopt);
      }
      if (wake) (void)wake->send(0);
    }
    void end() {
      std::optional<rt::oneshot::Sender<char>> wake;
      {
        std::lock_guard lock(m);
        ended = true;
        wake = std::exchange(waiter, std::nullopt);
      }
      // Dropped unsent outside the lock: the waiter sees the end.
    }
    // A receiver to wait on while the queue is over half full; nullopt when there is room.
    // Pushes queue up behind the session's control permit, so one waits at a time.
    std::optional<rt::oneshot::Receiver<char>> wait_for_half() {
      std::lock_guard lock(m);
      if (ended || queued < kQueue) return std::nullopt;
      auto [tx, rx] = rt::oneshot::channel<char>();
      waiter = std::move(tx);
      return std::move(rx);
    }
  };
  struct Slot {
    std::mutex m;
    std::optional<rt::mpsc::Receiver<Item>> rx;
  };

  // The write limit's watch over the writer's sends: one timer for all of them, armed for the
  // send in progress and moved on to the next one when it fires early, so a send costs no timer
  // of its own. Touched only from the writer's executor (the timer's handler runs there too).
  struct SendWatch {
    explicit SendWatch(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::optional<std::chrono::steady_clock::time_point> since;  // the send in progress began
    bool armed = false;
  };

  static void arm(const std::shared_ptr<SendWatch>& w, const WsStream& ws, std::chrono::milliseconds limit,
                  const std::shared_ptr<std::atomic<bool>>& overran) {
    w->armed = true;
    w->timer.expires_at(*w->since + limit);
    w->timer.async_wait([w, ws, limit, overran](const boost::system::error_code& ec) {
      w->armed = false;
      if (ec || !w->since) return;  // stopped, or no send now: the next one arms it again
      if (std::chrono::steady_clock::now() - *w->since < limit) {
        arm(w, ws, limit, overran);
        return;
      }
      overran->store(true);
      ws.abort();
    });
  }

  // One write under the write limit: past it the connection is dropped, which also ends the
  // reader's pending read.
  static boost::asio::awaitable<NetResult<void>> bounded(const WsStream& ws, boost::asio::awaitable<NetResult<void>> op,
                                                         std::chrono::milliseconds limit,
                                                         std::shared_ptr<std::atomic<bool>> overran,
                                                         const std::shared_ptr<SendWatch>& watch) {
    watch->since = std::chrono::steady_clock::now();
    if (!watch->armed) arm(watch, ws, limit, overran);
    NetResult<void> done;
    try {
      done = co_await std::move(op);
    } catch (const boost::system::system_error&) {
      watch->since.reset();
      // The drop cancels the write; any other cancellation is the caller's.
      if (!overran->load()) throw;
      done = transport_fail(std::string(kWsWriteTimedOut));
    }
    watch->since.reset();
    co_return done;
  }

  static boost::asio::awaitable<NetResult<void>> send_bounded(const WsStream& ws, WsOut m,
                                                              std::chrono::milliseconds limit,
                                                              std::shared_ptr<std::atomic<bool>> overran,
                                                              const std::shared_ptr<SendWatch>& watch) {
    auto op = m.kind == WsOut::Kind::Text ? ws.send_text(std::move(m.data))
              : m.bytes                   ? ws.send_binary(std::move(m.bytes))
                                          : ws.send_binary(std::move(m.data));
    auto sending = bounded(ws, std::move(op), limit, std::move(overran), watch);
    co_return co_await std::move(sending);
  }

  static boost::asio::awaitable<void> write_loop(WsStream ws, rt::mpsc::Receiver<Queued> rx,
                                                 rt::mpsc::Receiver<char> stop,
                                                 std::shared_ptr<const WsSessionCodec<Item>> codec,
                                                 std::shared_ptr<std::atomic<bool>> overran,
                                                 std::shared_ptr<Room> room) {
    auto watch = std::make_shared<SendWatch>(co_await boost::asio::this_coro::executor);
    struct Ended {
      Room& r;
      SendWatch& w;
      ~Ended() {
        r.end();
        w.timer.cancel();
      }
    } ended{*room, *watch};
    const std::optional<std::chrono::steady_clock::duration> no_limit;
    // Binary messages found queued behind one go out with it in one write (at most kBatch of
    // them), rather than one write each; anything else taken meanwhile waits its turn in `carry`.
    std::optional<Queued> carry;
    std::vector<WsOut> batch;
    std::vector<std::string_view> payloads;
    for (;;) {
      // The stop signal first: once the reader has gone nothing queued is worth sending.
      if (auto s = stop.try_recv(); !s && s.error() == rt::TryRecvError::Closed) break;
      std::optional<Queued> next = std::exchange(carry, std::nullopt);
      if (!next) {
        auto got = rx.try_recv();
        if (!got) {
          if (got.error() == rt::TryRecvError::Closed) break;  // the queue ended: close frame after what was queued
          // Nothing of ours to carry acknowledgements while the queue is empty: they go at once.
          ws.quick_acks(true);
          auto wait = rt::ready_any(no_limit, stop, rx);
          const std::size_t ready = co_await std::move(wait);
          ws.quick_acks(false);
          if (ready == 0) break;
          continue;
        }
        room->taken();
        next = std::move(*got);
      }
      if (!*next) {
        for (const auto& m : codec->closing) {
          auto op = send_bounded(ws, m, codec->write_limit, overran, watch);
          (void)co_await std::move(op);
        }
        // A service answers the closing messages with its last ones and then closes. Many take
        // a close frame as the end and drop what they still had to say, so ours waits for the
        // service's close (the reader's end) up to the close time limit.
        if (!codec->closing.empty() && !ws.close_answered()) {
          ws.quick_acks(true);  // the service's last messages must not wait for our acknowledgements
          const std::optional<std::chrono::steady_clock::duration> linger = ws.close_timeout();
          auto until = rt::ready_any(linger, stop);
          (void)co_await std::move(until);
        }
        break;
      }
      if ((**next).kind == WsOut::Kind::Binary) {
        batch.clear();
        batch.push_back(std::move(**next));
        std::size_t bytes = batch.back().bytes ? batch.back().bytes->size() : batch.back().data.size();
        while (batch.size() < kBatch && bytes < kBatchBytes) {
          auto more = rx.try_recv();
          if (!more) break;
          room->taken();
          if (!*more || (**more).kind != WsOut::Kind::Binary) {
            carry = std::move(*more);
            break;
          }
          batch.push_back(std::move(**more));
          bytes += batch.back().bytes ? batch.back().bytes->size() : batch.back().data.size();
        }
        if (batch.size() > 1) {
          payloads.clear();
          for (const auto& m : batch) {
            payloads.push_back(m.bytes ? std::string_view(reinterpret_cast<const char*>(m.bytes->data()), m.bytes->size())
                                       : std::string_view(m.data));
          }
          auto op = bounded(ws, ws.send_binaries(payloads), codec->write_limit, overran, watch);
          auto sent = co_await std::move(op);
          batch.clear();  // the bytes go back to their owners
          if (!sent && !ws.close_answered()) co_return;  // no close frame over a failed connection
          continue;
        }
        next.emplace(Queued(std::move(batch.front())));
        batch.clear();
      }
      auto op = send_bounded(ws, std::move(**next), codec->write_limit, overran, watch);
      auto sent = co_await std::move(op);
      // No close frame over a failed connection. After the service's close the writer waits for
      // the queue's end instead: that is when the connection it still holds goes.
      if (!sent && !ws.close_answered()) co_return;
    }
    room->end();  // nothing queued from here on would be sent
    auto closing = bounded(ws, ws.close(), codec->write_limit, overran, watch);
    (void)co_await std::move(closing);
  }

  // Sends one item, waiting for room; false when nobody receives any more.
  static boost::asio::awaitable<bool> emit(rt::mpsc::Sender<Item>& tx, Item item) {
    auto op = tx.send(std::move(item));
    auto r = co_await std::move(op);
    co_return r.has_value();
  }

  static boost::asio::awaitable<void> read_loop(WsStream ws,
                                                rt::mpsc::Sender<Item> tx, rt::mpsc::Sender<char> stop_tx,
                                                rt::mpsc::Receiver<char> stop_rx, rt::mpsc::Receiver<Queued> out_rx,
                                                std::shared_ptr<const WsSessionCodec<Item>> codec,
                                                std::shared_ptr<std::atomic<bool>> overran,
                                                std::shared_ptr<Room> room) {
    // The writer runs in the reader's strand: Beast's stream must never be driven from two
    // threads at once, even by one reader and one writer.
    const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
    auto writer =
        rt::spawn_in_strand(here, write_loop(ws, std::move(out_rx), std::move(stop_rx), codec, overran, std::move(room)));
    for (;;) {
      auto op = ws.recv();
      auto m = co_await std::move(op);
      if (overran->load()) {
        co_await emit(tx, codec->error(std::string(kWsWriteTimedOut)));
        break;
      }
      if (!m) {
        co_await emit(tx, codec->error(std::move(m.error().text)));
        break;
      }
      if (m->kind == WsMessage::Kind::Close) break;
      if (m->kind != WsMessage::Kind::Text) continue;
      auto items = codec->decode(m->data);
      if (!items) {
        co_await emit(tx, codec->error(std::move(items.error())));
        continue;
      }
      if (items->empty() && codec->ends && codec->ends(m->data)) break;
      for (auto& item : *items) {
        const bool taken = co_await emit(tx, std::move(item));
        if (!taken) break;  // the rest of this message's items go too
      }
    }
    stop_tx = {};  // the writer's stop signal: its channel ends
    auto join = writer.join();
    (void)co_await std::move(join);
  }

  rt::mpsc::Sender<Queued> tx_;
  std::shared_ptr<Room> room_;
  std::shared_ptr<Slot> slot_;
  rt::JoinHandle<void> reader_;  // dropping it leaves the reader running to its end
  bool finished_ = false;
};

}  // namespace nuvro::net
