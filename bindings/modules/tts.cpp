// The `tts` submodule: voices, requests, synthesis engines and their results, the speak tool
// and the voice skills.
//
// A `SynthesisStream` or `RealtimeSession` and its iterators share one slot (engine/tts/slot.hpp):
// operations hold its FIFO lock across their engine call; an iterator's draw holds it only to
// check the slot and take its stream, and waits for the item on the iterator's own lock, so
// `async for` in one task never keeps the pushes of another waiting. Every Python result is
// made on the loop's thread after the work has let go of both locks.
#include "bindings/classes/tts.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/skill.hpp"
#include "bindings/classes/stt.hpp"
#include "bindings/classes/tool.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/before_fork.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/stream_read.hpp"
#include "bindings/modules/modules.hpp"
#include "bindings/modules/stt_args.hpp"
#include "engine/base/text.hpp"
#include "engine/net/api_key.hpp"
#include "engine/net/endpoint.hpp"
#include "engine/tts/elevenlabs.hpp"
#include "engine/tts/local.hpp"
#include "engine/tts/gemini_live.hpp"
#include "engine/tts/mock.hpp"
#include "engine/tts/openai.hpp"
#include "engine/tts/openai_realtime.hpp"
#include "engine/tts/record_fields.hpp"
#include "engine/tts/speak_tool.hpp"

