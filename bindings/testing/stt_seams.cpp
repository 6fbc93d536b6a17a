// Test seams of `stt`:
//   _test_probe_speech_to_text()   an engine that shows what reached it and whose sessions hand
//                                  their event stream out once (tests/engine/support/probe_speech.hpp)
//   _test_probe_closes(engine)     how many `close` calls reached that engine's sessions
//   _test_consume_session(session) awaitable: empties the session's slot as a voice session
//                                  takes it over; True when it held a session
#include <memory>

#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/stt.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/testing/seams.hpp"
#include "tests/engine/support/probe_speech.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;

Obj<SpeechToTextClass> test_probe_speech_to_text() {
  return {std::make_shared<const test_support::ProbeSpeechToText>()};
}

PyResult<int> test_probe_closes(Val<SpeechToTextClass> engine) {
  auto probe = std::dynamic_pointer_cast<const test_support::ProbeSpeechToText>(engine.value);
  if (!probe) {
    PyErr_SetString(PyExc_TypeError, "not a probe engine");
    return raised();
  }
  return probe->closes->load();
}

asio::awaitable<Result<bool>> consume(speech::SessionSlotHandle slot) {
  auto op = slot->take();
  auto taken = co_await std::move(op);
  co_return taken.has_value();
}

PyObject* test_consume_session(Val<StreamingSessionClass> session) {
  return future_into_py(consume(std::move(session.value)), [](bool taken) { return PyBool_FromLong(taken); });
}

PyMethodDef g_stt_seams[] = {
    function<&test_probe_speech_to_text>("_test_probe_speech_to_text", {}),
    function<&test_probe_closes>("_test_probe_closes", {"engine"}),
    function<&test_consume_session>("_test_consume_session", {"session"}),
};

}  // namespace

int add_stt_seams(PyObject* stt) { return add_seam_functions(stt, g_stt_seams); }

}  // namespace nuvro::py
