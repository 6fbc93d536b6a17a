#include "bindings/frame/read_hold.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include <structmember.h>

#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/panic.hpp"
#include "bindings/frame/ready.hpp"

namespace nuvro::py {
namespace {

// ---- what each stream's returned slot has on its way ----------------------------------------

struct Given {
  PyHandle outcome;
  bool raised = false;  // `outcome` is an exception to raise
};

struct Waiting {
  std::uint64_t call;
  PyHandle future;  // a weak reference to the read's future
};

struct Hold;

struct SlotState {
  std::weak_ptr<const void> owner;
  // Results given back, by their place in the stream: the oldest goes first.
  std::map<std::uint64_t, Given> given;
  std::vector<Waiting> waiting;  // reads whose future may still wait, in call order
  std::map<std::uint64_t, Hold*> open;  // results set and not taken yet, by their read's call
};

// Under the lock. Keyed by the slot's address; the owner tells a slot that took a freed one's.
constinit std::unordered_map<const void*, SlotState>* g_slots = nullptr;
constinit std::uint64_t g_last_serial = 0;  // of holds and calls alike
constinit std::size_t g_prune_at = 64;

bool same_owner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

SlotState* find_state(const void* key, const std::weak_ptr<const void>& owner) {
  if (!g_slots) return nullptr;
  auto it = g_slots->find(key);
  if (it == g_slots->end() || it->second.owner.expired() || !same_owner(it->second.owner, owner)) return nullptr;
  return &it->second;
}

SlotState& state_of(const SlotKey& slot) {
  if (!g_slots) g_slots = new std::unordered_map<const void*, SlotState>;
  if (g_slots->size() > g_prune_at) {
    std::erase_if(*g_slots, [](const auto& kv) { return kv.second.owner.expired(); });
    g_prune_at = std::max<std::size_t>(64, 2 * g_slots->size());
  }
  SlotState& st = (*g_slots)[slot.get()];
  std::weak_ptr<const void> owner = slot;
  if (st.owner.expired() || !same_owner(st.owner, owner)) {
    st = SlotState{};
    st.owner = std::move(owner);
  }
  return st;
}

// ---- a result set on a read future and not taken yet ----------------------------------------

struct Hold {
  const void* key;
  std::weak_ptr<const void> owner;
  std::uint64_t order;  // its place in the stream
  std::uint64_t call;   // the read's place in call order
  PyHandle outcome;
  bool raised;
  enum class State { Open, Taken, GivenBack } state = State::Open;
  PyHandle cancel_message;  // of the cancel that gave it back
  bool moved = false;  // the outcome is no longer the one its future was set to
};

constexpr const char* kHoldName = "nuvro_agents.read_hold";

// Off the stream's list of results not taken yet.
void forget(Hold& h) {
  SlotState* st = find_state(h.key, h.owner);
  if (!st) return;
  auto it = st->open.find(h.call);
  if (it != st->open.end() && it->second == &h) st->open.erase(it);
}

void taken(Hold& h) {
  forget(h);
  h.state = Hold::State::Taken;
  h.outcome.reset();
}

void serve_waiting(const SlotKey& slot);

// Back to the front of the stream: a result never taken is never dropped. Later reads whose
// results are not taken yet each take the one before theirs, so that reads keep getting the
// stream's items in call order, and the last of them goes back for the first read that has no
// item yet. False when the stream is gone.
bool give_back(Hold& h) {
  SlotState* st = find_state(h.key, h.owner);
  if (!st) return false;
  forget(h);
  Given carry{std::move(h.outcome), h.raised};
  std::uint64_t order = h.order;
  for (auto it = st->open.upper_bound(h.call); it != st->open.end(); ++it) {
    Hold& later = *it->second;
    if (later.order < order) continue;
    std::swap(later.outcome, carry.outcome);
    std::swap(later.raised, carry.raised);
    std::swap(later.order, order);
    later.moved = true;
  }
  st->given[order] = std::move(carry);
  h.state = Hold::State::GivenBack;
  return true;
}

// Gives back, then hands it to a read already waiting, if one is.
void give_back_and_serve(Hold& h) {
  if (!give_back(h)) return;
  if (SlotKey slot = h.owner.lock()) serve_waiting(slot);
}

void destroy_hold(PyObject* capsule) {
  auto* h = static_cast<Hold*>(PyCapsule_GetPointer(capsule, kHoldName));
  if (!h) {
    PyErr_Clear();
    return;
  }
  // The future went untaken: what it held goes back.
  if (h->state == Hold::State::Open) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // a future may go while an error is on its way
    give_back_and_serve(*h);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
  }
  delete h;
}

thread_local Ref* t_holding = nullptr;
thread_local std::uint64_t t_holding_call = 0;
thread_local std::uint64_t t_holding_order = 0;  // the place of a result handed out again (0: a new one)
thread_local bool t_in_call_order = false;

// Sets `fut` (pending, of the running loop) to `g`, given back at `order`, for the read called as
// `call`: held as any read's result until taken. False with an error set on failure.
bool settle_with(PyObject* fut, const SlotKey& slot, std::uint64_t call, std::uint64_t order, Given g) {
  Ref hold;
  PyObject* r;
  {
    HoldingFor holding(&hold, call);
    const std::uint64_t outer = std::exchange(t_holding_order, order);
    if (g.raised) {
      raise_exception(g.outcome.get());
      r = hand_out(slot, nullptr);
    } else {
      r = hand_out(slot, Py_NewRef(g.outcome.get()));
    }
    t_holding_order = outer;
  }
  Ref settled = Ref::steal(settle_read(Py_NewRef(fut), r, std::move(hold)));
  return bool(settled);
}

bool future_done(PyObject* fut);

// A pending read future held only by `held` (a reference of the caller's) and by the bridge call
// that completes it: Python let go of it, so nobody can take what it would be given.
bool dropped_by_python(const Ref& held) { return Py_REFCNT(held.get()) <= 2; }

// What a weak reference refers to (new reference), or nullptr when it is gone. Leaves no error set.
Ref weak_target(PyObject* weak) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* raw = nullptr;
  if (PyWeakref_GetRef(weak, &raw) < 0) PyErr_Clear();
  return Ref::steal(raw);
#else
  PyObject* raw = PyWeakref_GetObject(weak);
  return Ref::borrow(raw == Py_None ? nullptr : raw);
#endif
}

