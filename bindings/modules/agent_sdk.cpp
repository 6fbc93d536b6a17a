// The `agent_sdk` submodule: harnesses over the mock or a registered Python backend, their
// sessions and event streams, and `invoke_tool`, which runs a described guest tool through the
// engine's tool interface. Requests are read at the call; every method that reaches the backend
// returns an awaitable.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/call_context.hpp"
#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/sandbox.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_record.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/frame/stream_read.hpp"
#include "engine/rt/broadcast_next.hpp"
#include "bindings/guest/agent_sdk.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/guest/tool.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/agent_sdk/event_writer.hpp"
#include "engine/agent_sdk/harness.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;
namespace sdk = agent_sdk;
using sdk::AgentSdkHarnessRef;

// A session object keeps its harness alive.
struct SessionValue {
  sdk::LiveSessionRef live;
  // Also needed by close(), which stops the session through the harness and not through the
  // session's own handle.
  AgentSdkHarnessRef harness;
};

// One subscription; one `recv` at a time takes from it, in the order they were made (the place is
// taken at the call: the tasks may start in any order). The stream does not hold the harness, so
// it ends once the harness, its sessions and pumps are gone.
struct EventStreamState {
  StreamReads<sdk::AgentSdkEvent> reads;
  // Has no lock of its own: two reads at once would race on it, so it may be touched only by the
  // read whose turn it is.
  sdk::EventReceiver rx;  // under reads' turn
};
using EventStreamHandle = std::shared_ptr<EventStreamState>;

struct AgentSdkHarnessClass : PyClass<AgentSdkHarnessClass, ClassId::agent_sdk_AgentSdkHarness, AgentSdkHarnessRef> {
  static void define(TypeDef& t);
  // A Python backend, while this object is the harness's only holder.
  static int traverse(const AgentSdkHarnessRef& h, visitproc visit, void* arg) {
    // Sessions and running flows may hold the harness too. While they do, the backend is reachable
    // from outside this object, and reporting it could make the collector take it for garbage; a
    // null handle has nothing to report.
    if (!h || h.use_count() != 1) return 0;
    return visit_owned(h->backend(), visit, arg);
  }
};
struct AgentSdkSessionClass : PyClass<AgentSdkSessionClass, ClassId::agent_sdk_AgentSdkSession, SessionValue> {
  static void define(TypeDef& t);
};
struct AgentSdkEventStreamClass
    : PyClass<AgentSdkEventStreamClass, ClassId::agent_sdk_AgentSdkEventStream, EventStreamHandle> {
  static void define(TypeDef& t);
};

// ---- awaitables ------------------------------------------------------------------------------

template <class T>
asio::awaitable<Result<sdk::HarnessResult<T>>> carried(asio::awaitable<sdk::HarnessResult<T>> task) {
  // The result is wrapped twice on purpose. The harness's own outcome, good or bad, travels as the
  // value of the outer Result, so a failure reaches the callback in sdk_future with its
  // HarnessError intact and can be raised there as AgentError.
  sdk::HarnessResult<T> r = co_await std::move(task);
  co_return r;
}

// A harness flow behind an awaitable: its value through `convert`, its error as AgentError.
template <class T, class Convert>
PyObject* sdk_future(asio::awaitable<sdk::HarnessResult<T>> task, Convert convert) {
  return future_into_py(carried<T>(std::move(task)),
                        [convert = std::move(convert)](sdk::HarnessResult<T>&& r) mutable -> PyObject* {
                          if (!r) return raise_caused(Exc::AgentError, r.error());
                          // A flow without a value has nothing to dereference, so its converter is
                          // called with no arguments; that is why none_result takes none.
                          if constexpr (std::is_void_v<T>) return convert();
                          else return convert(std::move(*r));
                        });
}

PyObject* none_result() { return Py_NewRef(Py_None); }

// Bridges the two error types: session handles report an SDK error, while sdk_future expects a
// HarnessError. Success carries no value in either.
asio::awaitable<sdk::HarnessResult<void>> lifted(asio::awaitable<sdk::SdkResult<void>> op) {
  sdk::SdkResult<void> r = co_await std::move(op);
  if (!r) co_return std::unexpected(sdk::HarnessError::sdk(std::move(r.error())));
  co_return sdk::HarnessResult<void>{};
}

// Each call makes a new state with its own receiver and its own queue of reads, so reads on one
// stream do not wait for reads on another.
Obj<AgentSdkEventStreamClass> stream_of(const sdk::EventSinks& sinks) {
  auto state = std::make_shared<EventStreamState>();
  state->rx = sinks.events.subscribe();
  return {std::move(state)};
}

// ---- AgentSdkHarness -------------------------------------------------------------------------

