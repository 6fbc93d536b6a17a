// The `coding_cli` submodule: the coding-tool harness (headless runs, the cancel flag,
// interactive sessions), streams of its events and the handles of interactive sessions.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_record.hpp"
#include "bindings/frame/stream_read.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/coding_cli/event_writer.hpp"
#include "engine/coding_cli/headless.hpp"
#include "engine/coding_cli/interactive.hpp"
#include "engine/rt/broadcast_next.hpp"

namespace nuvro::py {

namespace {

namespace cli = coding_cli;

// Holds the harness by shared pointer so that the tasks below can copy it into their frames and
// outlive the Python object.
struct PyCliHarness {
  std::shared_ptr<cli::CodingCliHarness> harness;
};

// One subscription, taken by one recv at a time in call order.
struct Subscription {
  // Each Subscription owns one receiver; two streams made by two `events` calls therefore advance
  // independently.
  explicit Subscription(rt::broadcast::Receiver<cli::CliEvent> r) : rx(std::move(r)) {}
  StreamReads<cli::CliEvent> reads;
  rt::broadcast::Receiver<cli::CliEvent> rx;  // under reads' turn
};

// Shares the subscription, since a pending recv needs it even after the Python stream object has
// been dropped.
struct PyCliEventStream {
  std::shared_ptr<Subscription> sub;
};

// The value is a session handle, whose record, output and harness the functions below use.
// Instances come from start_interactive.
struct InteractiveSessionClass
    : PyClass<InteractiveSessionClass, ClassId::coding_cli_InteractiveSession, cli::SessionHandle> {
  static void define(TypeDef& t);
};

struct CodingCliHarnessClass : PyClass<CodingCliHarnessClass, ClassId::coding_cli_CodingCliHarness, PyCliHarness> {
  static void define(TypeDef& t);
};

struct CodingCliEventStreamClass
    : PyClass<CodingCliEventStreamClass, ClassId::coding_cli_CodingCliEventStream, PyCliEventStream> {
  static void define(TypeDef& t);
};

// Writes the event directly into a dict, or gives None for an empty optional, which stream_recv
// produces at the end of the stream.
PyObject* event_dict(const std::optional<cli::CliEvent>& e) {
  if (!e) Py_RETURN_NONE;
  return record_to_py([&](auto& o) { cli::write_cli_event(o, *e); });
}

// ---- CodingCliHarness ----------------------------------------------------------------------

Obj<CodingCliHarnessClass> harness_local_default() { return {PyCliHarness{cli::local_default_harness()}}; }

// Returns the kinds as text in the order the harness lists them; harness_repr reuses this list.
std::vector<std::string> harness_vendors(const PyCliHarness& h) {
  std::vector<std::string> names;
  for (const auto& k : h.harness->vendor_kinds()) names.push_back(k.text());
  return names;
}

std::string harness_repr(const PyCliHarness& h) {
  return "CodingCliHarness(vendors=" + quoted_list(harness_vendors(h)) + ")";
}

// The subscription starts at this call, before any recv, so events sent between the two are meant
// for this stream as well.
Obj<CodingCliEventStreamClass> harness_events(const PyCliHarness& h) {
  return {PyCliEventStream{std::make_shared<Subscription>(h.harness->subscribe())}};
}

asio::awaitable<PyCompletion> headless_task(std::shared_ptr<cli::CodingCliHarness> harness, cli::CliRequest request) {
  // The harness is passed by value into the run, which may last longer than the Python object that
  // started it.
  auto run_op = cli::run_headless(std::move(harness), std::move(request));
  auto r = co_await std::move(run_op);
  // The result is carried into the completion, and the dict or exception is made there and not in
  // this coroutine.
  co_return PyCompletion([r = std::move(r)]() -> PyObject* {
    // A failed run raises RuntimeError when awaited, whereas a malformed request raises ValueError
    // at the call in harness_run_headless.
    if (!r) return raise(PyExc_RuntimeError, r.error().display());
    return json_to_py(cli::run_result_to_json(*r));
  });
}

// The request is read before the loop is looked up: a bad one raises even outside a loop.
PyObject* harness_run_headless(const PyCliHarness& h, Json request) {
  auto read = cli::CliRequest::deserialize(request);
  if (!read) return raise(PyExc_ValueError, "invalid CliRequest: " + read.error().message);
  // `h` is only borrowed for this call, so the shared pointer is copied into the task.
  return spawn_awaitable(headless_task(h.harness, std::move(*read)));
}

// Takes effect through the harness and returns at once, with no awaitable; it names no run, since
// the signal belongs to the harness as a whole.
void harness_cancel(const PyCliHarness& h) { h.harness->cancel(); }

// Follows headless_task, but its completion wraps a session handle for Python and does not convert
// a result to JSON.
asio::awaitable<PyCompletion> interactive_task(std::shared_ptr<cli::CodingCliHarness> harness, cli::CliRequest request) {
  auto start_op = cli::start_interactive(std::move(harness), std::move(request));
  auto r = co_await std::move(start_op);
  // Mutable, because the session handle is moved out of the result into the new Python object.
  co_return PyCompletion([r = std::move(r)]() mutable -> PyObject* {
    if (!r) return raise(PyExc_RuntimeError, r.error().display());
    return to_py(Obj<InteractiveSessionClass>{std::move(*r)});
  });
}

// Reads the request by the same rule as harness_run_headless: a bad one raises ValueError here,
// before any task exists.
PyObject* harness_start_interactive(const PyCliHarness& h, Json request) {
  auto read = cli::CliRequest::deserialize(request);
  if (!read) return raise(PyExc_ValueError, "invalid CliRequest: " + read.error().message);
  return spawn_awaitable(interactive_task(h.harness, std::move(*read)));
}

// Built directly, keys in this order; the time with "+00:00".
PyObject* harness_sessions(const PyCliHarness& h) {
  // Works on a list returned by the harness, and the records are shared pointers, so they stay
  // valid while the dicts are built.
  std::vector<cli::SessionRef> records = h.harness->list_sessions();
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& r : records) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    // Every value is held as a string, including the time, so one loop can convert them all.
    // Python dicts keep insertion order, so the order of this array is the order callers see.
    const std::pair<const char*, std::string> items[] = {{"id", r->id},
                                                         {"vendor", r->vendor.text()},
                                                         {"tmux_session", r->tmux_session},
                                                         {"started_at", rfc3339_utc(r->started_at, "+00:00")}};
    for (const auto& [key, text] : items) {
      // The length is passed explicitly, so the text need not end at a null byte. Invalid UTF-8
      // makes this return null, and the whole call then fails with Python's error.
      Ref v = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (!v || PyDict_SetItemString(d.get(), key, v.get()) < 0) return nullptr;
    }
    // PyList_Append takes its own reference, unlike PyList_SetItem, so `d` can drop ours at the
    // end of the round.
    if (PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  return list.release();
}

// Shared by the harness's stop_session and the session's own stop. Harness and id are held by
// value, because the Python object that asked may be gone before the stop completes.
asio::awaitable<PyCompletion> stop_task(std::shared_ptr<cli::CodingCliHarness> harness, std::string id) {
  auto stop_op = harness->stop_session(std::move(id));
  auto r = co_await std::move(stop_op);
  co_return PyCompletion([r = std::move(r)]() -> PyObject* {
    // An error from stop_session is raised as RuntimeError; success resolves to None.
    if (!r) return raise(PyExc_RuntimeError, r.error().display());
    Py_RETURN_NONE;
  });
}

// The id goes to the harness unchecked, so any failure is reported through the awaitable and not
// at the call.
PyObject* harness_stop_session(const PyCliHarness& h, std::string id) {
  return spawn_awaitable(stop_task(h.harness, std::move(id)));
}

// ---- InteractiveSession --------------------------------------------------------------------

std::string session_id(const cli::SessionHandle& s) { return s.record->id; }
std::string session_vendor(const cli::SessionHandle& s) { return s.record->vendor.text(); }
std::string session_tmux(const cli::SessionHandle& s) { return s.record->tmux_session; }
// Neither value is quoted: id `a1` with vendor `x` prints as `InteractiveSession(id=a1,
// vendor=x)`.
std::string session_repr(const cli::SessionHandle& s) {
  return "InteractiveSession(id=" + s.record->id + ", vendor=" + s.record->vendor.text() + ")";
}

// Carries both key input and resizes. The awaitable resolves to the bool that session_command
// returns, so a caller has to look at it: False raises nothing here.
asio::awaitable<PyCompletion> command_task(cli::SessionRef record, cli::PtyCommand command) {
  auto op = cli::session_command(std::move(record), std::move(command));
  bool queued = co_await std::move(op);
  co_return PyCompletion([queued]() -> PyObject* { return PyBool_FromLong(queued); });
}

// The bytes arrive as a vector of their own and are moved into the command, so the write does not
// depend on the Python buffer.
PyObject* session_send_keys(const cli::SessionHandle& s, std::vector<std::uint8_t> data) {
  return spawn_awaitable(command_task(s.record, cli::PtyCommand{cli::pty_command::Write{std::move(data)}}));
}

// Both sizes are unsigned 16-bit values, so neither can be above 65535; they are passed on in the
// order columns, rows.
PyObject* session_resize(const cli::SessionHandle& s, std::uint16_t cols, std::uint16_t rows) {
  return spawn_awaitable(command_task(s.record, cli::PtyCommand{cli::pty_command::Resize{cols, rows}}));
}

// The chunk rides to the loop with the output's lock, and goes back for the next read if the
// awaitable was cancelled meanwhile.
PyObject* chunk_bytes(std::optional<cli::Chunk>&& chunk) {
  // No chunk means None, while a chunk of length zero would still be `b""`. A reader should
  // therefore test for None and not for falseness.
  if (!chunk) Py_RETURN_NONE;
  // Copies the data into a new bytes object, so the chunk can be released afterwards.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(chunk->data()), static_cast<Py_ssize_t>(chunk->size()));
}

// The waiting half of session_read. It shares the output, and what it gets is a held chunk, not a
// bare one.
asio::awaitable<PyCompletion> read_task(std::shared_ptr<cli::SessionOutput> output) {
  auto op = cli::session_read_held(std::move(output));
  cli::HeldChunk held = co_await std::move(op);
  // The chunk is claimed and converted through `claimed`, not in a plain completion, so that a
  // cancelled awaitable can still give it back.
  co_return claimed(claim_held(std::move(held)), &chunk_bytes);
}

// Output already kept, with no read before this one under way, is read at the call.
PyObject* session_read(const cli::SessionHandle& s) {
  // Reads are keyed by the session's output and its `returned` slot, so all reads on the same
  // output meet under one key.
  const SlotKey slot(s.output, &s.output->returned);
  // The immediate attempt: it does not wait, and an empty result means the read has to go through
  // read_task.
  auto now = [&] {
    auto held = cli::try_session_read_held(s.output);
    return held ? std::optional(claim_held(std::move(*held))) : std::nullopt;
  };
  // Both paths use chunk_bytes, so the caller gets the same values either way. The fallback passes
  // on the number of this call, so spawn_called_read can tie the waiting read to its place under
  // the slot. The lambdas borrow locals by reference and must run before this function returns.
  return read_at_call_or(slot, now, &chunk_bytes,
                         [&](std::uint64_t call) { return spawn_called_read(slot, call, read_task(s.output)); });
}

// Equivalent to calling stop_session on the owning harness with this session's id; the handle
// carries the harness for this purpose.
PyObject* session_stop(const cli::SessionHandle& s) { return spawn_awaitable(stop_task(s.harness, s.record->id)); }

// ---- CodingCliEventStream ------------------------------------------------------------------

// The next event, skipping what the subscription lagged past; none once the channel is closed
// and drained.
PyObject* stream_recv(const PyCliEventStream& s) {
  // An alias only. Capturing it by value in the waiting read below copies the shared pointer,
  // while the immediate attempt borrows it.
  const std::shared_ptr<Subscription>& sub = s.sub;
  // Both ways of reading skip lag, so a slow consumer sees a gap in the events and not an error.
  return spawn_read(reads_of(sub), [&sub] { return rt::broadcast::try_next_skipping_lag(sub->rx); },
                    [sub] { return rt::broadcast::next_skipping_lag(sub->rx); },
                    [](std::optional<cli::CliEvent>&& e) { return event_dict(e); });
}

}  // namespace

// No constructor is registered, so Python gets a harness through `local_default`.
void CodingCliHarnessClass::define(TypeDef& raw) {
  ClassDef<CodingCliHarnessClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&harness_local_default>(
      "local_default", {},
      "local_default()\n--\n\nBuild a harness with the in-memory store, default vendors, and\n"
      "the local isolator. Use this for headless host execution.");
  t.def<&harness_vendors>("vendors", {}, "vendors($self)\n--\n\nList the wired-up vendor kinds as strings.");
  t.def<&harness_events>("events", {}, "events($self)\n--\n\nSubscribe to the harness's normalized event stream.");
  t.def<&harness_run_headless>("run_headless", {"request"},
                               "run_headless($self, request)\n--\n\n"
                               "Async: run a headless request and resolve to a result dict.");
  t.def<&harness_start_interactive>("start_interactive", {"request"},
                                    "start_interactive($self, request)\n--\n\n"
                                    "Async: kick off an interactive session, returning an\n`InteractiveSession` handle.");
  t.def<&harness_sessions>("sessions", {}, "sessions($self)\n--\n\nList currently-active interactive sessions as dicts.");
  t.def<&harness_stop_session>("stop_session", {"id"}, "stop_session($self, id)\n--\n\nStop an interactive session by id.");
  t.def<&harness_cancel>("cancel", {}, "cancel($self)\n--\n\nCooperative cancel for any in-flight headless run.");
  t.repr<&harness_repr>();
}

// Only recv is exposed; the stream itself comes from the harness's `events`.
void CodingCliEventStreamClass::define(TypeDef& raw) {
  ClassDef<CodingCliEventStreamClass> t(raw);
  t.doc(nullptr, "");
  t.def<&stream_recv>("recv", {}, "recv($self)\n--\n\nAsync `recv()` \u2192 dict, or `None` once the stream closes.");
}

// The three getters read the session's record, while the methods return awaitables for work done
// elsewhere.
void InteractiveSessionClass::define(TypeDef& raw) {
  ClassDef<InteractiveSessionClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&session_id>("id");
  t.getter<&session_vendor>("vendor");
  t.getter<&session_tmux>("tmux_session");
  t.def<&session_send_keys>("send_keys", {"data"},
                            "send_keys($self, data)\n--\n\nSend bytes (typed keystrokes / paste) to the tmux-wrapped CLI.");
  t.def<&session_resize>("resize", {"cols", "rows"}, "resize($self, cols, rows)\n--\n\nResize the PTY window.");
  t.def<&session_read>("read", {}, "read($self)\n--\n\nAwait the next PTY chunk as `bytes`, or `None` once exited.");
  t.def<&session_stop>("stop", {}, "stop($self)\n--\n\nTear down the tmux session and remove it from the registry.");
  t.repr<&session_repr>();
}

// Follows register_channel_module: -1 on the first failure, and the parent gets the submodule only
// once its classes are in place.
int register_coding_cli_module(PyObject* parent) {
  Ref m = new_submodule("coding_cli");
  if (!m) return -1;
  if (add_class<CodingCliHarnessClass>(m.get()) < 0 || add_class<CodingCliEventStreamClass>(m.get()) < 0 ||
      add_class<InteractiveSessionClass>(m.get()) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