// The first read of `slot` still waiting for a caller (new reference) and its call, dropping the
// reads found done, gone or dropped on the way; nullptr when there is none. A dropped read's own
// item, when it comes, goes back as an untaken one does.
std::pair<Ref, std::uint64_t> first_waiting(const SlotKey& slot) {
  for (;;) {
    SlotState* st = find_state(slot.get(), slot);
    if (!st || st->waiting.empty()) return {};
    PyObject* weak = st->waiting.front().future.get();
    const std::uint64_t call = st->waiting.front().call;
    Ref fut = weak_target(weak);
    if (fut && !future_done(fut.get()) && !dropped_by_python(fut)) return {std::move(fut), call};
    st = find_state(slot.get(), slot);
    if (st && !st->waiting.empty() && st->waiting.front().call == call) st->waiting.erase(st->waiting.begin());
  }
}

PyObject* serve_later(PyObject* capsule, PyObject*) {
  auto* weak = static_cast<std::weak_ptr<const void>*>(PyCapsule_GetPointer(capsule, "nuvro_agents.read_slot"));
  if (!weak) return nullptr;
  if (SlotKey slot = weak->lock()) serve_waiting(slot);
  Py_RETURN_NONE;
}

constinit PyMethodDef g_serve_later = {"_nuvro_serve_waiting_read", serve_later, METH_NOARGS, nullptr};