Obj<AgentSdkHarnessClass> harness_mock() { return {sdk::AgentSdkHarness::mock()}; }

PyResult<Obj<AgentSdkHarnessClass>> harness_from_python_backend(std::string backend_key, Json spec,
                                                                 std::optional<Val<SandboxClientClass>> sandbox) {
  // None reads as an empty object, so an omitted spec goes through the same reader, and the same
  // checks, as {}.
  if (spec.is_null()) spec = Json::object();
  ReadResult<sdk::AgentSdkHarnessSpec> settings = sdk::read_agent_sdk_harness_spec(spec);
  if (!settings) {
    raise(Exc::AgentError, settings.error().message);
    return raised();
  }
  // Looked up after the spec has been read: with both a bad spec and an unknown key, the spec's
  // AgentError is the one raised.
  GuestObject target = require_guest_factory("agent_sdk", backend_key);
  if (!target) return raised();
  // Without a sandbox client the harness is given a null reference.
  sandbox::SandboxHarnessRef sbx = sandbox ? sandbox->value : nullptr;
  sdk::SdkResult<AgentSdkHarnessRef> h =
      sdk::AgentSdkHarness::make(make_guest_agent_sdk_backend(std::move(target)), std::move(*settings), std::move(sbx));
  if (!h) {
    raise_caused(Exc::AgentError, h.error());
    return raised();
  }
  return Obj<AgentSdkHarnessClass>{std::move(*h)};
}

std::string harness_backend_name(const AgentSdkHarnessRef& h) { return std::string(h->backend_name()); }
std::uint64_t harness_live_count(const AgentSdkHarnessRef& h) { return h->live_count(); }
Obj<AgentSdkEventStreamClass> harness_events(const AgentSdkHarnessRef& h) { return stream_of(h->sinks()); }

PyObject* harness_run(const AgentSdkHarnessRef& h, Json request) {
  sdk::QueryRequest req;
  // A plain string is shorthand for a request with just a prompt: "hi" sets the prompt to "hi" and
  // leaves the other fields at their defaults. Other values go through the request reader.
  if (request.is_string()) {
    req.prompt = request.get<std::string>();
  } else {
    ReadResult<sdk::QueryRequest> r = sdk::read_query_request(request);
    // Raised at the call, before there is an awaitable, and as ValueError; errors from the run
    // itself come out of the awaitable as AgentError.
    if (!r) return raise(PyExc_ValueError, "invalid request: " + r.error().message);
    req = std::move(*r);
  }
  return sdk_future(sdk::run_query(h, std::move(req)),
                    [](sdk::ResultSummary&& s) { return json_to_py(sdk::result_summary_to_json(s)); });
}

PyObject* harness_session(const AgentSdkHarnessRef& h, Json spec) {
  if (spec.is_null()) spec = Json::object();
  // As in run(), a malformed spec fails at the call and not when awaited, but here the exception
  // is AgentError.
  ReadResult<sdk::SessionRequest> r = sdk::read_session_request(spec);
  if (!r) return raise(Exc::AgentError, r.error().message);
  return sdk_future(sdk::open_session(h, std::move(r->options), std::move(r->initial_prompt)),
                    [h](sdk::LiveSessionRef&& live) { return AgentSdkSessionClass::wrap({std::move(live), h}); });
}

// Returns the ids as they are at this moment; a session may end before the caller uses its id.
std::vector<std::string> harness_sessions(const AgentSdkHarnessRef& h) {
  std::vector<std::string> ids;
  for (const sdk::LiveSessionRef& s : h->list_sessions()) ids.push_back(s->id);
  return ids;
}

PyObject* harness_stop_session(const AgentSdkHarnessRef& h, std::string id) {
  return sdk_future(sdk::stop_session(h, std::move(id)), &none_result);
}

std::string harness_repr(const AgentSdkHarnessRef& h) { return "AgentSdkHarness(backend=" + harness_backend_name(h) + ")"; }

// ---- AgentSdkSession -------------------------------------------------------------------------

const std::string& session_id(const SessionValue& s) { return s.live->id; }

// The awaitable yields None, not the answer. The answer arrives as events, so a caller that wants
// all of it should subscribe with events() before sending the prompt.
PyObject* session_query(const SessionValue& s, std::string prompt) {
  return sdk_future(sdk::send_query(s.live, std::move(prompt)), &none_result);
}

Obj<AgentSdkEventStreamClass> session_events(const SessionValue& s) { return stream_of(s.live->sinks); }