namespace nuvro::py {

namespace {

namespace asio = boost::asio;
using namespace tts;

// The common way out for engine values that become JSON: a failure turns into RuntimeError, a
// value into Python data. Callers can return the result directly, since null comes with an
// exception set.
PyObject* json_result(Result<Json> j) {
  if (!j) {
    const CoreError& e = j.error();
    // The message sits in different places by kind: a serialization error has it in json().text(),
    // the others in payload(). The kind therefore has to be tested before either is read.
    PyErr_SetString(PyExc_RuntimeError,
                    (e.kind() == CoreError::Kind::Serialization ? e.json().text() : e.payload()).c_str());
    return nullptr;
  }
  return json_to_py(*j);
}

// A float converts to double without rounding, so Python sees the float's exact value: 0.1f shows
// up as 0.10000000149011612. An empty optional stays empty and is not turned into zero.
std::optional<double> widened(const std::optional<float>& f) {
  return f ? std::optional<double>(*f) : std::nullopt;
}

// Copies the data, so the Python object does not depend on the shared buffer afterwards. A null
// buffer gives empty bytes rather than None; a caller that needs None, such as
// output_container_bytes, must test for it first.
PyObject* bytes_copy(const SharedBytes& b) {
  return PyBytes_FromStringAndSize(b ? reinterpret_cast<const char*>(b->data()) : "",
                                   b ? static_cast<Py_ssize_t>(b->size()) : 0);
}

// ---- Capabilities ------------------------------------------------------------------------------

PyObject* caps_voice_cloning(const Capabilities& c) {
  // Builds a record with this single field by means of the JSON field writer and then takes the
  // field out again, so the Python value has the shape which that writer gives it.
  Json o = record_begin();
  if (auto r = json_field_voice_cloning(o, c.voice_cloning); !r) return json_result(fail(r.error()));
  // The key must be the one json_field_voice_cloning writes, or the lookup would not find the
  // value just stored.
  return json_to_py(o["voice_cloning"]);
}
std::optional<double> caps_cost_chars(const Capabilities& c) { return widened(c.cost_per_1k_chars_usd); }
std::optional<double> caps_cost_minutes(const Capabilities& c) { return widened(c.cost_per_audio_min_usd); }
PyObject* caps_to_dict(const Capabilities& c) { return json_result(c.to_json()); }
// Shows a selection of the capabilities; to_dict is the fuller view. A dialogue limit of 2 prints
// as dialogue=Some(2), an absent one as dialogue=None, and the flags print in lower case.
std::string caps_repr(const Capabilities& c) {
  return fmt::format("Capabilities(plain_tts={}, voicegen={}, dialogue={}, sfx={}, realtime={})", c.plain_tts,
                     c.voicegen_from_text,
                     c.dialogue_multispeaker ? fmt::format("Some({})", *c.dialogue_multispeaker) : std::string("None"),
                     c.sound_effects, c.realtime_bidirectional);
}

// ---- AudioOutput -------------------------------------------------------------------------------

double output_duration(const AudioOutput& o) { return o.duration_secs; }
std::string output_backend(const AudioOutput& o) { return std::string(o.backend.name()); }
std::optional<double> output_cost(const AudioOutput& o) { return widened(o.cost_usd); }

// Makes one Python float per sample in a single flat list, with no split by channel. Each call
// builds the list anew, so for long audio the result is worth keeping.
PyObject* output_samples(const AudioOutput& o) {
  // PyList_New leaves its slots null, and the list can be released in that state. That is why the
  // early return in the loop needs no cleanup of its own.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(o.samples.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < o.samples.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(o.samples[i]);
    if (!f) return nullptr;
    // PyList_SET_ITEM takes over the reference to f, so f must not be released here. It also does
    // no bounds check; the list was created with exactly samples.size() slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  // Passes ownership to the caller; returning list.get() would leave Ref to free the list on the
  // way out.
  return list.release();
}

// The test comes first because bytes_copy would turn a missing container into empty bytes, and
// Python could not tell PCM-only output from an empty container.
PyObject* output_container_bytes(const AudioOutput& o) {
  if (!o.container_bytes) Py_RETURN_NONE;
  return bytes_copy(o.container_bytes);
}

PyObject* output_to_dict(const AudioOutput& o) { return json_result(o.to_json()); }

// Seconds are rounded to two places, so 1.256 prints as secs=1.26. The voice is the one reported
// as used, or None if the engine named none.
std::string output_repr(const AudioOutput& o) {
  return fmt::format("AudioOutput(backend={}, secs={:.2f}, voice={})", o.backend.name(),
                     static_cast<double>(o.duration_secs),
                     o.voice_id_used ? "Some(" + quoted(*o.voice_id_used) + ")" : std::string("None"));
}

// ---- AudioChunk, RealtimeEvent -----------------------------------------------------------------

PyObject* chunk_bytes(const AudioChunk& c) { return bytes_copy(c.bytes); }
// Prints the chunk's size in place of its audio, which keeps the repr short for any chunk.
std::string chunk_repr(const AudioChunk& c) {
  return fmt::format("AudioChunk(seq={}, bytes={}, is_final={})", c.seq, c.size(), c.is_final);
}

std::string event_kind(const RealtimeEvent& e) { return std::string(e.kind()); }
PyObject* event_to_dict(const RealtimeEvent& e) { return json_result(e.to_json()); }
std::string event_repr(const RealtimeEvent& e) { return "RealtimeEvent." + std::string(e.kind()); }

// ---- TextToSpeech ------------------------------------------------------------------------------

Obj<TtsCapabilitiesClass> engine_capabilities(const TextToSpeechHandle& e) { return {e->capabilities()}; }
std::string engine_backend_kind(const TextToSpeechHandle& e) { return std::string(e->backend_kind().name()); }
std::string engine_transport_kind(const TextToSpeechHandle& e) {
  return std::string(speech::transport_kind_name(e->transport_kind()));
}

// Engine and request are taken by value, so the coroutine frame owns them and the work can go on
// after the Python objects behind them are gone.
asio::awaitable<PyCompletion> run_synthesize(TextToSpeechHandle engine, SynthesisRequest request) {
  auto op = engine->synthesize(std::move(request));
  SttResult<AudioOutput> out = co_await std::move(op);
  // The coroutine body makes no Python object and sets no exception; that is left to this
  // callback. The callback owns the result and moves the audio out of it, so it can be run once.
  co_return PyCompletion([out = std::move(out)]() mutable -> PyObject* {
    if (!out) {
      PyErr_SetString(PyExc_RuntimeError, out.error().display().c_str());
      return nullptr;
    }
    return AudioOutputClass::wrap(std::move(*out));
  });
}

// Returns as soon as the work is spawned. A failing synthesis is raised when the future is
// awaited; what can raise at the call is the spawning itself.
PyResult<PyObject*> engine_synthesize(const TextToSpeechHandle& e, Val<SynthesisRequestClass> request) {
  PyObject* f = spawn_awaitable(run_synthesize(e, std::move(request.value)));
  if (!f) return raised();
  return f;
}

// A slot operation's result made on the loop's thread: the error's text as RuntimeError, or the
// converted value; an object that could not be made without saying why is a SystemError.
std::string failure_text(const SttError& e) { return e.display(); }
// The overload is picked by the task's error type, which lets one settle serve engine calls,
// failing with SttError, as well as slot operations, failing with SlotError.
std::string failure_text(const SlotError& e) { return e.text(); }

// Awaits any task that yields std::expected and leaves the Python side to convert. T may be void,
// in which case convert takes no argument; otherwise it receives the value as an rvalue and may
// move from it.
template <class T, class E, class Convert>
asio::awaitable<PyCompletion> settle(asio::awaitable<std::expected<T, E>> task, Convert convert) {
  std::expected<T, E> r = co_await std::move(task);
  // Result and converter are both moved into the completion, because the coroutine's own locals
  // are gone once it has returned.
  co_return PyCompletion([r = std::move(r), convert = std::move(convert)]() mutable -> PyObject* {
    if (!r) {
      PyErr_SetString(PyExc_RuntimeError, failure_text(r.error()).c_str());
      return nullptr;
    }
    PyObject* o;
    // A void expected has no value to dereference, so the choice must be made at compile time; a
    // plain if would not compile for the other kind of T.
    if constexpr (std::is_void_v<T>) {
      o = convert();
    } else {
      o = convert(std::move(*r));
    }
    if (!o && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return o;
  });
}

// Keeps two kinds of failure apart: if the future cannot be made, the error is raised at the call,
// while a failure of the task shows up when the future is awaited.
template <class Task, class Convert>
PyResult<PyObject*> settled_future(Task task, Convert convert) {
  PyObject* f = spawn_awaitable(settle(std::move(task), std::move(convert)));
  if (!f) return raised();
  return f;
}

// Py_RETURN_NONE is a return statement and not an expression, so it needs a function around it
// before a converter can use it as a value.
PyObject* none() { Py_RETURN_NONE; }

// Opens the stream and puts it into a slot that is shared from then on: close and the iterators
// made by events all reach the stream through it. An error in opening is passed on as it is, and
// no slot is made.
asio::awaitable<SttResult<StreamSlotHandle>> run_synthesize_stream(TextToSpeechHandle engine,
                                                                   SynthesisRequest request) {
  auto op = engine->synthesize_stream(std::move(request));
  auto stream = co_await std::move(op);
  if (!stream) co_return speech::stt_fail(std::move(stream.error()));
  co_return std::make_shared<StreamSlot>(std::move(*stream), kStreamClosed);
}

// The SynthesisStream object is made by the converter, once the engine has answered. Awaiting the
// call therefore yields either an open stream or the exception, with no state in between.
PyResult<PyObject*> engine_synthesize_stream(const TextToSpeechHandle& e, Val<SynthesisRequestClass> request) {
  return settled_future(run_synthesize_stream(e, std::move(request.value)),
                        [](StreamSlotHandle&& s) { return SynthesisStreamClass::wrap(std::move(s)); });
}

// The counterpart of run_synthesize_stream for two-way sessions: a failed open passes its error
// on, a successful one ends in a shared SessionSlot carrying the kSessionClosed value for use
// after closing.
asio::awaitable<SttResult<SessionSlotHandle>> run_open_realtime(TextToSpeechHandle engine, RealtimeOptions options) {
  auto op = engine->open_realtime(std::move(options));
  auto session = co_await std::move(op);
  if (!session) co_return speech::stt_fail(std::move(session.error()));
  co_return std::make_shared<SessionSlot>(std::move(*session), kSessionClosed);
}

PyResult<PyObject*> engine_open_realtime(const TextToSpeechHandle& e, std::optional<std::string> voice_id,
                                         std::optional<std::string> instructions, std::optional<std::string> language,
                                         std::optional<float> temperature, PyObject* extra) {
  // Arguments left out stay empty optionals, so the engine can tell them from given ones.
  RealtimeOptions o;
  o.voice_id = std::move(voice_id);
  o.instructions = std::move(instructions);
  o.language = std::move(language);
  o.temperature = temperature;
  // The Python object is converted here, before anything is spawned, because the coroutine must
  // not touch it. An extra that cannot be converted therefore raises at the call and no session is
  // opened.
  if (!optional_json(extra, o.extra)) return raised();
  return settled_future(run_open_realtime(e, std::move(o)),
                        [](SessionSlotHandle&& s) { return RealtimeSessionClass::wrap(std::move(s)); });
}

// ---- SynthesisStream, RealtimeSession and their iterators ------------------------------------

template <class Engine>
asio::awaitable<SlotResult<void>> run_close(std::shared_ptr<EngineSlot<Engine>> slot) {
  // The slot was taken by value, so it stays alive until the close is done even if Python drops
  // the stream or session object meanwhile.
  auto op = slot->close();
  co_return co_await std::move(op);
}

// Runs one RealtimeSession member function through the slot. Params and Args are deduced
// separately, so the types passed need not equal the member's parameter types. The arguments are
// taken by value, since the call may wait long after its caller has returned.
template <class... Params, class... Args>
asio::awaitable<SlotResult<void>> run_call(SessionSlotHandle slot,
                                           asio::awaitable<SttResult<void>> (RealtimeSession::*op)(Params...),
                                           Args... args) {
  auto call = slot->call(op, std::move(args)...);
  co_return co_await std::move(call);
}

// For operations with no value of their own: awaiting the future gives None, or raises
// RuntimeError with the slot's text.
PyResult<PyObject*> none_future(asio::awaitable<SlotResult<void>> task) {
  return settled_future(std::move(task), [] { return none(); });
}

// A slot filled in the process this one was forked from answers every call at once.
template <class Engine>
std::optional<PyResult<PyObject*>> answer_before_fork(const EngineSlot<Engine>& slot, bool close = false) {
  // An empty optional means that the caller should go on as usual. A filled one is the complete
  // answer and must be returned unchanged, even when the PyResult inside it is a failure.
  if (!slot.opened_before_fork()) return std::nullopt;
  // The close flag tells a closing call from other calls on such a slot; stream_close and
  // session_close are the two callers that set it.
  PyObject* f = answered_before_fork(slot.before_fork_message(), close);
  if (!f) return raised();
  return f;
}

// `call` on the slot, or the answer at once for a slot filled before a fork.
template <class Engine, class Call>
PyResult<PyObject*> slot_call(const std::shared_ptr<EngineSlot<Engine>>& s, Call call) {
  // The fork check comes before call is invoked, so for a slot from the parent process the
  // coroutine is not even created.
  if (auto now = answer_before_fork(*s)) return *now;
  // call captures by reference, which holds because it is invoked here, before slot_call returns.
  // The coroutine it creates takes its arguments by value and so does not depend on those
  // references.
  return none_future(call());
}

// Does not go through slot_call, because the answer for a slot from before a fork has to be asked
// for with close set.
PyResult<PyObject*> stream_close(const StreamSlotHandle& s) {
  if (auto now = answer_before_fork(*s, /*close=*/true)) return *now;
  return none_future(run_close(s));
}
// Each call makes a new reader on the same slot, so two iterators of one stream share its source
// and do not each get a copy of it.
Obj<AudioChunkIterClass> stream_events(const StreamSlotHandle& s) { return {std::make_shared<ChunkReader>(s)}; }

// The text is moved inside the lambda, which is run at most once: if the slot is from before a
// fork the move does not happen.
PyResult<PyObject*> session_push_text(const SessionSlotHandle& s, std::string text) {
  return slot_call(s, [&] { return run_call(s, &RealtimeSession::push_text, std::move(text)); });
}
// Takes the raw object so that a conversion error can name the argument. The conversion runs
// before the fork check, so bad data raises at the call whatever state the slot is in.
PyResult<PyObject*> session_push_audio(const SessionSlotHandle& s, PyObject* data) {
  SharedBytes audio;
  if (!bytes_argument(data, "data", audio)) return raised();
  return slot_call(s, [&] { return run_call(s, &RealtimeSession::push_audio, std::move(audio)); });
}
PyResult<PyObject*> session_commit_input(const SessionSlotHandle& s) {
  return slot_call(s, [&] { return run_call(s, &RealtimeSession::commit_input); });
}
PyResult<PyObject*> session_interrupt(const SessionSlotHandle& s) {
  return slot_call(s, [&] { return run_call(s, &RealtimeSession::interrupt); });
}
// Same path as stream_close, with the close flag set for a slot from before a fork; run_close is a
// template and serves both kinds of slot.
PyResult<PyObject*> session_close(const SessionSlotHandle& s) {
  if (auto now = answer_before_fork(*s, /*close=*/true)) return *now;
  return none_future(run_close(s));
}
Obj<RealtimeEventIterClass> session_events(const SessionSlotHandle& s) { return {std::make_shared<EventReader>(s)}; }

// An async iterator is its own iterator. The slot's caller receives a reference of its own, so
// returning self without a new one would release the object once too often.
PyObject* iter_aiter(PyObject* self) { return Py_NewRef(self); }

// A drawn element's object, made after the draw let go of the slot lock.
template <class Reader, class ItemClass>
PyObject* drawn_object(std::optional<typename Reader::DrawResult>&& drawn_result) {
  // Three layers are taken off in turn: the outer optional, which must be filled when this is
  // called, then the expected with a possible error, then the optional item, which is empty at the
  // end of the stream.
  typename Reader::DrawResult& r = *drawn_result;
  if (!r) {
    PyErr_SetString(PyExc_RuntimeError, r.error().text().c_str());
    return nullptr;
  }
  if (!*r) {
    // The end of the stream is no failure: StopAsyncIteration is what makes an async for loop
    // finish normally.
    PyErr_SetString(PyExc_StopAsyncIteration, "");
    return nullptr;
  }
  return ItemClass::wrap(std::move(**r));
}

// One draw. The drawn element travels to the loop's thread in a claim, which gives it back to
// the iterator if the draw's future was cancelled meanwhile.
template <class IterClass, class ItemClass>
asio::awaitable<PyCompletion> run_draw(typename IterClass::Value reader,
                                       typename IterClass::Value::element_type::Ticket ticket) {
  using Reader = typename IterClass::Value::element_type;
  // Reader and ticket move on into the draw, so neither may be used below. The reader handle keeps
  // the iterator's state alive although the Python iterator may be dropped while the draw waits.
  auto op = Reader::draw(std::move(reader), std::move(ticket));
  typename Reader::Draw drawn = co_await std::move(op);
  co_return claimed(claim_held(std::move(drawn)), &drawn_object<Reader, ItemClass>);
}

// Tries three ways in order: the ready answer for a slot from before a fork, an element that can
// be drawn at once, and last a spawned draw that waits for its turn. Each instantiation ties one
// iterator class to the class of its items.
template <class IterClass, class ItemClass>
PyObject* iter_anext(PyObject* self) {
  using Reader = typename IterClass::Value::element_type;
  typename IterClass::Value reader;
  {
    // The inner block ends the borrow as soon as the shared handle is copied, so the Python object
    // is not held borrowed while a draw runs or is spawned.
    SharedRef<IterClass> me;
    if (!me.borrow(self)) return nullptr;
    reader = *me;
  }
  // Slot functions speak in pointers, not in PyResult, so a failed answer becomes nullptr here
  // with its exception already set.
  if (auto now = answer_before_fork(reader->slot())) return *now ? **now : nullptr;
  // An element at hand, with no draw before this one under way, is drawn here; else the turn is
  // taken here, on the caller's thread, so draws keep their call order.
  auto now = [&] {
    // An empty result means that nothing could be drawn at once, which sends read_at_call_or on to
    // the spawning callback below.
    auto drawn = Reader::try_draw(reader);
    return drawn ? std::optional(claim_held(std::move(*drawn))) : std::nullopt;
  };
  // Both lambdas capture locals by reference, so they have to be run before iter_anext returns.
  // The coroutine started by the second gets the reader and the ticket by value instead.
  return read_at_call_or(Reader::returned_slot(reader), now, &drawn_object<Reader, ItemClass>,
                         [&](std::uint64_t call) {
                           // Ticket and slot are taken from the reader in statements of their own,
                           // before the std::move below empties it. Inside one argument list the
                           // order of evaluation would not be fixed.
                           auto ticket = reader->ticket();
                           auto slot = Reader::returned_slot(reader);
                           return spawn_called_read(slot, call,
                                                    run_draw<IterClass, ItemClass>(std::move(reader), std::move(ticket)));
                         });
}

// ---- voices and requests -----------------------------------------------------------------------

Obj<VoiceRefClass> voice_library(std::string id) { return {VoiceRef::library(std::move(id))}; }
Obj<VoiceRefClass> voice_described(std::string description) { return {VoiceRef::described(std::move(description))}; }
Obj<VoiceRefClass> voice_cloned(Val<AudioInputClass> audio) { return {VoiceRef::cloned(std::move(audio.value))}; }

PyResult<Obj<SynthesisRequestClass>> tts_request(std::string text, Val<VoiceRefClass> voice,
                                                 std::optional<std::string> language, std::optional<std::string> model,
                                                 std::optional<std::string> style, std::optional<float> pitch,
                                                 std::optional<float> rate, std::optional<float> volume,
                                                 PyObject* extra) {
  // Options left out stay empty, and those given are passed on as they are; nothing in this
  // function fills in a default.
  SynthesisOptions o;
  o.language = std::move(language);
  o.model = std::move(model);
  o.style = std::move(style);
  o.pitch = pitch;
  o.rate = rate;
  o.volume = volume;
  // The one step here that can fail. It comes before text and voice are moved into the request, so
  // on an error no request is made.
  if (!optional_json(extra, o.extra)) return raised();
  return Obj<SynthesisRequestClass>{SynthesisRequest::speech(std::move(text), std::move(voice.value), std::move(o))};
}

// The duration belongs to the sound effect itself and not to the shared SynthesisOptions, in which
// this function sets nothing but extra.
PyResult<Obj<SynthesisRequestClass>> sfx_request(std::string prompt, std::optional<float> duration_secs,
                                                 PyObject* extra) {
  SynthesisOptions o;
  if (!optional_json(extra, o.extra)) return raised();
  return Obj<SynthesisRequestClass>{
      SynthesisRequest{SynthesisRequest::SoundEffect{std::move(prompt), std::move(o), duration_secs}}};
}

// A sequence of 2-tuples, the second element read by `second`. Errors about the list and its
// items carry the argument's name; a tuple of another length is a plain ValueError.
template <class T, class Second>
bool pair_list(PyObject* o, const char* name, std::vector<std::pair<std::string, T>>& out, Second second) {
  // Pairs are collected in a local vector and handed to out at the very end, so on false the
  // caller's list is unchanged. The order is kept, and repeated first elements are not merged.
  Py_ssize_t hint = 0;
  if (!detail::check_list_argument(o, hint)) {
    argument_error(name);
    return false;
  }
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return false;
  std::vector<std::pair<std::string, T>> values;
  while (Ref x = Ref::steal(PyIter_Next(it.get()))) {
    // A real tuple is required: a two-element list such as ["a", "hi"] is refused with a type
    // error that names the argument.
    if (!PyTuple_Check(x.get())) {
      raise_type_mismatch(x.get(), "PyTuple");
      argument_error(name);
      return false;
    }
    // The length must be known before the elements are read, as PyTuple_GET_ITEM checks no bounds.
    // For ("a",) the message ends in "got tuple of length 1".
    if (PyTuple_GET_SIZE(x.get()) != 2) {
      PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                   PyTuple_GET_SIZE(x.get()));
      return false;
    }
    std::pair<std::string, T> v;
    // If the first element fails, the second is not tried, so the error raised belongs to the
    // leftmost bad element. argument_error then adds the argument's name to it.
    if (!convert(PyTuple_GET_ITEM(x.get(), 0), v.first) || !second(PyTuple_GET_ITEM(x.get(), 1), v.second)) {
      argument_error(name);
      return false;
    }
    values.push_back(std::move(v));
  }
  // An iterator that raises ends the loop just like one that is used up; this check keeps a
  // cut-off list from being accepted.
  if (PyErr_Occurred()) return false;
  out = std::move(values);
  return true;
}

// Reads script as pairs of tag and text, then speakers as pairs of tag and voice, by the same
// helper with a different reader for the second element. The script is read to its end first, so
// its errors take precedence over those of speakers.
PyResult<Obj<SynthesisRequestClass>> dialogue_request(PyObject* script_arg, PyObject* speakers_arg) {
  SynthesisRequest::Dialogue d;
  if (!pair_list(script_arg, "script", d.script, [](PyObject* o, std::string& s) { return convert(o, s); }))
    return raised();
  if (!pair_list(speakers_arg, "speakers", d.speakers,
                 [](PyObject* o, VoiceRef& v) { return extract_clone<VoiceRefClass>(o, v); }))
    return raised();
  return Obj<SynthesisRequestClass>{SynthesisRequest{std::move(d)}};
}

// ---- engines -----------------------------------------------------------------------------------

Obj<TextToSpeechClass> mock_tts() { return {std::make_shared<const MockTts>(16000, 0)}; }

PyResult<Obj<TextToSpeechClass>> tts_openai(std::string api_key, std::optional<std::string> model,
                                            std::optional<std::string> voice,
                                            std::optional<std::string> response_format) {
  // Starts from the config's own defaults and overwrites just what was given, so model=None keeps
  // the default model instead of clearing it.
  tts::OpenAiTtsConfig config;
  config.api_key = net::ApiKey::parse(api_key);
  if (model) config.model = std::move(*model);
  if (voice) config.voice = std::move(*voice);
  if (response_format) config.response_format = std::move(*response_format);
  // The address is not an argument of the Python function; it is looked up by service, and the
  // lookup can fail.
  auto base = net::endpoint_url(net::Service::OpenAi);
  if (!base) {
    // Wrapped as a transport SttError so that the message has the same form as errors coming from
    // the speech engines.
    PyErr_SetString(PyExc_RuntimeError, speech::SttError::transport(base.error().text).display().c_str());
    return raised();
  }
  config.base_url = std::move(*base);
  // Creation returns an expected and may refuse the config. That is raised here as RuntimeError,
  // so the caller learns of it before the first synthesis.
  auto engine = tts::OpenAiTtsRunner::create(std::move(config));
  if (!engine) {
    PyErr_SetString(PyExc_RuntimeError, engine.error().display().c_str());
    return raised();
  }
  return Obj<TextToSpeechClass>{TextToSpeechHandle(std::move(*engine))};
}
PyResult<Obj<TextToSpeechClass>> tts_elevenlabs(std::string api_key, std::optional<std::string> model,
                                                std::optional<std::string> voice,
                                                std::optional<std::string> output_format,
                                                std::optional<std::string> agent_id) {
  // Here the starting values come from a factory function and not from a default-constructed
  // config; the given arguments are then laid over them.
  auto config = tts::ElevenLabsConfig::defaults();
  config.api_key = net::ApiKey::parse(api_key);
  if (model) config.model = std::move(*model);
  if (voice) config.voice = std::move(*voice);
  if (output_format) config.output_format = std::move(*output_format);
  if (agent_id) config.agent_id = std::move(*agent_id);
  // This engine needs two addresses, and both must resolve even if the caller will use just one
  // kind of call.
  auto rest_base = net::endpoint_url(net::Service::ElevenLabs);
  auto convai_url = net::endpoint_url(net::Service::ElevenLabsConvai);
  // Goes over pointers so that both results get the same check without being copied. If both
  // failed, the error of rest_base is the one raised, as it comes first.
  for (const auto* url : {&rest_base, &convai_url}) {
    if (!*url) {
      PyErr_SetString(PyExc_RuntimeError, speech::SttError::transport(url->error().text).display().c_str());
      return raised();
    }
  }
  // Both results were found good by the loop above, so they can be dereferenced without another
  // test.
  config.rest_base = std::move(*rest_base);
  config.convai_url = std::move(*convai_url);
  auto engine = tts::ElevenLabsRunner::create(std::move(config));
  if (!engine) {
    PyErr_SetString(PyExc_RuntimeError, engine.error().display().c_str());
    return raised();
  }
  return Obj<TextToSpeechClass>{TextToSpeechHandle(std::move(*engine))};
}
// The realtime engines: defaults, the key source, then the given texts verbatim; the endpoint
// from its variable, read once here.
template <class Config>
bool realtime_config(Config& config, net::Service service, const std::string& api_key,
                     std::optional<std::string>& model, std::optional<std::string>& voice,
                     std::optional<std::string>& instructions) {
  // Fills the caller's config in place. On false an exception is set and the config has no address
  // yet, so the caller has to give it up, as both callers do. The optionals are moved from and
  // must not be read afterwards.
  config.api_key = net::ApiKey::parse(api_key);
  if (model) config.model = std::move(*model);
  if (voice) config.voice = std::move(*voice);
  if (instructions) config.instructions = std::move(*instructions);
  auto url = net::endpoint_url(service);
  if (!url) {
    PyErr_SetString(PyExc_RuntimeError, speech::SttError::transport(url.error().text).display().c_str());
    return false;
  }
  config.url = std::move(*url);
  return true;
}

// The runner is constructed directly, without a create step that could refuse the config, so a
// failed endpoint lookup is the only error this body raises by itself.
PyResult<Obj<TextToSpeechClass>> tts_openai_realtime(std::string api_key, std::optional<std::string> model,
                                                     std::optional<std::string> voice,
                                                     std::optional<std::string> instructions) {
  tts::OpenAiRealtimeConfig config;
  if (!realtime_config(config, net::Service::OpenAiRealtime, api_key, model, voice, instructions)) return raised();
  return Obj<TextToSpeechClass>{TextToSpeechHandle(std::make_shared<const OpenAiRealtimeRunner>(std::move(config)))};
}
// Differs from tts_openai_realtime in the config type, the service and the runner; the handling of
// arguments is shared through realtime_config, so a change there reaches both.
PyResult<Obj<TextToSpeechClass>> tts_gemini_live(std::string api_key, std::optional<std::string> model,
                                                 std::optional<std::string> voice,
                                                 std::optional<std::string> instructions) {
  tts::GeminiLiveConfig config;
  if (!realtime_config(config, net::Service::GeminiLive, api_key, model, voice, instructions)) return raised();
  return Obj<TextToSpeechClass>{TextToSpeechHandle(std::make_shared<const GeminiLiveRunner>(std::move(config)))};
}

// One voice dict: the three paths required (KeyError naming a missing one), "language" absent or
// None for none. Value conversions keep their own messages, without the argument's name.
bool piper_voice(PyObject* d, PiperVoice& v) {
  // Pairs each required key with the member that receives it, so a further required path is one
  // more row in the table below. The keys are tried in the table's order: {"id": "a"} raises
  // KeyError for onnx_path, not for config_path.
  struct Key {
    const char* name;
    std::string* out;
  };
  const Key keys[] = {{"id", &v.id}, {"onnx_path", &v.onnx_path}, {"config_path", &v.config_path}};
  for (const Key& k : keys) {
    PyObject* x = PyDict_GetItemString(d, k.name);
    if (!x) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, k.name);
      return false;
    }
    // The value is written straight into v, so after a failure v may be partly filled;
    // piper_voices drops it in that case.
    if (!convert(x, *k.out)) return false;
  }
  PyObject* lang = PyDict_GetItemString(d, "language");
  if (lang && lang != Py_None) {
    std::string l;
    if (!convert(lang, l)) return false;
    v.language = std::move(l);
  }
  return !PyErr_Occurred();
}

