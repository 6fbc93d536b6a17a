#pragma once
// The classes of the `voice_extras` submodule that the guest voice adapters read or hand out.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/py_refs.hpp"
#include "engine/speech/diarize.hpp"
#include "engine/tts/phonemizer.hpp"

namespace nuvro::py {

// One detector, used by one call at a time; the detector may keep state between calls.
struct VadCell {
  explicit VadCell(std::unique_ptr<speech::Vad> v) : vad(std::move(v)) {}
  std::mutex m;
  std::atomic<std::thread::id> owner{};
  std::unique_ptr<speech::Vad> vad;
};
using VadHandle = std::shared_ptr<VadCell>;

struct DiarizationSpanClass
    : PyClass<DiarizationSpanClass, ClassId::voice_extras_DiarizationSpan, speech::DiarizationSpan> {
  static void define(TypeDef& t);
};
// A guest diarizer or detector holds its Python target: both take part in cyclic GC.
struct DiarizerClass : PyClass<DiarizerClass, ClassId::voice_extras_Diarizer, speech::DiarizerHandle> {
  static void define(TypeDef& t);
  static int traverse(const speech::DiarizerHandle& d, visitproc visit, void* arg) { return visit_owned(d, visit, arg); }
};
struct VadClass : PyClass<VadClass, ClassId::voice_extras_Vad, VadHandle> {
  static void define(TypeDef& t);
  static int traverse(const VadHandle& v, visitproc visit, void* arg) {
    if (!v || v.use_count() != 1) return 0;
    if (const auto* h = dynamic_cast<const PyRefHolder*>(v->vad.get())) return h->traverse_py(visit, arg);
    return 0;
  }
};

struct PhonemizedTextClass
    : PyClass<PhonemizedTextClass, ClassId::voice_extras_PhonemizedText, tts::PhonemizedText> {
  static void define(TypeDef& t);
};
struct PhonemizerClass : PyClass<PhonemizerClass, ClassId::voice_extras_Phonemizer, tts::PhonemizerHandle> {
  static void define(TypeDef& t);
  static int traverse(const tts::PhonemizerHandle& p, visitproc visit, void* arg) { return visit_owned(p, visit, arg); }
};

}  // namespace nuvro::py
