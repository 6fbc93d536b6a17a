// The `stt` submodule: audio inputs, engines, transcripts, events and streaming sessions.
//
// A `StreamingSession` and its iterators share one SessionSlot (engine/speech/session_slot.hpp):
// pushes, finishes and closes hold its control permit only around their engine call, iterator
// steps wait on its reader lock, so `async for` in one task and pushes in another never hold
// each other up. Every Python result is built on the loop's thread after the work has let go of
// both.
#include "bindings/classes/stt.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/in_range.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/skill.hpp"
#include "bindings/classes/tool.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/before_fork.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/poll.hpp"
#include "bindings/frame/ready.hpp"
#include "bindings/frame/stream_read.hpp"
#include "bindings/modules/modules.hpp"
#include "bindings/modules/stt_args.hpp"
#include "engine/base/text.hpp"
#include "engine/net/api_key.hpp"
#include "engine/net/endpoint.hpp"
#include "engine/net/io_thread.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/speech/mock.hpp"
#include "engine/speech/remote/assemblyai.hpp"
#include "engine/speech/remote/deepgram.hpp"
#include "engine/speech/remote/openai.hpp"
#include "engine/speech/remote/whisper.hpp"
#include "engine/speech/transcribe_tool.hpp"

namespace nuvro::py {

namespace {

namespace asio = boost::asio;
using namespace speech;

PyObject* none() { Py_RETURN_NONE; }

// ---- records ----------------------------------------------------------------------------------

PyObject* json_result(Result<Json> j) {
  // Turns a failed conversion into a RuntimeError: a serialization error carries its text in its
  // JSON part, the other kinds in their payload. Python copies the text, so the string need only
  // live through the call.
  if (!j) {
    const CoreError& e = j.error();
    PyErr_SetString(PyExc_RuntimeError,
                    (e.kind() == CoreError::Kind::Serialization ? e.json().text() : e.payload()).c_str());
    return nullptr;
  }
  return json_to_py(*j);
}

// Segments go straight to dicts, the same ones their JSON form gives (keys in ascending order,
// an absent or not finite confidence as None) without building that form first.
enum SegmentKey : std::size_t { kConfidence, kEndMs, kSpeaker, kStartMs, kText, kWords, kId, kLabel, kKeyCount };

PyObject* segment_key(SegmentKey k) {
  // The order must match SegmentKey, which indexes this table. kKeyCount sizes it and so has to
  // stay the last enumerator.
  static constexpr const char* kNames[kKeyCount] = {"confidence", "end_ms", "speaker", "start_ms",
                                                   "text",       "words",  "id",      "label"};
  // Each key is made on first use and kept for the life of the process, so segments and words
  // reuse the same objects. The returned reference is borrowed and callers must not release it. An
  // entry whose creation failed stays null and is tried again next time. The table has no lock and
  // relies on the GIL.
  static PyObject* keys[kKeyCount] = {};
  if (!keys[k]) keys[k] = PyUnicode_InternFromString(kNames[k]);
  return keys[k];
}

// Sets `d[key] = value`, taking the new reference `value`; false on failure.
bool put_item(PyObject* d, SegmentKey key, PyObject* value) {
  // Ownership is taken before anything can fail, so the value is released on every path. A failed
  // conversion arrives here as null, which lets callers nest the conversion in the argument.
  // PyDict_SetItem adds references of its own.
  Ref v = Ref::steal(value);
  PyObject* k = segment_key(key);
  return v && k && PyDict_SetItem(d, k, v.get()) == 0;
}

PyObject* confidence_to_py(std::optional<float> c) {
  if (!c || !std::isfinite(*c)) return Py_NewRef(Py_None);
  // Widening is exact, so 0.9f reads as 0.8999999761581421 in Python.
  return PyFloat_FromDouble(static_cast<double>(*c));
}

// A text that is not UTF-8 sets `other_route` (the JSON form writes U+FFFD there) and gives
// nullptr with no error.
PyObject* utf8_to_py(const std::string& text, bool& other_route) {
  PyObject* r = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  // Only a decoding failure is diverted to the JSON route. Another error, such as running out of
  // memory, stays set and ends the whole conversion.
  if (!r && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    other_route = true;
  }
  return r;
}

// Dicts keep insertion order, so the ascending keys come from the order of these calls, and a new
// key has to be added at its sorted place. The || chain stops at the first failure and the Ref
// then drops the partly filled dict.
PyObject* word_to_py(const Word& w, bool& other_route) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put_item(d.get(), kConfidence, confidence_to_py(w.confidence)) ||
      !put_item(d.get(), kEndMs, PyLong_FromUnsignedLong(w.end_ms)) ||
      !put_item(d.get(), kStartMs, PyLong_FromUnsignedLong(w.start_ms)) ||
      !put_item(d.get(), kText, utf8_to_py(w.text, other_route)))
    return nullptr;
  return d.release();
}

