#include "bindings/frame/json_bridge.hpp"

#include <string>

#include "bindings/frame/errors.hpp"

namespace nuvro::py {
namespace {

// json.dumps and json.loads, looked up once: this is on every call path that carries JSON.
// Filled under the interpreter lock and kept for the life of the process.
PyObject* g_dumps = nullptr;
PyObject* g_loads = nullptr;

bool load_json_functions() {
  if (g_dumps) return true;
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return false;
  Ref dumps = Ref::steal(PyObject_GetAttrString(json.get(), "dumps"));
  if (!dumps) return false;
  Ref loads = Ref::steal(PyObject_GetAttrString(json.get(), "loads"));
  if (!loads) return false;
  if (g_dumps) return true;  // the import ran Python code, which may have got here first
  g_loads = loads.release();
  g_dumps = dumps.release();
  return true;
}

// The writer's text buffer, reused between calls on a thread; a buffer grown past this is given
// back so one large value does not pin its memory.
constexpr std::size_t kBufferStart = 128;
constexpr std::size_t kBufferKeep = std::size_t(1) << 20;

}  // namespace

std::optional<Json> py_to_json(PyObject* obj) {
  if (!load_json_functions()) return std::nullopt;
  Ref text = Ref::steal(PyObject_CallOneArg(g_dumps, obj));
  if (!text) return std::nullopt;
  if (!PyUnicode_Check(text.get())) {
    PyErr_Format(PyExc_TypeError, "json.dumps returned '%.200s', expected 'str'", Py_TYPE(text.get())->tp_name);
    return std::nullopt;
  }
  // dumps escapes non-ASCII, so this is the str's own buffer, not a copy.
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!s) return std::nullopt;
  auto parsed = json_parse(std::string_view(s, std::size_t(n)));
  if (!parsed) {
    raise(PyExc_RuntimeError, parsed.error().text());
    return std::nullopt;
  }
  return std::move(*parsed);
}

PyObject* json_to_py(const Json& value) {
  if (!load_json_functions()) return nullptr;
  thread_local std::string buffer;
  buffer.clear();
  if (buffer.capacity() < kBufferStart) buffer.reserve(kBufferStart);
  json_dump_to(buffer, value);
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(buffer.data(), Py_ssize_t(buffer.size()), "strict"));
  if (buffer.capacity() > kBufferKeep) std::string().swap(buffer);
  if (!text) return nullptr;
  return PyObject_CallOneArg(g_loads, text.get());
}

}  // namespace nuvro::py
