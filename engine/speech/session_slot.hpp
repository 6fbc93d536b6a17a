#pragma once
// The holder of one streaming session behind a Python `StreamingSession`, shared by that object,
// its event iterators and the work they start, until `take` empties it for good (a voice
// session takes the engine session over).
//
// Two locks, so that a reader waiting for the next event never holds up the calls that make the
// event come, nor a push waiting for the service those that let it go on: the control permit
// (FIFO) is held only around one engine call (push, finish, close, emptying the slot); the reader
// lock (FIFO) is held by one reader while it waits for an item. The event stream is taken from the
// session when the slot is filled and kept, so a session that hands its stream out once gives
// every event to exactly one reader, in order, and no read needs the control permit.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/rt/fork.hpp"
#include "engine/rt/held.hpp"
#include "engine/rt/mutex.hpp"
#include "engine/speech/bytes_pool.hpp"
#include "engine/speech/engine.hpp"

namespace nuvro::speech {

// "StreamingSession was consumed (e.g. by VoiceSession.open)"
extern const std::string_view kSessionConsumed;
// "speech stream opened before fork"
extern const std::string_view kOpenedBeforeFork;

// A failure of a slot operation: the engine's error, or the slot was emptied (no engine error).
struct SlotError {
  std::optional<SttError> engine;
  // The engine error's display text, or kSessionConsumed.
  std::string text() const;
};

template <class T>
using SlotResult = std::expected<T, SlotError>;

// A slot that hands out readers' turns (next_event_held, try_take_turn) is owned by a shared_ptr
// (SessionSlotHandle): each turn shares it.
class SessionSlot : public std::enable_shared_from_this<SessionSlot> {
 public:
  explicit SessionSlot(std::unique_ptr<StreamingSession> session);

  // A copy of the session's capability record made when the slot was filled; answers at once
  // (no permit), so it works from any thread. SlotError once the slot is empty.
  SlotResult<Capabilities> capabilities() const;

  boost::asio::awaitable<SlotResult<void>> push_audio(SharedBytes chunk);
  // Without waiting: the push's outcome when nobody holds or waits for the control permit and
  // the session takes the chunk at once; nullopt when push_audio must do it.
  std::optional<SlotResult<void>> try_push_audio(const SharedBytes& chunk);
  boost::asio::awaitable<SlotResult<void>> finish();
  // An empty slot closes successfully: nothing is left to close.
  boost::asio::awaitable<SlotResult<void>> close();

  using NextEvent = SlotResult<std::optional<StreamEvent>>;

  // The next event, nullopt at the end of the stream. Readers take turns (FIFO); each item goes
  // to one of them. Cancellable: a cancelled wait takes nothing and releases both locks.
  boost::asio::awaitable<NextEvent> next_event();
  // Without waiting: what next_event would give when it is there already (no reader waits and
  // the stream holds an item or has ended); nullopt otherwise.
  std::optional<SlotResult<std::optional<StreamEvent>>> try_next_event();

  // A reader's turn held without a task: while it is held no other reader of this slot runs, so
  // its holder polls and waits for readiness itself. Released when destroyed. It keeps the slot:
  // the turn may outlive every other owner (a read's task ended, the session dropped) and must
  // still let go of the slot's lock.
  class ReadTurn {
   public:
    ReadTurn(ReadTurn&&) noexcept = default;
    ReadTurn& operator=(ReadTurn&& o) noexcept {
      guard_ = std::move(o.guard_);  // first: the lock let go while its slot is still held
      slot_ = std::move(o.slot_);
      return *this;
    }

   private:
    friend class SessionSlot;
    ReadTurn(std::shared_ptr<const SessionSlot> slot, rt::AsyncMutex::Guard g)
        : slot_(std::move(slot)), guard_(std::move(g)) {}
    std::shared_ptr<const SessionSlot> slot_;  // declared first, so destroyed after the guard
    rt::AsyncMutex::Guard guard_;
  };
  // next_event with the reader's turn still held (engine/rt/held.hpp); the item is always there.
  using Held = rt::Held<NextEvent, ReadTurn>;
  boost::asio::awaitable<Held> next_event_held();