// None or an omitted argument counts as success and leaves out alone. Otherwise the list is
// collected locally and handed over when complete, so a bad voice does not leave the earlier ones
// behind.
bool piper_voices(PyObject* o, std::vector<PiperVoice>& out) {
  if (!o || o == Py_None) return true;
  Py_ssize_t hint = 0;
  if (!detail::check_list_argument(o, hint)) {
    argument_error("voices");
    return false;
  }
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return false;
  std::vector<PiperVoice> voices;
  while (Ref x = Ref::steal(PyIter_Next(it.get()))) {
    // Checked here because piper_voice uses the dict functions on the object without testing its
    // type itself.
    if (!PyDict_Check(x.get())) {
      raise_type_mismatch(x.get(), "PyDict");
      argument_error("voices");
      return false;
    }
    PiperVoice v;
    if (!piper_voice(x.get(), v)) return false;
    voices.push_back(std::move(v));
  }
  // Tells an iterator that failed from one that reached its end, since PyIter_Next returns null
  // for both.
  if (PyErr_Occurred()) return false;
  out = std::move(voices);
  return true;
}

PyResult<Obj<TextToSpeechClass>> tts_piper(PyObject* voices, std::optional<float> length_scale,
                                           std::optional<float> noise_scale, std::optional<float> noise_w,
                                           bool use_gpu) {
  PiperConfig c;
  if (!piper_voices(voices, c.voices)) return raised();
  // The three scales are assigned only when given, so those left out keep what PiperConfig starts
  // with. use_gpu has a plain value and is set in either case.
  if (length_scale) c.length_scale = *length_scale;
  if (noise_scale) c.noise_scale = *noise_scale;
  if (noise_w) c.noise_w = *noise_w;
  c.use_gpu = use_gpu;
  return Obj<TextToSpeechClass>{std::make_shared<const PiperRunner>(std::move(c))};
}

