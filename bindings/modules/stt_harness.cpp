// The `stt_harness` submodule: harness specs, harnesses, their event streams and the
// conversations a run gives back.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/call_context.hpp"
#include "bindings/catalogue/in_range.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/stt.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_record.hpp"
#include "bindings/frame/stream_read.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/rt/panic.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/speech/event_writer.hpp"
#include "engine/speech/harness.hpp"

namespace nuvro::py {

// The speech records' own field writer, over an event's dict (found by the event writer through
// the record's namespace).
static Result<void> json_field_speaker_ref(PyRecord& r, std::string_view key, const speech::Speaker& speaker) {
  // The qualified name picks the engine's overload for Json objects; unqualified, the call could
  // find this function's own name first.
  return via_json(r, [&](Json& o) { return speech::json_field_speaker_ref(o, key, speaker); });
}

namespace {

namespace asio = boost::asio;
using namespace speech;

// Wraps a spec whose policy names spec_new has already checked, so harness_new can use it without
// checking the strings again.
struct SttHarnessSpecClass : PyClass<SttHarnessSpecClass, ClassId::stt_harness_SttHarnessSpec, SttHarnessSpec> {
  static void define(TypeDef& t);
};
// No constructor is registered for turns; Python gets them from a conversation's `turns`.
struct SttTurnClass : PyClass<SttTurnClass, ClassId::stt_harness_SttTurn, SttTurn> {
  static void define(TypeDef& t);
};
// No constructor is registered here either: run_work wraps the conversation that a finished run
// hands back.
struct SttConversationClass : PyClass<SttConversationClass, ClassId::stt_harness_SttConversation, SttConversation> {
  static void define(TypeDef& t);
};
// Made by harness_events, one subscription per call.
struct SttEventStreamClass : PyClass<SttEventStreamClass, ClassId::stt_harness_SttEventStream, SttEventStream> {
  static void define(TypeDef& t);
};
// Holds a shared handle and not the harness itself, so a run can own the harness together with the
// Python object.
struct SttHarnessClass : PyClass<SttHarnessClass, ClassId::stt_harness_SttHarness, SttHarnessHandle> {
  static void define(TypeDef& t);
};

// A Python object that could not be made without saying why is a SystemError, never None.
PyObject* made(PyObject* o) {
  // An exception already pending is left alone, since it names the real cause; the general one is
  // set only when a null came with none.
  if (!o && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return o;
}

// ---- SttHarnessSpec ---------------------------------------------------------------------------

PyResult<SttHarnessSpec> spec_new(std::string id, Or<std::string, Text{"0.1.0"}> version,
                                  Or<std::string, Text{"backend"}> diarization,
                                  Or<std::string, Text{"turn_based"}> voice_mode) {
  // The version is parsed first, so a call with both a bad version and a bad policy name reports
  // the version.
  auto v = version_from_py(version.value);
  if (!v) return raised();
  SttHarnessSpec s;
  const std::string& d = diarization.value;
  // Names are compared exactly: "off" is accepted, while "Off" or an empty string falls through to
  // the ValueError.
  if (d == "off") {
    s.diarization = DiarizationPolicy::off();
  } else if (d == "backend") {
    s.diarization = DiarizationPolicy::backend();
  } else if (d == "layered_mock") {
    auto mock = MockDiarizer::make(2.5f, 2);
    // The mock's settings are fixed here and do not come from the caller, so their refusal is an
    // internal failure and not a ValueError.
    if (!mock) throw rt::Panic(mock.error().display());
    s.diarization = DiarizationPolicy::layered(std::make_shared<const MockDiarizer>(std::move(*mock)));
  } else {
    raise(PyExc_ValueError, "unknown diarization policy " + quoted(d) + "; expected off|backend|layered_mock");
    return raised();
  }
  // Also an exact match. The spec is still local at this point, so an error leaves nothing
  // half-built behind for Python.
  const std::string& m = voice_mode.value;
  if (m == "turn_based") {
    s.voice_mode = SttVoiceMode::TurnBased;
  } else if (m == "live") {
    s.voice_mode = SttVoiceMode::Live;
  } else {
    raise(PyExc_ValueError, "unknown voice mode " + quoted(m) + "; expected live|turn_based");
    return raised();
  }
  s.id = std::move(id);
  s.version = std::move(*v);
  // Neither this nor the token budget is a constructor argument. harness_new later reads the 800
  // back out of the spec and gives it to the event loop.
  s.silence_ms = 800;
  s.token_budget = 0;
  return s;
}

std::string spec_version(const SttHarnessSpec& s) { return s.version.to_string(); }
std::string spec_diarization(const SttHarnessSpec& s) { return std::string(s.diarization.name()); }
std::string spec_voice_mode(const SttHarnessSpec& s) { return std::string(voice_mode_name(s.voice_mode)); }
std::string spec_repr(const SttHarnessSpec& s) {
  return "SttHarnessSpec(id=" + quoted(s.id) + ", version=" + quoted(s.version.to_string()) +
         ", diarization=" + quoted(s.diarization.name()) + ", voice_mode=" + quoted(voice_mode_name(s.voice_mode)) +
         ")";
}

// ---- SttTurn ----------------------------------------------------------------------------------

std::optional<double> turn_confidence(const SttTurn& t) {
  // A missing score stays missing and is not turned into 0, which would look like a real score.
  return t.confidence ? std::optional<double>(*t.confidence) : std::nullopt;
}
std::string turn_state(const SttTurn& t) { return std::string(turn_state_name(t.state)); }
std::optional<std::uint8_t> turn_speaker_id(const SttTurn& t) {
  // speaker() gives null when the turn has no speaker with an id; turn_speaker_kind still gives a
  // name for that case.
  if (const Speaker* s = t.speaker.speaker()) return s->id;
  return std::nullopt;
}
std::string turn_speaker_kind(const SttTurn& t) { return std::string(t.speaker.kind_name()); }
std::string turn_repr(const SttTurn& t) {
  // The pointer is tested before its id is read. Speaker 3 prints as `speaker_id=Some(3)`, and a
  // turn without one prints as `speaker_id=None`.
  const Speaker* s = t.speaker.speaker();
  return "SttTurn(index=" + std::to_string(t.index) +
         ", speaker_id=" + (s ? "Some(" + std::to_string(s->id) + ")" : std::string("None")) +
         ", text=" + quoted(t.text) + ")";
}

// ---- SttConversation --------------------------------------------------------------------------

std::optional<std::string> conv_backend(const SttConversation& c) {
  // The backend is optional in the record, so its name is read only after this check.
  if (!c.backend) return std::nullopt;
  return std::string(c.backend->name());
}
double conv_total(const SttConversation& c) { return c.total_audio_secs; }
// Built again at every access and in turn order, so adding to or removing from the returned list
// leaves the conversation's own turns as they were.
std::vector<Obj<SttTurnClass>> conv_turns(const SttConversation& c) {
  std::vector<Obj<SttTurnClass>> out;
  out.reserve(c.turns.size());
  for (const SttTurn& t : c.turns) out.push_back({t});
  return out;
}

PyObject* conv_speaker_labels(const SttConversation& c) {
  // Holds just the labels stored in the conversation. A speaker without a stored label has no key
  // here, though conv_effective_label can still be asked for it.
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [id, label] : c.speaker_labels) {
    Ref k = Ref::steal(PyLong_FromUnsignedLong(id));
    // The length is passed on, so a label with an embedded NUL is not cut short; bytes that are
    // not valid UTF-8 give null and a Python exception.
    Ref v = Ref::steal(PyUnicode_FromStringAndSize(label.data(), static_cast<Py_ssize_t>(label.size())));
    // PyDict_SetItem takes references of its own, so `k` and `v` still drop theirs at the end of
    // each pass. On failure the partly filled dict is released as well.
    if (!k || !v || PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return d.release();
}

std::vector<std::uint8_t> conv_speaker_ids(const SttConversation& c) { return c.speaker_ids(); }
std::string conv_effective_label(const SttConversation& c, InRange<std::uint8_t> speaker_id) {
  return c.effective_label(speaker_id.value);
}
// Takes the conversation as non-const and changes it in place, so later label lookups on the same
// Python object see the new name.
void conv_rename_speaker(SttConversation& c, InRange<std::uint8_t> speaker_id, std::string label) {
  c.rename_speaker(speaker_id.value, std::move(label));
}

// Gives a new reference that the caller must own, or null with an exception set if the bytes are
// not valid UTF-8.
PyObject* text_obj(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Built as dicts directly, "user" first, then "history" of {"role", "content"}.
PyObject* conv_to_turn_input(const SttConversation& c) {
  // An empty result is an ordinary outcome and becomes None, not an exception.
  auto in = c.to_turn_input({}, MessageRole::User);
  if (!in) Py_RETURN_NONE;
  Ref history = Ref::steal(PyList_New(0));
  if (!history) return nullptr;
  // The pair holds the content first and the role second, the reverse of the order in which the
  // dict is filled below.
  for (const auto& [content, role] : in->history) {
    Ref entry = Ref::steal(PyDict_New());
    Ref r = Ref::steal(text_obj(prompt::role_name(role)));
    Ref t = Ref::steal(text_obj(content));
    // The null checks stand first and `||` stops at the first failure, so no dict or list call is
    // given a null object. The append takes its own reference, which lets `entry` go at the end of
    // the pass.
    if (!entry || !r || !t || PyDict_SetItemString(entry.get(), "role", r.get()) < 0 ||
        PyDict_SetItemString(entry.get(), "content", t.get()) < 0 || PyList_Append(history.get(), entry.get()) < 0)
      return nullptr;
  }
  Ref out = Ref::steal(PyDict_New());
  Ref user = Ref::steal(text_obj(in->content));
  // Both values are stored under new references, so `user` and `history` can be released on return
  // while the dict keeps them alive.
  if (!out || !user || PyDict_SetItemString(out.get(), "user", user.get()) < 0 ||
      PyDict_SetItemString(out.get(), "history", history.get()) < 0)
    return nullptr;
  return out.release();
}

// A serialization error carries its message in its JSON part, other kinds in the payload. Shared
// by conv_to_json and event_dict, so both word the same error alike.
std::string core_error_text(const CoreError& e) {
  return e.kind() == CoreError::Kind::Serialization ? e.json().text() : e.payload();
}

PyObject* conv_to_json(const SttConversation& c) {
  auto j = c.to_json();
  // Only a failure to serialize becomes this ValueError; an exception raised while the Python
  // value is being built passes through unchanged.
  if (!j) return raise(PyExc_ValueError, "serialize conversation: " + core_error_text(j.error()));
  return json_to_py(*j);
}

std::string conv_repr(const SttConversation& c) {
  return "SttConversation(id=" + quoted(c.id) + ", turns=" + std::to_string(c.turns.size()) + ")";
}

// ---- SttEventStream ---------------------------------------------------------------------------

PyObject* event_dict(const SttHarnessEvent& e) {
  // Carries the writer's result out of the callback, because record_to_py itself returns just the
  // Python object.
  Result<void> done;
  Ref d = Ref::steal(record_to_py([&](auto& o) { done = speech::write_stt_event(o, e); }));
  // Looked at before the dict is handed out, so a half-written event never reaches Python; `d`
  // releases it on this path.
  if (!done) return raise(PyExc_RuntimeError, core_error_text(done.error()));
  return d.release();
}

// The event and the stream's permit ride in the result: a result dropped because the awaitable
// was cancelled meanwhile gives the event back before the permit goes, so nothing is lost.
PyObject* event_or_none(std::optional<SttHarnessEvent>&& e) {
  // An empty optional marks the end of the stream, which Python sees as None. A real event goes
  // through made(), so a failed conversion cannot pass for that end.
  if (!e) Py_RETURN_NONE;
  return made(event_dict(*e));
}

// Takes the stream by value, so the coroutine frame keeps its own handle while the read waits,
// even if Python drops the stream object.
asio::awaitable<PyCompletion> recv_work(SttEventStream stream) {
  auto op = stream.recv_held();
  SttEventStream::Held held = co_await std::move(op);
  // The dict is not built here: event_or_none travels with the claimed event and does the
  // conversion afterwards.
  co_return claimed(claim_held(std::move(held)), &event_or_none);
}

// An event already kept, with no read before this one under way, is read at the call.
PyResult<PyObject*> stream_recv(const SttEventStream& s) {
  // Tries to read without waiting. The outer optional says only whether something was ready, which
  // is not the same as the end of the stream: that is told by the event's own optional in
  // event_or_none.
  auto now = [&] {
    auto held = s.try_recv_held();
    return held ? std::optional(claim_held(std::move(*held))) : std::nullopt;
  };
  // Both routes share the stream's returned slot and the same converter, so an event looks alike
  // whether it was ready or waited for. The call number goes to the spawned read to tie it to this
  // call.
  PyObject* f = read_at_call_or(s.returned_slot(), now, &event_or_none, [&](std::uint64_t call) {
    return spawn_called_read(s.returned_slot(), call, recv_work(s));
  });
  // A null here means that an exception is already set, so it is passed on and not replaced.
  if (!f) return raised();
  return f;
}

std::string stream_repr(const SttEventStream&) { return "SttEventStream(handle)"; }

// ---- SttHarness -------------------------------------------------------------------------------

SttHarnessHandle harness_new(Val<SttHarnessSpecClass> spec, Val<SpeechToTextClass> backend, Val<AudioInputClass> audio) {
  // Both settings are copied out before the spec is given away below, so the event loop does not
  // depend on a moved-from object. A spec from the defaults gives TurnBased and 800.
  const SttVoiceMode mode = spec.value.voice_mode;
  const std::uint32_t silence = spec.value.silence_ms;
  // The harness is made const and shared: the Python object holds one handle, and each run holds
  // another.
  return std::make_shared<const SttHarness>(std::move(spec.value), std::move(backend.value), std::move(audio.value),
                                            std::make_unique<StreamEventLoop>(mode, silence),
                                            std::make_unique<NeverTerminate>());
}

// Every call makes a separate subscription, so two streams from one harness are two calls to
// subscribe().
Obj<SttEventStreamClass> harness_events(const SttHarnessHandle& h) { return {h->subscribe()}; }

// The handle comes by value, so the harness lives until the run has ended even if Python lets go
// of its object first.
asio::awaitable<PyCompletion> run_work(SttHarnessHandle h) {
  auto op = h->run();
  HarnessResult<SttConversation> r = co_await std::move(op);
  // The result moves into the closure, and the Python object or exception is made when the closure
  // is called, not in the coroutine. It is mutable so that the conversation can be moved on into
  // its wrapper.
  co_return PyCompletion([r = std::move(r)]() mutable -> PyObject* {
    // An engine failure reaches Python as AgentError built from the engine's error.
    if (!r) return raise_caused(Exc::AgentError, r.error());
    return made(SttConversationClass::wrap(std::move(*r)));
  });
}

PyResult<PyObject*> harness_run(const SttHarnessHandle& h) {
  // Returns at once with the awaitable; the run's outcome comes through that and not through this
  // call.
  PyObject* f = spawn_awaitable(run_work(h));
  if (!f) return raised();
  return f;
}

std::string harness_repr(const SttHarnessHandle& h) { return "SttHarness(id=" + quoted(h->spec().id) + ")"; }

// ---- store_roundtrip --------------------------------------------------------------------------

asio::awaitable<HarnessResult<std::optional<SttConversation>>> save_and_load(SttConversation c, std::string id) {
  // The store lives in the coroutine frame, so it outlasts both awaits and is gone when the round
  // trip ends.
  InMemoryConversationStore store;
  auto saving = store.save(c);
  auto saved = co_await std::move(saving);
  // A failed save ends here, so the load never runs against a store that lacks the conversation.
  if (!saved) co_return harness_fail(std::move(saved.error()));
  auto loading = store.load(std::move(id));
  // The load can end in three ways: an error, an empty optional for an id that was not found, or
  // the conversation.
  co_return co_await std::move(loading);
}

// On a runtime of its own, run here on the calling thread with the interpreter lock held: the
// store's calls never wait.
PyResult<std::string> store_roundtrip(Val<SttConversationClass> conversation) {
  // Tested before the conversation is moved from or any work is started.
  if (rt::Runtime::current())
    throw rt::Panic("store_roundtrip: cannot start a runtime from within a runtime; it would block a thread the "
                    "runtime drives");
  // Copied before the conversation is moved into the coroutine; the coroutine then gets its own
  // copy, because this one is returned at the end.
  std::string id = conversation.value.id;
  std::optional<HarnessResult<std::optional<SttConversation>>> out;
  asio::io_context ctx(1);
  asio::co_spawn(ctx, save_and_load(std::move(conversation.value), id),
                 [&out](std::exception_ptr ep, HarnessResult<std::optional<SttConversation>> r) {
                   if (ep) std::rethrow_exception(ep);
                   out = std::move(r);
                 });
  // Runs the handlers on this thread until no work is left, so `out` needs no lock.
  ctx.run();
  // run() can also return with the coroutine still suspended on something the context does not
  // know of; `out` is then empty and must not be read.
  if (!out) throw rt::Panic("store_roundtrip: the store did not finish");
  // Three layers are peeled in order: `out` says that the coroutine finished, `*out` that the
  // store reported no error, `**out` that the id was found. Each test makes the next dereference
  // valid.
  if (!*out) {
    raise(PyExc_ValueError, out->error().display());
    return raised();
  }
  if (!**out) {
    raise(PyExc_ValueError, "conversation vanished from store");
    return raised();
  }
  // The id taken from the argument, not read back from the loaded copy; the loaded contents are
  // not compared with what was saved.
  return id;
}

PyMethodDef g_stt_harness_functions[] = {
    function<&store_roundtrip>("store_roundtrip", {"conversation"},
                               "store_roundtrip(conversation)\n--\n\n"
                               "Round-trip a conversation through an `InMemoryConversationStore`, proving that the\n"
                               "persistence surface is wired; returns the stored id."),
};

}  // namespace

void SttHarnessSpecClass::define(TypeDef& raw) {
  ClassDef<SttHarnessSpecClass> t(raw);
  // The defaults in this text are written by hand and have to be kept in step with the `Or<>`
  // defaults of spec_new.
  t.doc("(id, version=\"0.1.0\", diarization=\"backend\", voice_mode=\"turn_based\")", "");
  // The names follow spec_new's parameter order, so the two lists must change together. `id` is
  // the one parameter with no default.
  t.init<&spec_new>({"id", "version", "diarization", "voice_mode"}, 1);
  t.field<&SttHarnessSpec::id>("id");
  t.getter<&spec_version>("version");
  t.getter<&spec_diarization>("diarization");
  t.getter<&spec_voice_mode>("voice_mode");
  t.repr<&spec_repr>();
}

void SttTurnClass::define(TypeDef& raw) {
  ClassDef<SttTurnClass> t(raw);
  t.doc(nullptr, "");
  t.field<&SttTurn::index>("index");
  t.field<&SttTurn::text>("text");
  t.field<&SttTurn::start_ms>("start_ms");
  t.field<&SttTurn::end_ms>("end_ms");
  // The optional and enum values go through getters, which turn them into plain numbers and
  // strings; the fields above are exposed directly.
  t.getter<&turn_confidence>("confidence");
  t.getter<&turn_state>("state");
  t.getter<&turn_speaker_id>("speaker_id");
  t.getter<&turn_speaker_kind>("speaker_kind");
  t.repr<&turn_repr>();
}

void SttConversationClass::define(TypeDef& raw) {
  ClassDef<SttConversationClass> t(raw);
  t.doc(nullptr, "");
  t.field<&SttConversation::id>("id");
  t.field<&SttConversation::language>("language");
  t.getter<&conv_backend>("backend");
  t.field<&SttConversation::model_id>("model_id");
  t.getter<&conv_total>("total_audio_secs");
  t.getter<&conv_turns>("turns");
  // A getter, so each access builds a new dict: editing it does not rename anyone, which is what
  // `rename_speaker` is for.
  t.getter<&conv_speaker_labels>("speaker_labels");
  t.def<&conv_speaker_ids>("speaker_ids", {},
                           "speaker_ids($self)\n--\n\nDistinct diarized speaker ids appearing in the conversation.");
  t.def<&conv_effective_label>("effective_label", {"speaker_id"},
                               "effective_label($self, speaker_id)\n--\n\n"
                               "The effective display label for a speaker id: per-conversation\n"
                               "override, then the `speaker_{id}` fallback.");
  t.def<&conv_rename_speaker>("rename_speaker", {"speaker_id", "label"},
                              "rename_speaker($self, speaker_id, label)\n--\n\n"
                              "Rename a speaker in-place; every turn by that speaker picks the\n"
                              "new label up via [`effective_label`].");
  t.def<&conv_to_turn_input>("to_turn_input", {},
                             "to_turn_input($self)\n--\n\n"
                             "Bridge to the agentic turn shape: the last turn becomes `user`,\n"
                             "the rest become `history`. Returns `None` when there are no\n"
                             "committed turns.");
  t.def<&conv_to_json>("to_json", {}, "to_json($self)\n--\n\nThe full conversation as a plain Python value (JSON-shaped).");
  t.repr<&conv_repr>();
}

void SttEventStreamClass::define(TypeDef& raw) {
  ClassDef<SttEventStreamClass> t(raw);
  t.doc(nullptr, "");
  t.def<&stream_recv>("recv", {},
                      "recv($self)\n--\n\nAwait the next `SttHarnessEvent` as a dict, or `None` once the\n"
                      "harness has finished.");
  t.repr<&stream_repr>();
}

void SttHarnessClass::define(TypeDef& raw) {
  ClassDef<SttHarnessClass> t(raw);
  t.doc("(spec, backend, audio)", "");
  t.init<&harness_new>({"spec", "backend", "audio"});
  // A subscription is made at the call itself, without an await, so a script can subscribe and
  // then start the run in a fixed order.
  t.def<&harness_events>("events", {},
                         "events($self)\n--\n\nSubscribe to the live `SttHarnessEvent` stream. Call before\n"
                         "`run()` so no events are missed.");
  t.def<&harness_run>("run", {},
                      "run($self)\n--\n\nDrive the pipeline to completion. Async \xe2\x80\x94 returns an\n"
                      "`SttConversation`.");
  t.repr<&harness_repr>();
}

int register_stt_harness_module(PyObject* parent) {
  Ref m = new_submodule("stt_harness");
  if (!m) return -1;
  // The chain stops at the first class that cannot be added, and `m` then releases the partly
  // filled module.
  if (add_class<SttHarnessSpecClass>(m.get()) < 0 || add_class<SttTurnClass>(m.get()) < 0 ||
      add_class<SttConversationClass>(m.get()) < 0 || add_class<SttEventStreamClass>(m.get()) < 0 ||
      add_class<SttHarnessClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_stt_harness_functions) < 0) return -1;
  // Attached last, so the parent does not get a submodule that lacks some of its classes or
  // functions.
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