  // The slot outcomes go back to (Held::back), as whoever holds the turn knows it.
  std::shared_ptr<const void> returned_slot() const { return returned_; }
  // The turn when no reader holds or waits for it.
  std::optional<ReadTurn> try_take_turn();
  // With the turn: what try_next_event gives, nullopt when nothing is there yet.
  std::optional<SlotResult<std::optional<StreamEvent>>> poll_event(const ReadTurn&);
  // An outcome poll_event gave, with its turn, as next_event_held hands one out.
  Held held(ReadTurn turn, NextEvent r) { return Held{returned_, std::move(turn), std::move(r)}; }
  // With the turn: `wake` is called once (on the session's home, any time later) when
  // poll_event may have an outcome, or when the slot is emptied. True when it may have one now
  // (nothing registered); nullopt when this session's stream cannot be waited on so (no home,
  // or a stream read by next_event alone).
  std::optional<bool> arm_event(const ReadTurn&, std::function<void()> wake);

  struct Taken {
    std::unique_ptr<StreamingSession> session;
    EventStreamHandle stream;  // the session's stream, taken when the slot was filled
  };
  // Empties the slot for good, under the control permit. nullopt when it was empty already.
  boost::asio::awaitable<std::optional<Taken>> take();

  bool consumed() const { return consumed_.load(std::memory_order_acquire); }

  // Filled in a process this one was forked from: its session's work ran on threads this process
  // does not have, so no call on it could ever end here (the caller refuses them with
  // kOpenedBeforeFork, and a close has nothing to do).
  bool opened_before_fork() const { return generation_ != rt::fork_generation(); }

  // A copy of a chunk to push, in a buffer this slot's earlier chunks may have used.
  SharedBytes copy_chunk(std::span<const std::uint8_t> bytes) { return chunks_.copy(bytes); }

  // The session's home (StreamingSession::home) when the slot was filled.
  const std::optional<boost::asio::any_io_executor>& home() const { return home_; }
  // Where calls on this slot are started: the home, else one strand over `base` made on first
  // use, so that calls begin (and take their place before the permits) in the order they were
  // made, whichever threads `base` has.
  boost::asio::any_io_executor calls_executor(const boost::asio::any_io_executor& base);

 private:
  // The stream, or null once the slot is empty.
  EventStreamHandle taken_stream() const;
  // With the reader's turn: the outcome given back, else the stream's next.
  boost::asio::awaitable<NextEvent> read_in_turn();
  // With the reader's turn: poll_event.
  std::optional<SlotResult<std::optional<StreamEvent>>> poll_in_turn();

  mutable rt::AsyncMutex control_;
  rt::AsyncMutex reader_;
  // Under reader_: an outcome given back by a reader that could not hand it on.
  std::shared_ptr<std::optional<NextEvent>> returned_ = std::make_shared<std::optional<NextEvent>>();
  std::unique_ptr<StreamingSession> session_;  // under control_
  EventStreamHandle stream_;                   // set when filled; moved out by take() (stream_m_)
  mutable std::mutex stream_m_;
  std::weak_ptr<rt::detail::Wakeup> armed_;  // the last arm_event's, fired when the slot is emptied (stream_m_)
  Capabilities caps_;
  std::optional<boost::asio::any_io_executor> home_;
  std::mutex serial_m_;
  std::optional<boost::asio::any_io_executor> serial_;  // under serial_m_
  std::atomic<bool> consumed_{false};
  std::uint64_t generation_ = rt::fork_generation();
  BytesPool chunks_;
};

using SessionSlotHandle = std::shared_ptr<SessionSlot>;

}  // namespace nuvro::speech