// Hands the results given back to the reads that wait, oldest first, on the loop of those reads
// (later, there, when this is another thread). Leaves no error set.
void serve_waiting(const SlotKey& slot) {
  for (;;) {
    SlotState* st = find_state(slot.get(), slot);
    if (!st || st->given.empty()) return;
    auto [fut, call] = first_waiting(slot);
    if (!fut) return;
    Ref loop = Ref::steal(PyObject_CallMethod(fut.get(), "get_loop", nullptr));
    Ref running = running_loop();
    if (!running) PyErr_Clear();
    if (!loop || loop.get() != running.get()) {
      Ref weak = loop ? Ref::steal(PyCapsule_New(new std::weak_ptr<const void>(slot), "nuvro_agents.read_slot",
                                                 [](PyObject* c) {
                                                   delete static_cast<std::weak_ptr<const void>*>(
                                                       PyCapsule_GetPointer(c, "nuvro_agents.read_slot"));
                                                 }))
                      : Ref();
      Ref fn = weak ? Ref::steal(PyCFunction_New(&g_serve_later, weak.get())) : Ref();
      Ref r = fn ? Ref::steal(PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "O", fn.get())) : Ref();
      if (!r) PyErr_Clear();  // a loop closed: its reads wait no more, and the next read takes it
      return;
    }
    st = find_state(slot.get(), slot);
    if (!st || st->given.empty()) return;
    auto first = st->given.begin();
    const std::uint64_t order = first->first;
    Given g = std::move(first->second);
    st->given.erase(first);
    std::erase_if(st->waiting, [call](const Waiting& w) { return w.call == call; });
    if (!settle_with(fut.get(), slot, call, order, std::move(g))) PyErr_WriteUnraisable(fut.get());
  }
}

}  // namespace

std::uint64_t read_called(const SlotKey& slot) {
  (void)state_of(slot);
  return ++g_last_serial;
}

std::optional<PyObject*> given_back_read(const SlotKey& slot, std::uint64_t call) {
  SlotState* st = find_state(slot.get(), slot);
  if (!st || st->given.empty()) return std::nullopt;
  Ref loop = running_loop();
  if (!loop) return nullptr;
  Ref fut = Ref::steal(new_read_future(loop.get()));
  if (!fut) return nullptr;
  st = find_state(slot.get(), slot);  // making the future can run Python code
  if (!st || st->given.empty()) return std::nullopt;
  auto first = st->given.begin();
  const std::uint64_t order = first->first;
  Given g = std::move(first->second);
  st->given.erase(first);
  if (!settle_with(fut.get(), slot, call, order, std::move(g))) return nullptr;
  return fut.release();
}

PyObject* read_waiting(const SlotKey& slot, std::uint64_t call, PyObject* future) {
  if (!future) return nullptr;
  Ref weak = Ref::steal(PyWeakref_NewRef(future, nullptr));
  if (!weak) {
    Py_DECREF(future);
    return nullptr;
  }
  SlotState& st = state_of(slot);
  if (st.waiting.size() >= 8) {
    // Most reads are done by the time the next one is called.
    std::erase_if(st.waiting, [](const Waiting& w) {
      Ref f = weak_target(w.future.get());
      return !f || future_done(f.get());
    });
  }
  SlotState& now = state_of(slot);
  now.waiting.push_back(Waiting{call, PyHandle::from(std::move(weak))});
  if (!now.given.empty()) serve_waiting(slot);  // given back while the read was being made
  return future;
}

