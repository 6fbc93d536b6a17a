/*
 * Collects a record's members as owned key and value references, then sorts them by key bytes and
 * fills a dict. The json_field_* writers turn each C++ value into a Python object and hand it to
 * put, which notes trouble in failed_ or slow_ rather than in its Result. finish acts on those
 * flags, so it comes after the last write.
 */
#include "bindings/frame/py_record.hpp"

#include <cmath>

namespace nuvro::py {
namespace {

std::string_view utf8_of(PyObject* key) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key, &n);  // a key made from UTF-8: never fails
  return s ? std::string_view(s, std::size_t(n)) : std::string_view();
}

// JSON has no NaN or infinity, so those become None.
PyObject* number(double v) { return std::isfinite(v) ? PyFloat_FromDouble(v) : Py_NewRef(Py_None); }

}  // namespace

// PyDict_SetItem takes its own references, so the collected ones are dropped here whether or not a
// dict was made.
PyRecord::~PyRecord() {
  for (Field& f : fields_) {
    Py_DECREF(f.key);
    Py_DECREF(f.value);
  }
}

// Takes over value on each path, so callers do not release it, even when the key fails.
Result<void> PyRecord::put(std::string_view key, PyObject* value) {
  if (failed_ || slow_) {  // the dict will not be made: nothing more to keep
    Py_XDECREF(value);
    return {};
  }
  // Null with a Python error pending is a failure; null without one asks for the text path.
  if (!value) {
    if (PyErr_Occurred()) failed_ = true;
    else slow_ = true;
    return {};
  }
  bool not_utf8 = false;
  PyObject* k = json_key_to_py(key, not_utf8);
  if (!k) {
    Py_DECREF(value);
    if (PyErr_Occurred()) failed_ = true;
    else slow_ = true;
    return {};
  }
  fields_.push_back(Field{k, utf8_of(k), value});
  return {};
}

Result<void> PyRecord::put_json(std::string_view key, const Json& value) {
  bool fallback = false;
  return put(key, json_to_py_walk(value, fallback));
}

Result<void> PyRecord::put_text(std::string_view key, std::string_view text) {
  bool not_utf8 = false;
  return put(key, json_text_to_py(text, not_utf8));
}

Result<void> PyRecord::put_members(const Json& o) {
  if (!o.is_object()) return fail(CoreError::internal("record fields: not an object"));
  // The results can be ignored because put keeps any trouble in the flags, which finish reads.
  for (const auto& [key, value] : o.items()) (void)put_json(key, value);
  return {};
}

std::optional<PyObject*> PyRecord::finish() {
  if (failed_) return nullptr;
  if (slow_) {
    // After nullopt, record_to_py runs the writer again over a Json object, and that run must not
    // start with an error pending.
    PyErr_Clear();
    return std::nullopt;
  }
  // Ascending byte order of the key; of two writes of one key, the later stays.
  // Records have a handful of members: an insertion sort, which keeps equal keys in order and
  // needs no buffer.
  for (std::size_t i = 1; i < fields_.size(); ++i) {
    // For keys b, a, b the a moves in front of the first b, and the strict comparison leaves the
    // second b behind it; the dict then gets a, b with the second b's value. Copying a Field
    // changes no reference counts.
    const Field f = fields_[i];
    std::size_t j = i;
    for (; j > 0 && f.bytes < fields_[j - 1].bytes; --j) fields_[j] = fields_[j - 1];
    fields_[j] = f;
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const Field& f : fields_)  // a later write of a key replaces the value and keeps its place
    if (PyDict_SetItem(dict.get(), f.key, f.value) < 0) return nullptr;
  return dict.release();
}

// ---- field writers ----------------------------------------------------------------------------

Result<void> json_field_str(PyRecord& r, std::string_view key, std::string_view value) {
  return r.put_text(key, value);
}
Result<void> json_field_opt_str(PyRecord& r, std::string_view key, std::optional<std::string_view> value) {
  return value ? r.put_text(key, *value) : r.put(key, Py_NewRef(Py_None));
}
Result<void> json_field_opt_string(PyRecord& r, std::string_view key, const std::optional<std::string>& value) {
  return value ? r.put_text(key, *value) : r.put(key, Py_NewRef(Py_None));
}
Result<void> json_field_bool(PyRecord& r, std::string_view key, bool value) {
  return r.put(key, PyBool_FromLong(value));
}
Result<void> json_field_u32(PyRecord& r, std::string_view key, std::uint32_t value) {
  return r.put(key, PyLong_FromUnsignedLong(value));
}
Result<void> json_field_u64(PyRecord& r, std::string_view key, std::uint64_t value) {
  return r.put(key, PyLong_FromUnsignedLongLong(value));
}
Result<void> json_field_i64(PyRecord& r, std::string_view key, std::int64_t value) {
  return r.put(key, PyLong_FromLongLong(value));
}
Result<void> json_field_string_list(PyRecord& r, std::string_view key, const std::vector<std::string>& value) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(value.size())));
  if (!list) return r.put(key, nullptr);
  for (std::size_t i = 0; i < value.size(); ++i) {
    bool not_utf8 = false;
    PyObject* s = json_text_to_py(value[i], not_utf8);
    // The null goes on to put with the error state untouched, which picks failed_ or slow_; the
    // list releases the items set so far.
    if (!s) return r.put(key, nullptr);
    // The list takes over s, so it is not released here.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), s);
  }
  return r.put(key, list.release());
}
Result<void> json_field_value(PyRecord& r, std::string_view key, const Json& value) { return r.put_json(key, value); }
// Widening is exact, so 0.1f shows in Python as 0.10000000149011612.
Result<void> json_field_f32(PyRecord& r, std::string_view key, float value) {
  return r.put(key, number(static_cast<double>(value)));
}
Result<void> json_field_opt_f64(PyRecord& r, std::string_view key, std::optional<double> value) {
  return r.put(key, value ? number(*value) : Py_NewRef(Py_None));
}
Result<void> json_field_opt_u32(PyRecord& r, std::string_view key, std::optional<std::uint32_t> value) {
  return r.put(key, value ? PyLong_FromUnsignedLong(*value) : Py_NewRef(Py_None));
}
Result<void> json_field_opt_u64(PyRecord& r, std::string_view key, std::optional<std::uint64_t> value) {
  return r.put(key, value ? PyLong_FromUnsignedLongLong(*value) : Py_NewRef(Py_None));
}
Result<void> json_field_opt_value(PyRecord& r, std::string_view key, const std::optional<Json>& value) {
  return value ? r.put_json(key, *value) : r.put(key, Py_NewRef(Py_None));
}
Result<void> json_field_opt_value(PyRecord& r, std::string_view key, const Json* value) {
  return value ? r.put_json(key, *value) : r.put(key, Py_NewRef(Py_None));
}
// The scratch members go through put like directly written ones, so a name already in the record
// is replaced by the later write.
Result<void> json_field_fields(PyRecord& r, const std::map<std::string, Json>& fields) {
  return via_json(r, [&](Json& o) { return nuvro::json_field_fields(o, fields); });
}
Result<void> json_field_mcp_servers_status(PyRecord& r, std::span<const McpServerStatus> servers) {
  return via_json(r, [&](Json& o) { return nuvro::json_field_mcp_servers_status(o, servers); });
}

}  // namespace nuvro::py
