// The `observability` submodule: events, the event bus and its streams, run-tree builders,
// tracers and the functions that make them.
//
// Lock order: the bus mutex is taken only without the interpreter lock (every method here lets
// go of it around the bus call), and subscribers that run Python take the lock under the bus
// mutex. A subscriber calling into its own bus gets the bus's deferred delivery.
#include "bindings/classes/observability.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/frame/stream_read.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/guest/tracer_guest.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/observe/bus.hpp"
#include "engine/observe/run_tree.hpp"
#include "engine/observe/tracer.hpp"
#include "engine/rt/mpsc.hpp"

namespace nuvro::py {

namespace {

namespace asio = boost::asio;
using observe::Event;
using observe::EventBus;

// The receiving end of one stream; one `__anext__` at a time takes from it.
struct StreamState {
  // Guards the turn to take from rx. stream_anext hands it to spawn_read through reads_of, next to
  // the two lambdas that touch rx.
  StreamReads<Event> reads;
  rt::mpsc::Receiver<Event> rx;  // under reads' turn
};
using StreamHandle = std::shared_ptr<StreamState>;

// A tracer with the builder it reads, when it has one.
struct TracerValue {
  observe::TracerHandle tracer;
  // Null for a tracer made by tracer_from_factory. The stock factories store the same builder here
  // that they gave to the tracer, so bus_attach_tracer can pass both to the engine.
  observe::RunTreeBuilderHandle builder;
};

struct EventBusClass : PyClass<EventBusClass, ClassId::observability_EventBus, EventBus> {
  static void define(TypeDef& t);
};
// The value is a shared handle, not the state itself, so a read that is still waiting keeps the
// channel alive after the Python stream object has gone.
struct EventStreamClass : PyClass<EventStreamClass, ClassId::observability_EventStream, StreamHandle> {
  static void define(TypeDef& t);
};
struct RunTreeBuilderClass
    : PyClass<RunTreeBuilderClass, ClassId::observability_RunTreeBuilder, observe::RunTreeBuilderHandle> {
  static void define(TypeDef& t);
};
struct TracerClass : PyClass<TracerClass, ClassId::observability_Tracer, TracerValue> {
  static void define(TypeDef& t);
  // Shows the cycle collector the Python references held through the tracer, which matters for a
  // tracer wrapped around a Python object by tracer_from_factory. The builder is not visited.
  static int traverse(const TracerValue& t, visitproc visit, void* arg) { return visit_owned(t.tracer, visit, arg); }
};

// Py_RETURN_NONE is a return statement, so it cannot stand inside an expression. This wrapper lets
// emit_run and the completion lambdas hand back None as a value.
PyObject* none() { Py_RETURN_NONE; }

// ---- Event ------------------------------------------------------------------------------------

std::int64_t event_timestamp(const Event& e) { return e.timestamp_ms; }
std::string event_kind(const Event& e) { return std::string(e.kind()); }
std::optional<std::string> event_run_id(const Event& e) { return e.run_id; }
std::optional<std::string> event_parent_run_id(const Event& e) { return e.parent_run_id; }
std::vector<std::string> event_tags(const Event& e) { return e.tags; }

// Works in two steps: the engine turns the event into a JSON record, then the bridge turns that
// into Python objects. Only the first step reports a core error, which is raised here as a Python
// exception.
PyObject* event_to_dict(const Event& e) {
  Result<Json> j = observe::event_to_record(e);
  if (!j) return raise_core_error(j.error());
  return json_to_py(*j);
}

// An event stamped 5 without a run id ends in `ts=5, run=None)`. With a run id, the id goes
// through quoted and is set inside `Some(...)`.
std::string event_repr(const Event& e) {
  return fmt::format("Event(kind={}, ts={}, run={})", e.kind(), e.timestamp_ms,
                     e.run_id ? "Some(" + quoted(*e.run_id) + ")" : std::string("None"));
}

// ---- EventBus ---------------------------------------------------------------------------------

EventBus bus_new() { return EventBus(); }

void emit_tool_invoked(const EventBus& bus, std::string tool_id, std::uint64_t args_hash, std::uint64_t elapsed_ms,
                       bool ok) {
  observe::ToolInvoked k{std::move(tool_id), args_hash, elapsed_ms, ok};
  // Stays released until the function returns. If the lock were kept, this thread could hold it
  // while waiting for the bus mutex, and another thread could hold that mutex while its Python
  // subscriber waits for the lock: neither would move on. The arguments are already plain C++
  // values, so nothing below needs the interpreter.
  GilRelease nogil;
  bus.emit(std::move(k));
}

void emit_agent_turn(const EventBus& bus, std::string agent_id, std::uint32_t input_tokens,
                     std::uint32_t output_tokens, std::uint64_t elapsed_ms, std::uint32_t reasoning_tokens,
                     std::uint32_t cached_tokens) {
  // The order here differs from the parameter list: elapsed_ms comes fourth in the call but last
  // in the record, because the two optional counts have to trail in the Python signature. So ("a",
  // 10, 20, 300) becomes {"a", 10, 20, 0, 0, nullopt, 300}. The empty sixth field cannot be set
  // from Python.
  observe::AgentTurn k{std::move(agent_id), input_tokens, output_tokens, reasoning_tokens, cached_tokens,
                       std::nullopt, elapsed_ms};
  GilRelease nogil;
  bus.emit(std::move(k));
}

void emit_workflow_step(const EventBus& bus, std::string workflow_id, std::string step_id, std::string step_kind,
                        std::uint64_t elapsed_ms, bool ok) {
  // The three strings share one type, so the compiler would not notice if two of them were
  // swapped. Keep their order in step with the record and with the names bound in
  // EventBusClass::define.
  observe::WorkflowStep k{std::move(workflow_id), std::move(step_id), std::move(step_kind), elapsed_ms, ok};
  GilRelease nogil;
  bus.emit(std::move(k));
}

// Accepts the single kind "backpressure" and emits it with a fixed payload; the caller chooses
// just the run ids. For another kind it raises RuntimeError and emits nothing. A missing run_id
// becomes "run-anonymous", while an empty string is kept as given.
PyObject* emit_run(const EventBus& bus, std::string event_kind, std::optional<std::string> run_id,
                   std::optional<std::string> parent_run_id) {
  if (event_kind != "backpressure") {
    PyErr_SetString(PyExc_RuntimeError, ("emit_run: use the typed helper for " + event_kind).c_str());
    return nullptr;
  }
  {
    // The inner block takes the interpreter lock back before none() runs, since handing out None
    // touches a Python object.
    GilRelease nogil;
    bus.emit_in_run(observe::Backpressure{"/python", 0, 0}, run_id ? std::move(*run_id) : "run-anonymous",
                    std::move(parent_run_id));
  }
  return none();
}

void bus_subscribe(const EventBus& bus, PyObject* callback) {
  // The callable sits in a shared holder that the closure captures. Moving the closure into the
  // bus below, with the interpreter lock released, therefore moves a C++ holder and leaves the
  // Python reference count alone.
  SharedPy cb = share(PyHandle::borrow(callback));
  observe::Subscriber sub = [cb](const Event& e) {
    // Emitters run without the interpreter lock, so each delivery takes it anew. When it cannot be
    // had, this callback misses the event and no exception leaves the subscriber. The guard is
    // declared before obj and r so that both references are dropped while the lock is still held.
    GilGuard gil(std::nothrow);
    if (!gil.ok()) return;
    Ref obj = Ref::steal(EventClass::wrap(e));
    // If wrapping failed, the call is skipped and r stays empty, so the wrap error is cleared by
    // the same line as a callback error. The return value is dropped, which means that the
    // coroutine of an `async def` callback is not awaited.
    Ref r = obj ? Ref::steal(PyObject_CallOneArg(cb->get(), obj.get())) : Ref();
    if (!r) PyErr_Clear();  // a callback's failure never reaches the emitter
  };
  GilRelease nogil;
  bus.subscribe(std::move(sub));
}

Obj<EventStreamClass> bus_stream(const EventBus& bus) {
  // Each stream has a channel of its own: the subscriber keeps the sending end and the returned
  // object the receiving end. Two streams on one bus thus each see the event. The channel is
  // unbounded, so a slow reader does not hold up the emitter, but its queue grows until it is read
  // or dropped.
  auto [tx, rx] = rt::mpsc::unbounded<Event>();
  auto state = std::make_shared<StreamState>();
  state->rx = std::move(rx);
  {
    GilRelease nogil;
    // Dropped from the bus at the first delivery after its stream has gone.
    bus.subscribe_transient([tx = std::move(tx)](const Event& e) { return tx.send(e).has_value(); });
  }
  return {std::move(state)};
}

void bus_attach_tracer(const EventBus& bus, Val<TracerClass> t) {
  // t is a parameter and so outlives this guard: its handles are let go with the interpreter lock
  // held again, as a tracer that wraps a Python object needs. The builder passed on may be null.
  GilRelease nogil;
  observe::attach_tracer(t.value.tracer, t.value.builder, bus);
}

// ---- EventStream ------------------------------------------------------------------------------

PyObject* stream_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* stream_anext(PyObject* self) {
  StreamHandle s;
  {
    // The borrow of the Python object lasts just long enough to copy the handle. From there on the
    // read depends on the shared state and not on the stream object.
    SharedRef<EventStreamClass> me;
    if (!me.borrow(self)) return nullptr;
    s = *me;
  }
  // The first lambda takes an event that is already queued; it refers to the local s, so it may
  // run only before this function returns. The second waits for the next event and may run later,
  // so it owns a copy of the handle. The last turns the outcome into a Python object.
  return spawn_read(
      reads_of(s), [&s] { return rt::mpsc::try_next(s->rx); }, [s] { return s->rx.recv(); },
      [](std::optional<Event>&& e) -> PyObject* {
    // An empty optional means the channel has ended, and StopAsyncIteration is how `async for`
    // learns that it should finish normally.
    if (!e) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      return nullptr;
    }
    return EventClass::wrap(std::move(*e));
  });
}

// ---- RunTreeBuilder ---------------------------------------------------------------------------

observe::RunTreeBuilderHandle builder_new() { return std::make_shared<observe::RunTreeBuilder>(); }

std::string builder_repr(const observe::RunTreeBuilderHandle&) { return "RunTreeBuilder()"; }

// Subscribes the builder alone, with no tracer. bus_attach_tracer is the counterpart that passes a
// tracer together with its builder.
void builder_attach(const observe::RunTreeBuilderHandle& b, Val<EventBusClass> bus) {
  GilRelease nogil;
  observe::RunTreeBuilder::attach(b, bus.value);
}

PyObject* builder_flush_stdout(const observe::RunTreeBuilderHandle& b) {
  auto t = std::make_shared<const observe::StdoutTracer>(b);
  // The coroutine lambda takes the tracer as a parameter and captures nothing. Parameters are
  // moved into the coroutine frame, whereas captures would live in the lambda object, which is
  // destroyed when this function returns, before the flush need have finished. The other tasks in
  // this file follow the same pattern.
  auto task = [](std::shared_ptr<const observe::StdoutTracer> t) -> asio::awaitable<Result<void>> {
    co_return co_await t->flush();
  };
  return future_into_py(task(std::move(t)), [] { return none(); });
}

PyObject* lines_to_py(const std::vector<std::string>& lines) { return to_py(lines); }

PyObject* builder_flush_jsonl(const observe::RunTreeBuilderHandle& b) {
  auto task = [](observe::RunTreeBuilderHandle b) -> asio::awaitable<Result<std::vector<std::string>>> {
    // The sink is shared between the tracer, which writes to it, and this coroutine, which reads
    // it back. The lines are read only after a successful flush; on failure the error is returned
    // and the lines written so far go with the sink.
    auto sink = std::make_shared<observe::InMemorySink>();
    observe::JsonlTracer t(std::move(b), sink);
    Result<void> r = co_await t.flush();
    if (!r) co_return fail(r.error());
    co_return sink->lines();
  };
  return future_into_py(task(b), [](std::vector<std::string>&& v) { return lines_to_py(v); });
}

PyObject* builder_flush_langsmith(const observe::RunTreeBuilderHandle& b, std::string project) {
  auto task = [](observe::RunTreeBuilderHandle b, std::string project) -> asio::awaitable<Result<std::vector<std::string>>> {
    // The factory returns the tracer together with the memory sink it writes to, since the lines
    // have to be collected from that sink once the flush is done. Failure is handled as in
    // builder_flush_jsonl.
    auto [t, sink] = observe::LangSmithTracer::with_memory_sink(std::move(project), std::move(b));
    Result<void> r = co_await t->flush();
    if (!r) co_return fail(r.error());
    co_return sink->lines();
  };
  return future_into_py(task(b, std::move(project)), [](std::vector<std::string>&& v) { return lines_to_py(v); });
}

// ---- Tracer -----------------------------------------------------------------------------------

std::string tracer_repr(const TracerValue&) { return "Tracer(handle)"; }

PyObject* tracer_on_event(const TracerValue& t, Val<EventClass> event) {
  auto task = [](observe::TracerHandle t, Event e) -> asio::awaitable<Result<void>> {
    co_return co_await t->on_event(std::move(e));
  };
  // The tracer handle is copied and the event moved into the task, so the awaitable stays valid
  // when Python drops both the Tracer and the Event before it completes.
  return future_into_py(task(t.tracer, std::move(event.value)), [] { return none(); });
}

PyObject* tracer_flush(const TracerValue& t) {
  auto task = [](observe::TracerHandle t) -> asio::awaitable<Result<void>> { co_return co_await t->flush(); };
  return future_into_py(task(t.tracer), [] { return none(); });
}

// ---- functions --------------------------------------------------------------------------------

Obj<TracerClass> jsonl_tracer(std::string path) {
  // One builder has to serve both places: the tracer reads it on flush, and the TracerValue offers
  // it to the bus. With two separate builders the bus would fill one while flush wrote out the
  // other.
  auto b = builder_new();
  return {TracerValue{std::make_shared<const observe::JsonlTracer>(b, std::make_shared<observe::FileSink>(std::move(path))), b}};
}

Obj<TracerClass> stdout_tracer() {
  auto b = builder_new();
  return {TracerValue{std::make_shared<const observe::StdoutTracer>(b), b}};
}

// The key is taken so callers keep their signature; it is never kept, shown or logged. The
// records are serialised and dropped: nothing here could read them.
Obj<TracerClass> lang_smith_tracer(std::string api_key, std::string project) {
  api_key.assign(api_key.size(), '\0');
  auto b = builder_new();
  return {TracerValue{
      std::make_shared<const observe::LangSmithTracer>(std::move(project), b, std::make_shared<observe::DiscardSink>()),
      b}};
}

PyResult<Obj<TracerClass>> tracer_from_factory(std::string key) {
  // A null target means the lookup has already set a Python exception, which raised() passes on.
  // With no builder in the result, attaching this tracer to a bus passes a null builder alongside
  // it.
  GuestObject target = require_guest_factory("tracer", key);
  if (!target) return raised();
  return Obj<TracerClass>{TracerValue{make_guest_tracer(std::move(target)), nullptr}};
}

// Each name list has to match its function's parameters in number and order. The names are also
// what Python callers write as keywords.
PyMethodDef g_observability_functions[] = {
    function<&jsonl_tracer>("jsonl_tracer", {"path"},
                            "jsonl_tracer(path)\n--\n\n"
                            "A tracer over a new `RunTreeBuilder` whose `flush` appends one JSON line\n"
                            "per run node to the file at `path`."),
    function<&lang_smith_tracer>("lang_smith_tracer", {"_api_key", "project"},
                                 "lang_smith_tracer(_api_key, project)\n--\n\n"
                                 "A tracer over a new `RunTreeBuilder` whose `flush` builds one\n"
                                 "LangSmith-shaped record per run node for `project`. There is no\n"
                                 "transport: the records are not sent, and the key is not used."),
    function<&stdout_tracer>("stdout_tracer", {},
                             "stdout_tracer()\n--\n\n"
                             "A tracer over a new `RunTreeBuilder` whose `flush` prints the run tree\n"
                             "to standard output."),
    function<&tracer_from_factory>("tracer_from_factory", {"key"},
                                   "tracer_from_factory(key)\n--\n\n"
                                   "Wrap the Python object registered with\n"
                                   "`guest.register_tracer_factory(key, target)` as a `Tracer`."),
};

// ---- definitions ------------------------------------------------------------------------------

}  // namespace

