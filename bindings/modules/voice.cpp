// The `voice` submodule: voice modes, voice events and voice sessions over the pump of
// engine/speech/voice_session.hpp. The conversation classes are not bound yet.
//
// A session's reads wait under its reader lock; `mode` (fixed) and `close` (the pump handle) never
// take it, so neither waits for a read pending on a silent stream.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/stt.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/record_writer.hpp"
#include "engine/base/text.hpp"
#include "engine/rt/mutex.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/speech/record_fields.hpp"
#include "engine/speech/voice_session.hpp"

namespace nuvro::py {

namespace {

namespace asio = boost::asio;
using namespace speech;

struct VoiceState {
  explicit VoiceState(VoiceSession s) : session(std::move(s)) {}
  VoiceSession session;
  rt::AsyncMutex reader;
};
using VoiceStateHandle = std::shared_ptr<VoiceState>;

struct VoiceModeClass : PyClass<VoiceModeClass, ClassId::voice_VoiceMode, VoiceMode> {
  static void define(TypeDef& t);
};
struct VoiceEventClass : PyClass<VoiceEventClass, ClassId::voice_VoiceEvent, VoiceEvent> {
  static void define(TypeDef& t);
};
struct VoiceSessionClass : PyClass<VoiceSessionClass, ClassId::voice_VoiceSession, VoiceStateHandle> {
  static void define(TypeDef& t);
};
struct VoiceEventIterClass : PyClass<VoiceEventIterClass, ClassId::voice_VoiceEventIter, VoiceStateHandle> {
  static void define(TypeDef& t);
};

// ---- VoiceMode --------------------------------------------------------------------------------

Obj<VoiceModeClass> mode_live() { return {VoiceMode::live()}; }
Obj<VoiceModeClass> mode_turn_based(std::uint32_t silence_ms) { return {VoiceMode::turn_based(silence_ms)}; }
std::string mode_kind(const VoiceMode& m) { return std::string(m.name()); }
std::optional<std::uint32_t> mode_silence(const VoiceMode& m) {
  if (m.kind == VoiceMode::Kind::Live) return std::nullopt;
  return m.silence_ms;
}
std::string mode_repr(const VoiceMode& m) {
  if (m.kind == VoiceMode::Kind::Live) return "VoiceMode.Live";
  return "VoiceMode.TurnBased(silence_ms=" + std::to_string(m.silence_ms) + ")";
}

// ---- VoiceEvent -------------------------------------------------------------------------------

std::string event_kind(const VoiceEvent& e) { return std::string(e.kind()); }

Result<Json> event_json(const VoiceEvent& e) {
  Json o = record_begin();
  Result<void> r = json_field_str(o, "kind", e.kind());
  if (!r) return fail(r.error());
  if (const auto* p = std::get_if<VoiceEvent::PartialTranscript>(&e.value)) {
    r = json_field_str(o, "text", p->text);
  } else if (const auto* t = std::get_if<VoiceEvent::UserTurn>(&e.value)) {
    r = json_field_segment(o, t->segment);
    if (r) r = json_field_str(o, "text", t->text);
  } else if (const auto* s = std::get_if<VoiceEvent::SpeakerChange>(&e.value)) {
    r = json_field_id_u8(o, s->speaker.id);
    if (r) r = json_field_opt_string(o, "label", s->speaker.label);
  } else if (const auto* d = std::get_if<VoiceEvent::SilenceDetected>(&e.value)) {
    r = json_field_u32(o, "duration_ms", d->duration_ms);
  } else {
    const Word& w = std::get<VoiceEvent::InterimWord>(e.value).word;
    r = json_field_opt_f32(o, "confidence", w.confidence);
    if (r) r = json_field_u32(o, "end_ms", w.end_ms);
    if (r) r = json_field_u32(o, "start_ms", w.start_ms);
    if (r) r = json_field_str(o, "text", w.text);
  }
  if (!r) return fail(r.error());
  return o;
}

PyObject* event_to_dict(const VoiceEvent& e) {
  auto j = event_json(e);
  if (!j) {
    const CoreError& err = j.error();
    return raise(PyExc_RuntimeError, err.kind() == CoreError::Kind::Serialization ? err.json().text() : err.payload());
  }
  return json_to_py(*j);
}

std::string event_repr(const VoiceEvent& e) {
  if (const auto* p = std::get_if<VoiceEvent::PartialTranscript>(&e.value))
    return "VoiceEvent.PartialTranscript(" + quoted(p->text) + ")";
  if (const auto* t = std::get_if<VoiceEvent::UserTurn>(&e.value)) return "VoiceEvent.UserTurn(" + quoted(t->text) + ")";
  if (const auto* s = std::get_if<VoiceEvent::SpeakerChange>(&e.value))
    return "VoiceEvent.SpeakerChange(id=" + std::to_string(s->speaker.id) + ")";
  if (const auto* d = std::get_if<VoiceEvent::SilenceDetected>(&e.value))
    return "VoiceEvent.SilenceDetected(" + std::to_string(d->duration_ms) + "ms)";
  return "VoiceEvent.InterimWord(" + quoted(std::get<VoiceEvent::InterimWord>(e.value).word.text) + ")";
}

// ---- VoiceSession -----------------------------------------------------------------------------

// Waits for the slot's permit with the interpreter lock let go; refused (the panic exception) on
// a thread of the bridge runtime itself. The stream a reader of the StreamingSession already took
// goes to the pump with the session.
PyResult<Obj<VoiceSessionClass>> session_open(Val<StreamingSessionClass> stream, Val<VoiceModeClass> mode) {
  SessionSlotHandle slot = std::move(stream.value);
  std::optional<SessionSlot::Taken> taken;
  {
    GilRelease released;
    taken = rt::block_on(rt::bridge_runtime(), slot->take());
  }
  if (!taken) {
    raise(PyExc_RuntimeError, "StreamingSession already consumed (e.g. by VoiceSession.open)");
    return raised();
  }
  VoiceSession s = VoiceSession::open(std::move(taken->session), mode.value, nullptr, std::move(taken->stream),
                                      rt::bridge_runtime().executor());
  return Obj<VoiceSessionClass>{std::make_shared<VoiceState>(std::move(s))};
}

Obj<VoiceEventIterClass> session_events(const VoiceStateHandle& s) { return {s}; }
Obj<VoiceModeClass> session_mode(const VoiceStateHandle& s) { return {s->session.mode()}; }

asio::awaitable<PyCompletion> close_work(VoiceStateHandle s) {
  s->session.abort();
  co_return PyCompletion([]() -> PyObject* { Py_RETURN_NONE; });
}

PyResult<PyObject*> session_close(const VoiceStateHandle& s) {
  PyObject* f = spawn_awaitable(close_work(s));
  if (!f) return raised();
  return f;
}

// ---- VoiceEventIter ---------------------------------------------------------------------------

PyObject* iter_aiter(PyObject* self) { return Py_NewRef(self); }

// Waits under the reader lock, lets go of it, then makes the Python object.
asio::awaitable<PyCompletion> next_work(VoiceStateHandle s) {
  std::optional<VoiceItem> item;
  {
    auto permit = co_await s->reader.lock();
    item = co_await s->session.events().recv();
  }
  co_return PyCompletion([item = std::move(item)]() mutable -> PyObject* {
    if (!item) {
      PyErr_SetString(PyExc_StopAsyncIteration, "");
      return nullptr;
    }
    if (!*item) return raise(PyExc_RuntimeError, item->error().display());
    PyObject* o = VoiceEventClass::wrap(std::move(**item));
    if (!o && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return o;
  });
}

PyObject* iter_anext(PyObject* self) {
  VoiceStateHandle s;
  {
    SharedRef<VoiceEventIterClass> me;
    if (!me.borrow(self)) return nullptr;
    s = *me;
  }
  return spawn_awaitable(next_work(std::move(s)));
}

}  // namespace

void VoiceModeClass::define(TypeDef& raw) {
  ClassDef<VoiceModeClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&mode_live>("live", {}, "live()\n--\n\n");
  t.def_static<&mode_turn_based>("turn_based", {"silence_ms"}, "turn_based(silence_ms)\n--\n\n");
  t.getter<&mode_kind>("kind");
  t.getter<&mode_silence>("silence_ms");
  t.repr<&mode_repr>();
}

void VoiceEventClass::define(TypeDef& raw) {
  ClassDef<VoiceEventClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&event_kind>("kind");
  t.def<&event_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&event_repr>();
}

void VoiceSessionClass::define(TypeDef& raw) {
  ClassDef<VoiceSessionClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&session_open>("open", {"stream", "mode"},
                              "open(stream, mode)\n--\n\n"
                              "`VoiceSession.open(streaming_session, mode)` \xe2\x80\x94 wrap an active\n"
                              "`StreamingSession` returned by `SpeechToText.open_stream`.\n"
                              "The streaming session is **consumed** by this call; further\n"
                              "method calls on it return a runtime error.");
  t.def<&session_events>("events", {}, "events($self)\n--\n\nOpen an async iterator over `VoiceEvent`s.");
  t.def<&session_close>("close", {}, "close($self)\n--\n\n");
  t.def<&session_mode>("mode", {}, "mode($self)\n--\n\n");
}

void VoiceEventIterClass::define(TypeDef& raw) {
  raw.doc(nullptr, "");
  raw.slot(Py_am_aiter, &entry::unary<&iter_aiter>);
  raw.slot(Py_am_anext, &entry::unary<&iter_anext>);
}

int register_voice_module(PyObject* parent) {
  Ref m = new_submodule("voice");
  if (!m) return -1;
  if (add_class<VoiceModeClass>(m.get()) < 0 || add_class<VoiceEventClass>(m.get()) < 0 ||
      add_class<VoiceSessionClass>(m.get()) < 0 || add_class<VoiceEventIterClass>(m.get()) < 0)
    return -1;
  for (ClassId id : {ClassId::voice_ConversationMode, ClassId::voice_ConversationOptions,
                     ClassId::voice_ConversationAgent, ClassId::voice_InboundTranscript,
                     ClassId::voice_ConversationEvent, ClassId::voice_Conversation,
                     ClassId::voice_ConversationEventStream})
    if (add_placeholder_class(m.get(), id) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
