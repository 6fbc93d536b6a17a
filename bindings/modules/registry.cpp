// The `registry` submodule: the artifact registry and its value classes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/call_context.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/siphash.hpp"
#include "engine/base/text.hpp"
#include "engine/registry/registry.hpp"

namespace nuvro::py {
namespace {

using registry::ArtifactKind;
using registry::ArtifactRecord;
using registry::EvalSummary;
using registry::RecordHandle;
using registry::Registry;

// Exposes the artifact registry to Python, together with the value classes for kinds, records and
// evaluation results. A publishing call turns its strings and payload into an `ArtifactRecord`,
// stamps the time and hands the record to the engine's `Registry`. A lookup parses its kind first
// and turns the record handles it gets back into plain dictionaries. Conversion failures travel as
// a Python exception that is already set, with `raised()` or a null pointer as the sign to stop.
// The `define` functions bind the free functions to Python names, and `register_registry_module`
// adds the classes before it attaches the submodule.
struct ArtifactKindClass : PyClass<ArtifactKindClass, ClassId::registry_ArtifactKind, ArtifactKind> {
  static void define(TypeDef& t);
  static Py_hash_t hash(const ArtifactKind& k);
};

// Has no constructor binding: its `define` registers no `init`. The lookups of `Registry` return
// dictionaries, not instances of this class.
struct ArtifactRecordClass
    : PyClass<ArtifactRecordClass, ClassId::registry_ArtifactRecord, ArtifactRecord> {
  static void define(TypeDef& t);
};

// `publish_gated` takes bare floats and builds its own `EvalSummary` values, so a Python caller
// need not create one to use the gate.
struct EvalSummaryClass : PyClass<EvalSummaryClass, ClassId::registry_EvalSummary, EvalSummary> {
  static void define(TypeDef& t);
};

struct RegistryClass : PyClass<RegistryClass, ClassId::registry_Registry, Registry> {
  static void define(TypeDef& t);
};

// `Py_RETURN_NONE` is a return statement, so it needs a function around it before None can be used
// as an expression. The caller owns the reference it gets.
PyObject* none() { Py_RETURN_NONE; }

// ---- argument reading shared by every Registry method ------------------------------------

PyResult<ArtifactKind> kind_from_py(std::string_view name) {
  // The parser's own error text becomes the ValueError message, so constructor and registry
  // methods reject a bad kind with the same words.
  auto k = registry::parse_kind(name);
  if (!k) {
    raise(PyExc_ValueError, k.error());
    return raised();
  }
  return *k;
}

// Kind, then version, then payload: the order in which their failures are reported.
PyResult<ArtifactRecord> record_from_py(const std::string& kind, std::string id,
                                        const std::string& version, PyObject* payload) {
  auto k = kind_from_py(kind);
  if (!k) return raised();
  // An empty optional means that the Python error is already set; `raised()` only passes that on
  // and adds no message.
  std::optional<Version> v = version_from_py(version);
  if (!v) return raised();
  std::optional<Json> p = py_to_json(payload);
  if (!p) return raised();
  // Neither the publication time nor the pass rates are filled in here. Each publishing function
  // must set `published_at_ms` before it hands the record over.
  ArtifactRecord r;
  r.kind = *k;
  r.id = std::move(id);
  r.version = std::move(*v);
  r.payload = std::move(*p);
  return r;
}

// ---- entry dictionaries --------------------------------------------------------------------

// Sets d[key] = value (stolen); false when either step failed, with the error still set.
bool set_item(PyObject* d, const char* key, PyObject* value) {
  // Accepting null lets callers pass a conversion result straight in, without a check of their
  // own.
  if (!value) return false;
  int rc = PyDict_SetItemString(d, key, value);
  // `PyDict_SetItemString` takes its own reference, so ours is dropped whether or not the
  // insertion worked; otherwise each entry would leak one.
  Py_DECREF(value);
  return rc == 0;
}

// The entry fields in order; `strict` raises on the first failure, otherwise a failing field
// is left out.
PyObject* record_dict(const ArtifactRecord& r, bool with_kind, bool strict) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // The value is already converted when `put` runs, so one check covers both a failed conversion
  // and a failed insertion. In lenient mode the error must be cleared, because returning a result
  // to Python with an exception still set is itself an error.
  auto put = [&](const char* key, PyObject* value) {
    if (set_item(d.get(), key, value)) return true;
    if (strict) return false;
    PyErr_Clear();
    return true;
  };
  // The chain stops at the first `put` that returns false, which happens only in strict mode. An
  // absent pass rate skips its `put`, so the key is missing from the dictionary and is not None.
  // With only a current rate of 0.9, for example, there is no `baseline_pass_rate` key.
  bool ok = (!with_kind || put("kind", to_py(registry::as_str(r.kind)))) &&
            put("id", to_py(r.id)) && put("version", to_py(r.version.to_string())) &&
            put("payload", json_to_py(r.payload)) &&
            put("published_at_ms", PyLong_FromLongLong(r.published_at_ms)) &&
            (!r.baseline_pass_rate || put("baseline_pass_rate", to_py(*r.baseline_pass_rate))) &&
            (!r.current_pass_rate || put("current_pass_rate", to_py(*r.current_pass_rate)));
  // The partly filled dictionary is released by `d`, and the exception from the failing field
  // stays set for the caller.
  if (!ok) return nullptr;
  return d.release();
}

// An empty handle means not found and becomes None. The kind is left out because the caller has
// just named it, and the lenient mode means one unconvertible field does not hide the rest of the
// entry.
PyObject* entry_or_none(const RecordHandle& r) {
  if (!r) return none();
  return record_dict(*r, false, false);
}

// ---- ArtifactKind --------------------------------------------------------------------------

template <ArtifactKind K>
Obj<ArtifactKindClass> kind_of() {
  // Each enumerator gets its own instantiation, which gives `def_static` a function without
  // arguments to bind.
  return {K};
}

PyResult<ArtifactKind> kind_new(std::string name) { return kind_from_py(name); }

std::string_view kind_name(const ArtifactKind& k) { return registry::as_str(k); }

std::string kind_repr(const ArtifactKind& k) {
  return "ArtifactKind(" + quoted(registry::as_str(k)) + ")";
}

// ---- ArtifactRecord ------------------------------------------------------------------------

Obj<ArtifactKindClass> record_kind(const ArtifactRecord& r) { return {r.kind}; }
// The record holds a parsed `Version`; Python sees its text form, built anew on each access.
std::string record_version(const ArtifactRecord& r) { return r.version.to_string(); }
// Converts the stored JSON on every call, so changes made to the returned object do not reach the
// record.
PyObject* record_payload(const ArtifactRecord& r) { return json_to_py(r.payload); }
// Strict, unlike the dictionaries from `get`, `latest` and `list`: a field that cannot be
// converted raises here and is not dropped. It also includes the kind.
PyObject* record_to_dict(const ArtifactRecord& r) { return record_dict(r, true, true); }

std::string record_repr(const ArtifactRecord& r) {
  return "ArtifactRecord(kind=" + quoted(registry::as_str(r.kind)) + ", id=" + quoted(r.id) +
         ", version=" + quoted(r.version.to_string()) + ")";
}

// ---- EvalSummary ---------------------------------------------------------------------------

EvalSummary summary_new(float pass_rate) { return EvalSummary{pass_rate}; }

// Three decimals are shown, so a rate of 0.5 reads `EvalSummary(pass_rate=0.500)`.
std::string summary_repr(const EvalSummary& s) {
  return "EvalSummary(pass_rate=" + float_fixed(double(s.pass_rate), 3) + ")";
}

// ---- Registry ------------------------------------------------------------------------------

Registry registry_new() { return Registry{}; }

PyResult<PyObject*> registry_publish(const Registry& reg, std::string kind, std::string id,
                                     std::string version, PyObject* payload) {
  auto r = record_from_py(kind, std::move(id), version, payload);
  if (!r) return raised();
  // The stamp comes after every argument has been converted, so a bad kind, version or payload
  // returns before the registry is touched.
  r->published_at_ms = now_ms_signed();
  reg.publish(std::move(*r));
  return none();
}

PyObject* registry_publish_async(const Registry& reg, std::string kind, std::string id,
                                 std::string version, PyObject* payload) {
  // Conversion happens before the task exists, so bad arguments raise at the call itself and not
  // when the result is awaited.
  auto r = record_from_py(kind, std::move(id), version, payload);
  if (!r) return nullptr;
  // The lambda captures nothing on purpose of lifetime: a coroutine's parameters are copied into
  // its frame, while captures would die with the lambda object when this function returns. The
  // task works on a copy of `Registry`, so its publish is visible through the original only as
  // long as copies share one store.
  auto task = [](Registry reg, ArtifactRecord rec) -> asio::awaitable<Result<void>> {
    // The time is taken when the task body runs, which may be later than the Python call.
    rec.published_at_ms = now_ms_signed();
    reg.publish(std::move(rec));
    co_return Result<void>{};
  };
  return future_into_py(task(reg, std::move(*r)), [] { return none(); });
}

PyResult<PyObject*> registry_publish_gated(const Registry& reg, std::string kind, std::string id,
                                           std::string version, PyObject* payload,
                                           float current_pass_rate,
                                           std::optional<float> baseline_pass_rate,
                                           Or<float, 0.05f> tolerance) {
  auto r = record_from_py(kind, std::move(id), version, payload);
  if (!r) return raised();
  r->published_at_ms = now_ms_signed();
  // Without a baseline the optional stays empty, so the gate can tell "no baseline" from a
  // baseline of 0.0.
  std::optional<EvalSummary> baseline;
  if (baseline_pass_rate) baseline = EvalSummary{*baseline_pass_rate};
  auto stored = reg.publish_gated(std::move(*r), baseline, EvalSummary{current_pass_rate},
                                  tolerance.value);
  // A refusal is an ordinary error value from the engine; it is raised in Python as
  // `RegistryError`, while bad arguments keep the errors from their own conversion.
  if (!stored) {
    raise_core_error_as(Exc::RegistryError, stored.error());
    return raised();
  }
  return none();
}

PyResult<PyObject*> registry_get(const Registry& reg, std::string kind, std::string id,
                                 std::string version) {
  // The kind is checked before the version, so when both are bad the caller sees the error about
  // the kind.
  auto k = kind_from_py(kind);
  if (!k) return raised();
  std::optional<Version> v = version_from_py(version);
  if (!v) return raised();
  return entry_or_none(reg.get(*k, id, *v));
}

PyResult<PyObject*> registry_latest(const Registry& reg, std::string kind, std::string id) {
  auto k = kind_from_py(kind);
  if (!k) return raised();
  return entry_or_none(reg.latest(*k, id));
}

PyResult<PyObject*> registry_list(const Registry& reg, std::string kind) {
  auto k = kind_from_py(kind);
  if (!k) return raised();
  // The vector keeps its handles until the function returns, so the records stay reachable while
  // they are converted.
  std::vector<RecordHandle> records = reg.list(*k);
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return raised();
  for (const RecordHandle& rec : records) {
    PyObject* d = record_dict(*rec, false, false);
    if (!d) PyErr_Clear();  // only a failed dict allocation; the entry is left out
    else {
      // `PyList_Append` adds its own reference, so ours is dropped before the result is checked.
      // On failure `out` frees the list built so far.
      int rc = PyList_Append(out.get(), d);
      Py_DECREF(d);
      if (rc < 0) return raised();
    }
  }
  return out.release();
}

}  // namespace