Obj<TextToSpeechClass> tts_kokoro(std::string model_path, std::string voices_path,
                                  std::optional<std::string> default_voice, std::optional<float> speed, bool use_gpu) {
  // Values are matched to members by position, so their order must follow KokoroConfig. The two
  // paths are both strings, and swapping them would still compile. An omitted speed goes in as
  // 0.0f, which gives the same config as passing speed=0.0.
  KokoroConfig c{std::move(model_path), std::move(voices_path), default_voice ? std::move(*default_voice) : "",
                 speed ? *speed : 0.0f, use_gpu};
  return {std::make_shared<const KokoroRunner>(std::move(c))};
}

// Without text it succeeds and leaves out as it is, so the config keeps its own endpoint. Text
// that does not parse is a ValueError, as the fault lies in the argument, while the hosted engines
// report a failed endpoint lookup as RuntimeError.
bool endpoint_argument(const std::optional<std::string>& text, Endpoint& out) {
  if (!text) return true;
  auto parsed = Endpoint::parse(*text);
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, ("bad endpoint: " + parsed.error()).c_str());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

PyResult<Obj<TextToSpeechClass>> tts_moss(std::optional<std::string> endpoint, std::optional<std::string> model_variant,
                                          std::optional<std::string> default_voice,
                                          std::optional<std::string> bearer_token) {
  MossConfig c;
  // Checked before the variant, so with both arguments wrong the caller sees the endpoint error
  // first.
  if (!endpoint_argument(endpoint, c.endpoint)) return raised();
  if (model_variant) {
    // Variant names are looked up, not passed through: an unknown one raises ValueError quoting
    // the text given, and None skips the lookup and keeps the config's variant.
    auto v = moss_model_variant(*model_variant);
    if (!v) {
      PyErr_SetString(PyExc_ValueError, ("unknown model_variant: " + *model_variant).c_str());
      return raised();
    }
    c.model_variant = *v;
  }
  // Assigned without a test, unlike model_variant above: an omitted voice or token overwrites the
  // field with an empty optional.
  c.default_voice = std::move(default_voice);
  c.bearer_token = std::move(bearer_token);
  return Obj<TextToSpeechClass>{std::make_shared<const MossRunner>(std::move(c))};
}

