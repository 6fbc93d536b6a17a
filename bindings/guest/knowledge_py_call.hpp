#pragma once
// The call sequence the Python-backed knowledge and ingest adapters share: call the guest method
// under the lock, await a coroutine without it, read the value back under it, and the "py ..."
// error texts.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/frame/gil.hpp"
#include "bindings/guest/call.hpp"
#include "bindings/guest/strategies.hpp"
#include "engine/knowledge/embedder.hpp"

namespace nuvro::py::knowledge_py {

using knowledge::Awaitable;
using knowledge::Vector;

inline CoreError internal(std::string_view prefix, std::string_view text) {
  std::string m(prefix);
  m += text;
  return CoreError::internal(std::move(m));
}
inline CoreError internal(std::string_view prefix, const PyError& e) {
  return caused(internal(prefix, std::string_view(e.text)), e);
}

// Calls `method` and awaits a coroutine result. A failing call (instance, arguments, lookup,
// call) is `call_prefix` + the Python error's display.
template <class BuildArgs>
Awaitable<PyHandle> call_py(SharedGuestTarget target, const char* method, std::string_view call_prefix,
                            BuildArgs build_args) {
  co_await leave_loop_thread();
  auto returned = guest_call_locked(*target, method, Lacking::factory_else_target, build_args);
  if (!returned) co_return fail(internal(call_prefix, returned.error()));
  co_return co_await await_if_coroutine(std::move(*returned));
}

// Reads the awaited object under the lock with `read(PyObject*, T&)` (false with a Python error
// set); a failure is `result_prefix` + the error's display and nothing partial is kept.
template <class T, class Read>
Result<T> read_py(PyHandle value, std::string_view result_prefix, Read&& read) {
  GilGuard gil(std::nothrow);
  if (!gil.ok()) return fail(internal(result_prefix, "the Python interpreter is shutting down"));
  T out{};
  const bool ok = read(value.get(), out);
  value.reset();
  if (!ok) return fail(internal(result_prefix, fetch_py_error()));
  return out;
}

// Iterates `o`, reading at most `limit` items with `item(PyObject*, T&)`.
template <class T, class Item>
bool read_items(PyObject* o, std::size_t limit, std::vector<T>& out, Item&& item) {
  if (limit == 0) return true;
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return false;
  while (out.size() < limit) {
    Ref x = Ref::steal(PyIter_Next(it.get()));
    if (!x) return !PyErr_Occurred();
    T v{};
    if (!item(x.get(), v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

inline PyObject* float_list(std::span<const float> v) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(double(v[i]));
    if (!f) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), f);
  }
  return list.release();
}

inline PyObject* optional_float_list(const std::optional<Vector>& v) {
  if (!v) Py_RETURN_NONE;
  return float_list(*v);
}

// A tuple of the new references in `items`; nullptr (error set) when one is null.
inline PyObject* pack(std::initializer_list<PyObject*> items) {
  std::vector<Ref> owned;
  for (PyObject* o : items) owned.push_back(Ref::steal(o));
  for (const Ref& r : owned)
    if (!r) return nullptr;
  Ref t = Ref::steal(PyTuple_New(Py_ssize_t(owned.size())));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < owned.size(); ++i) PyTuple_SET_ITEM(t.get(), Py_ssize_t(i), owned[i].release());
  return t.release();
}

inline PyObject* str(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

}  // namespace nuvro::py::knowledge_py
