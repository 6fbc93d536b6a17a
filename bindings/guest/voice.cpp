/*
 * Lets registered Python objects answer the engine's speech detection, diarization and
 * phonemization calls. Each make function resolves a key to a Python target and wraps it in an
 * adapter, which turns the engine's arguments into Python ones, calls through call_voice_guest and
 * reads the answer back into engine types. Speech detection is answered synchronously under one
 * hold of the interpreter lock. The other two run as coroutines that take the lock for the call,
 * let it go while a returned coroutine is awaited, and take it again to read the result. Python
 * errors leave as SttError values whose prefix names the stage.
 */
#include "bindings/guest/voice.hpp"

#include <string>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/flag_arg.hpp"
#include "bindings/classes/voice_extras.hpp"

namespace nuvro::py {

Ref call_voice_guest(GuestTarget& target, const char* method, PyObject* args) {
  if (!args) return Ref();
  // The lambda hands out a new reference to `args`, so the caller's own reference stays valid and
  // is still the caller's to drop.
  return call_guest_method(target, method, Lacking::factory_else_target, [&] { return Py_NewRef(args); });
}

speech::SttError voice_guest_failure(const char* prefix) {
  PyError e = fetch_py_error();
  return caused(speech::SttError::internal(prefix + e.text), e);
}

namespace {

namespace asio = boost::asio;
using speech::DiarizationSpan;
using speech::SttError;
using speech::SttResult;

// Returns a new reference, or nullptr with the error set; an empty vector gives an empty list.
PyObject* float_list(const std::vector<float>& samples) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(samples.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(samples[i]);
    // Slots not yet filled are still NULL here, which list deallocation tolerates, so dropping the
    // half-built list is enough.
    if (!f) return nullptr;
    // PyList_SET_ITEM takes over the reference to `f`, so it must not be released here as well.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}


class PyVadAdapter final : public speech::Vad, public PyRefHolder {
 public:
  explicit PyVadAdapter(GuestObject target) : target_(std::move(target)) {}

  SttResult<bool> is_speech(std::span<const float> frame, std::uint32_t sample_rate) override {
    GilGuard gil;
    const std::vector<float> copy(frame.begin(), frame.end());
    Ref samples = Ref::steal(float_list(copy));
    // Each step runs only if the one before it succeeded. A failure therefore reaches
    // call_voice_guest as null `args` with the first Python error still set, and is reported like
    // a failed call.
    Ref rate = samples ? Ref::steal(PyLong_FromUnsignedLong(sample_rate)) : Ref();
    Ref args = rate ? Ref::steal(PyTuple_Pack(2, samples.get(), rate.get())) : Ref();
    Ref r = call_voice_guest(target_, "is_speech", args.get());
    if (!r) return speech::stt_fail(voice_guest_failure("py vad: "));
    if (PyCoro_CheckExact(r.get())) {
      // Never awaited here: closed, so Python does not warn that it was never awaited.
      Ref closed = Ref::steal(PyObject_CallMethod(r.get(), "close", nullptr));
      if (!closed) PyErr_Clear();
    }
    Flag f;
    // A coroutine is rejected before conversion is tried. The clear drops whatever error the
    // conversion left, because the caller gets the fixed message instead and no Python error may
    // stay pending.
    if (PyCoro_CheckExact(r.get()) || !convert(r.get(), f)) {
      PyErr_Clear();
      return speech::stt_fail(SttError::internal("py vad result: TypeError: is_speech() must return bool"));
    }
    return f.value;
  }

  int traverse_py(visitproc visit, void* arg) const override { return target_.traverse(visit, arg); }

 private:
  mutable GuestTarget target_;
};

constexpr const char* kSpanShape =
    "diarize() must return an iterable of DiarizationSpan or (start_ms, end_ms, speaker_id[, confidence]) tuples";

// One item of a diarizer's result; false with the error set.
bool read_span(PyObject* item, DiarizationSpan& out) {
  // A DiarizationSpan instance is copied whole; if it cannot be borrowed, that error stands and
  // the tuple form is not tried.
  if (DiarizationSpanClass::is_instance(item)) {
    SharedRef<DiarizationSpanClass> span;
    if (!span.borrow(item)) return false;
    out = *span;
    return true;
  }
  if (PyTuple_Check(item)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(item);
    if (n == 3 || n == 4) {
      // Filled separately so that `out` stays untouched when a later element fails. (0, 1500, id)
      // sets three fields and leaves the confidence at its default; (0, 1500, id, 0.9) sets it
      // too.
      DiarizationSpan s;
      bool ok = convert(PyTuple_GET_ITEM(item, 0), s.start_ms) && convert(PyTuple_GET_ITEM(item, 1), s.end_ms) &&
                convert(PyTuple_GET_ITEM(item, 2), s.speaker_id);
      if (ok && n == 4) ok = convert(PyTuple_GET_ITEM(item, 3), s.confidence);
      if (ok) {
        out = s;
        return true;
      }
      // The element's own conversion error is dropped, so a tuple with a bad element and an item
      // of the wrong type both end in the same kSpanShape TypeError.
      PyErr_Clear();
    }
  }
  PyErr_SetString(PyExc_TypeError, kSpanShape);
  return false;
}

class PyDiarizerAdapter final : public speech::Diarizer, public PyRefHolder {
 public:
  explicit PyDiarizerAdapter(GuestObject target) : target_(std::make_shared<GuestTarget>(std::move(target))) {}

  asio::awaitable<SttResult<std::vector<DiarizationSpan>>> diarize(const speech::PcmBuffer& pcm) const override {
    return run(target_, pcm);
  }

  int traverse_py(visitproc visit, void* arg) const override {
    // A running diarize() holds its own share of the target. Reporting the target's references to
    // the collector while it is shared could make objects still in use look unreachable, so
    // nothing is reported until this adapter is the sole holder.
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }

 private:
  // Static, with parameters by value: the coroutine frame owns the target and the audio, so it
  // depends on neither the adapter nor the caller's buffer while suspended.
  static asio::awaitable<SttResult<std::vector<DiarizationSpan>>> run(SharedGuestTarget target, speech::PcmBuffer pcm) {
    PyHandle returned;
    {
      // This guard's scope must end before the co_await below; holding the lock across a
      // suspension would block other Python threads and could release it on a different thread.
      GilGuard gil;
      Ref samples = Ref::steal(float_list(pcm.samples));
      Ref args = samples ? Ref::steal(Py_BuildValue("(OIH)", samples.get(), pcm.sample_rate, pcm.channels)) : Ref();
      Ref r = call_voice_guest(*target, "diarize", args.get());
      if (!r) co_return speech::stt_fail(voice_guest_failure("py diarizer: "));
      returned = PyHandle::from(std::move(r));
    }
    auto waiting = await_if_coroutine(std::move(returned));
    Result<PyHandle> value = co_await std::move(waiting);
    if (!value) co_return speech::stt_fail(SttError::internal("py diarizer await: " + value.error().display()).with_cause(value.error().cause()));
    GilGuard gil;
    // Declared after the guard, so it is destroyed first and its Python reference is dropped while
    // the lock is still held.
    PyHandle held = std::move(*value);
    Ref it = Ref::steal(PyObject_GetIter(held.get()));
    if (!it) co_return speech::stt_fail(voice_guest_failure("py diarizer result: "));
    std::vector<DiarizationSpan> spans;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      DiarizationSpan s;
      // One unreadable item fails the whole call; spans already read are discarded.
      if (!read_span(item.get(), s)) co_return speech::stt_fail(voice_guest_failure("py diarizer result: "));
      spans.push_back(s);
    }
    // PyIter_Next returns null both at the end and on an exception, so only this check tells a
    // complete result from one cut short.
    if (PyErr_Occurred()) co_return speech::stt_fail(voice_guest_failure("py diarizer result: "));
    co_return spans;
  }

  SharedGuestTarget target_;
};

constexpr const char* kPhonemesShape = "phonemize() must return PhonemizedText, (ipa, tokens), or a dict";

// A phonemizer's result; false with the error set.
bool read_phonemes(PyObject* r, tts::PhonemizedText& out) {
  if (PhonemizedTextClass::is_instance(r)) {
    SharedRef<PhonemizedTextClass> p;
    if (!p.borrow(r)) return false;
    out = *p;
    return true;
  }
  if (PyTuple_Check(r) && PyTuple_GET_SIZE(r) == 2) {
    tts::PhonemizedText p;
    // A pair whose elements do not convert has its error cleared and falls through; a tuple is not
    // a dict, so it ends in the kPhonemesShape TypeError.
    if (convert(PyTuple_GET_ITEM(r, 0), p.ipa) && convert(PyTuple_GET_ITEM(r, 1), p.tokens)) {
      out = std::move(p);
      return true;
    }
    PyErr_Clear();
  }
  if (PyDict_Check(r)) {
    tts::PhonemizedText p;
    for (const char* key : {"ipa", "tokens"}) {
      PyObject* v = PyDict_GetItemString(r, key);  // borrowed
      if (!v) {
        Ref k = Ref::steal(PyUnicode_FromString(key));
        // PyDict_GetItemString sets no error for a missing key, so the KeyError is raised by hand.
        if (k) PyErr_SetObject(PyExc_KeyError, k.get());
        return false;
      }
      // The first letter tells the two keys apart: "ipa" fills the text, "tokens" the token list.
      // A further key starting with 'i' would be taken for "ipa".
      if (key[0] == 'i') {
        if (!extract(v, key, p.ipa)) return false;
      } else {
        if (!PyList_Check(v)) {
          PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyList'", Py_TYPE(v)->tp_name);
          return false;
        }
        if (!extract(v, key, p.tokens)) return false;
      }
    }
    out = std::move(p);
    return true;
  }
  PyErr_SetString(PyExc_TypeError, kPhonemesShape);
  return false;
}

class PyPhonemizerAdapter final : public tts::Phonemizer, public PyRefHolder {
 public:
  explicit PyPhonemizerAdapter(GuestObject target) : target_(std::make_shared<GuestTarget>(std::move(target))) {}