PyResult<Obj<TextToSpeechClass>> tts_xtts(std::optional<std::string> endpoint,
                                          std::optional<std::string> default_speaker,
                                          std::optional<std::string> default_language,
                                          std::optional<std::string> bearer_token) {
  XttsConfig c;
  if (!endpoint_argument(endpoint, c.endpoint)) return raised();
  // Assigned only when given, so an omitted speaker, language or token keeps the value XttsConfig
  // starts with; tts_moss treats its voice and token differently.
  if (default_speaker) c.default_speaker = std::move(default_speaker);
  if (default_language) c.default_language = std::move(*default_language);
  if (bearer_token) c.bearer_token = std::move(bearer_token);
  return Obj<TextToSpeechClass>{std::make_shared<const XttsRunner>(std::move(c))};
}

// ---- tool and skills ---------------------------------------------------------------------------

Obj<ToolDescriptorClass> speak_tool(Val<TextToSpeechClass> engine, PyObject*) {
  // The SpeakTool is a temporary made for its descriptor, so what Python gets describes the tool
  // but cannot run it. The second argument is accepted and not read.
  return {SpeakTool(std::move(engine.value), speak_output_dir()).descriptor()};
}

Obj<SkillClass> voice_speak_skill_fn(Val<TextToSpeechClass> engine) {
  // The engine function returns a larger result, of which just the skill is passed on to Python.
  return {tts::voice_speak_skill(std::move(engine.value)).skill};
}

