// The `voice_extras` submodule: diarization spans, diarizer and voice-activity handles over the
// stock engines, and the refusing constructors of engines this build does not carry.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/flag_arg.hpp"
#include "bindings/catalogue/in_range.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/voice_extras.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/guest/voice.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/speech/diarize.hpp"

namespace nuvro::py {

namespace {

namespace asio = boost::asio;
using namespace speech;

// ---- DiarizationSpan --------------------------------------------------------------------------

DiarizationSpan span_new(InRange<std::uint32_t> start_ms, InRange<std::uint32_t> end_ms,
                         InRange<std::uint8_t> speaker_id, std::optional<float> confidence) {
  return DiarizationSpan{start_ms.value, end_ms.value, speaker_id.value, confidence};
}
// Widens the stored float to the double that a Python float holds, with no rounding to decimal. A
// confidence given as 0.1 therefore reads back as about 0.10000000149, the nearest float32 value.
// An empty optional stays empty.
std::optional<double> span_confidence(const DiarizationSpan& s) {
  return s.confidence ? std::optional<double>(*s.confidence) : std::nullopt;
}
std::string span_repr(const DiarizationSpan& s) {
  // The label is `speaker`, not the attribute name `speaker_id`. For a span from 0 to 1500 ms,
  // speaker 1, without confidence, the text is `DiarizationSpan(start_ms=0, end_ms=1500,
  // speaker=1, confidence=None)`. A present confidence is wrapped as `Some(...)`.
  return "DiarizationSpan(start_ms=" + std::to_string(s.start_ms) + ", end_ms=" + std::to_string(s.end_ms) +
         ", speaker=" + std::to_string(s.speaker_id) +
         ", confidence=" + (s.confidence ? "Some(" + float32_debug(*s.confidence) + ")" : std::string("None")) + ")";
}

// ---- Diarizer ---------------------------------------------------------------------------------

asio::awaitable<PyCompletion> diarize_work(DiarizerHandle d, PcmBuffer pcm) {
  // The handle and the samples are by-value parameters, so they live in the coroutine frame until
  // the await is over. Taking them by reference would leave them dangling, because
  // diarizer_diarize returns before the work is done.
  auto op = d->diarize(pcm);
  SttResult<std::vector<DiarizationSpan>> r = co_await std::move(op);
  // The coroutine body touches no Python object. It hands back this callable, which owns the
  // result and builds the list, or raises the error, when it is run.
  co_return PyCompletion([r = std::move(r)]() mutable -> PyObject* {
    if (!r) return raise_caused(Exc::AgentError, r.error());
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (DiarizationSpan& s : *r) {
      Ref o = Ref::steal(DiarizationSpanClass::wrap(std::move(s)));
      // PyList_Append takes a reference of its own, so `o` can drop its one at the end of each
      // pass. On failure the list and the spans already in it are released by their Refs, and the
      // pending Python error goes with the null.
      if (!o || PyList_Append(list.get(), o.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyResult<PyObject*> diarizer_diarize(const DiarizerHandle& d, std::vector<float> samples,
                                     InRange<std::uint32_t> sample_rate, Or<InRange<std::uint16_t>, 1> channels) {
  // Returns the awaitable at once; the spans or an engine error come through it later.
  // `channels.value.value` unwraps twice: first the default of 1, then the range-checked integer.
  PyObject* f =
      spawn_awaitable(diarize_work(d, PcmBuffer{std::move(samples), sample_rate.value, channels.value.value}));
  if (!f) return raised();
  return f;
}

std::string handle_repr_diarizer(const DiarizerHandle&) { return "Diarizer(handle)"; }

// ---- Vad --------------------------------------------------------------------------------------

// The handle's lock is tried first; only a handle busy on another thread is waited for, with the
// interpreter lock let go, so a detector shared by two threads cannot deadlock on it.
PyResult<bool> vad_is_speech(const VadHandle& v, std::vector<float> frame, InRange<std::uint32_t> sample_rate) {
  const auto me = std::this_thread::get_id();
  // Catches a detector that calls back into its own handle on the same thread. This has to come
  // before the lock attempt, as the thread would otherwise go for a lock it already holds. Reading
  // `owner` without the lock is enough: other threads store only their own id or the empty one, so
  // a match can only come from this thread's own call further up the stack.
  if (v->owner.load(std::memory_order_acquire) == me) {
    raise(PyExc_RuntimeError, "Vad.is_speech called re-entrantly");
    return raised();
  }
  std::unique_lock lk(v->m, std::try_to_lock);
  if (!lk.owns_lock()) {
    // Leaving this block takes the interpreter lock back while the detector lock is held. That
    // cannot close a cycle: a thread that holds the interpreter lock and wants this detector fails
    // its own try_lock and lets the interpreter lock go as well.
    GilRelease released;
    lk.lock();
  }
  v->owner.store(me, std::memory_order_release);
  SttResult<bool> r = v->vad->is_speech(frame, sample_rate.value);
  // Cleared before the unlock. If it came after, the next thread might already have stored its id,
  // and this line would wipe it and blind the re-entrancy check. A default-constructed id matches
  // no running thread.
  v->owner.store(std::thread::id{}, std::memory_order_release);
  lk.unlock();
  if (!r) {
    raise_caused(Exc::AgentError, r.error());
    return raised();
  }
  // `*r` is the verdict on the frame; `r` alone tells only whether the engine call succeeded.
  return *r;
}

std::string handle_repr_vad(const VadHandle&) { return "Vad(handle)"; }

// ---- PhonemizedText, Phonemizer -------------------------------------------------------------

tts::PhonemizedText phonemes_new(std::string ipa, std::vector<std::string> tokens) {
  return {std::move(ipa), std::move(tokens)};
}
std::string phonemes_repr(const tts::PhonemizedText& p) {
  // Shows the number of tokens, not the tokens themselves: five tokens print as `tokens=5`.
  return "PhonemizedText(ipa=" + quoted(p.ipa) + ", tokens=" + std::to_string(p.tokens.size()) + ")";
}

asio::awaitable<PyCompletion> phonemize_work(tts::PhonemizerHandle p, std::string text, std::string language) {
  auto op = p->phonemize(text, language);
  SttResult<tts::PhonemizedText> r = co_await std::move(op);
  // Follows the same pattern as diarize_work. The text is moved out of the captured result, so
  // this callable is good for one run only.
  co_return PyCompletion([r = std::move(r)]() mutable -> PyObject* {
    if (!r) return raise_caused(Exc::AgentError, r.error());
    return PhonemizedTextClass::wrap(std::move(*r));
  });
}

PyResult<PyObject*> phonemizer_phonemize(const tts::PhonemizerHandle& p, std::string text,
                                         Or<std::string, Text{"en-us"}> language) {
  PyObject* f = spawn_awaitable(phonemize_work(p, std::move(text), std::move(language.value)));
  if (!f) return raised();
  return f;
}

std::string handle_repr_phonemizer(const tts::PhonemizerHandle&) { return "Phonemizer(handle)"; }

Obj<PhonemizerClass> mock_phonemizer() { return {std::make_shared<const tts::MockPhonemizer>()}; }

PyResult<Obj<PhonemizerClass>> phonemizer_from_factory(std::string key) {
  // A null handle means that making the guest object failed with a Python error set, which is
  // passed on as it is.
  tts::PhonemizerHandle p = make_guest_phonemizer(key);
  if (!p) return raised();
  return Obj<PhonemizerClass>{std::move(p)};
}

// ---- functions --------------------------------------------------------------------------------

PyResult<Obj<DiarizerClass>> mock_diarizer(Or<float, 2.5> chunk_secs, Or<InRange<std::uint8_t>, 2> n_speakers) {
  // The arguments are judged by `make`, not here; its refusal reaches Python as a ValueError with
  // the engine's own message.
  auto d = MockDiarizer::make(chunk_secs.value, n_speakers.value.value);
  if (!d) {
    raise(PyExc_ValueError, d.error().display());
    return raised();
  }
  return Obj<DiarizerClass>{std::make_shared<const MockDiarizer>(std::move(*d))};
}

// Always raises. The parameters are unnamed because none is read, but they still line up with the
// four keywords in the function table.
PyResult<Obj<DiarizerClass>> sherpa_diarizer(std::filesystem::path, std::filesystem::path,
                                             std::optional<InRange<std::uint8_t>>, Flag) {
  PyErr_SetString(PyExc_NotImplementedError,
                  "sherpa_diarizer requires building nuvro-agents-py-bindings with --features stt-diarize-sherpa-onnx");
  return raised();
}

Obj<VadClass> energy_vad(Or<float, 0.01f> threshold) {
  // Each call makes a new cell with its own lock and owner mark, so separate handles never wait
  // for each other in vad_is_speech.
  return {std::make_shared<VadCell>(std::make_unique<EnergyVad>(threshold.value))};
}

PyResult<Obj<VadClass>> silero_vad(std::filesystem::path, Or<InRange<std::uint32_t>, 16000u>,
                                   Or<InRange<std::uint64_t>, 512u>, Or<float, 0.5f>) {
  PyErr_SetString(PyExc_NotImplementedError,
                  "silero_vad requires building nuvro-agents-py-bindings with --features stt-vad-silero");
  return raised();
}

PyResult<Obj<DiarizerClass>> diarizer_from_factory(std::string key) {
  DiarizerHandle d = make_guest_diarizer(key);
  if (!d) return raised();
  return Obj<DiarizerClass>{std::move(d)};
}

PyResult<Obj<VadClass>> vad_from_factory(std::string key) {
  std::unique_ptr<Vad> v = make_guest_vad(key);
  if (!v) return raised();
  // The cell becomes the sole owner of the guest detector, and Python handles share the cell.
  return Obj<VadClass>{std::make_shared<VadCell>(std::move(v))};
}

// The number after the keyword list is how many arguments are required. Defaults live in the
// `Or<...>` parameter types and are repeated by hand in the signature text, so change both
// together. CPython reads the part before `--` as the text signature. The table has static storage
// because function objects keep pointing at their entries.
PyMethodDef g_voice_extras_functions[] = {
    function<&mock_diarizer>("mock_diarizer", {"chunk_secs", "n_speakers"}, 0, {},
                             "mock_diarizer(chunk_secs=2.5, n_speakers=2)\n--\n\n"),
    function<&sherpa_diarizer>("sherpa_diarizer", {"segmentation_model", "embedding_model", "num_speakers", "use_gpu"},
                               2, {},
                               "sherpa_diarizer(segmentation_model, embedding_model, num_speakers=None, "
                               "use_gpu=False)\n--\n\n"),
    function<&diarizer_from_factory>("diarizer_from_factory", {"key"}, "diarizer_from_factory(key)\n--\n\n"),
    function<&energy_vad>("energy_vad", {"threshold"}, 0, {}, "energy_vad(threshold=0.01)\n--\n\n"),
    function<&silero_vad>("silero_vad", {"_model_path", "sample_rate", "chunk_size", "threshold"}, 1, {},
                          "silero_vad(_model_path, sample_rate=16000, chunk_size=512, threshold=0.5)\n--\n\n"),
    function<&vad_from_factory>("vad_from_factory", {"key"}, "vad_from_factory(key)\n--\n\n"),
    function<&mock_phonemizer>("mock_phonemizer", {}, "mock_phonemizer()\n--\n\n"),
    function<&phonemizer_from_factory>("phonemizer_from_factory", {"key"}, "phonemizer_from_factory(key)\n--\n\n"),
};

}  // namespace

void DiarizationSpanClass::define(TypeDef& raw) {
  ClassDef<DiarizationSpanClass> t(raw);
  t.doc("(start_ms, end_ms, speaker_id, confidence=None)", "");
  // Three of the four arguments are required; `confidence` may be left out.
  t.init<&span_new>({"start_ms", "end_ms", "speaker_id", "confidence"}, 3);
  t.field<&DiarizationSpan::start_ms>("start_ms");
  t.field<&DiarizationSpan::end_ms>("end_ms");
  t.field<&DiarizationSpan::speaker_id>("speaker_id");
  // Goes through a getter, unlike its neighbours, because the stored float is widened on the way
  // out.
  t.getter<&span_confidence>("confidence");
  t.repr<&span_repr>();
}

void DiarizerClass::define(TypeDef& raw) {
  ClassDef<DiarizerClass> t(raw);
  // No init is bound for this class; instances come from the module functions that return a
  // diarizer handle.
  t.doc(nullptr, "");
  t.def<&diarizer_diarize>("diarize", {"samples", "sample_rate", "channels"}, 2, {},
                           "diarize($self, samples, sample_rate, channels=1)\n--\n\n"
                           "`diarize(samples, sample_rate, channels=1)` \xe2\x80\x94 returns a list of\n"
                           "`DiarizationSpan`. Awaitable.");
  t.repr<&handle_repr_diarizer>();
}

void VadClass::define(TypeDef& raw) {
  ClassDef<VadClass> t(raw);
  t.doc(nullptr, "");
  // Unlike `diarize`, this gives its bool directly and is not awaitable, so the caller's thread is
  // held for the whole detector run.
  t.def<&vad_is_speech>("is_speech", {"frame", "sample_rate"},
                        "is_speech($self, frame, sample_rate)\n--\n\n"
                        "`is_speech(frame, sample_rate)` \xe2\x80\x94 returns `True` if the frame\n"
                        "is likely speech. `frame` is a list of f32 PCM samples (mono).");
  t.repr<&handle_repr_vad>();
}

void PhonemizedTextClass::define(TypeDef& raw) {
  ClassDef<PhonemizedTextClass> t(raw);
  t.doc("(ipa, tokens)", "");
  t.init<&phonemes_new>({"ipa", "tokens"});
  t.field<&tts::PhonemizedText::ipa>("ipa");
  t.field<&tts::PhonemizedText::tokens>("tokens");
  t.repr<&phonemes_repr>();
}

void PhonemizerClass::define(TypeDef& raw) {
  ClassDef<PhonemizerClass> t(raw);
  t.doc(nullptr, "");
  // The default language stands in the `Or` type of phonemizer_phonemize and twice in this text;
  // keep all three alike.
  t.def<&phonemizer_phonemize>("phonemize", {"text", "language"}, 1, {},
                               "phonemize($self, text, language=\"en-us\")\n--\n\n"
                               "`phonemize(text, language=\"en-us\")` \xe2\x80\x94 returns a `PhonemizedText`.\n"
                               "Awaitable.");
  t.repr<&handle_repr_phonemizer>();
}

int register_voice_extras_module(PyObject* parent) {
  Ref m = new_submodule("voice_extras");
  if (!m) return -1;
  // Stops at the first class that fails to register, leaving its Python error pending for the
  // caller.
  if (add_class<DiarizationSpanClass>(m.get()) < 0 || add_class<DiarizerClass>(m.get()) < 0 ||
      add_class<VadClass>(m.get()) < 0 || add_class<PhonemizedTextClass>(m.get()) < 0 || add_class<PhonemizerClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_voice_extras_functions) < 0) return -1;
  // Attaching comes last, so after an earlier failure the parent has not been given a half-filled
  // submodule and `m` simply drops it.
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
