#pragma once
// A stream read's result counts as delivered only once the code awaiting it has taken it
// (result(), or the await returning). Until then a cancel is accepted, and it, like a future
// dropped untaken, gives the result back to the front of the stream: a later read whose own
// result is not taken yet gives it instead (each such read's result moves down one place), else
// it goes to the first read of the stream still waiting for a caller, else to the stream's next
// read, at its call, before anything the stream holds. An await cut short after the result was
// set (asyncio.timeout, or wait_for, which is built on it, cancelling the awaiting task in the
// iteration that set the result) so loses nothing and reorders nothing, whatever other reads of
// the stream are under way. A read future Python let go of while it waits is nobody's: nothing is
// given to it, and the item its engine read takes goes back as an untaken one does.
//
// A read of a stream, keyed by the stream's returned slot (lock held):
//
//   std::uint64_t call = read_called(slot);                        // at the call, first
//   if (auto now = given_back_read(slot, call)) return *now;
//   ... then, with the stream's read turn held:
//   return hand_out(slot, convert(std::move(item)));
//
// In the completion of a read future (spawn_read_awaitable), what is handed out is held for that
// future to be taken; elsewhere (a future done at the call) it is delivered there and then. A
// waiting read given a result back is done with it; the item its task then takes goes back as a
// cancelled read's does (the bridge drops the completion of a done future; stream_read.hpp).
#include <cstdint>
#include <memory>
#include <optional>

#include "bindings/frame/python.hpp"

namespace nuvro::py {

// The identity of a stream's returned slot (where a read's item goes back): any pointer to it
// sharing the stream's ownership.
using SlotKey = std::shared_ptr<const void>;

// A read of `slot` called now: its place in call order, taken first thing in the call.
std::uint64_t read_called(const SlotKey& slot);

// `future` (a new reference, passed through; nullptr with an error set), the pending future of
// the read of `slot` called as `call`: a result given back while it waits is its, the first
// waiting read first. Lock held, on the future's loop's thread.
PyObject* read_waiting(const SlotKey& slot, std::uint64_t call, PyObject* future);

// A result given back to `slot`: the read called as `call` takes it at once, as a read future
// done with it (new reference; nullptr with an error set on failure). nullopt when there is none.
std::optional<PyObject*> given_back_read(const SlotKey& slot, std::uint64_t call);

// `result` (a new reference, or nullptr with an error set) as the outcome of a read of `slot`,
// passed through.
PyObject* hand_out(const SlotKey& slot, PyObject* result);

// A read future of `loop` done at the call with what `make()` hands out (through hand_out) as
// the outcome of the read called as `call`: held, as a lane read's result is, until the awaiting
// code takes it, so a cancel or a drop before then gives it back. New reference, or nullptr with
// an error set (what make took goes back through its claim). Lock held, on the loop's thread.
template <class Make>
PyObject* read_done_at_call(PyObject* loop, std::uint64_t call, Make&& make);

// ---- for the bridge --------------------------------------------------------------------

// A pending read future of `loop`: an asyncio.Future whose result, set, can still go back until
// taken. New reference, or nullptr with an error set. Lock held.
PyObject* new_read_future(PyObject* loop);

// While alive (lock held, on the loop's thread, around the completion of the read called as
// `call`): what hand_out hands out is held for taking, and the hold lands in `*hold`.
class HoldingFor {
 public:
  HoldingFor(Ref* hold, std::uint64_t call) noexcept;
  ~HoldingFor();
  HoldingFor(const HoldingFor&) = delete;
  HoldingFor& operator=(const HoldingFor&) = delete;

 private:
  Ref* prev_;
  std::uint64_t prev_call_;
};

// While alive (lock held): the stream read's items are taken in call order, so a result handed
// out has its read's place in the stream, whenever it reaches the loop.
class InCallOrder {
 public:
  InCallOrder() noexcept;
  ~InCallOrder();
  InCallOrder(const InCallOrder&) = delete;
  InCallOrder& operator=(const InCallOrder&) = delete;

 private:
  bool prev_;
};

// Gives `future`, a read future whose outcome was just set, the hold of that outcome. Lock held.
void bind_hold(PyObject* future, Ref hold);

// Sets `future` (stolen), a pending read future, to `result` (stolen; nullptr: the error set) and
// binds `hold`, what hand_out held of it: the future, or nullptr with an error set. Lock held.
PyObject* settle_read(PyObject* future, PyObject* result, Ref hold);

template <class Make>
PyObject* read_done_at_call(PyObject* loop, std::uint64_t call, Make&& make) {
  Ref fut = Ref::steal(new_read_future(loop));
  if (!fut) return nullptr;
  Ref hold;
  PyObject* r;
  {
    HoldingFor holding(&hold, call);
    r = make();
  }
  return settle_read(fut.release(), r, std::move(hold));
}

}  // namespace nuvro::py