// The handle is taken by value so that the coroutine frame owns it: the operation may still be
// running after the Python session object is gone. The backend is reached only when the coroutine
// runs, not when it is created. The two functions below follow the same pattern.
asio::awaitable<sdk::HarnessResult<void>> handle_interrupt(sdk::SessionHandleRef h) {
  co_return co_await lifted(h->interrupt());
}
asio::awaitable<sdk::HarnessResult<void>> handle_set_mode(sdk::SessionHandleRef h, std::string mode) {
  co_return co_await lifted(h->set_permission_mode(std::move(mode)));
}
asio::awaitable<sdk::HarnessResult<void>> handle_set_model(sdk::SessionHandleRef h, std::string model) {
  co_return co_await lifted(h->set_model(std::move(model)));
}

PyObject* session_interrupt(const SessionValue& s) { return sdk_future(handle_interrupt(s.live->handle), &none_result); }
PyObject* session_set_permission_mode(const SessionValue& s, std::string mode) {
  return sdk_future(handle_set_mode(s.live->handle, std::move(mode)), &none_result);
}
PyObject* session_set_model(const SessionValue& s, std::string model) {
  return sdk_future(handle_set_model(s.live->handle, std::move(model)), &none_result);
}
// Takes the same route as stop_session() on the harness, with this session's id, so both ways of
// ending a session behave alike.
PyObject* session_close(const SessionValue& s) {
  return sdk_future(sdk::stop_session(s.harness, s.live->id), &none_result);
}

std::string session_repr(const SessionValue& s) { return "AgentSdkSession(id=" + s.live->id + ")"; }

// ---- AgentSdkEventStream ---------------------------------------------------------------------

// The turn is held while the read waits and let go before the dictionary is built.
template <class Convert>
PyObject* read_event(const EventStreamHandle& s, Convert convert) {
  // The first callable tries for an event that is ready now, the second waits for one. The first
  // captures the handle by reference and so must not outlive this call, since stream_anext passes
  // a local; the second holds its own share, which keeps the receiver alive while the read waits.
  return spawn_read(reads_of(s), [&s] { return rt::broadcast::try_next_skipping_lag(s->rx); },
                    [s] { return sdk::next_event(s->rx); }, std::move(convert));
}

PyObject* stream_recv(const EventStreamHandle& s) {
  return read_event(s, [](std::optional<sdk::AgentSdkEvent>&& e) -> PyObject* {
    // The end of the stream is an ordinary None here, so a caller looping over recv() must test
    // for it; `async for` uses stream_anext, which signals the end differently.
    if (!e) return Py_NewRef(Py_None);
    return record_to_py([&](auto& o) { sdk::write_agent_sdk_event(o, *e); });
  });
}

// The stream is its own iterator, so two loops over one object share a receiver and split the
// events between them. To give each loop every event, call events() once per loop.
PyObject* stream_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* stream_anext(PyObject* self) {
  EventStreamHandle s;
  {
    // The borrow lasts only long enough to copy the handle; from then on the read relies on the
    // shared state and not on the Python object.
    SharedRef<AgentSdkEventStreamClass> me;
    if (!me.borrow(self)) return nullptr;
    s = *me;
  }
  return read_event(s, [](std::optional<sdk::AgentSdkEvent>&& e) -> PyObject* {
    if (!e) {
      Ref empty = Ref::steal(PyUnicode_FromString(""));
      // An asynchronous iterator ends by raising this from its awaitable, which the null return
      // does. If the string could not be made, the error from that stays set and is raised
      // instead.
      if (empty) PyErr_SetObject(PyExc_StopAsyncIteration, empty.get());
      return nullptr;
    }
    return record_to_py([&](auto& o) { sdk::write_agent_sdk_event(o, *e); });
  });
}

// ---- invoke_tool -----------------------------------------------------------------------------

boost::asio::awaitable<Result<Json>> run_tool(std::shared_ptr<PyToolAdapter> tool, Json args,
                                              agent::ToolContext ctx) {
  // Being a coroutine with parameters by value, it keeps the adapter and the context alive until
  // invoke() has finished; invoke() is given the context straight from this frame.
  co_return co_await tool->invoke(std::move(args), ctx);
}

PyObject* invoke_tool(std::string key, Json args, PyObject* ctx_arg) {
  // The context is read before the tool is looked up, so a bad `ctx` is reported ahead of an
  // unknown key. Both are raised at the call, while errors from the tool come through the
  // awaitable.
  std::optional<core::CallContext> ctx = call_context_from_py(ctx_arg);
  if (!ctx) return nullptr;
  std::optional<GuestTool> entry = guest_tool_lookup(key);
  if (!entry) {
    raise_not_registered("nuvro tool", key);
    return nullptr;
  }
  // Made anew for each call from the registry entry, so two calls with the same key do not share
  // an adapter.
  auto tool = std::make_shared<PyToolAdapter>(std::move(entry->descriptor), std::move(entry->target));
  agent::ToolContext tool_ctx{std::move(*ctx), "agent-sdk"};
  return future_into_py(run_tool(std::move(tool), std::move(args), std::move(tool_ctx)),
                        [](Json&& v) { return json_to_py(v); });
}