void ArtifactKindClass::define(TypeDef& raw) {
  ClassDef<ArtifactKindClass> t(raw);
  t.doc("(name)", "");
  t.init<&kind_new>({"name"});
  // The factories are listed one by one, so a new enumerator gets no static method until a line is
  // added here.
  t.def_static<&kind_of<ArtifactKind::ToolSet>>("tool_set", {}, "tool_set()\n--\n\n");
  t.def_static<&kind_of<ArtifactKind::Skill>>("skill", {}, "skill()\n--\n\n");
  t.def_static<&kind_of<ArtifactKind::Persona>>("persona", {}, "persona()\n--\n\n");
  t.def_static<&kind_of<ArtifactKind::Agent>>("agent", {}, "agent()\n--\n\n");
  t.def_static<&kind_of<ArtifactKind::Workflow>>("workflow", {}, "workflow()\n--\n\n");
  t.def_static<&kind_of<ArtifactKind::Harness>>("harness", {}, "harness()\n--\n\n");
  t.def_static<&kind_of<ArtifactKind::HarnessSet>>("harness_set", {}, "harness_set()\n--\n\n");
  t.def_static<&kind_of<ArtifactKind::Channel>>("channel", {}, "channel()\n--\n\n");
  t.def_static<&kind_of<ArtifactKind::Avatar>>("avatar", {}, "avatar()\n--\n\n");
  t.getter<&kind_name>("name");
  t.repr<&kind_repr>();
}

