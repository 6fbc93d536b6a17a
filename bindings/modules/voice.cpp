// The `voice` submodule: voice modes, voice events and voice sessions over the pump of
// engine/speech/voice_session.hpp, and conversations over engine/tts/conversation.hpp with their
// agents, events and event streams.
//
// A session's reads take turns (bindings/frame/stream_read.hpp); `mode` (fixed) and `close` (the
// pump handle) never wait for them, so neither waits for a read pending on a silent stream.
//
// A conversation's operations hold its FIFO lock (a TicketGate: the turn is taken at the call, on
// the caller's thread) across the whole engine call. `events` takes no lock: the engine hands the
// receiver over from its own short-held slot, and a forwarder moves every item into the stream's
// unbounded channel, so a reader is never held up by a turn waiting for room.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/stt.hpp"
#include "bindings/classes/tts.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/frame/stream_read.hpp"
#include "bindings/guest/conversation_agent.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/modules/modules.hpp"
#include "bindings/modules/stt_args.hpp"
#include "engine/base/record_writer.hpp"
#include "engine/base/text.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/speech/record_fields.hpp"
#include "engine/speech/voice_session.hpp"
#include "engine/tts/conversation.hpp"
#include "engine/rt/ticket_gate.hpp"

namespace nuvro::py {

namespace {

namespace asio = boost::asio;
using namespace speech;

// One allocation holds the session together with the turn its reads take. The Python session, its
// iterators and the tasks in flight share it by handle, so a read that is still waiting keeps the
// session alive after the Python objects are gone.
struct VoiceState {
  explicit VoiceState(VoiceSession s) : session(std::move(s)) {}
  VoiceSession session;
  StreamReads<VoiceItem> reads;  // the turn of session.events()
};
using VoiceStateHandle = std::shared_ptr<VoiceState>;

struct VoiceModeClass : PyClass<VoiceModeClass, ClassId::voice_VoiceMode, VoiceMode> {
  static void define(TypeDef& t);
};
// No constructor is defined for this class, so Python code only receives events and cannot build
// them; voice_item wraps each one as it is read.
struct VoiceEventClass : PyClass<VoiceEventClass, ClassId::voice_VoiceEvent, VoiceEvent> {
  static void define(TypeDef& t);
};
struct VoiceSessionClass : PyClass<VoiceSessionClass, ClassId::voice_VoiceSession, VoiceStateHandle> {
  static void define(TypeDef& t);
};
// Holds the same handle type as VoiceSessionClass, so an iterator is just another owner of the
// session's state and has no position of its own.
struct VoiceEventIterClass : PyClass<VoiceEventIterClass, ClassId::voice_VoiceEventIter, VoiceStateHandle> {
  static void define(TypeDef& t);
};

// ---- VoiceMode --------------------------------------------------------------------------------

Obj<VoiceModeClass> mode_live() { return {VoiceMode::live()}; }
Obj<VoiceModeClass> mode_turn_based(std::uint32_t silence_ms) { return {VoiceMode::turn_based(silence_ms)}; }
std::string mode_kind(const VoiceMode& m) { return std::string(m.name()); }
// A live mode has no silence threshold, so it gives None whatever the silence_ms member holds. For
// example, turn_based(700) gives 700 and live() gives None.
std::optional<std::uint32_t> mode_silence(const VoiceMode& m) {
  if (m.kind == VoiceMode::Kind::Live) return std::nullopt;
  return m.silence_ms;
}
// The threshold is printed only where it applies: turn_based(700) prints
// VoiceMode.TurnBased(silence_ms=700), while a live mode prints the bare name.
std::string mode_repr(const VoiceMode& m) {
  if (m.kind == VoiceMode::Kind::Live) return "VoiceMode.Live";
  return "VoiceMode.TurnBased(silence_ms=" + std::to_string(m.silence_ms) + ")";
}

// ---- VoiceEvent -------------------------------------------------------------------------------

std::string event_kind(const VoiceEvent& e) { return std::string(e.kind()); }

// Builds the flat record behind to_dict: the kind first, then the fields of the one variant the
// event holds. A silence of 800 ms becomes a record with its kind and a duration_ms of 800. The
// field writers report failure through r, so each branch can stop early and leave the error to the
// single check at the end.
Result<Json> event_json(const VoiceEvent& e) {
  Json o = record_begin();
  Result<void> r = json_field_str(o, "kind", e.kind());
  if (!r) return fail(r.error());
  if (const auto* p = std::get_if<VoiceEvent::PartialTranscript>(&e.value)) {
    r = json_field_str(o, "text", p->text);
  } else if (const auto* t = std::get_if<VoiceEvent::UserTurn>(&e.value)) {
    // The segment's fields go straight into the same record, next to kind, and the turn's own text
    // is added after them only if that worked.
    r = json_field_segment(o, t->segment);
    if (r) r = json_field_str(o, "text", t->text);
  } else if (const auto* s = std::get_if<VoiceEvent::SpeakerChange>(&e.value)) {
    r = json_field_id_u8(o, s->speaker.id);
    // The label is optional, unlike the id, so it goes through the writer that accepts a missing
    // string.
    if (r) r = json_field_opt_string(o, "label", s->speaker.label);
  } else if (const auto* d = std::get_if<VoiceEvent::SilenceDetected>(&e.value)) {
    r = json_field_u32(o, "duration_ms", d->duration_ms);
  } else {
    // Reached when the four tests above have failed. std::get throws std::bad_variant_access if
    // the event holds anything but an InterimWord, so a new variant needs its own branch before
    // this one.
    const Word& w = std::get<VoiceEvent::InterimWord>(e.value).word;
    r = json_field_opt_f32(o, "confidence", w.confidence);
    // Each further write is skipped once r holds an error; without the test, a later success would
    // overwrite the first failure and a broken record would be returned.
    if (r) r = json_field_u32(o, "end_ms", w.end_ms);
    if (r) r = json_field_u32(o, "start_ms", w.start_ms);
    if (r) r = json_field_str(o, "text", w.text);
  }
  // Catches a failure from whichever branch ran, so a partly written record is dropped rather than
  // returned.
  if (!r) return fail(r.error());
  return o;
}

// Goes through the JSON record instead of building the dict by hand, so the keys and value shapes
// Python sees are the ones event_json writes.
PyObject* event_to_dict(const VoiceEvent& e) {
  auto j = event_json(e);
  if (!j) {
    const CoreError& err = j.error();
    // A serialization error carries its message in a nested JSON error, while the other kinds
    // carry it as their payload, so the text has to be picked by kind.
    return raise(PyExc_RuntimeError, err.kind() == CoreError::Kind::Serialization ? err.json().text() : err.payload());
  }
  return json_to_py(*j);
}

// Shows just the field that identifies the event, so a UserTurn prints its text without the
// segment. A silence of 800 ms prints as VoiceEvent.SilenceDetected(800ms).
std::string event_repr(const VoiceEvent& e) {
  if (const auto* p = std::get_if<VoiceEvent::PartialTranscript>(&e.value))
    return "VoiceEvent.PartialTranscript(" + quoted(p->text) + ")";
  if (const auto* t = std::get_if<VoiceEvent::UserTurn>(&e.value)) return "VoiceEvent.UserTurn(" + quoted(t->text) + ")";
  if (const auto* s = std::get_if<VoiceEvent::SpeakerChange>(&e.value))
    return "VoiceEvent.SpeakerChange(id=" + std::to_string(s->speaker.id) + ")";
  if (const auto* d = std::get_if<VoiceEvent::SilenceDetected>(&e.value))
    return "VoiceEvent.SilenceDetected(" + std::to_string(d->duration_ms) + "ms)";
  // Relies on the same elimination as event_json: a variant added to VoiceEvent must be tested
  // above this line in both functions, or std::get throws here.
  return "VoiceEvent.InterimWord(" + quoted(std::get<VoiceEvent::InterimWord>(e.value).word.text) + ")";
}

// ---- VoiceSession -----------------------------------------------------------------------------

// Waits for the slot's permit with the interpreter lock let go; refused (the panic exception) on
// a thread of the bridge runtime itself. The stream a reader of the StreamingSession already took
// goes to the pump with the session.
PyResult<Obj<VoiceSessionClass>> session_open(Val<StreamingSessionClass> stream, Val<VoiceModeClass> mode) {
  // Takes over the handle from the argument, so the slot stays alive through the wait below,
  // during which other Python threads may run.
  SessionSlotHandle slot = std::move(stream.value);
  // Tested before any waiting. Threads do not survive a fork, so in a child process the work that
  // would give the permit back may never run.
  if (slot->opened_before_fork()) {
    raise(PyExc_RuntimeError, kOpenedBeforeFork);
    return raised();
  }
  // Declared outside the block so that the result outlives it. The block's end takes the
  // interpreter lock back, which the raise below needs.
  std::optional<SessionSlot::Taken> taken;
  {
    // A holder of the permit may need the interpreter lock to finish, so waiting with the lock
    // held could leave both sides stuck.
    GilRelease released;
    taken = rt::block_on(rt::bridge_runtime(), slot->take());
  }
  // Empty means an earlier call has already taken the session. When two threads open the same
  // StreamingSession, one gets the session and the other gets this error.
  if (!taken) {
    raise(PyExc_RuntimeError, "StreamingSession already consumed (e.g. by VoiceSession.open)");
    return raised();
  }
  // The session and the stream are both moved out of taken, so nothing may use it after this call.
  // The pump is given the bridge runtime's executor to run on.
  VoiceSession s = VoiceSession::open(std::move(taken->session), mode.value, nullptr, std::move(taken->stream),
                                      rt::bridge_runtime().executor());
  return Obj<VoiceSessionClass>{std::make_shared<VoiceState>(std::move(s))};
}

// Each call makes a new iterator over the same state. Two iterators therefore share the events out
// between them, each event going to one reader, and their reads queue in the same turn.
Obj<VoiceEventIterClass> session_events(const VoiceStateHandle& s) { return {s}; }
Obj<VoiceModeClass> session_mode(const VoiceStateHandle& s) { return {s->session.mode()}; }

// The handle is taken by value so that the coroutine's frame owns it; a reference could dangle
// once the Python session is released before the task has run.
asio::awaitable<PyCompletion> close_work(VoiceStateHandle s) {
  // Runs when the spawned task runs, not when close() is called, because the coroutine's body does
  // not start before then.
  s->session.abort();
  co_return PyCompletion([]() -> PyObject* { Py_RETURN_NONE; });
}

// A null from spawn_awaitable means that no awaitable could be made; it is turned into the raised
// result so that the Python exception reaches the caller.
PyResult<PyObject*> session_close(const VoiceStateHandle& s) {
  PyObject* f = spawn_awaitable(close_work(s));
  if (!f) return raised();
  return f;
}

// ---- VoiceEventIter ---------------------------------------------------------------------------

PyObject* iter_aiter(PyObject* self) { return Py_NewRef(self); }

// Waits in the stream's turn, lets go of it, then makes the Python object.
PyObject* voice_item(std::optional<VoiceItem>&& item) {
  // An empty optional means that the channel has ended. StopAsyncIteration is how an async
  // iterator tells `async for` to finish, so this is a normal end and not an error.
  if (!item) {
    PyErr_SetString(PyExc_StopAsyncIteration, "");
    return nullptr;
  }
  // An item can itself be an error, which is raised with its cause. Nothing here marks the
  // iterator as finished, so a later read goes back to the channel.
  if (!*item) return raise_caused(PyExc_RuntimeError, item->error());
  // Two steps down: the first dereference opens the optional, the second the result inside it.
  // Both were tested above.
  PyObject* o = VoiceEventClass::wrap(std::move(**item));
  // A null return must come with an exception set, as CPython requires; this supplies one if the
  // wrapper failed silently.
  if (!o && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return o;
}

// Serves __anext__. It hands spawn_read two ways to draw an item, one that tries at once and one
// that waits, along with the converter that turns the item into a Python object.
PyObject* iter_anext(PyObject* self) {
  // The trying closure below refers to this local, so it is only valid during this call. The
  // waiting closure copies the handle, because it may go on after the function has returned.
  VoiceStateHandle s;
  {
    // The borrow lasts only for this block. The copied handle is enough from here on, so the
    // Python object is not kept borrowed while a read waits.
    SharedRef<VoiceEventIterClass> me;
    if (!me.borrow(self)) return nullptr;
    s = *me;
  }
  // The pump runs on the threads of the process that opened the session.
  return spawn_read(reads_of(s), [&s] { return rt::mpsc::try_next(s->session.events()); },
                    [s] { return s->session.events().recv(); }, &voice_item, kOpenedBeforeFork);
}

// ---- conversations ----------------------------------------------------------------------------

using tts::ConversationAgentHandle;
using tts::ConversationEvent;
using tts::ConversationHandle;
using tts::ConversationItem;
using tts::ConversationMode;
using tts::ConversationOptions;
using tts::InboundTranscript;
using rt::TicketGate;

// The Python conversation: the engine conversation behind the conversation lock, and its mode.
struct ConversationState {
  ConversationState(ConversationHandle c, ConversationMode m) : conv(std::move(c)), mode(m) {}
  // Entered by feed, push_text, interrupt and close. The mode getter and events() leave it alone.
  TicketGate lock;
  // Set by the constructor and not replaced afterwards, which is why events() can read it without
  // entering the gate.
  ConversationHandle conv;
  // Kept beside the engine handle so that the mode getter and the repr can answer without asking
  // the engine or waiting for a turn.
  ConversationMode mode;
};
using ConversationStateHandle = std::shared_ptr<ConversationState>;

constexpr std::string_view kEventsBeforeFork = "conversation event stream opened before fork";

// The Python event stream: the forwarder's channel, read one draw at a time in call order.
struct EventStreamState {
  explicit EventStreamState(rt::mpsc::Receiver<ConversationItem> r) : rx(std::move(r)) {}
  StreamReads<ConversationItem> reads;
  rt::mpsc::Receiver<ConversationItem> rx;  // under reads' turn
  // Empty only between the making of the stream and the spawn in conv_events, since the task is
  // started after this object exists.
  std::optional<rt::JoinHandle<void>> forwarder;
};
using EventStreamHandle = std::shared_ptr<EventStreamState>;

struct ConversationModeClass : PyClass<ConversationModeClass, ClassId::voice_ConversationMode, ConversationMode> {
  static void define(TypeDef& t);
};
struct ConversationOptionsClass
    : PyClass<ConversationOptionsClass, ClassId::voice_ConversationOptions, ConversationOptions> {
  static void define(TypeDef& t);
};
struct ConversationAgentClass
    : PyClass<ConversationAgentClass, ClassId::voice_ConversationAgent, ConversationAgentHandle> {
  static void define(TypeDef& t);
  // The agent may be a Python guest. Showing the collector what the handle owns lets it find a
  // cycle in which the guest refers back to its own agent object.
  static int traverse(const ConversationAgentHandle& a, visitproc visit, void* arg) { return visit_owned(a, visit, arg); }
};
struct InboundTranscriptClass
    : PyClass<InboundTranscriptClass, ClassId::voice_InboundTranscript, InboundTranscript> {
  static void define(TypeDef& t);
};
struct ConversationEventClass : PyClass<ConversationEventClass, ClassId::voice_ConversationEvent, ConversationEvent> {
  static void define(TypeDef& t);
};
struct ConversationClass : PyClass<ConversationClass, ClassId::voice_Conversation, ConversationStateHandle> {
  static void define(TypeDef& t);
};
struct ConversationEventStreamClass
    : PyClass<ConversationEventStreamClass, ClassId::voice_ConversationEventStream, EventStreamHandle> {
  static void define(TypeDef& t);
};

PyObject* runtime_error(const speech::SttError& e) { return raise_caused(PyExc_RuntimeError, e); }

// A wrapped result that could not be made without saying why is a SystemError.
PyObject* made(PyObject* o) {
  if (!o && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return o;
}

// Shared last step of the async methods: it starts the task and turns a null into the raised
// result, so the callers need no check of their own.
PyResult<PyObject*> awaitable(asio::awaitable<PyCompletion> task) {
  PyObject* f = spawn_awaitable(std::move(task));
  if (!f) return raised();
  return f;
}

// ---- ConversationMode -------------------------------------------------------------------------

Obj<ConversationModeClass> mode_turn_based_conv() { return {ConversationMode::TurnBased}; }
Obj<ConversationModeClass> mode_unified_realtime() { return {ConversationMode::UnifiedRealtime}; }
std::string conv_mode_kind(const ConversationMode& m) { return std::string(tts::conversation_mode_name(m)); }
std::string conv_mode_repr(const ConversationMode& m) {
  return "ConversationMode." + std::string(tts::conversation_mode_name(m));
}

// ---- ConversationOptions ----------------------------------------------------------------------

PyResult<ConversationOptions> options_new(std::optional<std::string> voice_id, std::optional<std::string> instructions,
                                          std::optional<std::string> language, PyObject* extra) {
  // Filled by position, so the order must follow the members of ConversationOptions. The first
  // three are all optional strings, and swapping two of them would still compile.
  ConversationOptions o{std::move(voice_id), std::move(instructions), std::move(language), std::nullopt};
  // The only step that can fail: if extra cannot be converted, the exception is passed on and the
  // half-built options are dropped.
  if (!optional_json(extra, o.extra)) return raised();
  return o;
}

// The stored value is JSON, so each read builds a new Python object from it. Changing the returned
// dict does not change the options.
PyObject* options_extra(const ConversationOptions& o) {
  if (!o.extra) Py_RETURN_NONE;
  return json_to_py(*o.extra);
}

// Makes an absent value distinct from an empty one: no voice prints None, while an empty string
// prints Some(...) around an empty quoted text.
std::string some_or_none(const std::optional<std::string>& v) { return v ? "Some(" + quoted(*v) + ")" : "None"; }

// Covers the three strings only; extra does not appear, so two options that differ just in extra
// print the same.
std::string options_repr(const ConversationOptions& o) {
  return "ConversationOptions(voice_id=" + some_or_none(o.voice_id) + ", instructions=" + some_or_none(o.instructions) +
         ", language=" + some_or_none(o.language) + ")";
}

// Moves the value out of the caller's argument, which must not be used afterwards. When the
// argument was left out, every field of the result is empty.
ConversationOptions options_or_default(std::optional<Val<ConversationOptionsClass>>& o) {
  return o ? std::move(o->value) : ConversationOptions{};
}

// ---- ConversationAgent ------------------------------------------------------------------------

asio::awaitable<PyCompletion> respond_work(ConversationAgentHandle agent, std::string turn) {
  // The agent handle is a by-value parameter, so it lives in the coroutine's frame for as long as
  // the reply is being produced.
  auto op = agent->respond(std::move(turn));
  SttResult<std::string> reply = co_await std::move(op);
  // The reply moves into the completion because the coroutine ends here, while the Python string
  // is made later, when the completion is run.
  co_return PyCompletion([reply = std::move(reply)]() -> PyObject* {
    if (!reply) return runtime_error(reply.error());
    return made(to_py(*reply));
  });
}

// Calls the agent directly and enters no conversation's gate, so it can run at the same time as a
// turn of a conversation that uses the same agent.
PyResult<PyObject*> agent_respond(const ConversationAgentHandle& a, std::string user_turn) {
  return awaitable(respond_work(a, std::move(user_turn)));
}

// The text is fixed, so an echo agent and a Python guest print alike.
std::string agent_repr(const ConversationAgentHandle&) { return "ConversationAgent(handle)"; }

Obj<ConversationAgentClass> noop_agent() { return {std::make_shared<const tts::EchoAgent>()}; }

// Tries the three kinds from the most specific to the most general, and the first hit wins. If one
// key is registered as both conv_agent and agent, the conv_agent entry is used.
PyResult<Obj<ConversationAgentClass>> conversation_agent_from_factory(std::string key) {
  GuestObject target;
  for (const char* kind : {"conversation_agent", "conv_agent"}) {
    target = guest_lookup(kind, key);
    if (target) break;
  }
  // The last kind goes through the lookup that raises, so a missing key is reported only after the
  // two quiet lookups have also found nothing.
  if (!target) target = require_guest_factory("agent", key);
  if (!target) return raised();
  return Obj<ConversationAgentClass>{make_guest_conversation_agent(std::move(target))};
}

// ---- InboundTranscript ------------------------------------------------------------------------

InboundTranscript transcript_new(std::string text, Or<bool, true> is_final) { return {std::move(text), is_final.value}; }

// The flag prints in lower case, as true or false, and not as Python's True or False.
std::string transcript_repr(const InboundTranscript& t) {
  return "InboundTranscript(text=" + quoted(t.text) + ", is_final=" + (t.is_final ? "true" : "false") + ")";
}

// ---- ConversationEvent ------------------------------------------------------------------------

std::string conv_event_kind(const ConversationEvent& e) { return std::string(e.kind()); }

// Applies field to the two variants that carry spoken text and gives nothing for the others. The
// return type is worked out from UserSpoke, so the same member of AssistantText must convert to
// that type.
template <class F>
auto spoken_field(const ConversationEvent& e, F field) -> std::optional<decltype(field(ConversationEvent::UserSpoke{}))> {
  if (const auto* u = std::get_if<ConversationEvent::UserSpoke>(&e.value)) return field(*u);
  if (const auto* a = std::get_if<ConversationEvent::AssistantText>(&e.value)) return field(*a);
  return std::nullopt;
}

// None means that the event is of a kind without text; an empty string means that the text itself
// was empty.
std::optional<std::string> conv_event_text(const ConversationEvent& e) {
  return spoken_field(e, [](const auto& v) { return v.text; });
}
std::optional<bool> conv_event_is_final(const ConversationEvent& e) {
  return spoken_field(e, [](const auto& v) { return v.is_final; });
}
// Gives a chunk only for AssistantAudio. It does not go through spoken_field, because no other
// variant is read for audio.
std::optional<Obj<AudioChunkClass>> conv_event_audio(const ConversationEvent& e) {
  if (const auto* a = std::get_if<ConversationEvent::AssistantAudio>(&e.value)) return Obj<AudioChunkClass>{a->chunk};
  return std::nullopt;
}

// Here the event writes its own JSON, unlike VoiceEvent, whose record is built in event_json. A
// failure picks its message by error kind in the same way.
PyObject* conv_event_to_dict(const ConversationEvent& e) {
  auto j = e.to_json();
  if (!j) {
    const CoreError& err = j.error();
    return raise(PyExc_RuntimeError, err.kind() == CoreError::Kind::Serialization ? err.json().text() : err.payload());
  }
  return json_to_py(*j);
}

// Names the variant only, so neither transcripts nor audio end up in printed output.
std::string conv_event_repr(const ConversationEvent& e) { return "ConversationEvent." + std::string(e.kind()); }

// ---- Conversation -----------------------------------------------------------------------------

PyObject* wrap_conversation(ConversationHandle c, ConversationMode mode) {
  // Each wrapped conversation gets a new state and with it a new gate, so calls on two
  // conversations do not wait for each other.
  return made(ConversationClass::wrap(std::make_shared<ConversationState>(std::move(c), mode)));
}

// Serves both async ways of opening. In turn-based mode nothing is awaited and the coroutine runs
// straight through; in realtime mode it is suspended until the engine answers.
asio::awaitable<PyCompletion> open_work(tts::TextToSpeechHandle engine, ConversationAgentHandle agent,
                                        ConversationOptions options, ConversationMode mode) {
  SttResult<ConversationHandle> c;
  if (mode == ConversationMode::TurnBased) {
    // This opener gives back a handle and not a result, so assigning it to c always stores a
    // success.
    c = tts::Conversation::open_turn_based(std::move(engine), std::move(agent), options);
  } else {
    auto op = tts::Conversation::open_unified_realtime(std::move(engine), std::move(agent), std::move(options));
    c = co_await std::move(op);
  }
  // The closure is mutable because it moves the handle out of c, so it can be run only once. The
  // mode travels along to be cached in the new state.
  co_return PyCompletion([c = std::move(c), mode]() mutable -> PyObject* {
    if (!c) return runtime_error(c.error());
    return wrap_conversation(std::move(*c), mode);
  });
}

// Returns the conversation itself, not an awaitable, since the turn-based opener does not need to
// wait.
PyObject* conv_open_turn_based(Val<TextToSpeechClass> tts, Val<ConversationAgentClass> agent,
                               std::optional<Val<ConversationOptionsClass>> options) {
  return wrap_conversation(tts::Conversation::open_turn_based(std::move(tts.value), std::move(agent.value),
                                                              options_or_default(options)),
                           ConversationMode::TurnBased);
}

// Fixes the mode, so open_work always takes its realtime branch from here.
PyResult<PyObject*> conv_open_unified_realtime(Val<TextToSpeechClass> tts, Val<ConversationAgentClass> agent,
                                               std::optional<Val<ConversationOptionsClass>> options) {
  return awaitable(open_work(std::move(tts.value), std::move(agent.value), options_or_default(options),
                             ConversationMode::UnifiedRealtime));
}

// Returns an awaitable for either mode, so a caller can await the result without looking at the
// mode first.
PyResult<PyObject*> conv_open(Val<TextToSpeechClass> tts, Val<ConversationAgentClass> agent,
                              Val<ConversationModeClass> mode, std::optional<Val<ConversationOptionsClass>> options) {
  return awaitable(open_work(std::move(tts.value), std::move(agent.value), options_or_default(options), mode.value));
}

// One operation under the conversation lock, entered in call order.
template <class Op>
asio::awaitable<PyCompletion> locked_work(ConversationStateHandle s, TicketGate::Ticket ticket, Op op) {
  // The ticket was drawn earlier, in locked; here the task waits until that ticket is called. The
  // state handle in this frame keeps the gate and the conversation alive meanwhile.
  auto enter = s->lock.enter(std::move(ticket));
  TicketGate::Pass pass = co_await std::move(enter);
  // The operation is created only after the gate has been entered, so it cannot touch the engine
  // while an earlier one is still running. op stays in the frame until its work has finished.
  auto fut = op(*s->conv);
  SttResult<void> r = co_await std::move(fut);
  // The turn is given up before the result is handed over, so the next operation does not have to
  // wait for Python to collect this one.
  pass.leave();
  co_return PyCompletion([r = std::move(r)]() -> PyObject* {
    if (!r) return runtime_error(r.error());
    Py_RETURN_NONE;
  });
}

template <class Op>
PyResult<PyObject*> locked(const ConversationStateHandle& s, Op op) {
  // Drawn before the task is spawned, because the runtime may start tasks in another order. After
  // feed(a) and feed(b) with neither awaited, a holds the earlier ticket and is pushed first.
  auto ticket = s->lock.ticket();
  return awaitable(locked_work(s, std::move(ticket), std::move(op)));
}

PyResult<PyObject*> conv_feed(const ConversationStateHandle& s, PyObject* pcm_bytes) {
  SharedBytes audio;
  // The bytes are checked before locked is called, so a bad argument raises straight away and
  // takes no place in the queue.
  if (!bytes_argument(pcm_bytes, "pcm_bytes", audio)) return raised();
  // The closure is mutable so that it can give its bytes away, which means it is good for a single
  // call; locked_work calls it once.
  return locked(s, [audio = std::move(audio)](tts::Conversation& c) mutable { return c.push_audio(std::move(audio)); });
}

PyResult<PyObject*> conv_push_text(const ConversationStateHandle& s, std::string text) {
  return locked(s, [text = std::move(text)](tts::Conversation& c) mutable { return c.push_text(std::move(text)); });
}

// Queues like the other operations: an interrupt made while a push_text is running enters the gate
// after that push_text has left it.
PyResult<PyObject*> conv_interrupt(const ConversationStateHandle& s) {
  return locked(s, [](tts::Conversation& c) { return c.interrupt(); });
}

// Fits close() to the shape locked_work expects, an awaitable that yields SttResult<void>, and
// reports success once close() has finished. The reference stays valid because locked_work holds
// the state while it awaits this.
asio::awaitable<SttResult<void>> close_never_fails(tts::Conversation& c) {
  auto op = c.close();
  co_await std::move(op);
  co_return SttResult<void>{};
}

// Passes a plain function where the other methods pass closures. Going through locked makes the
// close wait for the operations called before it.
PyResult<PyObject*> conv_close(const ConversationStateHandle& s) { return locked(s, &close_never_fails); }

// Connects the engine's receiver to a new channel through a spawned task and returns a stream over
// the channel's reading end. Events start to move once the task runs, whether or not Python has
// begun to read.
Obj<ConversationEventStreamClass> conv_events(const ConversationStateHandle& s) {
  tts::ConversationEventStreamHandle from = s->conv->events();
  // Without a bound the forwarder does not have to wait for the reader; the price is that unread
  // events stay in memory until they are read.
  auto [tx, rx] = rt::mpsc::unbounded<ConversationItem>();
  auto stream = std::make_shared<EventStreamState>(std::move(rx));
  // The sender moves into the task, so the channel closes when the task ends and drops it. The
  // reader then gets an empty item, which ends the iteration.
  auto task = tts::forward_conversation_events(std::move(from), std::move(tx));
  stream->forwarder.emplace(rt::spawn(rt::bridge_runtime(), std::move(task)));
  return {stream};
}

Obj<ConversationModeClass> conv_mode(const ConversationStateHandle& s) { return {s->mode}; }
std::string conv_repr(const ConversationStateHandle& s) {
  return "Conversation(mode=" + std::string(tts::conversation_mode_name(s->mode)) + ")";
}

// ---- ConversationEventStream ------------------------------------------------------------------

PyObject* conversation_item(std::optional<ConversationItem>&& item) {
  if (!item) {
    PyErr_SetString(PyExc_StopAsyncIteration, "");
    return nullptr;
  }
  // The error belongs to this one item and the stream's state is left as it is, so the next read
  // draws from the channel again.
  if (!*item) return runtime_error(item->error());
  return made(ConversationEventClass::wrap(std::move(**item)));
}

// Works like iter_anext, but draws from the forwarder's channel and not from the session. The try
// comes first, so an event already in the channel need not wait.
PyObject* stream_anext(PyObject* self) {
  EventStreamHandle s;
  {
    // Limited to this block so that the borrow of the Python object ends before the read is
    // started; the copied handle carries the state from there.
    SharedRef<ConversationEventStreamClass> me;
    if (!me.borrow(self)) return nullptr;
    s = *me;
  }
  // The turn is taken here, on the caller's thread, so reads keep their call order. The forwarder
  // runs on the threads of the process that made the stream.
  return spawn_read(reads_of(s), [&s] { return rt::mpsc::try_next(s->rx); }, [s] { return s->rx.recv(); },
                    &conversation_item, kEventsBeforeFork);
}

// Kept at namespace scope because CPython holds pointers to the PyMethodDef entries, so the table
// must outlive the functions made from it.
PyMethodDef g_conversation_functions[] = {
    function<&noop_agent>("noop_agent", {},
                          "noop_agent()\n--\n\nThe built-in echo agent: every reply is "
                          "`\"(echo) {user_turn}\"`."),
    function<&conversation_agent_from_factory>(
        "conversation_agent_from_factory", {"key"},
        "conversation_agent_from_factory(key)\n--\n\nMaterialise a Python-registered ConversationAgent. The target "
        "is\nlooked up under one of the keys\n`conversation_agent` / `conv_agent` / `agent` for guest convenience."),
};


}  // namespace

// No constructor is set up, so Python code obtains a mode from live() or turn_based() and cannot
// make one in any other state.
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
  // A plain method that returns the iterator at once, so it is used as `async for e in
  // session.events()` without an await; close, next to it, returns an awaitable.
  t.def<&session_events>("events", {}, "events($self)\n--\n\nOpen an async iterator over `VoiceEvent`s.");
  t.def<&session_close>("close", {}, "close($self)\n--\n\n");
  t.def<&session_mode>("mode", {}, "mode($self)\n--\n\n");
}

// Sets the slots on the raw type, because both handlers work on the Python object itself:
// iter_aiter returns it and iter_anext borrows it.
void VoiceEventIterClass::define(TypeDef& raw) {
  raw.doc(nullptr, "");
  raw.slot(Py_am_aiter, &entry::unary<&iter_aiter>);
  raw.slot(Py_am_anext, &entry::unary<&iter_anext>);
}

void ConversationModeClass::define(TypeDef& raw) {
  ClassDef<ConversationModeClass> t(raw);
  t.doc(nullptr,
        "Either `TurnBased` (the caller drives user turns with text, or with pushed audio and a separate "
        "speech-recognition step) or `UnifiedRealtime` (a single backend such as OpenAI Realtime or Gemini Live "
        "transcribes inbound audio and emits assistant audio).");
  t.def_static<&mode_turn_based_conv>("turn_based", {}, "turn_based()\n--\n\n");
  t.def_static<&mode_unified_realtime>("unified_realtime", {}, "unified_realtime()\n--\n\n");
  t.getter<&conv_mode_kind>("kind");
  t.repr<&conv_mode_repr>();
}

void ConversationOptionsClass::define(TypeDef& raw) {
  ClassDef<ConversationOptionsClass> t(raw);
  t.doc("(*, voice_id=None, instructions=None, language=None, extra=None)",
        "A plain data class matching the voice engine's conversation options. Every field is optional, and `extra` "
        "is any Python object, converted to a JSON value.");
  // No positional names and none required, so all four are keyword-only, as the signature text
  // says. The names must stay in the order of options_new's parameters.
  t.init<&options_new>({}, 0, {"voice_id", "instructions", "language", "extra"});
  t.field<&ConversationOptions::voice_id>("voice_id");
  t.field<&ConversationOptions::instructions>("instructions");
  t.field<&ConversationOptions::language>("language");
  // A getter and not a field like the three above, because the stored JSON has to be converted for
  // Python on each read.
  t.getter<&options_extra>("extra");
  t.repr<&options_repr>();
}

void ConversationAgentClass::define(TypeDef& raw) {
  ClassDef<ConversationAgentClass> t(raw);
  t.doc(nullptr,
        "A handle on a conversation agent. `noop_agent()` gives the echo agent, and "
        "`conversation_agent_from_factory(key)` gives a Python guest registered as a conversation agent.");
  t.def<&agent_respond>("respond", {"user_turn"},
                        "respond($self, user_turn)\n--\n\nDrive the agent directly with a finalised user turn. "
                        "Returns\nthe assistant's textual reply. Useful for tests; the regular\nflow drives this from "
                        "inside `Conversation::push_text`.");
  t.repr<&agent_repr>();
}

void InboundTranscriptClass::define(TypeDef& raw) {
  ClassDef<InboundTranscriptClass> t(raw);
  t.doc("(text, is_final=True)",
        "A data class for one transcribed user utterance. The voice engine carries it as the user-spoke "
        "conversation event (the inbound-transcript event of a realtime session); this class is a free-standing "
        "value so that Python callers can build expected transcripts even when no realtime backend is wired up.");
  // One argument is required; is_final may be left out and is then true, as set by the default in
  // transcript_new.
  t.init<&transcript_new>({"text", "is_final"}, 1);
  t.field<&InboundTranscript::text>("text");
  t.field<&InboundTranscript::is_final>("is_final");
  t.repr<&transcript_repr>();
}

void ConversationEventClass::define(TypeDef& raw) {
  ClassDef<ConversationEventClass> t(raw);
  t.doc(nullptr,
        "A tagged event from a `Conversation`'s event stream, one variant of the voice-conversation event. `kind` "
        "names the variant: \"user_spoke\", \"assistant_text\", \"assistant_audio\", \"interrupted\" or \"done\".");
  t.getter<&conv_event_kind>("kind");
  // text and is_final exist on every event and give None where the variant has no such value, so
  // callers can read them without testing kind first.
  t.getter<&conv_event_text>("text");
  t.getter<&conv_event_is_final>("is_final");
  t.getter<&conv_event_audio>("audio",
                              "The decoded `AudioChunk` for `assistant_audio` events; `None`\nfor every other variant.");
  t.def<&conv_event_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&conv_event_repr>();
}

void ConversationClass::define(TypeDef& raw) {
  ClassDef<ConversationClass> t(raw);
  t.doc(nullptr,
        "A two-way voice session over a `TextToSpeech` handle and a `ConversationAgent`, built with one of three "
        "static methods.\n\n`Conversation.open_turn_based(tts, agent, options=None)` works with any synthesis "
        "backend: the caller drives the conversation with `push_text(...)` (typically the final text of a separate "
        "speech-recognition pipeline), and `feed(...)` does nothing in this mode.\n\n"
        "`Conversation.open_unified_realtime(tts, agent, options=None)` opens a `RealtimeSession` against a backend "
        "such as OpenAI Realtime, Gemini Live or ElevenLabs Conversational AI: the caller feeds audio with "
        "`feed(...)`, and the session forwards transcripts and assistant audio to `events()`.\n\n"
        "`Conversation.open(tts, agent, mode, options=None)` dispatches on the `ConversationMode`.");
  // The 2 is the number of required arguments, so options may be left out; options_or_default then
  // supplies empty options.
  t.def_static<&conv_open_turn_based>("open_turn_based", {"tts", "agent", "options"}, 2,
                                      "open_turn_based(tts, agent, options=None)\n--\n\nOpen a turn-based "
                                      "conversation. Synchronous \xe2\x80\x94 no realtime\nsession is established up "
                                      "front.");
  t.def_static<&conv_open_unified_realtime>(
      "open_unified_realtime", {"tts", "agent", "options"}, 2,
      "open_unified_realtime(tts, agent, options=None)\n--\n\nOpen a unified-realtime conversation. Async \xe2\x80\x94 "
      "must be awaited\nfrom Python. Returns a `Conversation` once the backend session\nis established.");
  // Three arguments are required here, since mode has no default; only options may be left out.
  t.def_static<&conv_open>("open", {"tts", "agent", "mode", "options"}, 3,
                           "open(tts, agent, mode, options=None)\n--\n\n`Conversation.open(tts, agent, mode, "
                           "options=None)` \xe2\x80\x94 convenience\ndispatch over `ConversationMode`. Always async "
                           "(the unified\nrealtime branch needs to await session establishment).");
  t.def<&conv_feed>("feed", {"pcm_bytes"},
                    "feed($self, pcm_bytes)\n--\n\nPush raw PCM or container-framed audio bytes into the session. "
                    "Only\nmeaningful in `UnifiedRealtime` mode; in `TurnBased` mode it resolves at once\nas a no-op, "
                    "since the engine conversation's `push_audio` succeeds without doing\nanything when no realtime "
                    "session is attached. Use `push_text` to drive the\nturn-based path.");
  t.def<&conv_push_text>("push_text", {"text"},
                         "push_text($self, text)\n--\n\nPush a finalised user turn into the session. Drives the "
                         "agent\n+ TTS pipeline in `TurnBased` mode; forwards as a text utterance\nin "
                         "`UnifiedRealtime` mode.");
  t.def<&conv_interrupt>("interrupt", {}, "interrupt($self)\n--\n\nSend a barge-in / interrupt to the backend session.");
  t.def<&conv_close>("close", {}, "close($self)\n--\n\nClose the session. Idempotent \xe2\x80\x94 subsequent calls are no-ops.");
  t.def<&conv_events>("events", {},
                      "events($self)\n--\n\nOpen an async iterator over `ConversationEvent`s. The underlying "
                      "channel\nhas a single consumer: a second call returns an iterator that yields no\nevents, as "
                      "the engine conversation's `events` does.");
  t.getter<&conv_mode>("mode", "Current `ConversationMode` (cached at construction).");
  t.repr<&conv_repr>();
}

void ConversationEventStreamClass::define(TypeDef& raw) {
  raw.doc(nullptr,
          "An asynchronous iterator over `ConversationEvent`s, built the same way as the `EventStream` of "
          "`observability`.");
  // Uses the same handler as VoiceEventIterClass. It just returns a new reference to the object,
  // so it serves any class that is its own iterator.
  raw.slot(Py_am_aiter, &entry::unary<&iter_aiter>);
  raw.slot(Py_am_anext, &entry::unary<&stream_anext>);
}

// Fills the submodule first and attaches it last, so the parent does not receive a half-built
// module. Any failing step ends in -1 with the steps after it skipped, and the Ref drops the
// unfinished module.
int register_voice_module(PyObject* parent) {
  Ref m = new_submodule("voice");
  if (!m) return -1;
  if (add_class<VoiceModeClass>(m.get()) < 0 || add_class<VoiceEventClass>(m.get()) < 0 ||
      add_class<VoiceSessionClass>(m.get()) < 0 || add_class<VoiceEventIterClass>(m.get()) < 0)
    return -1;
  if (add_class<ConversationModeClass>(m.get()) < 0 || add_class<ConversationOptionsClass>(m.get()) < 0 ||
      add_class<ConversationAgentClass>(m.get()) < 0 || add_class<InboundTranscriptClass>(m.get()) < 0 ||
      add_class<ConversationEventClass>(m.get()) < 0 || add_class<ConversationClass>(m.get()) < 0 ||
      add_class<ConversationEventStreamClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_conversation_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
