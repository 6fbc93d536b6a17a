#pragma once
// An engine record written straight into a Python dict, by the same field writers (json_field_*)
// that build its JSON object: a writer that is a template over the record serves both, so the
// dict cannot drift from what json_to_py would make of the object. What it saves is the object
// itself: a member node, a key and a copy of each text, made and freed for every event read.
//
//   template <class Record> void write_event(Record& o, const Event& e) {   // engine header
//     json_field_str(o, "kind", e.kind());
//     json_field_u64(o, "at_ms", e.at_ms);
//   }
//   Json event_json(const Event& e) { Json o = record_begin(); write_event(o, e); return o; }
//   PyObject* event_dict(const Event& e) {                                  // binding
//     return record_to_py([&](auto& o) { write_event(o, e); });
//   }
//
// The dict is the one json_to_py gives for the object: members in ascending byte order of the
// key, a second write of a key replacing the first. Where json_to_py would take the text path (a
// text that is not UTF-8, a replaced json.loads) the object is built after all and converted.
// Field writers that exist only over Json are run over a scratch object (via_json). Lock held.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/python.hpp"
#include "engine/base/record_writer.hpp"
#include "engine/base/record_writer_fields.hpp"

namespace nuvro::py {

class PyRecord {
 public:
  PyRecord() { fields_.reserve(8); }
  PyRecord(const PyRecord&) = delete;
  PyRecord& operator=(const PyRecord&) = delete;
  ~PyRecord();

  // Puts `value`, a new reference; nullptr as json_to_py_walk leaves it (an error set, or the
  // text path needed).
  Result<void> put(std::string_view key, PyObject* value);
  Result<void> put_json(std::string_view key, const Json& value);
  Result<void> put_text(std::string_view key, std::string_view text);
  // Every member of the object `o`.
  Result<void> put_members(const Json& o);

  // The dict (new reference, or nullptr with an error set), or nullopt when the text path must
  // make it from the object.
  std::optional<PyObject*> finish();

 private:
  struct Field {
    PyObject* key;
    std::string_view bytes;  // the key's UTF-8, kept by the str
    PyObject* value;
  };
  std::vector<Field> fields_;
  bool slow_ = false;    // a value needs the text path
  bool failed_ = false;  // a Python error is set
};

// The dict of the record `write(record)` writes (a generic callable, called with a PyRecord or a
// Json object): new reference, or nullptr with an error set.
template <class Write>
PyObject* record_to_py(Write&& write) {
  const int stock = json_loads_is_stock();
  if (stock < 0) return nullptr;
  if (stock == 1) {
    PyRecord r;
    write(r);
    if (std::optional<PyObject*> out = r.finish()) return *out;
  }
  Json o = record_begin();
  write(o);
  return json_to_py(o);
}

// A field writer that exists only over Json, run over a scratch object whose members are put.
template <class Write>
Result<void> via_json(PyRecord& r, Write&& write) {
  Json o = record_begin();
  Result<void> done = write(o);
  if (!done) return done;
  return r.put_members(o);
}

// ---- the field writers of engine/base/record_writer*.hpp, over a PyRecord ----------------------

Result<void> json_field_str(PyRecord& r, std::string_view key, std::string_view value);
Result<void> json_field_opt_str(PyRecord& r, std::string_view key, std::optional<std::string_view> value);
Result<void> json_field_opt_string(PyRecord& r, std::string_view key, const std::optional<std::string>& value);
Result<void> json_field_bool(PyRecord& r, std::string_view key, bool value);
Result<void> json_field_u32(PyRecord& r, std::string_view key, std::uint32_t value);
Result<void> json_field_u64(PyRecord& r, std::string_view key, std::uint64_t value);
Result<void> json_field_i64(PyRecord& r, std::string_view key, std::int64_t value);
Result<void> json_field_string_list(PyRecord& r, std::string_view key, const std::vector<std::string>& value);
Result<void> json_field_value(PyRecord& r, std::string_view key, const Json& value);
Result<void> json_field_f32(PyRecord& r, std::string_view key, float value);
Result<void> json_field_opt_f64(PyRecord& r, std::string_view key, std::optional<double> value);
Result<void> json_field_opt_u32(PyRecord& r, std::string_view key, std::optional<std::uint32_t> value);
Result<void> json_field_opt_u64(PyRecord& r, std::string_view key, std::optional<std::uint64_t> value);
Result<void> json_field_opt_value(PyRecord& r, std::string_view key, const std::optional<Json>& value);
Result<void> json_field_opt_value(PyRecord& r, std::string_view key, const Json* value);
Result<void> json_field_fields(PyRecord& r, const std::map<std::string, Json>& fields);
Result<void> json_field_mcp_servers_status(PyRecord& r, std::span<const McpServerStatus> servers);

}  // namespace nuvro::py