// Stands outside the unnamed namespace because EventClass is declared in a header, and a member
// has to be defined in a namespace that encloses its class. No init is set: the events that reach
// Python from here come from EventClass::wrap, in callbacks and streams.
void EventClass::define(TypeDef& raw) {
  ClassDef<EventClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&event_timestamp>("timestamp_ms");
  t.getter<&event_kind>("kind");
  t.getter<&event_run_id>("run_id");
  t.getter<&event_parent_run_id>("parent_run_id");
  t.getter<&event_tags>("tags");
  t.def<&event_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&event_repr>();
}

namespace {

void EventBusClass::define(TypeDef& raw) {
  ClassDef<EventBusClass> t(raw);
  t.doc("()", "");
  t.init<&bus_new>({});
  t.def<&bus_subscribe>("subscribe", {"callback"},
                        "subscribe($self, callback)\n--\n\n"
                        "Register a Python callable that receives each emitted event as\n"
                        "a `PyEvent` dict-like wrapper.");
  t.def<&bus_stream>("stream", {},
                     "stream($self)\n--\n\n"
                     "Open an async stream of events from this bus. Each emitted\n"
                     "event after this call is queued and yielded via\n"
                     "`__aiter__`/`__anext__`. Drop the stream to unsubscribe.");
  t.def<&emit_tool_invoked>("emit_tool_invoked", {"tool_id", "args_hash", "elapsed_ms", "ok"},
                            "emit_tool_invoked($self, tool_id, args_hash, elapsed_ms, ok)\n--\n\n");
  // The 4 after the names is the count of required arguments, so reasoning_tokens and
  // cached_tokens may be left out. emit_run does the same with 1: only event_kind is required.
  t.def<&emit_agent_turn>(
      "emit_agent_turn",
      {"agent_id", "input_tokens", "output_tokens", "elapsed_ms", "reasoning_tokens", "cached_tokens"}, 4,
      "emit_agent_turn($self, agent_id, input_tokens, output_tokens, elapsed_ms, reasoning_tokens=0, "
      "cached_tokens=0)\n--\n\n");
  t.def<&emit_workflow_step>("emit_workflow_step", {"workflow_id", "step_id", "step_kind", "elapsed_ms", "ok"},
                             "emit_workflow_step($self, workflow_id, step_id, step_kind, elapsed_ms, ok)\n--\n\n");
  t.def<&bus_attach_tracer>("attach_tracer", {"tracer"},
                            "attach_tracer($self, tracer)\n--\n\n"
                            "Attach a tracer to this bus. The tracer's `on_event` is invoked\n"
                            "for every subsequent emitted event, and the tracer's\n"
                            "`RunTreeBuilder` (when present) is auto-attached so the run\n"
                            "tree is fed by the same bus. Call `await tracer.flush()` from\n"
                            "Python when the run is complete to drain accumulated nodes to\n"
                            "the tracer's sink.");
  t.def<&emit_run>("emit_run", {"event_kind", "run_id", "parent_run_id"}, 1,
                   "emit_run($self, event_kind, run_id=None, parent_run_id=None)\n--\n\n");
}

void EventStreamClass::define(TypeDef& raw) {
  raw.doc(nullptr, "");
  // Fills the type slots directly because async iteration is a slot protocol and both functions
  // need the Python object itself: `__aiter__` returns it, and `__anext__` borrows the handle from
  // it.
  raw.slot(Py_am_aiter, &entry::unary<&stream_aiter>);
  raw.slot(Py_am_anext, &entry::unary<&stream_anext>);
}

void RunTreeBuilderClass::define(TypeDef& raw) {
  ClassDef<RunTreeBuilderClass> t(raw);
  t.doc("()", "");
  t.init<&builder_new>({});
  t.repr<&builder_repr>();
  t.def<&builder_attach>("attach", {"bus"}, "attach($self, bus)\n--\n\nFile every later event of `bus`.");
  // Each of the three flush methods builds its own short-lived tracer over this builder, so no
  // Tracer object is needed on the Python side.
  t.def<&builder_flush_stdout>("flush_stdout", {}, "flush_stdout($self)\n--\n\nPrint the run tree to standard output.");
  t.def<&builder_flush_jsonl>("flush_jsonl", {}, "flush_jsonl($self)\n--\n\nThe run nodes as JSON lines, tree order.");
  t.def<&builder_flush_langsmith>("flush_langsmith", {"project"},
                                  "flush_langsmith($self, project)\n--\n\nOne LangSmith-shaped record per run node.");
}

// Has no init; Tracer objects come from the four module functions above.
void TracerClass::define(TypeDef& raw) {
  ClassDef<TracerClass> t(raw);
  t.doc(nullptr,
        "A tracer handle: the tracer itself and the optional `RunTreeBuilder` it was built against, so that "
        "`EventBus.attach_tracer` attaches that builder to the bus as well.");
  t.repr<&tracer_repr>();
  t.def<&tracer_on_event>("on_event", {"event"},
                          "on_event($self, event)\n--\n\n"
                          "Hand the tracer a copy of `event`; returns an awaitable of `None`. The stock\n"
                          "tracers do nothing per event: their builder is fed by the bus subscription\n"
                          "that `EventBus.attach_tracer` makes.");
  t.def<&tracer_flush>("flush", {},
                       "flush($self)\n--\n\n"
                       "Write every run accumulated so far to the tracer's sink; returns an awaitable\n"
                       "of `None`. Flushing does not empty the builder, so each flush writes all runs\n"
                       "again; the first failed write ends the flush with its error.");
}

}  // namespace

// EventBusClass is local to this file, so other bindings read a bus argument through this
// function. On success out holds a clone, not a reference into the Python object.
bool extract_event_bus(PyObject* o, observe::EventBus& out) { return extract_clone<EventBusClass>(o, out); }

int register_observability_module(PyObject* parent) {
  Ref m = new_submodule("observability");
  if (!m) return -1;
  // The chain stops at the first failure, so no further Python call runs with that exception
  // pending.
  if (add_class<EventClass>(m.get()) < 0 || add_class<EventBusClass>(m.get()) < 0 ||
      add_class<EventStreamClass>(m.get()) < 0 || add_class<RunTreeBuilderClass>(m.get()) < 0 ||
      add_class<TracerClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_observability_functions) < 0) return -1;
  // Attached last, so an earlier failure returns without having put a half-filled submodule on the
  // parent.
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
