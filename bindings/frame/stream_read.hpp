#pragma once
// Reads of an engine stream that may be cancelled after they took their item.
//
// A read's awaitable can be cancelled after the engine handed the read its item but before the
// result was set: the task was past its last wait, or its completion was already queued for the
// loop. The bridge then drops the completion unrun. The item must not go with it, so a read
// carries it in a Claim: dropped untaken, the claim puts the item back in the stream's returned
// slot before the stream's read turn passes on, and the next read takes it first. Reads of one
// stream take turns, so at most one item is ever on its way and the order holds.
//
// A stream the binding owns keeps a StreamReads (the turn, taken in call order, and the slot):
//
//   return spawn_read(reads_of(s), [s] { return rt::mpsc::try_next(s->rx); },  // queued: done now
//                     [s] { return s->rx.recv(); },                            // else on a lane
//                     [](std::optional<Event>&& e) -> PyObject* { ... });      // lock held
//
// A read whose item is already queued, with no earlier read of the stream under way, finishes at
// the call (a read future done already, as asyncio.Queue.get gives its item without waiting);
// only a read of an empty stream, or one behind another read, waits on a lane.
//
// An engine stream with a turn of its own hands out its turn and slot (rt::Held); the binding
// completes with claimed(claim_held(...), convert).
//
// A read's result is the caller's only once the awaiting code takes it (bindings/frame/read_hold.hpp):
// a result given back untaken is what the stream's next read gives, at its call.
#include <cstdint>
#include <memory>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/read_hold.hpp"
#include "bindings/frame/before_fork.hpp"
#include "engine/rt/fork.hpp"
#include "engine/rt/held.hpp"
#include "engine/rt/ticket_gate.hpp"

namespace nuvro::py {

// Where a read's item goes back: read first by the stream's next read. Touched only by the
// holder of the stream's read turn.
template <class Item>
using ReturnedSlot = std::shared_ptr<std::optional<Item>>;

// An item a read took (nullopt: the stream's end), on its way to the caller with the stream's
// read turn (`Turn`: whatever holds it, let go when destroyed). `take` hands the item on and lets
// the turn go; dropped untaken, the claim gives the item back first.
template <class Item, class Turn>
class Claim {
 public:
  Claim(ReturnedSlot<Item> back, Turn turn, std::optional<Item> item)
      : back_(std::move(back)), turn_(std::move(turn)), item_(std::move(item)) {}
  Claim(Claim&& o) noexcept
      : back_(std::move(o.back_)), turn_(std::exchange(o.turn_, std::nullopt)),
        item_(std::exchange(o.item_, std::nullopt)) {}
  Claim& operator=(Claim&&) = delete;
  ~Claim() {
    if (back_ && item_) *back_ = std::move(item_);
  }

  std::optional<Item> take() {
    std::optional<Item> item = take_item();
    release();
    return item;
  }

  // The stream's returned slot.
  SlotKey slot() const { return back_; }
  // The item, the turn still held.
  std::optional<Item> take_item() { return std::exchange(item_, std::nullopt); }
  // Lets the turn go.
  void release() {
    turn_.reset();  // first: back_ may hold the last reference to what owns the turn
    back_.reset();
  }

 private:
  ReturnedSlot<Item> back_;  // declared first: the stream stays until the turn has passed on
  std::optional<Turn> turn_;
  std::optional<Item> item_;
};

// The claim of what an engine stream handed out with its turn.
template <class Item, class Turn>
Claim<Item, Turn> claim_held(rt::Held<Item, Turn>&& held) {
  return Claim<Item, Turn>(std::move(held.back), std::move(held.turn), std::move(held.item));
}

// The completion of a read that claimed its item: `convert(std::optional<Item>&&)` makes the
// result on the loop's thread, lock held (nullptr with an error set on failure), handed out
// before the turn passes on.
template <class Item, class Turn, class Convert>
PyCompletion claimed(Claim<Item, Turn> claim, Convert convert) {
  return PyCompletion([claim = std::move(claim), convert = std::move(convert)]() mutable -> PyObject* {
    PyObject* r = hand_out(claim.slot(), convert(claim.take_item()));
    claim.release();
    return r;
  });
}

// A read that found its item at hand, finished at the call: a read future done with
// `convert(item)`, held until the awaiting code takes it (a cancel or a drop gives it back to the
// front of the stream, read_hold.hpp). New reference, or nullptr with an error set.
template <class Item, class Turn, class Convert>
PyObject* claimed_at_call(PyObject* loop, std::uint64_t call, Claim<Item, Turn> claim, Convert& convert) {
  return read_done_at_call(loop, call, [&]() -> PyObject* {
    PyObject* r = hand_out(claim.slot(), convert(claim.take_item()));
    claim.release();
    return r;
  });
}

// One read of the stream whose returned slot is `slot`: a result given back is taken first; else
// `now()` (lock held, on the caller's thread) gives the claim of an item already at hand when no
// earlier read of the stream is under way, and the read finishes at the call; else
// `spawn(call)` starts it (spawn_called_read). New reference, or nullptr with an error set.
template <class Now, class Convert, class Spawn>
PyObject* read_at_call_or(const SlotKey& slot, Now now, Convert convert, Spawn spawn) {
  Ref loop = running_loop();
  if (!loop) return nullptr;
  const std::uint64_t call = read_called(slot);
  if (auto given = given_back_read(slot, call)) return *given;
  if (auto claim = now()) return claimed_at_call(loop.get(), call, std::move(*claim), convert);
  return spawn(call);
}

// The reads of a stream the binding owns: their turns in call order, and the returned slot.
//
// In a forked child, a read of the parent's that was under way at the fork holds or waits for the
// turn for good (its thread is not there): the child's reads take turns afresh, at a gate of their
// own.
template <class Item>
class StreamReads {
 public:
  using Pass = rt::TicketGate::Pass;
  using Claimed = Claim<Item, Pass>;