  asio::awaitable<SttResult<tts::PhonemizedText>> phonemize(std::string_view text,
                                                            std::string_view language) const override {
    return run(target_, std::string(text), std::string(language));
  }

  int traverse_py(visitproc visit, void* arg) const override {
    return target_.use_count() == 1 ? target_->traverse(visit, arg) : 0;
  }

 private:
  // Both strings are owned copies because the views given to phonemize() may end before this
  // coroutine resumes.
  static asio::awaitable<SttResult<tts::PhonemizedText>> run(SharedGuestTarget target, std::string text,
                                                             std::string language) {
    PyHandle returned;
    {
      GilGuard gil;
      // The explicit lengths let text with embedded NUL characters through whole; bytes that are
      // not valid UTF-8 make this fail, and the null `args` carries the error on.
      Ref args = Ref::steal(Py_BuildValue("(s#s#)", text.data(), static_cast<Py_ssize_t>(text.size()),
                                          language.data(), static_cast<Py_ssize_t>(language.size())));
      Ref r = call_voice_guest(*target, "phonemize", args.get());
      if (!r) co_return speech::stt_fail(voice_guest_failure("py phonemizer: "));
      returned = PyHandle::from(std::move(r));
    }
    auto waiting = await_if_coroutine(std::move(returned));
    Result<PyHandle> value = co_await std::move(waiting);
    if (!value) co_return speech::stt_fail(SttError::internal("py phonemizer await: " + value.error().display()).with_cause(value.error().cause()));
    GilGuard gil;
    PyHandle held = std::move(*value);
    tts::PhonemizedText out;
    if (!read_phonemes(held.get(), out)) co_return speech::stt_fail(voice_guest_failure("py phonemizer result: "));
    co_return out;
  }

  SharedGuestTarget target_;
};

}  // namespace

// A null handle means the lookup failed with its Python error set, so the caller must test for it
// before using the result. The same holds for the two functions below.
tts::PhonemizerHandle make_guest_phonemizer(std::string_view key) {
  GuestObject t = require_guest_factory("phonemizer", key);
  if (!t) return nullptr;
  return std::make_shared<const PyPhonemizerAdapter>(std::move(t));
}

std::unique_ptr<speech::Vad> make_guest_vad(std::string_view key) {
  GuestObject t = require_guest_factory("vad", key);
  if (!t) return nullptr;
  return std::make_unique<PyVadAdapter>(std::move(t));
}

speech::DiarizerHandle make_guest_diarizer(std::string_view key) {
  GuestObject t = require_guest_factory("diarizer", key);
  if (!t) return nullptr;
  return std::make_shared<const PyDiarizerAdapter>(std::move(t));
}

}  // namespace nuvro::py