PyObject* hand_out(const SlotKey& slot, PyObject* result) {
  if (!t_holding) return result;
  PyObject* exc = result ? nullptr : take_exception();
  if (!result && !exc) return nullptr;
  // A new result's place in the stream: its read's in call order where reads take the stream's
  // items in call order (whichever of them reaches the loop first), else when it is handed out.
  std::uint64_t order = t_holding_order                   ? t_holding_order
                        : t_in_call_order && t_holding_call ? t_holding_call
                                                            : ++g_last_serial;
  if (!t_holding_order) {
    // A result given back from earlier in the stream goes first: this one takes its place there.
    SlotState* st = find_state(slot.get(), slot);
    if (st && !st->given.empty() && st->given.begin()->first < order) {
      auto first = st->given.begin();
      Given earlier = std::move(first->second);
      const std::uint64_t earlier_order = first->first;
      st->given.erase(first);
      st->given[order] = Given{PyHandle::steal(result ? result : exc), !result};
      order = earlier_order;
      result = earlier.raised ? nullptr : earlier.outcome.release();
      exc = earlier.raised ? earlier.outcome.release() : nullptr;
    }
  }
  auto* h = new Hold{slot.get(), slot, order, t_holding_call, PyHandle::borrow(result ? result : exc), !result};
  Ref capsule = Ref::steal(PyCapsule_New(h, kHoldName, &destroy_hold));
  if (!capsule) {
    PyErr_Clear();  // held no further: delivered as it stands
    h->state = Hold::State::Taken;
    delete h;
  } else {
    // (A read given a result back keeps its place: what its own engine read took then goes back.)
    if (SlotState* st = find_state(h->key, h->owner)) st->open.try_emplace(h->call, h);
    *t_holding = std::move(capsule);
  }
  if (exc) {
    raise_exception(exc);
    Py_DECREF(exc);
  }
  return result;
}

HoldingFor::HoldingFor(Ref* hold, std::uint64_t call) noexcept : prev_(t_holding), prev_call_(t_holding_call) {
  t_holding = hold;
  t_holding_call = call;
}
InCallOrder::InCallOrder() noexcept : prev_(std::exchange(t_in_call_order, true)) {}
InCallOrder::~InCallOrder() { t_in_call_order = prev_; }

HoldingFor::~HoldingFor() {
  t_holding = prev_;
  t_holding_call = prev_call_;
}

// ---- the read future type ----------------------------------------------------------------------
//
// A subclass of asyncio.Future made once: its own cancel, cancelled, result, exception and await
// read the hold kept in a slot of the future; everything else is asyncio's.

namespace {

constinit PyObject* g_type = nullptr;
constinit Py_ssize_t g_hold_offset = 0;
constinit PyObject* g_loop_kw = nullptr;
// {"loop": ...} for the call that makes a future, kept rather than built anew for each read; set
// back to None once the call has read it, so that no loop is kept alive.
constinit PyObject* g_loop_kwargs = nullptr;
constinit bool g_loop_kwargs_busy = false;
// asyncio.Future's own methods.
constinit PyObject *g_base_result = nullptr, *g_base_exception = nullptr, *g_base_cancel = nullptr,
                   *g_base_cancelled = nullptr, *g_base_done = nullptr, *g_base_set_result = nullptr,
                   *g_base_set_exception = nullptr;
constinit InternedName n_blocking{"_asyncio_future_blocking"};
constinit InternedName n_set_result{"set_result"}, n_set_exception{"set_exception"};

bool future_done(PyObject* fut) {
  Ref d = Ref::steal(PyObject_CallOneArg(g_base_done, fut));
  if (!d) PyErr_Clear();
  return !d || d.get() == Py_True;
}

PyObject** hold_slot(PyObject* fut) { return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(fut) + g_hold_offset); }

Hold* hold_of(PyObject* fut) {
  if (!g_type || !PyObject_TypeCheck(fut, reinterpret_cast<PyTypeObject*>(g_type))) return nullptr;
  PyObject* cap = *hold_slot(fut);
  if (!cap || !PyCapsule_IsValid(cap, kHoldName)) return nullptr;
  return static_cast<Hold*>(PyCapsule_GetPointer(cap, kHoldName));
}

PyObject* raise_given_back(const Hold& h) {
  PyObject* type = cancelled_error_type();
  if (!type) return nullptr;
  Ref exc = Ref::steal(h.cancel_message && h.cancel_message.get() != Py_None
                           ? PyObject_CallOneArg(type, h.cancel_message.get())
                           : PyObject_CallNoArgs(type));
  if (!exc) return nullptr;
  return raise_exception(exc.get());
}