// An unknown speaker is None as a whole, while a known speaker without a label is a dict with an
// id and a None label.
PyObject* speaker_to_py(const std::optional<Speaker>& s, bool& other_route) {
  if (!s) return Py_NewRef(Py_None);
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put_item(d.get(), kId, PyLong_FromUnsignedLong(s->id)) ||
      !put_item(d.get(), kLabel, s->label ? utf8_to_py(*s->label, other_route) : Py_NewRef(Py_None)))
    return nullptr;
  return d.release();
}

PyObject* segment_to_py(const Segment& s, bool& other_route) {
  // PyList_New leaves its slots null, which the list's own cleanup accepts, so returning from the
  // middle of the loop frees just the words stored so far.
  Ref words = Ref::steal(PyList_New(static_cast<Py_ssize_t>(s.words.size())));
  if (!words) return nullptr;
  for (std::size_t i = 0; i < s.words.size(); ++i) {
    PyObject* w = word_to_py(s.words[i], other_route);
    if (!w) return nullptr;
    PyList_SET_ITEM(words.get(), static_cast<Py_ssize_t>(i), w);
  }
  Ref d = Ref::steal(PyDict_New());
  // words.release() runs only if every earlier put succeeded; until then the Ref still owns the
  // list and frees it on failure.
  if (!d || !put_item(d.get(), kConfidence, confidence_to_py(s.confidence)) ||
      !put_item(d.get(), kEndMs, PyLong_FromUnsignedLong(s.end_ms)) ||
      !put_item(d.get(), kSpeaker, speaker_to_py(s.speaker, other_route)) ||
      !put_item(d.get(), kStartMs, PyLong_FromUnsignedLong(s.start_ms)) ||
      !put_item(d.get(), kText, utf8_to_py(s.text, other_route)) || !put_item(d.get(), kWords, words.release()))
    return nullptr;
  return d.release();
}

// Builds a new list on each call. A segment goes through its JSON form only if segment_to_py met
// text that is not valid UTF-8. With three segments and a bad byte in a word of the second, the
// first and third are still built directly.
PyObject* transcript_segments(const Transcript& t) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(t.segments.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < t.segments.size(); ++i) {
    bool other_route = false;
    PyObject* d = segment_to_py(t.segments[i], other_route);
    // A null result with an error pending is a real failure and must not be covered up by a second
    // attempt, hence the check for a clear error state.
    if (!d && other_route && !PyErr_Occurred()) d = json_result(t.segments[i].serialize());
    if (!d) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
  }
  return list.release();
}
std::string transcript_backend(const Transcript& t) { return std::string(t.backend.name()); }
double transcript_duration(const Transcript& t) { return t.duration_secs; }
std::optional<double> transcript_cost(const Transcript& t) {
  return t.cost_usd ? std::optional<double>(*t.cost_usd) : std::nullopt;
}
PyObject* transcript_to_dict(const Transcript& t) { return json_result(t.to_json()); }

// Shows at most the first 40 code points of the text, with no mark where it was cut. Counting
// decoded characters rather than bytes keeps a multi-byte character whole: 40 two-byte letters
// take 80 bytes and all fit. The duration has two decimals, so 1.5 prints as 1.50.
std::string transcript_repr(const Transcript& t) {
  std::string head;
  std::size_t pos = 0;
  for (int n = 0; n < 40 && pos < t.text.size(); ++n) append_utf8(head, decode_utf8(t.text, pos));
  return fmt::format("Transcript(backend={}, lang={}, secs={:.2f}, text={})", nuvro::quoted(t.backend.name()),
                     t.language ? "Some(" + nuvro::quoted(*t.language) + ")" : std::string("None"),
                     static_cast<double>(t.duration_secs), nuvro::quoted(head));
}

std::string event_kind(const StreamEvent& e) { return std::string(e.kind()); }
PyObject* event_to_dict(const StreamEvent& e) { return json_result(e.to_json()); }

// Asks the variant for one alternative after another. Whatever matches none of the four prints as
// Metadata, so a new event type would show under that name until it gets its own branch. Texts are
// printed whole, unlike in transcript_repr.
std::string event_repr(const StreamEvent& e) {
  if (const auto* p = std::get_if<StreamEvent::Partial>(&e.value)) return "StreamEvent.Partial(" + nuvro::quoted(p->text) + ")";
  if (const auto* f = std::get_if<StreamEvent::Final>(&e.value))
    return "StreamEvent.Final(" + nuvro::quoted(f->segment.text) + ")";
  if (const auto* s = std::get_if<StreamEvent::SpeakerTurn>(&e.value))
    return fmt::format("StreamEvent.SpeakerTurn(id={}, at_ms={})", s->speaker.id, s->at_ms);
  if (const auto* u = std::get_if<StreamEvent::UtteranceEnd>(&e.value))
    return fmt::format("StreamEvent.UtteranceEnd(at_ms={})", u->at_ms);
  return "StreamEvent.Metadata(...)";
}

std::string caps_diarization(const Capabilities& c) { return std::string(diarization_support_name(c.diarization)); }
std::optional<double> caps_cost(const Capabilities& c) {
  return c.cost_per_audio_min_usd ? std::optional<double>(*c.cost_per_audio_min_usd) : std::nullopt;
}
PyObject* caps_to_dict(const Capabilities& c) { return json_result(c.to_json()); }
std::string caps_repr(const Capabilities& c) {
  return fmt::format("Capabilities(batch={}, streaming={}, mic={}, diarization={})", c.batch, c.streaming_push,
                     c.realtime_microphone, diarization_support_display(c.diarization));
}