Obj<SkillClass> voice_response_skill_fn(Val<SpeechToTextClass> stt, Val<TextToSpeechClass> engine) {
  // Two handles go in, speech-to-text first, matching the stt and tts argument names in the table
  // below.
  return {tts::voice_response_skill(std::move(stt.value), std::move(engine.value)).skill};
}

// The number after the first braces is how many of those arguments are required, and the second
// braces list keyword-only ones, shown after the * in the signature. tts_request thus needs text
// and voice and takes seven more by keyword, while tts_piper with 0 lets voices be left out. The
// strings are the names Python callers use, so changing one breaks calls by keyword.
PyMethodDef g_tts_functions[] = {
    function<&voice_library>("voice_library", {"id"}, "voice_library(id)\n--\n\n"),
    function<&voice_described>("voice_described", {"description"}, "voice_described(description)\n--\n\n"),
    function<&voice_cloned>("voice_cloned", {"audio"}, "voice_cloned(audio)\n--\n\n"),
    function<&tts_request>("tts_request", {"text", "voice"}, 2,
                           {"language", "model", "style", "pitch", "rate", "volume", "extra"},
                           "tts_request(text, voice, *, language=None, model=None, style=None, pitch=None, rate=None, "
                           "volume=None, extra=None)\n--\n\n`tts_request(text, voice, *, language=None, model=None, "
                           "style=None, pitch=None, rate=None, volume=None, extra=None)`."),
    function<&sfx_request>("sfx_request", {"prompt"}, 1, {"duration_secs", "extra"},
                           "sfx_request(prompt, *, duration_secs=None, extra=None)\n--\n\n"),
    function<&dialogue_request>("dialogue_request", {"script", "speakers"},
                                "dialogue_request(script, speakers)\n--\n\n`script` is a list of `(speaker_tag, "
                                "text)` tuples; `speakers` a list of `(tag, voice)` tuples."),
    function<&mock_tts>("mock_tts", {}, "mock_tts()\n--\n\n"),
    function<&tts_openai>("tts_openai", {"api_key"}, 1, {"model", "voice", "response_format"},
                          "tts_openai(api_key, *, model=None, voice=None, response_format=None)\n--\n\n"
                          "`tts_openai(api_key, *, model=None, voice=None, response_format=None)`.\n"
                          "`api_key` accepts a literal key, `\"env:VARNAME\"`, or `\"file:/path\"`."),
    function<&tts_elevenlabs>("tts_elevenlabs", {"api_key"}, 1, {"model", "voice", "output_format", "agent_id"},
                              "tts_elevenlabs(api_key, *, model=None, voice=None, output_format=None, "
                              "agent_id=None)\n--\n\n`tts_elevenlabs(api_key, *, model=None, voice=None, "
                              "output_format=None, agent_id=None)`."),
    function<&tts_openai_realtime>("tts_openai_realtime", {"api_key"}, 1, {"model", "voice", "instructions"},
                                   "tts_openai_realtime(api_key, *, model=None, voice=None, instructions=None)\n--\n\n"
                                   "`tts_openai_realtime(api_key, *, model=None, voice=None, instructions=None)`."),
    function<&tts_gemini_live>("tts_gemini_live", {"api_key"}, 1, {"model", "voice", "instructions"},
                               "tts_gemini_live(api_key, *, model=None, voice=None, instructions=None)\n--\n\n"
                               "`tts_gemini_live(api_key, *, model=None, voice=None, instructions=None)`."),
    function<&tts_piper>("tts_piper", {"voices"}, 0, {"length_scale", "noise_scale", "noise_w", "use_gpu"},
                         "tts_piper(voices=None, *, length_scale=None, noise_scale=None, noise_w=None, "
                         "use_gpu=False)\n--\n\n`tts_piper(voices=None, ...)`: each voice is a dict with \"id\", "
                         "\"onnx_path\", \"config_path\" (str) and \"language\" (str or `None`).\nWithout the "
                         "`piper-ort` build feature every synthesis fails with a model-load error."),
    function<&tts_kokoro>("tts_kokoro", {"model_path", "voices_path"}, 2, {"default_voice", "speed", "use_gpu"},
                          "tts_kokoro(model_path, voices_path, *, default_voice=None, speed=None, use_gpu=False)\n--\n\n"
                          "`tts_kokoro(model_path, voices_path, *, default_voice=None, speed=None, use_gpu=False)`."),
    function<&tts_moss>("tts_moss", {}, 0, {"endpoint", "model_variant", "default_voice", "bearer_token"},
                        "tts_moss(*, endpoint=None, model_variant=None, default_voice=None, bearer_token=None)\n--\n\n"
                        "`tts_moss(*, endpoint=None, model_variant=None, default_voice=None, bearer_token=None)`."),
    function<&tts_xtts>("tts_xtts", {}, 0, {"endpoint", "default_speaker", "default_language", "bearer_token"},
                        "tts_xtts(*, endpoint=None, default_speaker=None, default_language=None, "
                        "bearer_token=None)\n--\n\n`tts_xtts(*, endpoint=None, default_speaker=None, "
                        "default_language=None, bearer_token=None)`."),
    function<&speak_tool>("speak_tool", {"tts_handle", "options"}, 1, {},
                          "speak_tool(tts_handle, options=None)\n--\n\nWraps the speak tool and returns its "
                          "descriptor. The tool writes synthesised audio to a WAV file under the system\ntemporary "
                          "folder and returns its path, duration, voice and more. `options` is a placeholder:\npass "
                          "`None`. The descriptor is descriptor-only for now."),
    function<&voice_speak_skill_fn>("voice_speak_skill", {"tts_handle"},
                                    "voice_speak_skill(tts_handle)\n--\n\nThe voice-speak skill: an instruction "
                                    "fragment plus the `speak_text` tool overlay."),
    function<&voice_response_skill_fn>("voice_response_skill", {"stt", "tts"},
                                       "voice_response_skill(stt, tts)\n--\n\nThe voice-response skill: an "
                                       "instruction fragment that opts the agent into voice-driven input and "
                                       "output,\nplus a two-tool overlay of `speak_text` and `transcribe_audio`."),
};

}  // namespace