// The outcome a hold was moved to, taken (and kept: asking again gives it again): its value, or
// nullptr with its exception raised.
PyObject* take_moved(PyObject* self, Hold& h) {
  if (h.state == Hold::State::Open) {
    // The future's own outcome counts as retrieved: it is not reported as never retrieved.
    Ref seen = Ref::steal(PyObject_CallOneArg(g_base_exception, self));
    if (!seen) PyErr_Clear();
    forget(h);
    h.state = Hold::State::Taken;
  }
  if (h.raised) return raise_exception(h.outcome.get());
  return Py_NewRef(h.outcome.get());
}

PyObject* read_result(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    Hold* h = hold_of(self);
    if (h && h->state == Hold::State::GivenBack) return raise_given_back(*h);
    if (h && h->moved) return take_moved(self, *h);
    PyObject* r = PyObject_CallOneArg(g_base_result, self);
    if (h && h->state == Hold::State::Open) taken(*h);  // its value, or its exception raised here
    return r;
  });
}

PyObject* read_exception(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    Hold* h = hold_of(self);
    if (h && h->state == Hold::State::GivenBack) return raise_given_back(*h);
    if (h && h->moved) {
      if (!h->raised) {
        Ref seen = Ref::steal(PyObject_CallOneArg(g_base_exception, self));
        if (!seen) PyErr_Clear();
        Py_RETURN_NONE;
      }
      PyObject* exc = Py_NewRef(h->outcome.get());
      if (h->state == Hold::State::Open) {
        Ref seen = Ref::steal(PyObject_CallOneArg(g_base_exception, self));
        if (!seen) PyErr_Clear();
        forget(*h);
        h->state = Hold::State::Taken;
      }
      return exc;
    }
    PyObject* r = PyObject_CallOneArg(g_base_exception, self);
    if (r && r != Py_None && h && h->state == Hold::State::Open) taken(*h);
    return r;
  });
}

PyObject* read_cancelled(PyObject* self, PyObject*) {
  Hold* h = hold_of(self);
  if (h && h->state == Hold::State::GivenBack) Py_RETURN_TRUE;
  return PyObject_CallOneArg(g_base_cancelled, self);
}

// cancel(msg=None): set but not taken, the result goes back and the future counts as cancelled.
PyObject* read_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Hold* h = hold_of(self);
    PyObject* msg = Py_None;
    bool plain = nargs + nkw > 1;
    if (nargs == 1) msg = args[0];
    if (nkw == 1) {
      if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "msg") == 0) msg = args[nargs];
      else plain = true;
    }
    if (!plain && h && h->state == Hold::State::Open) {
      const bool raised = h->raised || h->moved;
      if (give_back(*h)) {
        if (SlotKey slot = h->owner.lock()) serve_waiting(slot);
        h->cancel_message = PyHandle::borrow(msg);
        if (raised) {
          // Seen here, so the future does not report it as never retrieved.
          Ref e = Ref::steal(PyObject_CallOneArg(g_base_exception, self));
          if (!e) PyErr_Clear();
        }
        Py_RETURN_TRUE;
      }
    }
    // Everything else as asyncio's cancel.
    std::vector<PyObject*> all;
    all.reserve(std::size_t(nargs + nkw + 1));
    all.push_back(self);
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) all.push_back(args[i]);
    return PyObject_Vectorcall(g_base_cancel, all.data(), std::size_t(nargs + 1), kwnames);
  });
}

// ---- the await ----

struct ReadAwait {
  PyObject_HEAD
  PyObject* fut;
  bool yielded;
};

void read_await_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<ReadAwait*>(self)->fut);
  PyObject_Free(self);
}

// As asyncio's own await of a future, its result taken through read_result.
PySendResult read_await_send(PyObject* self, PyObject*, PyObject** result) {
  auto* a = reinterpret_cast<ReadAwait*>(self);
  *result = nullptr;
  Ref done = Ref::steal(PyObject_CallOneArg(g_base_done, a->fut));
  if (!done) return PYGEN_ERROR;
  if (done.get() != Py_True) {
    if (a->yielded) {
      PyErr_SetString(PyExc_RuntimeError, "await wasn't used with future");
      return PYGEN_ERROR;
    }
    PyObject* name = n_blocking.get();
    if (!name || PyObject_SetAttr(a->fut, name, Py_True) < 0) return PYGEN_ERROR;
    a->yielded = true;
    *result = Py_NewRef(a->fut);
    return PYGEN_NEXT;
  }
  *result = read_result(a->fut, nullptr);
  return *result ? PYGEN_RETURN : PYGEN_ERROR;
}