// SipHash-1-3 (zero keys) over the kind's index as 8 little-endian bytes.
Py_hash_t ArtifactKindClass::hash(const ArtifactKind& k) {
  auto index = static_cast<std::uint64_t>(k);
  // Shifting the bytes out by hand fixes their order, so the hash does not depend on the host's
  // byte order. Index 3 gives the byte 3 followed by seven zeros.
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = char((index >> (8 * i)) & 0xFF);
  auto h = static_cast<std::int64_t>(siphash13(std::string_view(bytes, 8)));
  // CPython reserves -1 as the error return of a hash function, so a real hash of -1 is moved to
  // -2.
  return Py_hash_t(h == -1 ? -2 : h);
}

void ArtifactRecordClass::define(TypeDef& raw) {
  ClassDef<ArtifactRecordClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&record_kind>("kind");
  t.field<&ArtifactRecord::id>("id");
  t.getter<&record_version>("version");
  t.field<&ArtifactRecord::published_at_ms>("published_at_ms");
  t.field<&ArtifactRecord::current_pass_rate>("current_pass_rate");
  t.field<&ArtifactRecord::baseline_pass_rate>("baseline_pass_rate");
  t.def<&record_payload>("payload", {}, "payload($self)\n--\n\n");
  t.def<&record_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&record_repr>();
}

