// Test seams of `tts`:
//   _test_write_wav(samples, sample_rate, channels)   the WAV bytes, or RuntimeError
//   _test_speak(tts, args, out_dir)                   awaitable: the speak tool's result dict for
//                                                     `args`, writing into `out_dir`
//   _test_engine(script)                              a TextToSpeech playing `script`
//                                                     (tests/engine/support/script_tts.hpp)
//   _test_engine_live(engine)                         its live streams, sessions and item streams
//   _test_engine_options(engine)                      the options of its last open_realtime, absent
//                                                     ones left out
#include <memory>
#include <string>
#include <vector>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/tts.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/testing/seams.hpp"
#include "engine/tts/speak_tool.hpp"
#include "engine/tts/wav.hpp"
#include "tests/engine/support/script_tts.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;

// A failed write becomes a RuntimeError with the error's display text; PyErr_SetString makes its
// own string from it, so the temporary may go at once.
PyObject* test_write_wav(std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels) {
  auto wav = tts::write_wav(samples, sample_rate, channels);
  if (!wav) {
    PyErr_SetString(PyExc_RuntimeError, wav.error().display().c_str());
    return nullptr;
  }
  // Python copies the bytes, so the buffer can be freed together with `wav` on return.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>((*wav)->data()),
                                   static_cast<Py_ssize_t>((*wav)->size()));
}

// A coroutine with by-value parameters: its frame owns the tool, and `ctx` lives there too, so
// both outlast the awaited operation.
asio::awaitable<Result<Json>> speak(std::shared_ptr<const tts::SpeakTool> tool, Json args) {
  agent::ToolContext ctx;
  auto op = tool->invoke(std::move(args), ctx);
  co_return co_await std::move(op);
}

// Builds a new tool for each call. The last callback decides what an engine error turns into: a
// RuntimeError carrying its display text, raised when the result is awaited.
PyObject* test_speak(Val<TextToSpeechClass> engine, Json args, std::string out_dir) {
  auto tool = std::make_shared<const tts::SpeakTool>(std::move(engine.value), std::move(out_dir));
  return future_into_py(
      speak(std::move(tool), std::move(args)), [](Json&& j) { return json_to_py(j); },
      [](const CoreError& e) -> PyObject* {
        PyErr_SetString(PyExc_RuntimeError, e.display().c_str());
        return nullptr;
      });
}

Obj<TextToSpeechClass> test_engine(Json script) { return {std::make_shared<const test_support::ScriptTts>(std::move(script))}; }

// Shares ownership of the engine when it really is a scripted one. Otherwise, a null handle
// included, TypeError is already set on return, so callers only pass the failure on and must not
// set another error.
PyResult<std::shared_ptr<const test_support::ScriptTts>> script_engine(const tts::TextToSpeechHandle& e) {
  auto script = std::dynamic_pointer_cast<const test_support::ScriptTts>(e);
  if (!script) {
    PyErr_SetString(PyExc_TypeError, "not a scripted engine");
    return raised();
  }
  return script;
}

// The first dereference opens the result, the second the shared pointer. The number is a single
// reading of the counter.
PyResult<int> test_engine_live(Val<TextToSpeechClass> engine) {
  auto script = script_engine(engine.value);
  if (!script) return raised();
  return (*script)->live->load();
}

PyObject* test_engine_options(Val<TextToSpeechClass> engine) {
  auto script = script_engine(engine.value);
  if (!script) return nullptr;
  // Works on its own copy, so all the checks below see the same set of options.
  const tts::RealtimeOptions o = (*script)->options();
  Json j = Json::object();
  // What counts is presence, not value: a temperature of 0 is still reported. With no option set
  // the result is an empty dict, not None.
  if (o.voice_id) j["voice_id"] = *o.voice_id;
  if (o.instructions) j["instructions"] = *o.instructions;
  if (o.language) j["language"] = *o.language;
  if (o.temperature) j["temperature"] = static_cast<double>(*o.temperature);
  if (o.extra) j["extra"] = *o.extra;
  return json_to_py(j);
}

// The name lists follow the order of the C++ parameters, so reordering one side means reordering
// the other.
PyMethodDef g_tts_seams[] = {
    function<&test_engine>("_test_engine", {"script"}),
    function<&test_engine_live>("_test_engine_live", {"engine"}),
    function<&test_engine_options>("_test_engine_options", {"engine"}),
    function<&test_write_wav>("_test_write_wav", {"samples", "sample_rate", "channels"}),
    function<&test_speak>("_test_speak", {"tts", "args", "out_dir"}),
};

}  // namespace

int add_tts_seams(PyObject* tts) { return add_seam_functions(tts, g_tts_seams); }

}  // namespace nuvro::py
