// The `state` submodule: checkpoint records, the state reducers and the checkpointer handles.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/knowledge/checkpointer.hpp"

namespace nuvro::py {
namespace {

using knowledge::CheckpointKey;
using knowledge::CheckpointMeta;
using knowledge::Snapshot;

// Exposes checkpoint records, reducers and checkpointers to Python as thin wrappers over engine
// values. Records wrap plain structs and share one text builder for their `repr`. Reducers are
// stamped from one template and hold a common handle type, so the engine can take any of them
// alike. Checkpointers come in two forms: an opaque handle that hides the backend, and an
// in-memory class that keeps its concrete type and can therefore report its size. Registration
// adds the classes, then the functions, and attaches the submodule last.
struct CheckpointKeyClass : PyClass<CheckpointKeyClass, ClassId::state_CheckpointKey, CheckpointKey> {
  static void define(TypeDef& t);
};
// Read-only to construct from Python's side: `define` registers no constructor, so instances have
// to come from native code.
struct CheckpointMetaClass : PyClass<CheckpointMetaClass, ClassId::state_CheckpointMeta, CheckpointMeta> {
  static void define(TypeDef& t);
};
// Also without a constructor. It holds the whole key as one member, unlike `CheckpointMeta`, which
// keeps the key's parts as separate fields.
struct SnapshotClass : PyClass<SnapshotClass, ClassId::state_Snapshot, Snapshot> {
  static void define(TypeDef& t);
};

// A reducer without settings: constructor "()", shown as "Name()".
template <ClassId Id, class R>
struct ReducerClass : PyClass<ReducerClass<Id, R>, Id, knowledge::StateReducerHandle> {
  // Returns the shared base handle, not `R`, because that is the payload type of each reducer
  // class. The concrete reducer is fixed by the template argument alone.
  static knowledge::StateReducerHandle make() { return std::make_shared<R>(); }
  // Ignores the instance, since a reducer has no settings to show. The name comes from the class
  // table, so it follows the registered name.
  static std::string show(const knowledge::StateReducerHandle&) { return std::string(class_spec(Id).name) + "()"; }
  static void define(TypeDef& raw) {
    ClassDef<ReducerClass> t(raw);
    t.doc("()", "");
    // The type of `t` depends on the template parameters, so `template` is needed for the compiler
    // to read `<` as an argument list. The same holds for `repr` below.
    t.template init<&make>({});
    t.template repr<&show>();
  }
};

using LastWriteWinsClass = ReducerClass<ClassId::state_LastWriteWins, knowledge::LastWriteWins>;
using AppendListClass = ReducerClass<ClassId::state_AppendList, knowledge::AppendList>;
using AppendMessagesClass = ReducerClass<ClassId::state_AppendMessages, knowledge::AppendMessages>;
using MergeMapClass = ReducerClass<ClassId::state_MergeMap, knowledge::MergeMap>;
using MaxByTimestampClass = ReducerClass<ClassId::state_MaxByTimestamp, knowledge::MaxByTimestamp>;

// Holds the general handle, so one Python class can stand for any backend.
struct CheckpointerClass : PyClass<CheckpointerClass, ClassId::state_Checkpointer, knowledge::CheckpointerHandle> {
  static void define(TypeDef& t);
};
// Keeps the concrete pointer because `size()` is called on it directly.
struct InMemoryCheckpointerClass
    : PyClass<InMemoryCheckpointerClass, ClassId::state_InMemoryCheckpointer,
              std::shared_ptr<knowledge::InMemoryCheckpointer>> {
  static void define(TypeDef& t);
};

// ---- records ----------------------------------------------------------------------------------

CheckpointKey key_new(std::string workflow_id, std::string run_id, std::uint64_t super_step) {
  return CheckpointKey{std::move(workflow_id), std::move(run_id), super_step};
}

// Takes the three parts rather than a `CheckpointKey`, so that `CheckpointMeta`, which has no key
// member, can use it too. Quoting the two names keeps a comma or space inside them from blurring
// the fields.
std::string key_text(const std::string& workflow, const std::string& run, std::uint64_t step) {
  return fmt::format("workflow={}, run={}, super_step={}", quoted(workflow), quoted(run), step);
}
std::string key_repr(const CheckpointKey& k) {
  return "CheckpointKey(" + key_text(k.workflow_id, k.run_id, k.super_step) + ")";
}
// Adds the time after the shared part: step 3 at 1700 ends in `super_step=3, ts=1700)`.
std::string meta_repr(const CheckpointMeta& m) {
  return fmt::format("CheckpointMeta({}, ts={})", key_text(m.workflow_id, m.run_id, m.super_step), m.timestamp_ms);
}
// Shows only the key; the label, the time and the values are left out, so the text stays short
// however much state is stored.
std::string snapshot_repr(const Snapshot& s) {
  return "Snapshot(" + key_text(s.key.workflow_id, s.key.run_id, s.key.super_step) + ")";
}

// Returns a copy, so the key object in Python stays valid without the snapshot and is independent
// of it.
Obj<CheckpointKeyClass> snapshot_key(const Snapshot& s) { return {s.key}; }
// Sorted by key, as a JSON object keeps its members.
Json snapshot_values(const Snapshot& s) { return Json(s.values); }

// ---- checkpointers ----------------------------------------------------------------------------

std::string checkpointer_repr(const knowledge::CheckpointerHandle&) { return "Checkpointer(handle)"; }

// Each call creates a separate, empty store; two instances share no checkpoints.
std::shared_ptr<knowledge::InMemoryCheckpointer> in_memory_new() {
  return std::make_shared<knowledge::InMemoryCheckpointer>();
}
std::uint64_t in_memory_len(const std::shared_ptr<knowledge::InMemoryCheckpointer>& c) { return c->size(); }
// Derived from the same `size()` as `len`, so there is no separate flag to keep in step.
bool in_memory_is_empty(const std::shared_ptr<knowledge::InMemoryCheckpointer>& c) { return c->size() == 0; }
std::string in_memory_repr(const std::shared_ptr<knowledge::InMemoryCheckpointer>& c) {
  return fmt::format("InMemoryCheckpointer(len={})", c->size());
}

// Creates the same kind of store as `InMemoryCheckpointer()`, but hands it out behind the general
// handle. Python therefore sees a `Checkpointer`, which has no `len` or `is_empty`.
Obj<CheckpointerClass> in_memory_checkpointer() { return {std::make_shared<knowledge::InMemoryCheckpointer>()}; }

// The parameter is unnamed because it is not used, yet it is still converted: a wrong argument
// type fails on the argument before NotImplementedError is reached.
PyObject* sqlite_checkpointer(std::string) {
  return raise(PyExc_NotImplementedError,
               "sqlite_checkpointer requires building nuvro-agents-py-bindings with --features state-sqlite");
}
// Behaves like `sqlite_checkpointer`: the name exists so that callers get an explanation instead
// of an AttributeError.
PyObject* postgres_checkpointer(std::string) {
  return raise(PyExc_NotImplementedError,
               "postgres_checkpointer requires building nuvro-agents-py-bindings with --features state-postgres");
}

// Needs static storage, because the function objects made from it keep pointing at its entries for
// as long as they live.
PyMethodDef g_state_functions[] = {
    function<&in_memory_checkpointer>(
        "in_memory_checkpointer", {},
        "in_memory_checkpointer()\n--\n\n"
        "In-memory checkpointer, returned as the shared `Checkpointer` dyn\n"
        "handle so it interoperates with the sqlite/postgres variants below."),
    function<&sqlite_checkpointer>(
        "sqlite_checkpointer", {"path"},
        "sqlite_checkpointer(path)\n--\n\n"
        "SQLite-backed checkpointer.\n\n"
        "Requires building nuvro-agents-py-bindings with `--features state-sqlite`,\n"
        "which forwards to `nuvro-agents-state/sqlite`. Without the feature, this\n"
        "raises `NotImplementedError`."),
    function<&postgres_checkpointer>(
        "postgres_checkpointer", {"dsn"},
        "postgres_checkpointer(dsn)\n--\n\n"
        "Postgres-backed checkpointer.\n\n"
        "Requires building nuvro-agents-py-bindings with `--features state-postgres`,\n"
        "which forwards to `nuvro-agents-state/postgres`. Without the feature, this\n"
        "raises `NotImplementedError`."),
};

}  // namespace

void CheckpointKeyClass::define(TypeDef& raw) {
  ClassDef<CheckpointKeyClass> t(raw);
  t.doc("(workflow_id, run_id, super_step)", "");
  // The names map by position to the parameters of `key_new`. The first two are both strings, so
  // swapping them would compile and silently exchange workflow and run.
  t.init<&key_new>({"workflow_id", "run_id", "super_step"});
  t.field<&CheckpointKey::workflow_id>("workflow_id");
  t.field<&CheckpointKey::run_id>("run_id");
  t.field<&CheckpointKey::super_step>("super_step");
  t.repr<&key_repr>();
}

void CheckpointMetaClass::define(TypeDef& raw) {
  ClassDef<CheckpointMetaClass> t(raw);
  t.doc(nullptr, "");
  t.field<&CheckpointMeta::workflow_id>("workflow_id");
  t.field<&CheckpointMeta::run_id>("run_id");
  t.field<&CheckpointMeta::super_step>("super_step");
  t.field<&CheckpointMeta::timestamp_ms>("timestamp_ms");
  t.repr<&meta_repr>();
}

void SnapshotClass::define(TypeDef& raw) {
  ClassDef<SnapshotClass> t(raw);
  t.doc(nullptr, "");
  // A getter, because the nested key has to be wrapped in its own Python class.
  t.getter<&snapshot_key>("key");
  t.field<&Snapshot::label>("label");
  t.field<&Snapshot::timestamp_ms>("timestamp_ms");
  // A method rather than a field: each call builds a fresh JSON value from the snapshot, so
  // callers that read several entries should keep the result.
  t.def<&snapshot_values>("values", {}, "values($self)\n--\n\n");
  t.repr<&snapshot_repr>();
}

// Only `repr` is offered, so Python can pass the handle around but not look inside it.
void CheckpointerClass::define(TypeDef& raw) {
  ClassDef<CheckpointerClass> t(raw);
  t.doc(nullptr, "");
  t.repr<&checkpointer_repr>();
}

void InMemoryCheckpointerClass::define(TypeDef& raw) {
  ClassDef<InMemoryCheckpointerClass> t(raw);
  t.doc("()", "");
  t.init<&in_memory_new>({});
  // An ordinary method, not the length slot, so Python code writes `c.len()` and not `len(c)`.
  t.def<&in_memory_len>("len", {}, "len($self)\n--\n\n");
  t.def<&in_memory_is_empty>("is_empty", {}, "is_empty($self)\n--\n\n");
  t.repr<&in_memory_repr>();
}

// Each template alias needs its own `add_class` call here, as defining the alias alone does not
// make the reducer visible in Python.
int register_state_module(PyObject* parent) {
  Ref m = new_submodule("state");
  if (!m) return -1;
  if (add_class<CheckpointKeyClass>(m.get()) < 0 || add_class<CheckpointMetaClass>(m.get()) < 0 ||
      add_class<SnapshotClass>(m.get()) < 0 || add_class<LastWriteWinsClass>(m.get()) < 0 ||
      add_class<AppendListClass>(m.get()) < 0 || add_class<AppendMessagesClass>(m.get()) < 0 ||
      add_class<MergeMapClass>(m.get()) < 0 || add_class<MaxByTimestampClass>(m.get()) < 0 ||
      add_class<CheckpointerClass>(m.get()) < 0 || add_class<InMemoryCheckpointerClass>(m.get()) < 0)
    return -1;
  // Reached only when all the classes were added. On failure the unattached module is released by
  // `Ref`, and the parent stays as it was.
  if (add_functions(m.get(), g_state_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