void EvalSummaryClass::define(TypeDef& raw) {
  ClassDef<EvalSummaryClass> t(raw);
  t.doc("(pass_rate)", "");
  t.init<&summary_new>({"pass_rate"});
  t.field<&EvalSummary::pass_rate>("pass_rate");
  t.repr<&summary_repr>();
}

void RegistryClass::define(TypeDef& raw) {
  ClassDef<RegistryClass> t(raw);
  t.doc("()", "");
  t.init<&registry_new>({});
  t.def<&registry_publish>("publish", {"kind", "id", "version", "payload"},
                           "publish($self, kind, id, version, payload)\n--\n\n"
                           "Publish an artifact unconditionally. Sync \u2014 the underlying\n"
                           "registry is in-memory.");
  t.def<&registry_publish_async>(
      "publish_async", {"kind", "id", "version", "payload"},
      "publish_async($self, kind, id, version, payload)\n--\n\n"
      "Asynchronous variant of `publish`. The in-memory registry still\n"
      "completes the work at once. The awaitable form keeps the interface\n"
      "stable for durable back ends.");
  // The 5 is the number of required arguments: everything up to `current_pass_rate` must be given,
  // while `baseline_pass_rate` and `tolerance` may be left out. The names must stay in the order
  // of the C++ parameters.
  t.def<&registry_publish_gated>(
      "publish_gated",
      {"kind", "id", "version", "payload", "current_pass_rate", "baseline_pass_rate", "tolerance"},
      5, {},
      "publish_gated($self, kind, id, version, payload, current_pass_rate, "
      "baseline_pass_rate=None, tolerance=0.05)\n--\n\n");
  t.def<&registry_get>("get", {"kind", "id", "version"},
                       "get($self, kind, id, version)\n--\n\n"
                       "Get a specific version. Returns the payload as a Python dict\n"
                       "or `None` when the version does not exist.");
  t.def<&registry_latest>("latest", {"kind", "id"},
                          "latest($self, kind, id)\n--\n\nGet the highest version, or `None`.");
  t.def<&registry_list>("list", {"kind"},
                        "list($self, kind)\n--\n\n"
                        "List every published record for a given artifact kind.");
}

// Returns a negative value on failure. The submodule is attached last, so the parent never
// receives one that lacks some of its classes.
int register_registry_module(PyObject* parent) {
  Ref m = new_submodule("registry");
  if (!m) return -1;
  if (add_class<ArtifactKindClass>(m.get()) < 0 || add_class<ArtifactRecordClass>(m.get()) < 0 ||
      add_class<EvalSummaryClass>(m.get()) < 0 || add_class<RegistryClass>(m.get()) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
