// Test seams of `context`: the frame's conversions reached directly.
#include <cstdint>
#include <string>

#include "bindings/catalogue/typed.hpp"
#include "bindings/catalogue/call_context.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_record.hpp"
#include "bindings/testing/seams.hpp"

namespace nuvro::py {
namespace {

// `context` carries four functions that reach the frame's conversions directly, for the test
// suite and the benchmark:
//   _test_call_context(ctx=<absent>) -> dict of the CallContext's fields
//   _test_parse_version(text) -> (major, minor, patch, pre, build)
//   _test_json_roundtrip(obj) -> json_to_py(py_to_json(obj))
//   _test_json_roundtrip_text(obj) -> the same through json.dumps / json.loads text only
//   _test_record(text) -> (record_to_py of a record holding the bytes `text`, json_to_py of the
//                          same record's Json object)

PyObject* test_call_context(PyObject* ctx) {
  std::optional<core::CallContext> c = call_context_from_py(ctx);
  if (!c) return nullptr;
  Ref trace = Ref::steal(to_py(c->trace));
  Ref agent = Ref::steal(to_py(c->agent_id));
  if (!trace || !agent) return nullptr;
  return Py_BuildValue("{s:O,s:k,s:k,s:K,s:K,s:k,s:O,s:n}", "agent_id", agent.get(), "tokens",
                       (unsigned long)c->tokens.remaining, "reserved", (unsigned long)c->tokens.reserved, "time_ms",
                       (unsigned long long)c->time.remaining_ms, "money_micro_usd",
                       (unsigned long long)c->money.remaining_micro_usd, "iterations",
                       (unsigned long)c->iterations.remaining, "trace", trace.get(), "extensions",
                       Py_ssize_t(c->extensions.size()));
}

PyObject* test_parse_version(std::string text) {
  std::optional<Version> v = version_from_py(text);
  if (!v) return nullptr;
  return Py_BuildValue("(KKKs#s#)", (unsigned long long)v->major, (unsigned long long)v->minor,
                       (unsigned long long)v->patch, v->pre.data(), Py_ssize_t(v->pre.size()), v->build.data(),
                       Py_ssize_t(v->build.size()));
}

PyObject* test_json_roundtrip(PyObject*, PyObject* obj) {
  std::optional<Json> j = py_to_json(obj);
  if (!j) return nullptr;
  return json_to_py(*j);
}

PyObject* test_json_roundtrip_text(PyObject*, PyObject* obj) {
  std::optional<Json> j = py_to_json_via_text(obj);
  if (!j) return nullptr;
  return json_to_py_via_text(*j);
}

// A record of every member kind the direct path makes, "text" written twice (the later wins).
template <class Record>
void write_test_record(Record& o, std::string_view text) {
  // The engine's writers beside the record's (a name here hides the engine's).
  using nuvro::json_field_f32, nuvro::json_field_opt_str, nuvro::json_field_str, nuvro::json_field_string_list,
      nuvro::json_field_u64, nuvro::json_field_value;
  (void)json_field_str(o, "text", "first");
  (void)json_field_u64(o, "n", 7);
  (void)json_field_opt_str(o, "none", std::nullopt);
  (void)json_field_value(o, "nested", Json{{"b", text}, {"a", Json::array({1, text})}});
  (void)json_field_string_list(o, "list", {std::string(text), "x"});
  (void)json_field_f32(o, "f", 0.1f);
  (void)json_field_str(o, "text", text);
}

PyObject* test_record(PyObject*, PyObject* data) {
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data, &bytes, &size) < 0) return nullptr;
  const std::string_view text(bytes, std::size_t(size));
  Ref direct = Ref::steal(record_to_py([&](auto& o) { write_test_record(o, text); }));
  if (!direct) return nullptr;
  Json o = record_begin();
  write_test_record(o, text);
  Ref via_json = Ref::steal(json_to_py(o));
  if (!via_json) return nullptr;
  return PyTuple_Pack(2, direct.get(), via_json.get());
}

PyMethodDef g_context_seams[] = {
    function<&test_call_context>("_test_call_context", {"ctx"}, 0),
    function<&test_parse_version>("_test_parse_version", {"text"}),
    {"_test_json_roundtrip", &entry::one_arg<&test_json_roundtrip>, METH_O, nullptr},
    {"_test_json_roundtrip_text", &entry::one_arg<&test_json_roundtrip_text>, METH_O, nullptr},
    {"_test_record", &entry::one_arg<&test_record>, METH_O, nullptr},
};

}  // namespace

int add_context_seams(PyObject* context) { return add_seam_functions(context, g_context_seams); }

}  // namespace nuvro::py
