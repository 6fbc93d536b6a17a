#include "bindings/frame/json_bridge.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bindings/frame/errors.hpp"

namespace nuvro::py {
namespace {

// ---- json.dumps / json.loads as they are now ---------------------------------------------

// One function of the json module. The module is imported once; the function is looked up on
// every use, so a program that replaces it is heard. `stock` is json's own function once seen:
// only while that one is in place may the direct walk stand in for it.
struct JsonFunction {
  const char* name;
  PyObject* interned = nullptr;
  PyObject* stock = nullptr;
};

constinit PyObject* g_json_module = nullptr;
constinit PyObject* g_json_dict = nullptr;  // the module's own namespace, while it is a plain module
constinit JsonFunction g_dumps{"dumps"};
constinit JsonFunction g_loads{"loads"};

// json.<name> now: a new reference, or nullptr with a Python error set. Lock held.
Ref current(JsonFunction& f) {
  if (!g_json_module) {
    PyObject* m = PyImport_ImportModule("json");
    if (!m) return {};
    if (g_json_module) Py_DECREF(m);  // the import let go of the lock and another thread got here
    else g_json_module = m;
    if (PyModule_CheckExact(g_json_module))
      if (PyObject* d = PyModule_GetDict(g_json_module)) g_json_dict = Py_NewRef(d);
  }
  if (!f.interned) {
    f.interned = PyUnicode_InternFromString(f.name);
    if (!f.interned) return {};
  }
  // An exact module's attribute is its namespace entry (what `json.dumps = f` replaces); read
  // there directly, and through getattr only when it is missing, for the error.
  if (g_json_dict && Py_TYPE(g_json_module) == &PyModule_Type)
    if (PyObject* fn = PyDict_GetItemWithError(g_json_dict, f.interned)) return Ref::borrow(fn);
  if (PyErr_Occurred()) return {};
  return Ref::steal(PyObject_GetAttr(g_json_module, f.interned));
}

// Whether `fn` is json's own function of that name (a plain function of module "json" with that
// qualified name); the first one seen is kept and compared by identity from then on.
bool is_stock(JsonFunction& f, PyObject* fn) {
  if (fn == f.stock) return true;
  if (f.stock || !PyFunction_Check(fn)) return false;
  PyObject* module = PyFunction_GetModule(fn);  // borrowed
  auto* func = reinterpret_cast<PyFunctionObject*>(fn);
  if (!module || !PyUnicode_Check(module) || PyUnicode_CompareWithASCIIString(module, "json") != 0 ||
      !func->func_qualname || PyUnicode_CompareWithASCIIString(func->func_qualname, f.name) != 0)
    return false;
  f.stock = Py_NewRef(fn);
  return true;
}

// ---- the direct walk -------------------------------------------------------------------

// Fallback: the value holds something the walk does not write exactly as dumps + the reader
// would (nothing is set). Error: a Python error is set.
enum class Walk { Ok, Fallback, Error };

// The UTF-8 of an exact str; false (no error set) for one that is not UTF-8 (lone surrogates).
bool utf8_of(PyObject* s, std::string_view& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(p, std::size_t(n));
  return true;
}

// An exact int as the reader types its decimal text: unsigned when non-negative, signed when
// negative, the nearest double past 64 bits. Fallback when it does not fit a double either.
Walk int_to_json(PyObject* o, Json& out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) return Walk::Error;
    if (v >= 0) out = static_cast<std::uint64_t>(v);
    else out = static_cast<std::int64_t>(v);
    return Walk::Ok;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out = static_cast<std::uint64_t>(u);
      return Walk::Ok;
    }
    PyErr_Clear();
  }
  double d = PyLong_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return Walk::Fallback;
  }
  out = d;
  return Walk::Ok;
}

