// The `workflow` submodule: workflows described as dicts over registered Python objects.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/pyclass.hpp"
#include "bindings/catalogue/submodule.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/gil.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/workflow.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/siphash.hpp"
#include "engine/base/text.hpp"
#include "engine/workflow/workflow.hpp"

namespace nuvro::py {

namespace {

// ---- registries ------------------------------------------------------------------------------

template <class Ref_>
struct Registry {
  // Readers take the lock shared and writers take it exclusively. Nothing that can run Python code
  // should happen while it is held, since such code could call back into registration and wait on
  // the same lock.
  std::shared_mutex m;
  // At most one entry per key; registering a key again replaces the former entry.
  std::map<std::string, Ref_> entries;
};

// Allocated once on first use and never deleted, so no static destructor drops references to
// Python objects at process exit, when the interpreter may already be gone.
Registry<agent::CallableRef>& callables() {
  static auto* r = new Registry<agent::CallableRef>();
  return *r;
}
Registry<workflow::PredicateRef>& predicates() {
  static auto* r = new Registry<workflow::PredicateRef>();
  return *r;
}

// The replaced entry is released after unlocking: its target's __del__ may register again.
template <class R, class V>
void put(Registry<R>& reg, std::string key, V value) {
  R old;
  {
    std::unique_lock lk(reg.m);
    // A new key gets an empty slot here, so the exchange yields an empty old value and there is
    // nothing to release; a known key yields the former entry.
    auto& slot = reg.entries[std::move(key)];
    old = std::exchange(slot, std::move(value));
  }
}

template <class R>
std::size_t clear(Registry<R>& reg) {
  std::size_t n;
  {
    std::shared_lock lk(reg.m);
    n = reg.entries.size();
  }
  // Declared outside the locked block so that the entries die when the function returns, after the
  // unlock. The swap itself runs no Python code, while destroying the entries may.
  std::map<std::string, R> gone;
  {
    std::unique_lock lk(reg.m);
    gone.swap(reg.entries);
  }
  return n;
}

// The returned map is copied before the lock is released, so callers can search it without
// locking. Later registrations do not show up in it.
template <class R>
std::map<std::string, R> snapshot(Registry<R>& reg) {
  std::shared_lock lk(reg.m);
  return reg.entries;
}

// The key is needed twice, as the callable's label and as the map key, so it is copied before
// being moved. The wrapper is built before put takes the lock.
void register_workflow_callable(std::string key, PyObject* target) {
  std::string label = key;
  auto c = make_workflow_callable(std::move(label), share(PyHandle::borrow(target)));
  put(callables(), std::move(key), std::move(c));
}

void register_workflow_predicate(std::string key, PyObject* target) {
  put(predicates(), std::move(key), make_workflow_predicate(share(PyHandle::borrow(target))));
}

// The registries are emptied one after the other, each under its own lock, so another thread can
// see the callables gone while the predicates are still there.
std::uint64_t clear_workflow_registries() {
  std::size_t n = clear(callables());
  return n + clear(predicates());
}

// In each doc string CPython reads the part before the "--" line as the text signature shown by
// help() and inspect.
PyMethodDef g_workflow_functions[] = {
    function<&register_workflow_callable>("register_workflow_callable", {"key", "target"},
                                          "register_workflow_callable(key, target)\n--\n\n"),
    function<&register_workflow_predicate>("register_workflow_predicate", {"key", "target"},
                                           "register_workflow_predicate(key, target)\n--\n\n"),
    function<&clear_workflow_registries>("clear_workflow_registries", {},
                                         "clear_workflow_registries()\n--\n\n"),
};

// ---- StepKind --------------------------------------------------------------------------------

struct StepKindValue {
  // One of the names in kKinds: kind_new rejects other text and kind_of takes its value from that
  // table.
  std::string name;
  bool operator==(const StepKindValue&) const = default;
};

}  // namespace

struct StepKindClass : PyClass<StepKindClass, ClassId::workflow_StepKind, StepKindValue> {
  // Equality compares the name alone, so the hash must be built from the name alone too; equal
  // values then hash alike, as dict and set lookups need.
  static Py_hash_t hash(const StepKindValue& v) { return Py_hash_t(identifier_hash(v.name)); }
  static void define(TypeDef& t);
};

// The Python object holds the finished graph. runner_run takes it as const, so a run does not
// replace the graph held by the runner.
struct WorkflowRunnerClass : PyClass<WorkflowRunnerClass, ClassId::workflow_WorkflowRunner, workflow::GraphRef> {
  static void define(TypeDef& t);
};

namespace {

// The order matters: StepKindClass::define picks entries by index, so kind_of<3> gives "loop" for
// the Python method loop_. Moving an entry without changing those indexes would make a method
// return the wrong kind.
constexpr const char* kKinds[] = {"invoke", "branch", "parallel", "loop", "map", "human"};

PyResult<StepKindValue> kind_new(std::string name) {
  for (const char* k : kKinds)
    if (name == k) return StepKindValue{name};
  PyErr_SetString(PyExc_ValueError, ("unknown step kind: " + nuvro::quoted(name)).c_str());
  return raised();
}
template <int I>
Obj<StepKindClass> kind_of() {
  return {StepKindValue{kKinds[I]}};
}
const std::string& kind_name(const StepKindValue& v) { return v.name; }
std::string kind_repr(const StepKindValue& v) { return "StepKind(" + nuvro::quoted(v.name) + ")"; }

// ---- WorkflowRunner ----------------------------------------------------------------------------

// Python raises KeyError(text) with the text as its only argument.
PyObject* key_error(const std::string& text) {
  Ref t = Ref::steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
  // If the string could not be made, its own exception is already set and is left in place; the
  // null return is right in both cases.
  if (t) PyErr_SetObject(PyExc_KeyError, t.get());
  return nullptr;
}
PyObject* value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// A required str member: KeyError `missing` when absent, the conversion TypeError when not str.
bool member(PyObject* dict, const char* name, const std::string& missing, std::string& out) {
  // The result is a borrowed reference, valid while the dict keeps the item, so the text is
  // converted into the caller's string at once.
  PyObject* v = PyDict_GetItemString(dict, name);
  if (!v) {
    // A null can also mean that the lookup itself failed. That exception is kept and not covered
    // by the KeyError.
    if (!PyErr_Occurred()) key_error(missing);
    return false;
  }
  return convert(v, out);
}

// Checks run in a fixed order and the first failure decides the exception: an empty dict reports
// the missing 'id', never 'entry' or 'steps'. Each failing path sets a Python exception before
// returning raised().
PyResult<Obj<WorkflowRunnerClass>> runner_from_dict(DictArg spec_arg) {
  PyObject* spec = spec_arg.dict;
  std::string id, entry;
  if (!member(spec, "id", "workflow spec: missing 'id'", id)) return raised();
  if (!member(spec, "entry", "workflow spec: missing 'entry'", entry)) return raised();
  PyObject* steps = PyDict_GetItemString(spec, "steps");
  if (!steps) return (key_error("workflow spec: missing 'steps'"), raised());
  if (!PyDict_Check(steps)) return (value_error("workflow spec: 'steps' must be a dict"), raised());

  // Copies: no registry lock is held while Python code runs below.
  auto calls = snapshot(callables());
  auto preds = snapshot(predicates());
  workflow::WorkflowGraphBuilder b(entry);
  PyObject *k, *v;
  // PyDict_Next keeps its place in pos, which must start at 0 and not be changed here. The key and
  // value it gives are borrowed from the dict.
  Py_ssize_t pos = 0;
  while (PyDict_Next(steps, &pos, &k, &v)) {
    std::string sid;
    if (!convert(k, sid)) return raised();
    const std::string q = nuvro::quoted(sid);
    if (!PyDict_Check(v)) return (value_error("workflow spec: step " + q + " must map to a dict"), raised());
    std::string kind;
    if (!member(v, "kind", "workflow spec: step " + q + " missing 'kind'", kind)) return raised();
    if (kind == "invoke") {
      std::string key;
      if (!member(v, "callable_key", "workflow spec: invoke step " + q + " missing 'callable_key'", key))
        return raised();
      auto it = calls.find(key);
      if (it == calls.end()) return (key_error("no workflow callable registered with key " + nuvro::quoted(key)), raised());
      // The graph takes its reference from the snapshot. Registering the key again or clearing the
      // registry later changes the registry's slot, not the step built here.
      b.add_step(sid, workflow::Invoke{it->second});
    } else if (kind == "branch") {
      std::string key, t, f;
      // The prefix ends in an open quote that each suffix closes: adding "if_true'" gives a
      // message ending in missing 'if_true'. The || chain stops at the first member that fails, so
      // only one exception is set.
      const std::string pre = "workflow spec: branch step " + q + " missing '";
      if (!member(v, "predicate_key", pre + "predicate_key'", key) || !member(v, "if_true", pre + "if_true'", t) ||
          !member(v, "if_false", pre + "if_false'", f))
        return raised();
      auto it = preds.find(key);
      if (it == preds.end()) return (key_error("no workflow predicate registered with key " + nuvro::quoted(key)), raised());
      // The targets are passed on as plain names, so a branch may point to a step that comes later
      // in the dict.
      b.add_step(sid, workflow::Branch{t, f, it->second});
    } else if (kind == "parallel" || kind == "loop" || kind == "map" || kind == "human") {
      return (value_error("step kind " + nuvro::quoted(kind) + " not yet supported in Python wrapper (Phase C v0)"), raised());
    } else {
      return (value_error("unknown step kind " + nuvro::quoted(kind)), raised());
    }
  }
  // Edges are optional: an absent key leaves the graph without added edges, while a failed lookup
  // is reported below. A present value must be a list, so None is a ValueError.
  if (PyObject* edges = PyDict_GetItemString(spec, "edges")) {
    if (!PyList_Check(edges)) return (value_error("workflow spec: 'edges' must be a list of [from, to] pairs"), raised());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(edges); ++i) {
      PyObject* e = PyList_GET_ITEM(edges, i);
      // Only lists count as pairs: ["a", "b"] adds an edge from a to b, while the tuple ("a", "b")
      // is a ValueError.
      if (!PyList_Check(e)) return (value_error("workflow spec: each edge must be a [from, to] pair"), raised());
      if (PyList_GET_SIZE(e) != 2)
        return (value_error("workflow spec: each edge must be a 2-element [from, to] pair"), raised());
      std::string from, to;
      if (!convert(PyList_GET_ITEM(e, 0), from) || !convert(PyList_GET_ITEM(e, 1), to)) return raised();
      b.add_edge(std::move(from), std::move(to));
    }
  } else if (PyErr_Occurred()) {
    return raised();
  }
  // Building consumes the builder, so it comes after the last step and edge. The event log is
  // created here as part of building the runner.
  return Obj<WorkflowRunnerClass>{std::move(b).build(id, workflow::InMemoryWorkflowEventLog::create())};
}

PyObject* runner_run(const workflow::GraphRef& g, PyObject* input) {
  // The input is converted before the run is created, so a value that cannot become JSON raises
  // from run() itself and not from the awaitable. Engine errors during the run come out of the
  // awaitable as WorkflowError.
  std::optional<Json> in = py_to_json(input);
  if (!in) return nullptr;
  return future_into_py(
      workflow::run(g, std::move(*in)), [](Json&& v) { return json_to_py(v); },
      [](const CoreError& e) { return raise_core_error_as(Exc::WorkflowError, e); });
}

}  // namespace