void TtsCapabilitiesClass::define(TypeDef& raw) {
  ClassDef<TtsCapabilitiesClass> t(raw);
  // No constructor is bound; Python gets these objects from an engine's capabilities method.
  t.doc(nullptr, "");
  t.field<&Capabilities::plain_tts>("plain_tts");
  t.field<&Capabilities::voicegen_from_text>("voicegen_from_text");
  // A getter and not a field, because the value has to pass through its JSON form first. The two
  // costs below are getters as well, since they are widened from float to double.
  t.getter<&caps_voice_cloning>("voice_cloning");
  t.field<&Capabilities::dialogue_multispeaker>("dialogue_multispeaker");
  t.field<&Capabilities::sound_effects>("sound_effects");
  t.field<&Capabilities::realtime_bidirectional>("realtime_bidirectional");
  t.field<&Capabilities::streaming_output>("streaming_output");
  t.field<&Capabilities::style_control>("style_control");
  t.field<&Capabilities::ssml>("ssml");
  t.field<&Capabilities::prosody_control>("prosody_control");
  t.field<&Capabilities::word_timestamps>("word_timestamps");
  t.field<&Capabilities::max_chars_per_request>("max_chars_per_request");
  t.field<&Capabilities::typical_ttfb_ms>("typical_ttfb_ms");
  t.field<&Capabilities::requires_network>("requires_network");
  t.getter<&caps_cost_chars>("cost_per_1k_chars_usd");
  t.getter<&caps_cost_minutes>("cost_per_audio_min_usd");
  t.def<&caps_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&caps_repr>();
}