// A dict key as dumps writes it; false for a key it would write differently or refuse.
bool key_text(PyObject* k, std::string& out) {
  if (PyUnicode_CheckExact(k)) {
    std::string_view s;
    if (!utf8_of(k, s)) return false;
    out.assign(s);
    return true;
  }
  if (k == Py_True) return out.assign("true"), true;
  if (k == Py_False) return out.assign("false"), true;
  if (k == Py_None) return out.assign("null"), true;
  if (PyLong_CheckExact(k)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(k, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    out = std::to_string(v);
    return true;
  }
  if (PyFloat_CheckExact(k)) {
    double d = PyFloat_AS_DOUBLE(k);
    if (!std::isfinite(d)) return false;  // "NaN", "Infinity": left to dumps
    char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);  // float.__repr__
    if (!text) {
      PyErr_Clear();
      return false;
    }
    out.assign(text);
    PyMem_Free(text);
    return true;
  }
  return false;
}

Walk to_json(PyObject* o, Json& out, std::size_t depth);

Walk sequence_to_json(PyObject** items, Py_ssize_t n, Json& out, std::size_t depth) {
  out = Json::array();
  auto& arr = out.get_ref<Json::array_t&>();
  arr.reserve(std::size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Walk w = to_json(items[i], arr.emplace_back(), depth);
    if (w != Walk::Ok) return w;
  }
  return Walk::Ok;
}

Walk to_json(PyObject* o, Json& out, std::size_t depth) {
  if (PyUnicode_CheckExact(o)) {
    std::string_view s;
    if (!utf8_of(o, s)) return Walk::Fallback;
    out = std::string(s);
    return Walk::Ok;
  }
  if (o == Py_None) return out = nullptr, Walk::Ok;
  if (o == Py_True) return out = true, Walk::Ok;
  if (o == Py_False) return out = false, Walk::Ok;
  if (PyLong_CheckExact(o)) return int_to_json(o, out);
  if (PyFloat_CheckExact(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(d)) return Walk::Fallback;  // the reader refuses NaN and the infinities
    out = d;
    return Walk::Ok;
  }
  // Containers: past the reader's limit (and so any cycle) the text path gives the error.
  if (depth + 1 > kJsonMaxDepth) return Walk::Fallback;
  if (PyList_CheckExact(o))
    return sequence_to_json(PySequence_Fast_ITEMS(o), PyList_GET_SIZE(o), out, depth + 1);
  if (PyTuple_CheckExact(o))
    return sequence_to_json(PySequence_Fast_ITEMS(o), PyTuple_GET_SIZE(o), out, depth + 1);
  if (PyDict_CheckExact(o)) {
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    std::string key;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!key_text(k, key)) return Walk::Fallback;
      Json value;
      Walk w = to_json(v, value, depth + 1);
      if (w != Walk::Ok) return w;
      obj.insert_or_assign(key, std::move(value));  // a repeated key text: the last one wins
    }
    return Walk::Ok;
  }
  return Walk::Fallback;
}

// ---- engine -> Python --------------------------------------------------------------------

// Fallback for a string that is not UTF-8 (the writer puts U+FFFD there) and for nesting past
// the reader's limit; nullptr with Fallback set, else the new reference or nullptr with an error.
PyObject* to_py(const Json& v, std::size_t depth, bool& fallback);

PyObject* text_to_py(std::string_view s, bool& fallback) {
  PyObject* r = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "strict");
  if (!r && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    fallback = true;
  }
  return r;
}

// Object keys repeat from one value to the next (an event's "kind", a record's field names): the
// str of a short key is made once and shared, its hash kept with it. A str cannot change, so no
// two results share anything they could change. Bounded, so keys that never repeat cannot grow it.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
constexpr std::size_t kKeyCacheMax = 2048;
constexpr std::size_t kKeyCacheLongest = 48;
constinit std::unordered_map<std::string, PyObject*, KeyHash, std::equal_to<>>* g_keys = nullptr;  // lock held

PyObject* key_to_py(std::string_view key, bool& fallback) {
  if (key.size() > kKeyCacheLongest) return text_to_py(key, fallback);
  if (!g_keys) g_keys = new std::unordered_map<std::string, PyObject*, KeyHash, std::equal_to<>>;
  if (auto it = g_keys->find(key); it != g_keys->end()) return Py_NewRef(it->second);
  PyObject* k = text_to_py(key, fallback);
  if (!k || g_keys->size() >= kKeyCacheMax) return k;
  if (PyObject_Hash(k) == -1) {
    PyErr_Clear();
    return k;
  }
  g_keys->emplace(std::string(key), Py_NewRef(k));
  return k;
}