// ---- completions ------------------------------------------------------------------------------

std::string error_text(const SttError& e) { return e.display(); }
// The two overloads let complete() report an engine error and a session slot error with the same
// code.
std::string error_text(const SlotError& e) { return e.text(); }

// The result built on the loop's thread; an object that could not be made without saying why
// is a SystemError, never a silent None.
PyObject* made(PyObject* o) {
  if (!o && !PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return o;
}

template <class T, class E, class Convert>
asio::awaitable<PyCompletion> complete(asio::awaitable<std::expected<T, E>> task, Convert convert) {
  // Runs the work to its end, then hands back a closure that does the Python part. The closure is
  // what runs on the loop's thread, so nothing before it may touch a Python object. It moves the
  // result out when called, which makes it good for one call.
  std::expected<T, E> r = co_await std::move(task);
  co_return PyCompletion([r = std::move(r), convert = std::move(convert)]() mutable -> PyObject* {
    if (!r) {
      PyErr_SetString(PyExc_RuntimeError, error_text(r.error()).c_str());
      return nullptr;
    }
    if constexpr (std::is_void_v<T>) {
      return made(convert());
    } else {
      return made(convert(std::move(*r)));
    }
  });
}

// ---- SpeechToText -------------------------------------------------------------------------------

Obj<SttCapabilitiesClass> engine_capabilities(const SpeechToTextHandle& e) { return {e->capabilities()}; }
std::string engine_backend_kind(const SpeechToTextHandle& e) { return std::string(e->backend_kind().name()); }
std::string engine_transport_kind(const SpeechToTextHandle& e) {
  return std::string(transport_kind_name(e->transport_kind()));
}

// The claim on the I/O thread the call was started on is held until it ends.
asio::awaitable<SttResult<Transcript>> run_transcribe(SpeechToTextHandle engine, AudioInput input,
                                                      TranscribeOptions options,
                                                      [[maybe_unused]] std::optional<net::IoThreadClaim> claim) {
  // The engine handle is a by-value parameter and so lives in the coroutine frame: the engine
  // stays alive until the transcription ends, even if Python drops its object meanwhile.
  auto op = engine->transcribe(std::move(input), std::move(options));
  co_return co_await std::move(op);
}

PyResult<PyObject*> engine_transcribe(const SpeechToTextHandle& e, Val<AudioInputClass> input,
                                      std::optional<std::string> language, std::optional<std::string> model,
                                      Flag diarize, Or<Flag, Flag{true}> punctuation, Flag profanity_filter,
                                      std::optional<std::vector<std::string>> keywords,
                                      std::optional<std::string> initial_prompt, PyObject* extra) {
  // The options are put together before any work is started, so a bad argument is raised by the
  // call itself and not by the awaitable.
  TranscribeOptions o;
  o.language = std::move(language);
  o.model = std::move(model);
  o.diarize = diarize.value;
  // The outer wrapper supplies the default and the inner one is the flag: left out, punctuation is
  // on, unlike the other flags.
  o.punctuation = punctuation.value.value;
  o.profanity_filter = profanity_filter.value;
  // None and an omitted argument both become an empty list, so the engine sees no difference.
  o.keywords = keywords ? std::move(*keywords) : std::vector<std::string>{};
  o.initial_prompt = std::move(initial_prompt);
  if (!optional_json(extra, o.extra)) return raised();
  // Remote engines run the whole request on a network I/O thread: start it there.
  const TransportKind kind = e->transport_kind();
  std::optional<net::IoThreadClaim> claim;
  if (kind == TransportKind::Rest || kind == TransportKind::Hybrid) claim.emplace();
  // The runtime's address is read before the claim is moved into the coroutine below. Without a
  // claim the null pointer leaves the choice of thread to spawn_awaitable.
  rt::Runtime* on = claim ? &claim->runtime() : nullptr;
  PyObject* f = spawn_awaitable(complete(run_transcribe(e, std::move(input.value), std::move(o), std::move(claim)),
                                         [](Transcript&& t) { return TranscriptClass::wrap(std::move(t)); }),
                                on);
  if (!f) return raised();
  return f;
}

asio::awaitable<SttResult<SessionSlotHandle>> run_open_stream(SpeechToTextHandle engine, StreamOptions options) {
  auto op = engine->open_stream(std::move(options));
  auto session = co_await std::move(op);
  if (!session) co_return stt_fail(std::move(session.error()));
  // The slot takes the session over. It is shared from here on, as the Python session object and
  // the iterators made from it hold the same slot.
  co_return std::make_shared<SessionSlot>(std::move(*session));
}

PyResult<PyObject*> engine_open_stream(const SpeechToTextHandle& e, std::optional<std::string> format,
                                       std::optional<std::string> language, Flag diarize,
                                       std::optional<std::string> model, PyObject* extra) {
  StreamOptions o;
  if (format) {
    auto parsed = parse_audio_format(*format);
    if (!parsed) return raised();
    o.format = *parsed;
  }
  o.language = std::move(language);
  o.diarize = diarize.value;
  o.model = std::move(model);
  if (!optional_json(extra, o.extra)) return raised();
  // The engine handle is copied into the coroutine, and the slot it yields is wrapped on the
  // loop's thread. No I/O thread is claimed here, unlike in engine_transcribe.
  PyObject* f = spawn_awaitable(complete(run_open_stream(e, std::move(o)), [](SessionSlotHandle&& s) {
    return StreamingSessionClass::wrap(std::move(s));
  }));
  if (!f) return raised();
  return f;
}

// ---- StreamingSession ---------------------------------------------------------------------------

// A session opened in the process this one was forked from answers every call at once.
std::optional<PyResult<PyObject*>> answer_before_fork(const SessionSlotHandle& s, bool close = false) {
  // An empty optional means the caller goes on as usual. A filled one is the final answer, either
  // an awaitable or a raised error. A forked child has only the thread that called fork, so a wait
  // for the session's I/O thread would never end there.
  if (!s->opened_before_fork()) return std::nullopt;
  PyObject* f = answered_before_fork(kOpenedBeforeFork, close);
  if (!f) return raised();
  return f;
}

// A plain call without an awaitable, so a session from before a fork and a slot error both raise
// directly. The fork check has to come before the slot is asked for anything.
PyResult<Obj<SttCapabilitiesClass>> session_capabilities(const SessionSlotHandle& s) {
  if (s->opened_before_fork()) {
    raise(PyExc_RuntimeError, kOpenedBeforeFork);
    return raised();
  }
  auto caps = s->capabilities();
  if (!caps) {
    PyErr_SetString(PyExc_RuntimeError, caps.error().text().c_str());
    return raised();
  }
  return Obj<SttCapabilitiesClass>{std::move(*caps)};
}

asio::awaitable<SlotResult<void>> run_push(SessionSlotHandle s, SharedBytes chunk) {
  auto op = s->push_audio(std::move(chunk));
  co_return co_await std::move(op);
}
asio::awaitable<SlotResult<void>> run_finish(SessionSlotHandle s) {
  auto op = s->finish();
  co_return co_await std::move(op);
}
asio::awaitable<SlotResult<void>> run_close(SessionSlotHandle s) {
  auto op = s->close();
  co_return co_await std::move(op);
}

// A session call that must wait runs where the session's work runs (its I/O thread), so the
// wake that ends the wait resumes it in place and completes the future from there. Without such
// a home the calls start one after another on the bridge, in the order they were made: a push
// made before finish() takes its place before the permit first.
PyObject* spawn_for(const SessionSlotHandle& s, asio::awaitable<PyCompletion> task) {
  return spawn_awaitable(std::move(task), s->calls_executor(rt::bridge_runtime().executor()));
}

// The common end of push, finish and close: success resolves to None and a slot error to
// RuntimeError. The task passed in has not started yet; it begins to run once spawn_for has placed
// it.
PyResult<PyObject*> slot_future(const SessionSlotHandle& s, asio::awaitable<SlotResult<void>> task) {
  PyObject* f = spawn_for(s, complete(std::move(task), [] { return none(); }));
  if (!f) return raised();
  return f;
}

// Tries to finish within the call and falls back to a task. The order of the checks counts: bad
// data, a session from before a fork and a missing event loop are all dealt with before any audio
// reaches the session.
PyResult<PyObject*> session_push_audio(const SessionSlotHandle& s, PyObject* data) {
  std::span<const std::uint8_t> bytes;
  if (!bytes_view_argument(data, "data", bytes)) return raised();
  if (auto now = answer_before_fork(s)) return *now;
  // Without a running loop the quick push below would hand over the audio and then have no
  // awaitable to return for it, so the loop is looked up first.
  Ref loop = running_loop();
  if (!loop) return raised();
  // The span only views the caller's buffer, and the owner of a bytearray may change it as soon as
  // this call returns, so the session gets its own copy.
  SharedBytes chunk = s->copy_chunk(bytes);
  // A chunk the session takes at once completes here, without a runtime hop each way.
  if (auto now = s->try_push_audio(chunk); now && *now) {
    PyObject* f = ready_awaitable(none());
    if (!f) return raised();
    return f;
  }
  // Reached when the quick push gave no answer or gave an error. The chunk was passed to it
  // without a move, so the same bytes can be sent here, and a lasting error comes out of the
  // awaitable.
  return slot_future(s, run_push(s, std::move(chunk)));
}
PyResult<PyObject*> session_finish(const SessionSlotHandle& s) {
  if (auto now = answer_before_fork(s)) return *now;
  return slot_future(s, run_finish(s));
}
PyResult<PyObject*> session_close(const SessionSlotHandle& s) {
  if (auto now = answer_before_fork(s, /*close=*/true)) return *now;
  return slot_future(s, run_close(s));
}

// Hands the iterator the same slot and starts nothing. Iterators of one session therefore share
// out one stream of events rather than each getting all of them. The fork check waits until
// `__anext__`.
Obj<StreamEventIterClass> session_events(const SessionSlotHandle& s) { return {s}; }

// ---- StreamEventIter ----------------------------------------------------------------------------

PyObject* iter_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* end_of_events() {
  PyErr_SetString(PyExc_StopAsyncIteration, "");
  return nullptr;
}

// An event read's outcome: the event, StopAsyncIteration at the end, or the error.
PyObject* event_outcome(SlotResult<std::optional<StreamEvent>> r) {
  if (!r) {
    PyErr_SetString(PyExc_RuntimeError, error_text(r.error()).c_str());
    return nullptr;
  }
  if (!*r) return end_of_events();
  return StreamEventClass::wrap(std::move(**r));
}

// A read that waits in a task: the outcome rides to the loop with the reader's turn, and goes
// back to the slot for the next read if the awaitable was cancelled meanwhile.
asio::awaitable<PyCompletion> run_next(SessionSlotHandle s) {
  // The reader's turn stays with the outcome until it is claimed, so a later read cannot overtake
  // this one with a newer event.
  auto op = s->next_event_held();
  SessionSlot::Held held = co_await std::move(op);
  co_return claimed(claim_held(std::move(held)), [](std::optional<SessionSlot::NextEvent>&& r) {
    return event_outcome(std::move(*r));
  });
}

// A read that waits holding the reader's turn, polled on the loop's thread and woken by the
// session's I/O thread when an event (or the end) arrives.
class EventPoll final : public PollSource {
 public:
  // Takes over the turn the caller already holds. Keeping it as a member shuts out other readers
  // until this wait is over, so the next event belongs to this reader.
  EventPoll(SessionSlotHandle s, SessionSlot::ReadTurn turn) : s_(std::move(s)), turn_(std::move(turn)) {}

  // An empty optional means that nothing has arrived and the wait goes on. An error and the end of
  // the stream are outcomes just as an event is.
  std::optional<PyObject*> poll() override {
    auto r = s_->poll_event(turn_);
    if (!r) return std::nullopt;
    return hand_out(s_->returned_slot(), event_outcome(std::move(*r)));
  }

  Arm arm(std::function<void()> wake) override {
    // No value means the session cannot wake a waiter, true that an outcome is there already and
    // poll should be called again, and false that wake is registered. The true case covers an
    // event that arrived between the last poll and this call.
    std::optional<bool> r = s_->arm_event(turn_, std::move(wake));
    if (!r) return Arm::Unsupported;
    return *r ? Arm::Ready : Arm::Armed;
  }

 private:
  // Declared before turn_ and so destroyed after it: the slot is still held when the turn is let
  // go.
  SessionSlotHandle s_;
  SessionSlot::ReadTurn turn_;
};

// Gives an awaitable for the next event in the first of three ways that works: an event already at
// hand, a poll on the loop, or a task. The first two need the reader's turn at once, while the
// task can wait for it.
PyObject* iter_anext(PyObject* self) {
  SessionSlotHandle s;
  {
    // The borrow lasts only for this block. The copied handle keeps the slot alive afterwards, so
    // the iterator object is not held borrowed while the read is set up.
    SharedRef<StreamEventIterClass> me;
    if (!me.borrow(self)) return nullptr;
    s = *me;
  }
  if (auto now = answer_before_fork(s)) return *now ? **now : nullptr;
  Ref loop = running_loop();
  if (!loop) return nullptr;
  // An event already there (or the end) completes here. With the turn free and a session whose
  // work has one home, the read waits on the loop itself; else a task takes its turn after the
  // readers before it.
  std::optional<PyObject*> polled;
  // A claim means the read is done. An empty result means it is not, and polled then tells whether
  // a waiting read was already set up.
  auto now = [&]() -> std::optional<Claim<SessionSlot::NextEvent, SessionSlot::ReadTurn>> {
    auto turn = s->try_take_turn();
    if (!turn) return std::nullopt;
    if (auto r = s->poll_event(*turn)) return claim_held(s->held(std::move(*turn), std::move(*r)));
    // The turn moves into the EventPoll, so it stays taken after this lambda returns. polled
    // counts as filled even if poll_awaitable fails, and then holds nullptr.
    if (s->home()) polled = poll_awaitable(loop.get(), std::make_unique<EventPoll>(s, std::move(*turn)));
    // If the session has no home, the local variable still holds the turn and lets it go here, so
    // the task started below can take it.
    return std::nullopt;
  };
  auto convert = [](std::optional<SessionSlot::NextEvent>&& r) { return event_outcome(std::move(*r)); };
  return read_at_call_or(s->returned_slot(), now, convert, [&](std::uint64_t call) {
    // Tests whether polled is filled, not whether its pointer is null: a null inside is a failed
    // setup to be returned as it is, not a reason to start a task.
    if (polled) return *polled;
    const auto on = s->calls_executor(rt::bridge_runtime().executor());
    return spawn_called_read(s->returned_slot(), call, run_next(s), &on);
  });
}

// ---- functions ----------------------------------------------------------------------------------

Obj<AudioInputClass> audio_file(std::filesystem::path path) { return {AudioInput::file(path.string())}; }

PyResult<Obj<AudioInputClass>> audio_bytes(PyObject* data, PyObject* format_arg) {
  SharedBytes bytes;
  if (!bytes_argument(data, "data", bytes)) return raised();
  std::string format;
  if (!extract(format_arg, "format", format)) return raised();
  auto parsed = parse_audio_format(format);
  if (!parsed) return raised();
  return Obj<AudioInputClass>{AudioInput::bytes(std::move(bytes), *parsed)};
}

Obj<AudioInputClass> audio_pcm(std::vector<float> samples, InRange<std::uint32_t> sample_rate,
                               InRange<std::uint16_t> channels) {
  return {AudioInput::pcm(std::move(samples), sample_rate.value, channels.value)};
}

Obj<SpeechToTextClass> mock_speech_to_text(std::optional<std::string> text, std::optional<std::string> language) {
  SpeechToTextHandle h = std::make_shared<const MockSpeechToText>(std::move(text), language ? std::move(language)
                                                                                           : std::string("en"));
  return {std::move(h)};
}

// A remote engine's build: its endpoint settings are read now; a bad one, or a client that
// cannot be made, raises.
PyResult<Obj<SpeechToTextClass>> engine_made(SttResult<SpeechToTextHandle> made) {
  if (!made) {
    PyErr_SetString(PyExc_RuntimeError, made.error().display().c_str());
    return raised();
  }
  return Obj<SpeechToTextClass>{std::move(*made)};
}

// Writes `out` only on success; on failure the string is unchanged and a RuntimeError is set. The
// network error is first turned into the engines' error type, so its text has the same form as
// their other errors.
bool endpoint_into(net::Service service, std::string& out) {
  auto url = net::endpoint_url(service);
  if (!url) {
    PyErr_SetString(PyExc_RuntimeError, remote::from_net(url.error()).display().c_str());
    return false;
  }
  out = std::move(*url);
  return true;
}

PyResult<Obj<SpeechToTextClass>> stt_deepgram(std::string api_key, std::optional<std::string> model,
                                              std::optional<std::string> language) {
  // A model is set only if given, so the config's own default stands otherwise. The language is
  // assigned either way, and None leaves it unset.
  deepgram::DeepgramConfig c;
  c.api_key = net::ApiKey::parse(api_key);
  if (model) c.model = std::move(*model);
  c.language = std::move(language);
  // The || stops at the first bad endpoint, so the second lookup does not run with an error
  // already pending.
  if (!endpoint_into(net::Service::Deepgram, c.rest_base) ||
      !endpoint_into(net::Service::DeepgramListen, c.listen_url))
    return raised();
  return engine_made(deepgram::make_deepgram(std::move(c)));
}
PyResult<Obj<SpeechToTextClass>> stt_assemblyai(std::string api_key, std::optional<std::string> model,
                                                std::optional<std::string> language, Flag speaker_labels) {
  assemblyai::AssemblyAiConfig c;
  c.api_key = net::ApiKey::parse(api_key);
  if (model) c.speech_model = std::move(*model);
  c.language = std::move(language);
  c.speaker_labels = speaker_labels.value;
  if (!endpoint_into(net::Service::AssemblyAi, c.rest_base) ||
      !endpoint_into(net::Service::AssemblyAiStreaming, c.ws_base))
    return raised();
  return engine_made(assemblyai::make_assemblyai(std::move(c)));
}
Obj<SpeechToTextClass> stt_whisper(std::filesystem::path model_path, std::optional<std::string> language,
                                   std::optional<InRange<std::uint16_t>> n_threads, Flag gpu,
                                   Or<InRange<std::uint16_t>, 1> beam_size) {
  whisper::WhisperConfig c;
  c.model_path = model_path.string();
  c.language = std::move(language);
  // A given thread count is used as it is. The default is capped at 65535 before the cast to 16
  // bits: a count of 65536 would otherwise wrap to 0.
  c.n_threads = n_threads ? n_threads->value
                          : static_cast<std::uint16_t>(std::min<std::uint32_t>(whisper::whisper_default_threads(), 65535));
  c.gpu = gpu.value;
  // Left out, the beam size is 1, the default held by the argument's type.
  c.beam_size = beam_size.value.value;
  return {whisper::make_whisper(std::move(c))};
}

PyResult<Obj<SpeechToTextClass>> stt_openai(std::string api_key, std::optional<std::string> model,
                                            std::optional<std::string> organization, std::optional<std::string> language) {
  openai::OpenAiSttConfig c;
  c.api_key = net::ApiKey::parse(api_key);
  if (model) c.model = std::move(*model);
  if (organization) c.organization = std::move(organization);
  // Unlike in the Deepgram and AssemblyAI builders, a missing language leaves the config's own
  // value in place instead of overwriting it.
  if (language) c.language = std::move(language);
  if (!endpoint_into(net::Service::OpenAi, c.base_url)) return raised();
  return engine_made(openai::make_openai(std::move(c)));
}

Obj<ToolDescriptorClass> transcribe_tool(Val<SpeechToTextClass> engine, PyObject*) {
  return {TranscribeTool(std::move(engine.value)).descriptor()};
}

Obj<SkillClass> voice_input_skill(Val<SpeechToTextClass> engine) {
  // The speech:: prefix is needed: a plain call would find this wrapper itself, as it has the same
  // name. Only the skill part of the result is handed on.
  return {speech::voice_input_skill(std::move(engine.value)).skill};
}

// The names of an entry must follow the order of the C++ parameters. Where a number is given, it
// says how many names of the first list are required, and the second list is keyword-only, as the
// `*` in the signature text shows. Python reads the text up to the `--` line as the signature.
PyMethodDef g_stt_functions[] = {
    function<&audio_file>("audio_file", {"path"},
                          "audio_file(path)\n--\n\n`audio_file(path)` \xe2\x80\x94 wrap a path on disk as an `AudioInput`."),
    function<&audio_bytes>("audio_bytes", {"data", "format"},
                           "audio_bytes(data, format)\n--\n\n`audio_bytes(data, format)` \xe2\x80\x94 wrap an in-memory buffer.\n"
                           "`format` is one of `\"wav\"`, `\"mp3\"`, `\"flac\"`, `\"ogg\"`, `\"opus\"`,\n"
                           "`\"webm\"`, `\"mp4\"`/`\"m4a\"`, `\"aac\"`."),
    function<&audio_pcm>("audio_pcm", {"samples", "sample_rate", "channels"},
                         "audio_pcm(samples, sample_rate, channels)\n--\n\n`audio_pcm(samples, sample_rate, channels)` "
                         "\xe2\x80\x94 wrap an\nalready-decoded f32 PCM buffer (mono or interleaved)."),
    function<&mock_speech_to_text>("mock_speech_to_text", {"text", "language"}, 0, {},
                                   "mock_speech_to_text(text=None, language=None)\n--\n\n"
                                   "`mock_speech_to_text(text=None, language=\"en\")` \xe2\x80\x94 deterministic\n"
                                   "in-process backend used by tests."),
    function<&stt_openai>("stt_openai", {"api_key"}, 1, {"model", "organization", "language"},
                          "stt_openai(api_key, *, model=None, organization=None, language=None)\n--\n\n"
                          "`stt_openai(api_key, *, model=None, organization=None, language=None)`.\n"
                          "`api_key` accepts a literal key, `\"env:VARNAME\"`, or `\"file:/path\"`."),
    function<&stt_deepgram>("stt_deepgram", {"api_key"}, 1, {"model", "language"},
                            "stt_deepgram(api_key, *, model=None, language=None)\n--\n\n"
                            "`stt_deepgram(api_key, *, model=None, language=None)`."),
    function<&stt_assemblyai>("stt_assemblyai", {"api_key"}, 1, {"model", "language", "speaker_labels"},
                              "stt_assemblyai(api_key, *, model=None, language=None, speaker_labels=False)\n--\n\n"
                              "`stt_assemblyai(api_key, *, model=None, language=None, speaker_labels=False)`."),
    function<&stt_whisper>("stt_whisper", {"model_path"}, 1, {"language", "n_threads", "gpu", "beam_size"},
                           "stt_whisper(model_path, *, language=None, n_threads=None, gpu=False, beam_size=1)\n--\n\n"
                           "`stt_whisper(model_path, *, language=None, n_threads=None, gpu=False, beam_size=1)`.\n"
                           "Without the `whisper-cpp` build feature the engine is still built, but\n"
                           "every `transcribe` returns a typed `ModelLoad` error that names the\n"
                           "missing feature."),
    function<&transcribe_tool>("transcribe_tool", {"stt_handle", "options"}, 1, {},
                               "transcribe_tool(stt_handle, options=None)\n--\n\n"
                               "`transcribe_tool(stt_handle, options=None) -> ToolDescriptor`.\n\n"
                               "Wraps an `stt-tool::TranscribeTool` and returns its `ToolDescriptor`\n"
                               "so the result can flow through the rest of the Python tool surface\n"
                               "(e.g. `static_tool_strategy([transcribe_tool(stt)])`)."),
    function<&voice_input_skill>("voice_input_skill", {"stt_handle"},
                                 "voice_input_skill(stt_handle)\n--\n\n"
                                 "`voice_input_skill(stt_handle) -> Skill`.\n\n"
                                 "Returns the ready-made speech-input Skill for `stt_handle`: an\n"
                                 "instruction fragment and the `transcribe_audio` tool in its tool\n"
                                 "overlay. The companion tool (`transcribe_tool(stt_handle)`) is a\n"
                                 "descriptor only from Python for now; the Skill needs no more than\n"
                                 "the tool's id to declare its overlay."),
};

}  // namespace

