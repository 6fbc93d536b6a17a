#pragma once
// The holder of one engine stream or realtime session behind its Python object, shared by that
// object, its iterators and the work they start.
//
// One FIFO lock guards the engine object; operations hold it across their engine call, so they
// reach the engine in the order they asked. `close` takes the object out first, so the slot is
// empty whatever the close does. An iterator (SlotReader) has a FIFO lock of its own: its draws
// take their items one at a time, and hold the slot lock only to check the slot and, on the
// first draw, to take their stream from `events`. A draw never holds the slot lock while it
// waits: an engine that speaks only after input would otherwise keep the push that makes the
// item come waiting behind it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/rt/fork.hpp"
#include "engine/rt/held.hpp"
#include "engine/rt/mutex.hpp"
#include "engine/tts/engine.hpp"
#include "engine/rt/ticket_gate.hpp"

namespace nuvro::tts {
using rt::TicketGate;

// "SynthesisStream was consumed or closed"
extern const std::string_view kStreamClosed;
// "RealtimeSession was consumed or closed"
extern const std::string_view kSessionClosed;
// "synthesis stream opened before fork", "realtime session opened before fork"
extern const std::string_view kStreamBeforeFork;
extern const std::string_view kSessionBeforeFork;

// A failure of a slot operation: the engine's error, or the slot was empty.
struct SlotError {
  std::optional<SttError> engine;
  std::string_view closed;
  // The engine error's display text, or the slot's closed message.
  std::string text() const { return engine ? engine->display() : std::string(closed); }
};

template <class T>
using SlotResult = std::expected<T, SlotError>;

template <class Engine>
class SlotReader;

namespace detail {
template <class H>
struct StreamItemOf;
template <class T>
struct StreamItemOf<std::shared_ptr<ItemStream<T>>> {
  using type = T;
};
}  // namespace detail

template <class Engine>
class EngineSlot {
 public:
  EngineSlot(std::unique_ptr<Engine> engine, std::string_view closed_message)
      : engine_(std::move(engine)), closed_(closed_message) {}

  // `(engine.*op)(args...)` under the lock, held until the engine call has completed.
  template <class... Params, class... Args>
  boost::asio::awaitable<SlotResult<void>> call(boost::asio::awaitable<SttResult<void>> (Engine::*op)(Params...),
                                                Args... args) {
    auto guard = co_await lock_.lock();
    if (!engine_) co_return closed();
    auto fut = ((*engine_).*op)(std::move(args)...);
    co_return from_engine(co_await std::move(fut));
  }

  // Takes the engine object out, then awaits its close. An empty slot closes successfully with
  // no engine call; a close cancelled after the take drops the object unclosed.
  boost::asio::awaitable<SlotResult<void>> close() {
    auto guard = co_await lock_.lock();
    std::unique_ptr<Engine> engine = std::move(engine_);
    if (!engine) co_return SlotResult<void>{};
    auto fut = engine->close();
    co_return from_engine(co_await std::move(fut));
  }

  std::string_view closed_message() const { return closed_; }

  // Filled in a process this one was forked from: the engine object's work ran on threads this
  // process does not have, so a call could wait for ever here. The caller refuses each with
  // `before_fork_message()` (a close has nothing to do).
  bool opened_before_fork() const { return generation_ != rt::fork_generation(); }
  static std::string_view before_fork_message() {
    return std::is_same_v<Engine, RealtimeSession> ? kSessionBeforeFork : kStreamBeforeFork;
  }

 private:
  friend class SlotReader<Engine>;

  std::unexpected<SlotError> closed() const { return std::unexpected(SlotError{std::nullopt, closed_}); }
  static SlotResult<void> from_engine(SttResult<void> r) {
    if (!r) return std::unexpected(SlotError{std::move(r.error()), {}});
    return {};
  }

  rt::AsyncMutex lock_;
  std::unique_ptr<Engine> engine_;  // under lock_
  std::string_view closed_;
  std::uint64_t generation_ = rt::fork_generation();
};

// One iterator over a slot's engine object. Its draws take their turn when they are asked for
// (`ticket`), so draws started at once get the elements in call order. It takes its own stream from `events` on its
// first draw and keeps it; a kept stream owns its share of the engine's queue, so it is safe
// to keep after `close` destroyed the engine object. Every draw checks the slot first: after
// `close` each one fails with the closed message, kept stream or not.
template <class Engine>
class SlotReader {
 public:
  using StreamHandle = decltype(std::declval<Engine&>().events());
  using Item = typename detail::StreamItemOf<StreamHandle>::type;
  using DrawResult = SlotResult<std::optional<Item>>;

  using Ticket = TicketGate::Ticket;

  // A drawn element with the reader's turn still held (engine/rt/held.hpp); always there.
  using Draw = rt::Held<DrawResult, TicketGate::Pass>;