PyObject* to_py(const Json& v, std::size_t depth, bool& fallback) {
  switch (v.type()) {
    case Json::value_t::null:
      return Py_NewRef(Py_None);
    case Json::value_t::boolean:
      return PyBool_FromLong(v.get<bool>());
    case Json::value_t::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Py_NewRef(Py_None);  // written as null
      return PyFloat_FromDouble(d);
    }
    case Json::value_t::string:
      return text_to_py(v.get_ref<const std::string&>(), fallback);
    case Json::value_t::array: {
      if (depth + 1 > kJsonMaxDepth) break;
      const auto& arr = v.get_ref<const Json::array_t&>();
      Ref list = Ref::steal(PyList_New(Py_ssize_t(arr.size())));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < arr.size(); ++i) {
        PyObject* item = to_py(arr[i], depth + 1, fallback);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
      }
      return list.release();
    }
    case Json::value_t::object: {
      if (depth + 1 > kJsonMaxDepth) break;
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
        Ref k = Ref::steal(key_to_py(key, fallback));
        if (!k) return nullptr;
        Ref item = Ref::steal(to_py(value, depth + 1, fallback));
        if (!item || PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    default:  // binary, discarded: whatever the writer makes of them
      break;
  }
  fallback = true;
  return nullptr;
}

// ---- naming what JSON cannot hold -------------------------------------------------------

// After the reader refused what json.dumps wrote: Found, with the reason naming the first value in
// dumps' order that JSON cannot hold (a NaN or infinite float, an int beyond the range of a double,
// a str with a lone surrogate), as the text has it first. Unknown where the text may have failed
// before any such value: nesting past the reader's limit, a mapping whose items cannot be read.
enum class Scan { Clean, Found, Unknown };

// The first code point of `s` that is a surrogate not paired with the one after it (dumps writes
// a pair as two escapes, which the reader joins into one character).
bool lone_surrogate(PyObject* s, std::string& reason) {
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (c <= 0xDBFF && i + 1 < n) {
      const Py_UCS4 next = PyUnicode_READ(kind, data, i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        ++i;
        continue;
      }
    }
    char code[8];
    std::snprintf(code, sizeof code, "%04X", unsigned(c));
    reason = std::string("a str with a lone surrogate (U+") + code + ") is not valid JSON";
    return true;
  }
  return false;
}

Scan first_unwritable(PyObject* o, std::size_t depth, std::string& reason) {
  if (PyUnicode_Check(o)) return lone_surrogate(o, reason) ? Scan::Found : Scan::Clean;
  if (o == Py_None || PyBool_Check(o)) return Scan::Clean;
  if (PyFloat_Check(o)) {  // a subclass too: dumps writes its value
    const double d = PyFloat_AS_DOUBLE(o);
    if (std::isfinite(d)) return Scan::Clean;
    reason = std::isnan(d) ? "a NaN float is not valid JSON"
                           : d > 0 ? "an infinite float (inf) is not valid JSON"
                                   : "an infinite float (-inf) is not valid JSON";
    return Scan::Found;
  }
  if (PyLong_Check(o)) {
    Json ignored;
    switch (int_to_json(o, ignored)) {
      case Walk::Ok:
        return Scan::Clean;
      case Walk::Fallback:  // dumps writes its digits, which the reader cannot hold as a double
        reason = "an int beyond the range of a double is not valid JSON";
        return Scan::Found;
      case Walk::Error:
        PyErr_Clear();
        break;
    }
    return Scan::Unknown;
  }
  if (depth + 1 > kJsonMaxDepth) return Scan::Unknown;
  const auto each = [&](PyObject* const* items, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Scan s = first_unwritable(items[i], depth + 1, reason);
      if (s != Scan::Clean) return s;
    }
    return Scan::Clean;
  };
  // dumps takes a list's or tuple's items as they are, subclasses included, and a dict's through
  // its items(), which a subclass may answer its own way.
  if (PyList_Check(o) || PyTuple_Check(o)) return each(PySequence_Fast_ITEMS(o), PySequence_Fast_GET_SIZE(o));
  if (PyDict_Check(o)) {
    Ref items = Ref::steal(PyDict_CheckExact(o) ? PyDict_Items(o) : PyMapping_Items(o));
    if (!items) {
      PyErr_Clear();
      return Scan::Unknown;
    }
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return Scan::Unknown;
      PyObject* key = PyTuple_GET_ITEM(item, 0);
      // Other keys are written as texts of their own (a NaN key as "NaN").
      if (PyUnicode_Check(key) && lone_surrogate(key, reason)) return Scan::Found;
      const Scan s = first_unwritable(PyTuple_GET_ITEM(item, 1), depth + 1, reason);
      if (s != Scan::Clean) return s;
    }
    return Scan::Clean;
  }
  return Scan::Unknown;
}