// ---- classes ------------------------------------------------------------------------------------

void SttCapabilitiesClass::define(TypeDef& raw) {
  ClassDef<SttCapabilitiesClass> t(raw);
  t.doc(nullptr, "");
  t.field<&Capabilities::batch>("batch");
  t.field<&Capabilities::streaming_push>("streaming_push");
  t.field<&Capabilities::realtime_microphone>("realtime_microphone");
  t.getter<&caps_diarization>("diarization");
  t.field<&Capabilities::word_timestamps>("word_timestamps");
  t.field<&Capabilities::language_detection>("language_detection");
  t.field<&Capabilities::requires_network>("requires_network");
  t.field<&Capabilities::partial_results>("partial_results");
  t.field<&Capabilities::vad_endpointing>("vad_endpointing");
  t.getter<&caps_cost>("cost_per_audio_min_usd");
  t.field<&Capabilities::max_audio_secs>("max_audio_secs");
  t.field<&Capabilities::min_chunk_ms>("min_chunk_ms");
  t.def<&caps_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&caps_repr>();
}

// Opaque to Python: no fields or methods are defined, and the object serves to carry audio into
// `transcribe`.
void AudioInputClass::define(TypeDef& raw) { raw.doc(nullptr, ""); }

void TranscriptClass::define(TypeDef& raw) {
  ClassDef<TranscriptClass> t(raw);
  t.doc(nullptr, "");
  t.field<&Transcript::text>("text");
  t.field<&Transcript::language>("language");
  t.getter<&transcript_duration>("duration_secs");
  t.getter<&transcript_backend>("backend");
  t.field<&Transcript::model_id>("model_id");
  t.getter<&transcript_cost>("cost_usd");
  // Each read builds the whole list anew, so code that loops over the segments should read the
  // property once and keep it. Changing the returned dicts does not change the transcript.
  t.getter<&transcript_segments>("segments");
  t.def<&transcript_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&transcript_repr>();
}