  // A place for one read, taken at the call.
  rt::TicketGate::Ticket ticket() { return gate_->ticket(); }

  // Without waiting, when no read holds, waits for or will take the turn: the turn, with the
  // item given back if there is one. nullopt when another read comes first.
  // Also nullopt while an item a lane read took has not reached the loop (taking one now would
  // overtake it).
  std::optional<std::pair<Pass, std::optional<Item>>> try_enter() {
    auto pass = gate_->try_enter();
    if (!pass || in_flight()) return std::nullopt;
    return std::pair<Pass, std::optional<Item>>(std::move(*pass), take_returned());
  }

  // Items lane reads took whose completion has not yet run on the loop.
  bool in_flight() const { return in_flight_.load(std::memory_order_acquire) > 0; }

  // Waits for the ticket's turn, then takes the item given back, else awaits `next()` (an
  // awaitable of std::optional<Item>; nullopt at the end); the item counts as in flight. The
  // turn comes with it, to be let go once the read's completion is queued for the loop: the
  // next read then need not wait for this one's completion to run there, and completes after
  // it. Cancellable up to the item.
  template <class Next>
  static asio::awaitable<std::pair<Pass, std::optional<Item>>> take(std::shared_ptr<StreamReads> self,
                                                                    rt::TicketGate::Ticket ticket, Next next) {
    auto enter = self->gate_->enter(std::move(ticket));
    Pass pass = co_await std::move(enter);
    std::optional<Item> item = self->take_returned();
    if (!item) {
      auto op = next();
      item = co_await std::move(op);
    }
    self->in_flight_.fetch_add(1, std::memory_order_acq_rel);
    co_return std::pair<Pass, std::optional<Item>>(std::move(pass), std::move(item));
  }

  // An item in flight reached the loop, or went back.
  void landed() { in_flight_.fetch_sub(1, std::memory_order_acq_rel); }

  // An item `take` gave that reached no caller, for the next read to take first, whatever holds
  // the turn.
  void put_back(Item item) {
    std::lock_guard lk(dropped_m_);
    dropped_.push_back(std::move(item));
    has_dropped_.store(true, std::memory_order_release);
  }

  // The claim of an item taken with `pass` (from try_enter).
  static Claimed claim_with(std::shared_ptr<StreamReads> self, Pass pass, std::optional<Item> item) {
    ReturnedSlot<Item> back(self, &self->returned_);
    return Claimed(std::move(back), std::move(pass), std::move(item));
  }

  // The returned slot.
  static SlotKey slot(const std::shared_ptr<StreamReads>& self) { return ReturnedSlot<Item>(self, &self->returned_); }

  // Made in the process this one was forked from.
  bool made_before_fork() const { return made_in_ != rt::fork_generation(); }

 private:
  // With the turn held: the item given back, if any.
  std::optional<Item> take_returned() {
    if (returned_) return std::exchange(returned_, std::nullopt);
    if (!has_dropped_.load(std::memory_order_acquire)) [[likely]]
      return std::nullopt;
    std::lock_guard lk(dropped_m_);
    if (dropped_.empty()) return std::nullopt;
    std::optional<Item> item(std::move(dropped_.front()));
    dropped_.pop_front();
    has_dropped_.store(!dropped_.empty(), std::memory_order_release);
    return item;
  }