// The writer's text buffer, reused between calls on a thread; a buffer grown past this is given
// back so one large value does not pin its memory.
constexpr std::size_t kBufferStart = 128;
constexpr std::size_t kBufferKeep = std::size_t(1) << 20;

std::optional<Json> dumps_then_read(PyObject* dumps, PyObject* obj) {
  Ref text = Ref::steal(PyObject_CallOneArg(dumps, obj));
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
    // The reader's position is in a text the caller never saw: json's own dumps wrote it, so
    // name the value instead where it can be told.
    std::string reason;
    if (is_stock(g_dumps, dumps) && first_unwritable(obj, 0, reason) == Scan::Found) {
      raise(PyExc_RuntimeError, reason);
    } else {
      raise(PyExc_RuntimeError, parsed.error().text());
    }
    return std::nullopt;
  }
  return std::move(*parsed);
}

PyObject* write_then_loads(PyObject* loads, const Json& value) {
  thread_local std::string buffer;
  buffer.clear();
  if (buffer.capacity() < kBufferStart) buffer.reserve(kBufferStart);
  json_dump_to(buffer, value);
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(buffer.data(), Py_ssize_t(buffer.size()), "strict"));
  if (buffer.capacity() > kBufferKeep) std::string().swap(buffer);
  if (!text) return nullptr;
  return PyObject_CallOneArg(loads, text.get());
}

}  // namespace

std::optional<Json> py_to_json(PyObject* obj) {
  Ref dumps = current(g_dumps);
  if (!dumps) return std::nullopt;
  if (is_stock(g_dumps, dumps.get())) {
    Json out;
    switch (to_json(obj, out, 0)) {
      case Walk::Ok:
        return out;
      case Walk::Error:
        return std::nullopt;
      case Walk::Fallback:
        break;
    }
  }
  return dumps_then_read(dumps.get(), obj);
}

PyObject* json_to_py(const Json& value) {
  Ref loads = current(g_loads);
  if (!loads) return nullptr;
  if (is_stock(g_loads, loads.get())) {
    bool fallback = false;
    PyObject* r = to_py(value, 0, fallback);
    if (r || !fallback) return r;
  }
  return write_then_loads(loads.get(), value);
}

int json_loads_is_stock() {
  Ref loads = current(g_loads);
  if (!loads) return -1;
  return is_stock(g_loads, loads.get()) ? 1 : 0;
}

PyObject* json_to_py_stock(const Json& value) {
  bool fallback = false;
  PyObject* r = to_py(value, 0, fallback);
  if (r || !fallback) return r;
  return json_to_py(value);
}

std::optional<Json> py_to_json_via_text(PyObject* obj) {
  Ref dumps = current(g_dumps);
  if (!dumps) return std::nullopt;
  return dumps_then_read(dumps.get(), obj);
}

PyObject* json_key_to_py(std::string_view key, bool& not_utf8) { return key_to_py(key, not_utf8); }
PyObject* json_text_to_py(std::string_view text, bool& not_utf8) { return text_to_py(text, not_utf8); }
PyObject* json_to_py_walk(const Json& value, bool& fallback) { return to_py(value, 0, fallback); }

PyObject* json_to_py_via_text(const Json& value) {
  Ref loads = current(g_loads);
  if (!loads) return nullptr;
  return write_then_loads(loads.get(), value);
}

}  // namespace nuvro::py