void StreamEventClass::define(TypeDef& raw) {
  ClassDef<StreamEventClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&event_kind>("kind");
  t.def<&event_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&event_repr>();
}

void StreamingSessionClass::define(TypeDef& raw) {
  ClassDef<StreamingSessionClass> t(raw);
  t.doc(nullptr,
        "A streaming recognition session. Its asynchronous methods are serialised through one asynchronous lock.\n"
        "`VoiceSession.open` may take the underlying session over and move it into the voice-session task; after "
        "that, every further method call on this object raises `RuntimeError`.");
  t.def<&session_capabilities>("capabilities", {}, "capabilities($self)\n--\n\n");
  t.def<&session_push_audio>("push_audio", {"data"}, "push_audio($self, data)\n--\n\n");
  t.def<&session_finish>("finish", {}, "finish($self)\n--\n\n");
  t.def<&session_close>("close", {}, "close($self)\n--\n\n");
  t.def<&session_events>("events", {},
                         "events($self)\n--\n\nOpen an async iterator over events. Each `__anext__` pulls one\n"
                         "`StreamEvent` from the underlying session's stream.");
}

void StreamEventIterClass::define(TypeDef& raw) {
  raw.doc(nullptr, "");
  // Python finds the async iterator protocol through type slots and derives `__aiter__` and
  // `__anext__` from them, so neither is registered as a method.
  raw.slot(Py_am_aiter, &entry::unary<&iter_aiter>);
  raw.slot(Py_am_anext, &entry::unary<&iter_anext>);
}