  explicit SlotReader(std::shared_ptr<EngineSlot<Engine>> slot) : slot_(std::move(slot)) {}

  const EngineSlot<Engine>& slot() const { return *slot_; }

  // A place for one draw, taken when the draw is asked for.
  Ticket ticket() { return reader_.ticket(); }

  // The next element: an item, nullopt at the end (and at every draw after it), or an error
  // item, which fails this draw only. A cancelled wait takes nothing and releases both locks.
  static boost::asio::awaitable<Draw> draw(std::shared_ptr<SlotReader> self, Ticket ticket) {
    auto turn = self->reader_.enter(std::move(ticket));
    auto reading = co_await std::move(turn);
    auto op = self->pull();
    DrawResult r = co_await std::move(op);
    std::shared_ptr<std::optional<DrawResult>> back(self, &self->returned_);
    co_return Draw{std::move(back), std::move(reading), std::move(r)};
  }

  // A draw that needs no wait: when no draw holds or waits for the turn and the element is at
  // hand (given back, queued, the end, or the slot closed); nullopt otherwise.
  static std::optional<Draw> try_draw(std::shared_ptr<SlotReader> self) {
    auto reading = self->reader_.try_enter();
    if (!reading) return std::nullopt;
    std::optional<DrawResult> r = self->try_pull();
    if (!r) return std::nullopt;
    std::shared_ptr<std::optional<DrawResult>> back(self, &self->returned_);
    return Draw{std::move(back), std::move(*reading), std::move(*r)};
  }

  // Where a draw's element goes back (Draw::back), as whoever holds the turn knows it.
  static std::shared_ptr<const void> returned_slot(const std::shared_ptr<SlotReader>& self) {
    return std::shared_ptr<const void>(self, &self->returned_);
  }

  // `draw` for a caller that cannot be cancelled between the element and its use.
  boost::asio::awaitable<DrawResult> next() {
    auto turn = reader_.enter(reader_.ticket());
    auto reading = co_await std::move(turn);
    auto op = pull();
    co_return co_await std::move(op);
  }

 private:
  // Under reader_.
  boost::asio::awaitable<DrawResult> pull() {
    StreamHandle stream;
    {
      auto guard = co_await slot_->lock_.lock();
      if (!slot_->engine_) co_return slot_->closed();
      if (returned_) {
        DrawResult r = std::move(*returned_);
        returned_.reset();
        co_return r;
      }
      if (!stream_ && !ended_) stream_ = slot_->engine_->events();
      stream = stream_;
    }
    if (ended_ || !stream) co_return std::optional<Item>{};
    auto fut = stream->next();
    auto element = co_await std::move(fut);
    if (!element) {
      // Remembered: the stream is let go and later draws end without asking it again.
      ended_ = true;
      stream_.reset();
      co_return std::optional<Item>{};
    }
    if (!*element) co_return std::unexpected(SlotError{std::move(element->error()), {}});
    co_return std::optional<Item>(std::move(**element));
  }

  // pull without waiting: nullopt when it would wait (for the slot lock or the next element).
  std::optional<DrawResult> try_pull() {
    StreamHandle stream;
    {
      auto guard = slot_->lock_.try_lock();
      if (!guard) return std::nullopt;
      if (!slot_->engine_) return DrawResult(slot_->closed());
      if (returned_) return std::exchange(returned_, std::nullopt);
      if (!stream_ && !ended_) stream_ = slot_->engine_->events();
      stream = stream_;
    }
    if (ended_ || !stream) return DrawResult(std::optional<Item>{});
    auto element = stream->try_next();
    if (!element) return std::nullopt;
    if (!*element) {
      ended_ = true;
      stream_.reset();
      return DrawResult(std::optional<Item>{});
    }
    if (!**element) return DrawResult(std::unexpected(SlotError{std::move((*element)->error()), {}}));
    return DrawResult(std::optional<Item>(std::move(***element)));
  }

  std::shared_ptr<EngineSlot<Engine>> slot_;
  TicketGate reader_;
  StreamHandle stream_;                   // under reader_
  bool ended_ = false;                    // under reader_
  std::optional<DrawResult> returned_;    // under reader_: given back by a draw not handed on
};

using StreamSlot = EngineSlot<SynthesisStream>;
using StreamSlotHandle = std::shared_ptr<StreamSlot>;
using SessionSlot = EngineSlot<RealtimeSession>;
using SessionSlotHandle = std::shared_ptr<SessionSlot>;
using ChunkReader = SlotReader<SynthesisStream>;
using ChunkReaderHandle = std::shared_ptr<ChunkReader>;
using EventReader = SlotReader<RealtimeSession>;
using EventReaderHandle = std::shared_ptr<EventReader>;

}  // namespace nuvro::tts