PyMethodDef g_invoke_tool = function<&invoke_tool>(
    "invoke_tool", {"key", "args", "ctx"}, 2, {},
    "invoke_tool(key, args, ctx=None)\n--\n\n"
    "Invokes the tool guest registered under `key` (with a descriptor) and returns its result.\n"
    "This is the bridge through which such a tool runs as an in-process custom tool of an agent\n"
    "SDK. Asynchronous: it runs through the engine's tool interface and returns an awaitable.");

}  // namespace

void AgentSdkHarnessClass::define(TypeDef& raw) {
  ClassDef<AgentSdkHarnessClass> t(raw);
  t.doc(nullptr, "");
  // The 1 makes only backend_key required; spec and sandbox may be omitted.
  t.def_static<&harness_from_python_backend>(
      "from_python_backend", {"backend_key", "spec", "sandbox"}, 1,
      "from_python_backend(backend_key, spec=None, sandbox=None)\n--\n\n"
      "Build a harness driving the registered Python `agent_sdk` backend.\n\n"
      "When `sandbox` (a `SandboxClient`) is given and the spec enables\n"
      "`workspace`, each session/run gets a per-session isolated sandbox\n"
      "workspace (Pattern C). The same client must back the Python\n"
      "`run_in_sandbox` tool so both share one sandbox registry.");
  t.def_static<&harness_mock>("mock", {},
                              "mock()\n--\n\nBuild a harness over the in-memory `MockBackend` (network-free).");
  t.getter<&harness_backend_name>("backend_name");
  t.def<&harness_live_count>("live_count", {}, "live_count($self)\n--\n\n");
  t.def<&harness_events>("events", {}, "events($self)\n--\n\nSubscribe to the harness-wide event stream.");
  t.def<&harness_run>("run", {"request"},
                      "run($self, request)\n--\n\n"
                      "Async: run a headless query to completion, resolving to the result\n"
                      "dict. `request` is a prompt string or a config dict with `prompt`.");
  t.def<&harness_session>("session", {"spec"}, 0, "session($self, spec=None)\n--\n\nAsync: open a stateful interactive session.");
  t.def<&harness_sessions>("sessions", {}, "sessions($self)\n--\n\nList active interactive session ids.");
  t.def<&harness_stop_session>("stop_session", {"id"}, "stop_session($self, id)\n--\n\nStop an interactive session by id.");
  t.repr<&harness_repr>();
}

void AgentSdkSessionClass::define(TypeDef& raw) {
  ClassDef<AgentSdkSessionClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&session_id>("session_id");
  t.def<&session_query>("query", {"prompt"},
                        "query($self, prompt)\n--\n\nSend a prompt; the response streams onto `events()`.");
  t.def<&session_events>("events", {}, "events($self)\n--\n\nSubscribe to the event stream.");
  t.def<&session_interrupt>("interrupt", {}, "interrupt($self)\n--\n\n");
  t.def<&session_set_permission_mode>("set_permission_mode", {"mode"}, "set_permission_mode($self, mode)\n--\n\n");
  t.def<&session_set_model>("set_model", {"model"}, "set_model($self, model)\n--\n\n");
  t.def<&session_close>("close", {}, "close($self)\n--\n\n");
  t.repr<&session_repr>();
}

void AgentSdkEventStreamClass::define(TypeDef& raw) {
  ClassDef<AgentSdkEventStreamClass> t(raw);
  t.doc(nullptr, "");
  t.def<&stream_recv>("recv", {}, "recv($self)\n--\n\nExplicit `recv()` \u2192 dict, or `None` once the stream ends.");
  // Python finds asynchronous iteration through type slots, so these two are set on the raw
  // definition and not added as named methods. Their functions take the bare object, which is why
  // stream_anext borrows the handle itself.
  raw.slot(Py_am_aiter, &entry::unary<&stream_aiter>);
  raw.slot(Py_am_anext, &entry::unary<&stream_anext>);
}

int register_agent_sdk_module(PyObject* parent) {
  Ref m = new_submodule("agent_sdk");
  if (!m) return -1;
  // The checks stop at the first failure, and the submodule is attached only when the three
  // classes and the function are in place.
  if (add_class<AgentSdkHarnessClass>(m.get()) < 0 || add_class<AgentSdkSessionClass>(m.get()) < 0 ||
      add_class<AgentSdkEventStreamClass>(m.get()) < 0 || add_function(m.get(), &g_invoke_tool) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