void SpeechToTextClass::define(TypeDef& raw) {
  ClassDef<SpeechToTextClass> t(raw);
  t.doc(nullptr, "");
  t.def<&engine_capabilities>("capabilities", {}, "capabilities($self)\n--\n\n");
  t.def<&engine_backend_kind>("backend_kind", {}, "backend_kind($self)\n--\n\n");
  t.def<&engine_transport_kind>("transport_kind", {}, "transport_kind($self)\n--\n\n");
  t.def<&engine_transcribe>("transcribe", {"input"}, 1,
                            {"language", "model", "diarize", "punctuation", "profanity_filter", "keywords",
                             "initial_prompt", "extra"},
                            "transcribe($self, input, *, language=None, model=None, diarize=False, punctuation=True, "
                            "profanity_filter=False, keywords=None, initial_prompt=None, extra=None)\n--\n\n"
                            "`transcribe(input, language=None, model=None, diarize=False, ...)`.");
  t.def<&engine_open_stream>("open_stream", {}, 0, {"format", "language", "diarize", "model", "extra"},
                             "open_stream($self, *, format=None, language=None, diarize=False, model=None, "
                             "extra=None)\n--\n\n");
}

// Classes and functions go in first and the submodule is attached last, so a failure returns -1
// before the parent has been given a half-filled module.
int register_stt_module(PyObject* parent) {
  Ref m = new_submodule("stt");
  if (!m) return -1;
  if (add_class<SttCapabilitiesClass>(m.get()) < 0 || add_class<AudioInputClass>(m.get()) < 0 ||
      add_class<TranscriptClass>(m.get()) < 0 || add_class<StreamEventClass>(m.get()) < 0 ||
      add_class<StreamingSessionClass>(m.get()) < 0 || add_class<StreamEventIterClass>(m.get()) < 0 ||
      add_class<SpeechToTextClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_stt_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