PyObject* read_await_next(PyObject* self) {
  PyObject* r = nullptr;
  PySendResult step = read_await_send(self, Py_None, &r);
  return next_of_send(step, r);
}

PyObject* read_await_send_method(PyObject* self, PyObject*) { return read_await_next(self); }

// What the awaiting task throws in (its cancellation) is raised here; the result, if any, stays
// untaken.
PyObject* read_await_throw(PyObject*, PyObject* const* args, Py_ssize_t nargs) { return raise_thrown(args, nargs); }

PyObject* read_await_close(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* read_await_self(PyObject* self) { return Py_NewRef(self); }

PyMethodDef g_await_methods[] = {
    {"send", read_await_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_await_throw)), METH_FASTCALL, nullptr},
    {"close", read_await_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyAsyncMethods g_await_async = {read_await_self, nullptr, nullptr, read_await_send};
PyTypeObject g_await_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
constinit bool g_await_type_ready = false;

PyObject* read_await(PyObject* self, PyObject*) {
  if (!g_await_type_ready) {
    if (!init_awaitable_type(g_await_type, "nuvro_agents._native.ReadFutureAwait", sizeof(ReadAwait),
                             read_await_dealloc, &g_await_async, read_await_next, g_await_methods))
      return nullptr;
    g_await_type_ready = true;
  }
  auto* a = PyObject_New(ReadAwait, &g_await_type);
  if (!a) return nullptr;
  a->fut = Py_NewRef(self);
  a->yielded = false;
  return reinterpret_cast<PyObject*>(a);
}

PyMethodDef g_methods[] = {
    {"result", read_result, METH_NOARGS, "The result; taking it delivers the stream's item for good."},
    {"exception", read_exception, METH_NOARGS, "The exception, or None."},
    {"cancelled", read_cancelled, METH_NOARGS, "Whether the future was cancelled."},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_cancel)), METH_FASTCALL | METH_KEYWORDS,
     "Cancels the read; a result set but not taken yet goes back to the stream."},
    {"__await__", read_await, METH_NOARGS, nullptr},
    {"__iter__", read_await, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

bool make_type() {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  Ref base = asyncio ? Ref::steal(PyObject_GetAttrString(asyncio.get(), "Future")) : Ref();
  if (!base) return false;
  Ref result = Ref::steal(PyObject_GetAttrString(base.get(), "result"));
  Ref exception = Ref::steal(PyObject_GetAttrString(base.get(), "exception"));
  Ref cancel = Ref::steal(PyObject_GetAttrString(base.get(), "cancel"));
  Ref cancelled = Ref::steal(PyObject_GetAttrString(base.get(), "cancelled"));
  Ref done = Ref::steal(PyObject_GetAttrString(base.get(), "done"));
  Ref set_result = Ref::steal(PyObject_GetAttrString(base.get(), "set_result"));
  Ref set_exception = Ref::steal(PyObject_GetAttrString(base.get(), "set_exception"));
  if (!result || !exception || !cancel || !cancelled || !done || !set_result || !set_exception) return false;
  Ref ns = Ref::steal(Py_BuildValue("{s:(s),s:s,s:s}", "__slots__", "_nuvro_hold", "__module__",
                                    "nuvro_agents._native", "__doc__",
                                    "The future of a stream read: its result goes back to the stream until taken."));
  Ref bases = ns ? Ref::steal(PyTuple_Pack(1, base.get())) : Ref();
  Ref type = bases ? Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", "ReadFuture",
                                                      bases.get(), ns.get()))
                   : Ref();
  if (!type) return false;
  for (PyMethodDef* def = g_methods; def->ml_name; ++def) {
    Ref d = Ref::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.get()), def));
    if (!d || PyObject_SetAttrString(type.get(), def->ml_name, d.get()) < 0) return false;
  }
  Ref member = Ref::steal(PyObject_GetAttrString(type.get(), "_nuvro_hold"));
  if (!member) return false;
  if (Py_TYPE(member.get()) != &PyMemberDescr_Type) {
    PyErr_SetString(PyExc_SystemError, "read future slot is not a member");
    return false;
  }
  Ref kw = Ref::steal(Py_BuildValue("(s)", "loop"));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "loop", Py_None));
  if (!kw || !kwargs) return false;
  g_hold_offset = reinterpret_cast<PyMemberDescrObject*>(member.get())->d_member->offset;
  g_base_result = result.release();
  g_base_exception = exception.release();
  g_base_cancel = cancel.release();
  g_base_cancelled = cancelled.release();
  g_base_done = done.release();
  g_base_set_result = set_result.release();
  g_base_set_exception = set_exception.release();
  g_loop_kw = kw.release();
  g_loop_kwargs = kwargs.release();
  g_type = type.release();
  return true;
}

}  // namespace