// Opaque to Python: no members are bound. Values come from the voice_ functions and are handed on
// to tts_request and dialogue_request.
void VoiceRefClass::define(TypeDef& raw) { raw.doc(nullptr, ""); }
// Opaque as well: made by the request functions and consumed by synthesize and synthesize_stream,
// with no way to read or alter it in between.
void SynthesisRequestClass::define(TypeDef& raw) { raw.doc(nullptr, ""); }

void AudioOutputClass::define(TypeDef& raw) {
  ClassDef<AudioOutputClass> t(raw);
  t.doc(nullptr, "");
  t.field<&AudioOutput::sample_rate>("sample_rate");
  t.field<&AudioOutput::channels>("channels");
  t.getter<&output_duration>("duration_secs");
  t.field<&AudioOutput::characters_processed>("characters_processed");
  t.getter<&output_backend>("backend");
  t.field<&AudioOutput::model_id>("model_id");
  t.field<&AudioOutput::voice_id_used>("voice_id_used");
  t.getter<&output_cost>("cost_usd");
  // A method and not an attribute, which suits its cost: the list is built from the audio at every
  // call.
  t.def<&output_samples>("samples", {}, "samples($self)\n--\n\nReturn the raw PCM samples as a flat list of f32.");
  t.def<&output_container_bytes>("container_bytes", {},
                                 "container_bytes($self)\n--\n\nReturn the container bytes (when the backend emitted "
                                 "MP3 /\nOpus / etc directly), or `None` if the result is PCM-only.");
  t.def<&output_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&output_repr>();
}

void AudioChunkClass::define(TypeDef& raw) {
  ClassDef<AudioChunkClass> t(raw);
  t.doc(nullptr, "");
  t.field<&AudioChunk::seq>("seq");
  t.field<&AudioChunk::is_final>("is_final");
  t.def<&chunk_bytes>("bytes", {}, "bytes($self)\n--\n\n");
  t.repr<&chunk_repr>();
}

void RealtimeEventClass::define(TypeDef& raw) {
  ClassDef<RealtimeEventClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&event_kind>("kind");
  t.def<&event_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&event_repr>();
}

void TextToSpeechClass::define(TypeDef& raw) {
  ClassDef<TextToSpeechClass> t(raw);
  t.doc(nullptr, "");
  t.def<&engine_capabilities>("capabilities", {}, "capabilities($self)\n--\n\n");
  t.def<&engine_backend_kind>("backend_kind", {}, "backend_kind($self)\n--\n\n");
  t.def<&engine_transport_kind>("transport_kind", {}, "transport_kind($self)\n--\n\n");
  // This and the two methods below return awaitables, while the three above answer directly.
  t.def<&engine_synthesize>("synthesize", {"request"}, "synthesize($self, request)\n--\n\n");
  t.def<&engine_synthesize_stream>("synthesize_stream", {"request"}, "synthesize_stream($self, request)\n--\n\n");
  // Nothing may be passed by position: the first braces are empty, and all five options are
  // keyword-only and optional.
  t.def<&engine_open_realtime>("open_realtime", {}, 0, {"voice_id", "instructions", "language", "temperature", "extra"},
                               "open_realtime($self, *, voice_id=None, instructions=None, language=None, "
                               "temperature=None, extra=None)\n--\n\n");
}

void SynthesisStreamClass::define(TypeDef& raw) {
  ClassDef<SynthesisStreamClass> t(raw);
  t.doc(nullptr, "");
  t.def<&stream_close>("close", {}, "close($self)\n--\n\n");
  t.def<&stream_events>("events", {}, "events($self)\n--\n\n");
}

// Uses the raw TypeDef because its two members are CPython async slots rather than named methods;
// entry::unary adapts the functions to the slot signature.
void AudioChunkIterClass::define(TypeDef& raw) {
  raw.doc(nullptr, "");
  raw.slot(Py_am_aiter, &entry::unary<&iter_aiter>);
  // The template arguments decide what an element becomes; here each drawn item is wrapped as an
  // AudioChunk.
  raw.slot(Py_am_anext, &entry::unary<&iter_anext<AudioChunkIterClass, AudioChunkClass>>);
}

void RealtimeSessionClass::define(TypeDef& raw) {
  ClassDef<RealtimeSessionClass> t(raw);
  t.doc(nullptr, "");
  t.def<&session_push_text>("push_text", {"text"}, "push_text($self, text)\n--\n\n");
  t.def<&session_push_audio>("push_audio", {"data"}, "push_audio($self, data)\n--\n\n");
  t.def<&session_commit_input>("commit_input", {}, "commit_input($self)\n--\n\n");
  t.def<&session_interrupt>("interrupt", {}, "interrupt($self)\n--\n\n");
  t.def<&session_close>("close", {}, "close($self)\n--\n\n");
  t.def<&session_events>("events", {}, "events($self)\n--\n\n");
}

// The same two slots as for the chunk iterator with other template arguments, so the draw order
// and fork handling in iter_anext hold for both.
void RealtimeEventIterClass::define(TypeDef& raw) {
  raw.doc(nullptr, "");
  raw.slot(Py_am_aiter, &entry::unary<&iter_aiter>);
  raw.slot(Py_am_anext, &entry::unary<&iter_anext<RealtimeEventIterClass, RealtimeEventClass>>);
}

// Classes come first, then functions, and the attachment to the parent last, so an error in
// between leaves the parent without a partly filled tts module. A result of -1 means that an
// exception is set.
int register_tts_module(PyObject* parent) {
  Ref m = new_submodule("tts");
  if (!m) return -1;
  // The first failing class ends the chain, and its exception is the one the importer sees; the
  // module is released by Ref on return.
  if (add_class<TtsCapabilitiesClass>(m.get()) < 0 || add_class<VoiceRefClass>(m.get()) < 0 ||
      add_class<SynthesisRequestClass>(m.get()) < 0 || add_class<AudioOutputClass>(m.get()) < 0 ||
      add_class<AudioChunkClass>(m.get()) < 0 || add_class<SynthesisStreamClass>(m.get()) < 0 ||
      add_class<AudioChunkIterClass>(m.get()) < 0 || add_class<RealtimeEventClass>(m.get()) < 0 ||
      add_class<RealtimeSessionClass>(m.get()) < 0 || add_class<RealtimeEventIterClass>(m.get()) < 0 || add_class<TextToSpeechClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_tts_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
