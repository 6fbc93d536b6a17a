// The `channel` submodule: the channel harness with its event streams and thread handles, the
// in-memory provider and message contents.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/callable.hpp"
#include "bindings/classes/channel.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_record.hpp"
#include "bindings/frame/stream_read.hpp"
#include "bindings/guest/callable.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/channel/event_writer.hpp"
#include "engine/channel/harness.hpp"
#include "engine/channel/records.hpp"
#include "engine/rt/rt.hpp"

namespace nuvro::py {

// Turns a channel error into a pending Python RuntimeError through raise_caused. The result is
// returned as it stands, so callers can write `return raise_channel_error(...)` from a function
// that yields a PyObject*.
PyObject* raise_channel_error(const channel::ChannelError& e) { return raise_caused(PyExc_RuntimeError, e); }

// The channel's own field writer, over an event's dict (found by the event writer through the
// record's namespace).
static Result<void> json_field_channel_provider(PyRecord& r, std::string_view key, const channel::ChannelKind& kind) {
  // The channel's writer fills a Json object, so via_json lends it one on behalf of this record
  // and its Result becomes ours. The call must stay qualified: the unqualified name is this
  // function's own.
  return via_json(r, [&](Json& o) { return channel::json_field_channel_provider(o, key, kind); });
}

namespace {

using channel::ChannelHarness;
using channel::ChannelResult;
using channel::LiveThreadRef;
using channel::MessageContent;
using HarnessRef = std::shared_ptr<ChannelHarness>;

// The Python object's value is a shared pointer, so an operation still running can hold its own
// share of the harness after the Python object is gone.
struct ChannelHarnessClass : PyClass<ChannelHarnessClass, ClassId::channel_ChannelHarness, HarnessRef> {
  static void define(TypeDef& t);
};

// A subscription behind the reads' turns (the engine stream's own lock is then never waited on).
struct EventStreamState {
  // Takes over the subscription by move. The state itself is held through a shared pointer, which
  // lets a pending read keep both the stream and its read queue alive.
  explicit EventStreamState(channel::ChannelEventStream e) : events(std::move(e)) {}
  StreamReads<channel::ChannelEvent> reads;
  channel::ChannelEventStream events;
};
using EventStreamHandle = std::shared_ptr<EventStreamState>;

// Instances come from `ChannelHarness.events`; define registers no constructor.
struct ChannelEventStreamClass
    : PyClass<ChannelEventStreamClass, ClassId::channel_ChannelEventStream, EventStreamHandle> {
  static void define(TypeDef& t);
};

// Wraps a live thread, not a copy of its record, so `id` and `snapshot` read the thread's state at
// the time they are called.
struct ThreadRefClass : PyClass<ThreadRefClass, ClassId::channel_ThreadRef, LiveThreadRef> {
  static void define(TypeDef& t);
};

// Returns a new reference to None, in a form that the convert lambdas of value-less operations can
// return.
PyObject* none() { Py_RETURN_NONE; }

// ---- awaitables ----------------------------------------------------------------------------

template <class T, class Convert>
asio::awaitable<PyCompletion> complete_channel(asio::awaitable<ChannelResult<T>> task, Convert convert) {
  // Awaits the operation here and leaves everything that touches Python objects to the completion
  // below, which owns the moved result.
  ChannelResult<T> r = co_await std::move(task);
  // The lambda is mutable because a successful value is moved out of the captured result, so the
  // completion can deliver its value only once.
  co_return PyCompletion([r = std::move(r), convert = std::move(convert)]() mutable -> PyObject* {
    // An error wins before convert is looked at, so the converters never see a failed result.
    if (!r) return raise_channel_error(r.error());
    // A void result has no value to pass on, so convert is called without arguments; the other
    // branch would not compile for void.
    if constexpr (std::is_void_v<T>) {
      return convert();
    } else {
      return convert(std::move(*r));
    }
  });
}

// The asyncio future of a channel operation; a channel error is raised as RuntimeError.
template <class T, class Convert>
PyObject* channel_future(asio::awaitable<ChannelResult<T>> task, Convert convert) {
  // Both arguments are moved into the coroutine's frame, since the operation outlives this call.
  return spawn_awaitable(complete_channel<T>(std::move(task), std::move(convert)));
}

// Keeps the harness alive until the operation has finished.
template <class T>
asio::awaitable<ChannelResult<T>> holding([[maybe_unused]] HarnessRef harness, asio::awaitable<ChannelResult<T>> op) {
  // The harness parameter is not used by name, but it lives in this coroutine's frame until the
  // inner operation has completed. The operation was made from a plain `h->...` call, which by
  // itself gives no such hold.
  co_return co_await std::move(op);
}

// Converts through JSON: each record's to_json goes into one array, in the vector's order, and the
// array becomes a Python object at the end. An empty vector gives an empty array, not None.
template <class T>
PyObject* records_to_py(const std::vector<T>& records) {
  Json list = Json::array();
  for (const T& r : records) list.push_back(r.to_json());
  return json_to_py(list);
}

// A thread's callable run on the event loop of the call that bound it: the inbound task has
// no loop of its own, so a coroutine the target returns would find none to run on. What finishes
// without waiting (a plain function) needs no loop and no task of its own, and a Python target
// reads the harness's borrowed input.
class LoopBoundCallable final : public channel::BorrowingCallable {
 public:
  // Shares ownership of both the target and the loop record, because the thread may call the
  // target long after open_thread has returned.
  LoopBoundCallable(agent::CallableRef inner, std::shared_ptr<const LoopRecord> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  // Hands copies of the two shared pointers to a static coroutine, so the call does not depend on
  // this object still existing when it is awaited.
  agent::CallOp call(Json input, agent::CallContext ctx) const override {
    return run(inner_, rec_, std::move(input), std::move(ctx));
  }
  // Starts the call at once and passes the outcome to on_loop, which wraps it only if something is
  // left to await.
  agent::CallNow call_now(Json input, agent::CallContext ctx, agent::NowOptions options) const override {
    return on_loop(rec_, agent::call_now_shared(inner_, std::move(input), std::move(ctx), options));
  }
  // Tries the path that reads the input without copying it. An empty optional means this path did
  // not take the call, and it is passed on unchanged.
  std::optional<agent::CallNow> call_borrowed(const Json& input, const agent::CallContext& ctx) const override {
    std::optional<agent::CallNow> now = py_callable_call_now_borrowed(*inner_, input, ctx);
    if (!now) return std::nullopt;
    // The borrowed call was given only a reference to the target, so inner_ is handed over here to
    // be kept for as long as the rest of the call runs.
    return on_loop(rec_, agent::keep_while_running(inner_, std::move(*now)));
  }
  // Reports the wrapped target's label, so a bound thread shows the same label as its callable
  // would without the wrapper.
  std::string_view label() const override { return inner_->label(); }

 private:
  // The whole call, started once it is awaited.
  static agent::CallOp run(agent::CallableRef inner, std::shared_ptr<const LoopRecord> rec, Json input,
                           agent::CallContext ctx) {
    // The parameters are taken by value and live in this frame, which is why the call can go on
    // without the LoopBoundCallable. call_now_shared runs only when this body does, and finish
    // turns its outcome, immediate or pending, into the awaited result.
    co_return co_await agent::finish(on_loop(rec, agent::call_now_shared(inner, std::move(input), std::move(ctx), {})));
  }
  // Splits on what the call left behind: a CallOp still has to be awaited and is wrapped by
  // rest_on_loop, while any other alternative is already an outcome and is returned untouched.
  static agent::CallNow on_loop(const std::shared_ptr<const LoopRecord>& rec, agent::CallNow now) {
    if (auto* op = std::get_if<agent::CallOp>(&now)) return rest_on_loop(rec, std::move(*op));
    return now;
  }
  // What is left of the call, run where its loop is known.
  static agent::CallOp rest_on_loop(std::shared_ptr<const LoopRecord> rec, agent::CallOp rest) {
    // The executor is asked for inside the coroutine because only the awaiting side decides where
    // this runs.
    asio::any_io_executor here = co_await asio::this_coro::executor;
    // If the current executor already has a record with a loop, that loop is used and the stored
    // one is ignored. A record without a loop does not count, so it falls through to the line
    // below.
    if (auto known = loop_record_of(here); known && known->loop) co_return co_await std::move(rest);
    // Otherwise the remainder runs on the bridge runtime under the record captured when the thread
    // was opened, which gives a Python coroutine its loop.
    co_return co_await run_with_record(rt::bridge_runtime().executor(), std::move(rec), std::move(rest),
                                       "turn cancelled");
  }
  // The target that does the work; this class adds only the choice of loop.
  agent::CallableRef inner_;
  // The loop record of the open_thread call. It is not null when built by open_bound, which wraps
  // the target only if it found one.
  std::shared_ptr<const LoopRecord> rec_;
};

// Takes the harness by value, so its own frame keeps the harness alive and callers need no
// `holding` around it.
asio::awaitable<ChannelResult<LiveThreadRef>> open_bound(HarnessRef h, std::string channel_id, std::string peer,
                                                         agent::CallableRef target) {
  // Must be read in the task of the open_thread call itself: later inbound messages run elsewhere,
  // and the record found here is what they are given.
  std::shared_ptr<const LoopRecord> rec = co_await current_loop_record();
  // Without a loop record the target is bound as it is. Only the chosen branch is evaluated, so
  // the moves in the first leave `target` intact for the second.
  agent::CallableRef bound = rec ? std::make_shared<LoopBoundCallable>(std::move(target), std::move(rec)) : target;
  auto op = h->open_thread(std::move(channel_id), std::move(peer), channel::ThreadTarget::of_callable(std::move(bound)));
  co_return co_await std::move(op);
}

// ---- ChannelHarness ------------------------------------------------------------------------

HarnessRef harness_new() {
  // Uses a default configuration and the bridge runtime, the same runtime on which sends and
  // loop-bound calls are run.
  return std::make_shared<ChannelHarness>(channel::ChannelHarnessConfig{}, rt::bridge_runtime());
}

// Subscribes at the call, not at the first recv. Each call makes a separate state with its own
// read queue, so two streams do not take events from each other.
Obj<ChannelEventStreamClass> harness_events(const HarnessRef& h) {
  return {std::make_shared<EventStreamState>(h->subscribe())};
}

// The provider's channel id becomes the id of the channel record, so the two agree without the
// caller naming it twice. The record is always of the memory kind with text-only capabilities, as
// in provider_new.
PyObject* harness_attach_memory(const HarnessRef& h, Val<InMemoryProviderClass> provider) {
  channel::ChannelRecord spec{provider.value.channel_id, std::nullopt, channel::ChannelKind::memory(), nullptr,
                              channel::ChannelCapabilities::text_only()};
  // Only the provider pointer is moved here; the id was copied into the record above.
  auto op = h->attach(std::move(spec), std::move(provider.value.provider));
  return channel_future(holding(h, std::move(op)), [] { return none(); });
}

// The id is moved into the operation, so nothing in the pending work refers to the caller's
// string.
PyObject* harness_detach(const HarnessRef& h, std::string channel_id) {
  auto op = h->detach(std::move(channel_id));
  return channel_future(holding(h, std::move(op)), [] { return none(); });
}

// The loop lookup and the wrapping of the target happen in open_bound; the live thread it yields
// is wrapped as a ThreadRef in the completion.
PyObject* harness_open_thread(const HarnessRef& h, std::string channel_id, std::string peer,
                              Val<CallableClass> target) {
  auto op = open_bound(h, std::move(channel_id), std::move(peer), std::move(target.value));
  return channel_future(std::move(op), [](LiveThreadRef&& t) { return ThreadRefClass::wrap(std::move(t)); });
}

// Resolves to None on success; an error from the harness surfaces when the future is awaited.
PyObject* harness_close_thread(const HarnessRef& h, std::string thread_id) {
  auto op = h->close_thread(std::move(thread_id));
  return channel_future(holding(h, std::move(op)), [] { return none(); });
}

// Builds the dict by hand with `provider_msg_id` first and `sent_at` second. On failure it returns
// null with Python's error pending, and the Ref drops the unfinished dict.
PyObject* receipt_dict(const channel::SendReceipt& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (auto [key, text] : {std::pair<const char*, std::string>{"provider_msg_id", r.provider_msg_id},
                           {"sent_at", rfc3339_utc(r.sent_at, "+00:00")}}) {
    // PyDict_SetItemString takes its own reference, so `v` gives up ours at the end of each round.
    Ref v = Ref::steal(to_py(text));
    if (!v || PyDict_SetItemString(d.get(), key, v.get()) < 0) return nullptr;
  }
  // Gives the only owned reference to the caller; returning `d.get()` would hand out a dict that
  // the Ref is about to drop.
  return d.release();
}

// The send is a task of its own from the call on: cancelling the caller's wait, however early,
// does not stop the delivery.
asio::awaitable<ChannelResult<channel::SendReceipt>> join_send(rt::JoinHandle<ChannelResult<channel::SendReceipt>> task) {
  // Joining has three outcomes: the task finished, it threw, or it was cancelled.
  auto joined = co_await task.join();
  // A finished task may still carry a channel error; it is passed through as it is and raised
  // later by complete_channel.
  if (joined) co_return std::move(*joined);
  // An exception from the task goes on as that same exception, and is not turned into a channel
  // error.
  if (joined.error().is_panic()) std::rethrow_exception(joined.error().payload());
  co_return channel::fail(channel::ChannelError::internal("send cancelled"));
}

PyObject* harness_send(const HarnessRef& h, std::string thread_id, Val<MessageContentClass> content) {
  // Checked before anything is spawned. The send does not depend on the returned future, so
  // without this a call outside a loop could deliver the message and still raise.
  if (!running_loop()) return nullptr;  // asyncio's own error; nothing is sent
  auto op = h->send(std::move(thread_id), std::move(content.value));
  // `holding` is inside the spawned task, not around the join: the harness must last as long as
  // the send, which may outlive the caller's wait.
  auto task = rt::spawn(rt::bridge_runtime(), holding(h, std::move(op)));
  return channel_future(join_send(std::move(task)), [](channel::SendReceipt&& r) { return receipt_dict(r); });
}

PyObject* harness_list_channels(const HarnessRef& h) {
  auto op = h->list_channels();
  return channel_future(holding(h, std::move(op)),
                        [](std::vector<channel::ChannelRecord>&& v) { return records_to_py(v); });
}

PyObject* harness_list_threads(const HarnessRef& h, std::string channel_id) {
  auto op = h->list_threads(std::move(channel_id));
  return channel_future(holding(h, std::move(op)),
                        [](std::vector<channel::ThreadSummary>&& v) { return records_to_py(v); });
}

// `limit` is unsigned and is passed to the harness unchanged; no default or cap is applied here.
PyObject* harness_list_messages(const HarnessRef& h, std::string thread_id, std::uint64_t limit) {
  auto op = h->list_messages(std::move(thread_id), limit);
  return channel_future(holding(h, std::move(op)),
                        [](std::vector<channel::ChannelMessage>&& v) { return records_to_py(v); });
}

PyObject* harness_shutdown(const HarnessRef& h) {
  auto op = h->shutdown();
  return channel_future(holding(h, std::move(op)), [] { return none(); });
}

std::string harness_repr(const HarnessRef& h) {
  return "ChannelHarness(attached=" + quoted_list(h->attached_channels()) + ")";
}

// ---- ChannelEventStream --------------------------------------------------------------------

PyObject* stream_recv(const EventStreamHandle& s) {
  // The first lambda borrows `s` by reference and so must run before this function returns. The
  // second copies the shared pointer, because a waiting recv can outlast both the call and the
  // Python object.
  return spawn_read(reads_of(s), [&s] { return s->events.try_recv(); }, [s] { return s->events.recv(); },
                    [](std::optional<channel::ChannelEvent>&& e) {
    // An empty optional becomes None, which tells the Python reader that no event came; otherwise
    // the event is written straight into a dict.
    return e ? record_to_py([&](auto& o) { channel::write_event(o, *e); }) : none();
  });
}

// ---- ThreadRef -----------------------------------------------------------------------------

std::string thread_id(const LiveThreadRef& t) {
  // The shared lock covers the copy of the id. A string is returned, not a view, so nothing refers
  // to the record once the lock is released.
  std::shared_lock lk(t->lock);
  return t->record.id;
}

// All fields come from one copied record, so they belong together even if the thread changes while
// the dict is built. The history itself is not exported, only its length: three messages give
// `history_len` 3.
PyObject* thread_snapshot(const LiveThreadRef& t) {
  channel::ThreadRecord r = t->snapshot();
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // Takes ownership of `value`. A null value, meaning its conversion failed, counts as a failure
  // and leaves Python's error pending.
  auto put = [&](const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    return v && PyDict_SetItemString(d.get(), key, v.get()) == 0;
  };
  // The `||` chain stops at the first failure, so no further conversion is run while a Python
  // error is pending.
  if (!put("id", to_py(r.id)) || !put("channel", to_py(r.channel_id)) || !put("peer", to_py(r.peer)) ||
      !put("target_kind", to_py(r.target.kind_text())) || !put("target_label", to_py(r.target.label())) ||
      !put("history_len", to_py(static_cast<std::uint64_t>(r.history.size()))))
    return nullptr;
  return d.release();
}

// The id is read under the thread's lock through thread_id and printed without quotes: id `t1`
// gives `ThreadRef(id=t1)`.
std::string thread_repr(const LiveThreadRef& t) { return "ThreadRef(id=" + thread_id(t) + ")"; }

// ---- MessageContent ------------------------------------------------------------------------

Obj<MessageContentClass> content_text(std::string text) { return {MessageContent::text(std::move(text))}; }

// A caption left out in Python arrives as an empty optional, which is distinct from an empty
// string.
Obj<MessageContentClass> content_attachment(std::string media_ref, std::string mime, std::optional<std::string> caption) {
  return {MessageContent::attachment(std::move(media_ref), std::move(mime), std::move(caption))};
}

std::string_view content_kind(const MessageContent& c) { return c.kind_name(); }
std::string content_as_text(const MessageContent& c) { return c.as_text(); }
PyObject* content_to_dict(const MessageContent& c) { return json_to_py(c.to_json()); }
std::string content_repr(const MessageContent& c) { return "MessageContent(" + c.debug_text() + ")"; }

// ---- InMemoryProvider ----------------------------------------------------------------------

PyInMemoryProvider provider_new(std::string channel_id) {
  // The id is copied here and moved only on the next line; the provider and the wrapper each keep
  // their own copy.
  auto provider = std::make_shared<channel::InMemoryProvider>(channel_id, channel::ChannelCapabilities::text_only());
  return PyInMemoryProvider{std::move(channel_id), std::move(provider)};
}

std::string provider_channel_id(const PyInMemoryProvider& p) { return p.channel_id; }

PyObject* provider_push_inbound(const PyInMemoryProvider& p, std::string peer, std::string provider_msg_id,
                                std::string text) {
  // Braced initialisers are evaluated from left to right, so thread_id_of reads `peer` before the
  // next one moves it away. Swapping those two would derive the thread id from a moved-from
  // string.
  channel::InboundMessage m{p.channel_id,
                            channel::thread_id_of(p.channel_id, peer),
                            std::move(peer),
                            std::move(provider_msg_id),
                            MessageContent::text(std::move(text)),
                            nullptr,
                            UtcDateTime::now()};
  // This is a plain call, not an awaitable: a refused message raises RuntimeError here and now.
  if (auto r = p.provider->push_inbound(std::move(m)); !r) return raise_channel_error(r.error());
  Py_RETURN_NONE;
}

}  // namespace

// Maps each Python method to the free function above that implements it; argument names are listed
// in the order of that function's parameters after the handle.
void ChannelHarnessClass::define(TypeDef& raw) {
  ClassDef<ChannelHarnessClass> t(raw);
  t.doc("()", "");
  t.init<&harness_new>({});
  t.def<&harness_events>("events", {}, "events($self)\n--\n\nSubscribe to lifecycle events.");
  t.def<&harness_attach_memory>("attach_memory", {"provider"},
                                "attach_memory($self, provider)\n--\n\n"
                                "Attach an in-memory provider under its channel id. The Python\n"
                                "surface supports only the in-memory provider directly; other\n"
                                "providers are attached from engine code, where their configuration\n"
                                "can be parsed safely.");
  t.def<&harness_detach>("detach", {"channel_id"}, "detach($self, channel_id)\n--\n\nDetach a channel by id.");
  t.def<&harness_open_thread>("open_thread", {"channel_id", "peer", "target"},
                              "open_thread($self, channel_id, peer, target)\n--\n\n"
                              "Open a thread bound to a `PyCallable`.");
  t.def<&harness_close_thread>("close_thread", {"thread_id"}, "close_thread($self, thread_id)\n--\n\n");
  t.def<&harness_send>("send", {"thread_id", "content"},
                       "send($self, thread_id, content)\n--\n\nAdmin send \u2014 bypasses the bound target.");
  t.def<&harness_list_channels>("list_channels", {}, "list_channels($self)\n--\n\n");
  t.def<&harness_list_threads>("list_threads", {"channel_id"}, "list_threads($self, channel_id)\n--\n\n");
  t.def<&harness_list_messages>("list_messages", {"thread_id", "limit"},
                                "list_messages($self, thread_id, limit)\n--\n\n");
  t.def<&harness_shutdown>("shutdown", {},
                           "shutdown($self)\n--\n\nGraceful shutdown \u2014 detaches every provider.");
  t.repr<&harness_repr>();
}

void ChannelEventStreamClass::define(TypeDef& raw) {
  ClassDef<ChannelEventStreamClass> t(raw);
  t.doc(nullptr, "");
  t.def<&stream_recv>("recv", {}, "recv($self)\n--\n\n");
}

// No constructor is registered: a ThreadRef is obtained from open_thread.
void ThreadRefClass::define(TypeDef& raw) {
  ClassDef<ThreadRefClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&thread_id>("id");
  t.def<&thread_snapshot>("snapshot", {}, "snapshot($self)\n--\n\n");
  t.repr<&thread_repr>();
}

void MessageContentClass::define(TypeDef& raw) {
  ClassDef<MessageContentClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&content_text>("text", {"text"}, "text(text)\n--\n\n");
  // The 2 is the number of required arguments, so `media_ref` and `mime` must be given and
  // `caption` may be left out.
  t.def_static<&content_attachment>("attachment", {"media_ref", "mime", "caption"}, 2,
                                    "attachment(media_ref, mime, caption=None)\n--\n\n");
  t.getter<&content_kind>("kind");
  t.getter<&content_as_text>("as_text");
  t.def<&content_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&content_repr>();
}

void InMemoryProviderClass::define(TypeDef& raw) {
  ClassDef<InMemoryProviderClass> t(raw);
  t.doc("(channel_id)", "");
  t.init<&provider_new>({"channel_id"});
  t.getter<&provider_channel_id>("channel_id");
  t.def<&provider_push_inbound>("push_inbound", {"peer", "provider_msg_id", "text"},
                                "push_inbound($self, peer, provider_msg_id, text)\n--\n\n"
                                "Push an inbound message. `peer`, `provider_msg_id`, `text` are\n"
                                "required; the harness fills in `thread_id` from `(channel, peer)`.");
}

// Returns -1 on failure, with the `||` chain stopping at the first class that cannot be added. The
// submodule is attached to the parent last, so the parent does not receive a half-filled one.
int register_channel_module(PyObject* parent) {
  Ref m = new_submodule("channel");
  if (!m) return -1;
  if (add_class<ChannelHarnessClass>(m.get()) < 0 || add_class<ChannelEventStreamClass>(m.get()) < 0 ||
      add_class<InMemoryProviderClass>(m.get()) < 0 || add_class<MessageContentClass>(m.get()) < 0 ||
      add_class<ThreadRefClass>(m.get()) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