void StepKindClass::define(TypeDef& raw) {
  ClassDef<StepKindClass> t(raw);
  t.doc("(name)", "");
  t.init<&kind_new>({"name"});
  t.def_static<&kind_of<0>>("invoke", {}, "invoke()\n--\n\n");
  t.def_static<&kind_of<1>>("branch", {}, "branch()\n--\n\n");
  t.def_static<&kind_of<2>>("parallel", {}, "parallel()\n--\n\n");
  t.def_static<&kind_of<3>>("loop_", {}, "loop_()\n--\n\n");
  t.def_static<&kind_of<4>>("map", {}, "map()\n--\n\n");
  t.def_static<&kind_of<5>>("human", {}, "human()\n--\n\n");
  t.getter<&kind_name>("name");
  t.repr<&kind_repr>();
}

void WorkflowRunnerClass::define(TypeDef& raw) {
  ClassDef<WorkflowRunnerClass> t(raw);
  // No init is declared here, unlike StepKind; runners are made by from_dict.
  t.doc(nullptr, "");
  t.def_static<&runner_from_dict>(
      "from_dict", {"spec"},
      "from_dict(spec)\n--\n\n"
      "Build a workflow from a Python dict-shaped DAG description.\n\n"
      "    {\n"
      "        \"id\": \"wf-xxx\",\n"
      "        \"entry\": \"step_a\",\n"
      "        \"steps\": {\n"
      "            \"step_a\": {\"kind\": \"invoke\", \"callable_key\": \"echo\"},\n"
      "            \"step_b\": {\"kind\": \"branch\", \"predicate_key\": \"is_even\",\n"
      "                       \"if_true\": \"step_c\", \"if_false\": \"step_d\"},\n"
      "        },\n"
      "        \"edges\": [[\"step_a\", \"step_b\"]],\n"
      "    }\n\n"
      "The kinds parallel, loop, map and human raise `ValueError` for now.");
  t.def<&runner_run>("run", {"input"},
                     "run($self, input)\n--\n\n"
                     "Run the workflow with a JSON-serializable input. Returns a\n"
                     "Python awaitable that resolves to the final step output (also\n"
                     "JSON-serializable).");
}

int register_workflow_module(PyObject* parent) {
  Ref m = new_submodule("workflow");
  if (!m) return -1;
  if (add_class<StepKindClass>(m.get()) < 0 || add_class<WorkflowRunnerClass>(m.get()) < 0) return -1;
  // Classes and functions go in before the module is attached, so a failure on the way returns -1
  // with the parent not yet holding a half-filled submodule through attach_submodule.
  if (add_functions(m.get(), g_workflow_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