PyObject* new_read_future(PyObject* loop) {
  if (!g_type && !make_type()) return nullptr;
  if (!g_loop_kwargs_busy) {
    // The future's __init__ reads its arguments before it runs any Python code (the loop's
    // get_debug), but a call made from there would find the dictionary still in use.
    static PyObject* const loop_key = PyUnicode_InternFromString("loop");
    static PyObject* const no_args = PyTuple_New(0);
    if (!loop_key || !no_args || PyDict_SetItem(g_loop_kwargs, loop_key, loop) < 0) return nullptr;
    g_loop_kwargs_busy = true;
    PyObject* fut = PyObject_Call(g_type, no_args, g_loop_kwargs);
    g_loop_kwargs_busy = false;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PyDict_SetItem(g_loop_kwargs, loop_key, Py_None) < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return fut;
  }
  PyObject* args[] = {loop};
  return PyObject_Vectorcall(g_type, args, 0, g_loop_kw);
}

PyObject* settle_read(PyObject* future, PyObject* result, Ref hold) {
  Ref fut = Ref::steal(future);
  Ref value = Ref::steal(result);
  Ref exc = value ? Ref() : Ref::steal(take_exception());
  if (!fut || (!value && !exc)) return nullptr;
  PyObject* what = value ? value.get() : exc.get();
  Ref set;
  if (g_type && PyObject_TypeCheck(fut.get(), reinterpret_cast<PyTypeObject*>(g_type))) {
    // asyncio's own setter, as the type does not replace it, without looking it up.
    PyObject* args[] = {fut.get(), what};
    set = Ref::steal(PyObject_Vectorcall(value ? g_base_set_result : g_base_set_exception, args, 2, nullptr));
  } else {
    PyObject* name = value ? n_set_result.get() : n_set_exception.get();
    if (!name) return nullptr;
    set = Ref::steal(PyObject_CallMethodOneArg(fut.get(), name, what));
  }
  if (!set) return nullptr;  // the hold goes untaken: what it holds goes back
  bind_hold(fut.get(), std::move(hold));
  return fut.release();
}

void bind_hold(PyObject* future, Ref hold) {
  if (!hold || !g_type || !PyObject_TypeCheck(future, reinterpret_cast<PyTypeObject*>(g_type))) return;
  PyObject** slot = hold_slot(future);
  Py_XSETREF(*slot, hold.release());
  // What the hold's result took the place of goes to a read still waiting, now that this future
  // is done and no longer one.
  if (!PyCapsule_IsValid(*slot, kHoldName)) return;
  auto* h = static_cast<Hold*>(PyCapsule_GetPointer(*slot, kHoldName));
  SlotState* st = find_state(h->key, h->owner);
  if (!st || st->given.empty() || st->waiting.empty()) return;
  if (SlotKey key = h->owner.lock()) serve_waiting(key);
}

}  // namespace nuvro::py