  rt::ForkLocal<rt::TicketGate> gate_;
  const std::uint64_t made_in_ = rt::fork_generation();
  std::optional<Item> returned_;  // under gate_
  std::mutex dropped_m_;
  std::deque<Item> dropped_;  // put back without the turn
  std::atomic<bool> has_dropped_{false};
  std::atomic<int> in_flight_{0};
};

template <class Item>
using StreamReadsRef = std::shared_ptr<StreamReads<Item>>;

// The reads of a stream state holding them as `reads`, sharing the state's ownership.
template <class State>
auto reads_of(const std::shared_ptr<State>& s) {
  using Reads = std::remove_reference_t<decltype(s->reads)>;
  return std::shared_ptr<Reads>(s, &s->reads);
}

namespace detail {
// What a lane read took, in flight to the loop: dropped unconverted (its loop gone), it goes back
// to the stream.
template <class Item>
struct TakenItem {
  StreamReadsRef<Item> reads;
  std::optional<Item> item;
  TakenItem(StreamReadsRef<Item> r, std::optional<Item> i) : reads(std::move(r)), item(std::move(i)) {}
  TakenItem(TakenItem&& o) noexcept : reads(std::move(o.reads)), item(std::exchange(o.item, std::nullopt)) {}
  TakenItem& operator=(TakenItem&&) = delete;
  ~TakenItem() {
    if (!reads) return;
    if (item) reads->put_back(std::move(*item));
    reads->landed();
  }
};

// The turn a lane read took its item in, let go once its completion is queued; the stream stays
// until then (declared first: destroyed after the turn has passed on).
template <class Item>
struct PassOn {
  StreamReadsRef<Item> reads;
  typename StreamReads<Item>::Pass pass;
  PassOn(StreamReadsRef<Item> r, typename StreamReads<Item>::Pass p) : reads(std::move(r)), pass(std::move(p)) {}
  PassOn(PassOn&&) noexcept = default;
  PassOn& operator=(PassOn&&) = delete;
  ~PassOn() { pass.leave(); }
  void operator()() { pass.leave(); }
};

template <class Item, class Next, class Convert>
asio::awaitable<PyCompletion> read_task(StreamReadsRef<Item> reads, rt::TicketGate::Ticket ticket, Next next,
                                        Convert convert) {
  auto op = StreamReads<Item>::take(reads, std::move(ticket), std::move(next));
  auto [pass, item] = co_await std::move(op);
  TakenItem<Item> taken(std::move(reads), std::move(item));
  after_queued(PassOn<Item>{taken.reads, std::move(pass)});
  co_return PyCompletion([taken = std::move(taken), convert = std::move(convert)]() mutable -> PyObject* {
    // Converted (what the end is too), the item is the read's: held by the bridge until taken,
    // in its place in the stream.
    InCallOrder in_call_order;
    PyObject* r = hand_out(StreamReads<Item>::slot(taken.reads), convert(std::exchange(taken.item, std::nullopt)));
    StreamReadsRef<Item>(std::move(taken.reads))->landed();
    return r;
  });
}
}  // namespace detail

// One read of `reads`: the item given back, else, when no earlier read is under way, the one
// `try_next()` finds queued (a std::optional<std::optional<Item>>: nullopt when nothing is there
// yet, an empty inner one at the end) finishes the read at the call; else a lane awaits `next()`
// (which must keep what it reads alive: it captures the stream's state) in the read's turn.
// `convert(std::optional<Item>&&)` makes the result, lock held. The awaitable (new reference),
// or nullptr with the Python error set. Lock held.
//
// `in_child`, when not empty: the stream is fed by work that runs on the threads of the process
// that made it; in a forked child, a read that finds nothing at hand is refused with it at once
// (RuntimeError) instead of waiting for what never comes.
template <class Item, class TryNext, class Next, class Convert>
PyObject* spawn_read(StreamReadsRef<Item> reads, TryNext try_next, Next next, Convert convert,
                     std::string_view in_child = {}) {
  const SlotKey slot = StreamReads<Item>::slot(reads);
  using Claimed = typename StreamReads<Item>::Claimed;
  auto now = [&]() -> std::optional<Claimed> {
    auto entered = reads->try_enter();
    if (!entered) return std::nullopt;
    std::optional<std::optional<Item>> got;
    if (entered->second) got.emplace(std::move(entered->second));
    else got = try_next();
    if (!got) return std::nullopt;  // the turn passes on here, before the lane read takes its ticket
    return StreamReads<Item>::claim_with(reads, std::move(entered->first), std::move(*got));
  };
  // Items of earlier reads whose completions wait for the loop are completed first, in their
  // order, so that this read, taking the next item at the call, comes after them.
  if (reads->in_flight()) complete_queued_now();
  InCallOrder in_call_order;
  return read_at_call_or(slot, now, convert, [&](std::uint64_t call) -> PyObject* {
    if (!in_child.empty() && reads->made_before_fork()) return answered_before_fork(in_child);
    auto ticket = reads->ticket();
    return spawn_called_read(slot, call, detail::read_task<Item>(reads, std::move(ticket), std::move(next),
                                                                 std::move(convert)));
  });
}

}  // namespace nuvro::py
