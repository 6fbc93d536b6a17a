// The host's file tools: skill authoring and curation, and checkpoint branches. Added to the
// `host` submodule at their registration steps by add_host_tools.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/json_values.hpp"
#include "bindings/classes/host.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/clock.hpp"
#include "engine/host/branches.hpp"
#include "engine/host/cron.hpp"
#include "engine/host/event_log.hpp"
#include "engine/host/hooks.hpp"
#include "bindings/frame/host_wait.hpp"
#include "bindings/frame/interruptible.hpp"
#include "engine/host/skills_curation.hpp"

namespace nuvro::py {

namespace fsys = std::filesystem;
using host::AgentPaths;
using host::Checkpoint;
using host::HostResult;
using host::SkillDefinition;
using host::SkillProposal;
using host::SkillValidationReport;

// Each binding struct in this group pairs an engine type with a ClassId and leaves its Python
// members to define. The type becomes visible in the module when add_host_tools passes the struct
// to add_class, so a new struct needs a define and a registration step as well.
struct SkillValidationReportClass
    : PyClass<SkillValidationReportClass, ClassId::host_SkillValidationReport, SkillValidationReport> {
  static void define(TypeDef& t);
};
struct SkillProposalClass : PyClass<SkillProposalClass, ClassId::host_SkillProposal, SkillProposal> {
  static void define(TypeDef& t);
};
// Python has no constructor for this one. Instances come from write_checkpoint, latest_checkpoint
// and fork_branch, which wrap what the engine returns.
struct CheckpointClass : PyClass<CheckpointClass, ClassId::host_Checkpoint, Checkpoint> {
  static void define(TypeDef& t);
};
struct CronEntryClass : PyClass<CronEntryClass, ClassId::host_CronEntry, host::CronEntry> {
  static void define(TypeDef& t);
};
// Built from the engine's results by scheduler_fire_due; define gives it no init, so Python code
// can read one but not make one.
struct CronFireResultClass : PyClass<CronFireResultClass, ClassId::host_CronFireResult, host::CronFireResult> {
  static void define(TypeDef& t);
};
struct HookResultClass : PyClass<HookResultClass, ClassId::host_HookResult, host::HookResult> {
  static void define(TypeDef& t);
};
// Copies share one registry.
struct HookRegistryClass : PyClass<HookRegistryClass, ClassId::host_HookRegistry, host::HookRegistry> {
  static void define(TypeDef& t);
};
struct HookDispatcherClass : PyClass<HookDispatcherClass, ClassId::host_HookDispatcher, host::HookDispatcher> {
  static void define(TypeDef& t);
};
struct EventRecordClass : PyClass<EventRecordClass, ClassId::host_EventRecord, host::EventRecord> {
  static void define(TypeDef& t);
};
// The append lock belongs to the object (copies share it).
struct EventLogClass : PyClass<EventLogClass, ClassId::host_EventLog, host::EventLog> {
  static void define(TypeDef& t);
};
// Copies share one scheduler state.
struct SchedulerClass : PyClass<SchedulerClass, ClassId::host_Scheduler, host::Scheduler> {
  static void define(TypeDef& t);
};

namespace {

// PyList_SET_ITEM takes over the reference to p, so p is not released here. An early return is
// fine with the list half filled: Ref drops the list, and list deallocation skips slots that are
// still null.
PyObject* path_list(const std::vector<fsys::path>& paths) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(paths.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    PyObject* p = path_to_py(paths[i]);
    if (!p) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), p);
  }
  return list.release();
}

// The error must be tested first, because *r may be read only when the result holds a value.
// Callers return the outcome straight to Python, so both paths end in a PyObject pointer.
PyObject* path_list_result(HostResult<std::vector<fsys::path>> r) {
  if (!r) return host_error_to_py(r.error());
  return path_list(*r);
}

// Maps a JSON null to an absent value, for engine calls that take an optional. Other values pass
// through unchanged, including 0, an empty string and an empty object.
std::optional<Json> present(Json j) {
  if (j.is_null()) return std::nullopt;
  return j;
}

// ---- skills ---------------------------------------------------------------------------------

bool report_ok(const SkillValidationReport& r) { return r.ok(); }

// Leaving out keywords or tool_overlay gives the same proposal as passing an empty list, since
// both end as an empty vector. An omitted priority becomes 5 through the Or wrapper, while
// rationale and success_rate stay optional in the engine type.
SkillProposal proposal_new(std::string agent_id, std::string skill_id, std::string name, std::string body,
                           std::optional<std::vector<std::string>> keywords,
                           std::optional<std::vector<std::string>> tool_overlay, Or<std::uint8_t, 5> priority,
                           std::optional<std::string> rationale, std::optional<double> success_rate) {
  // Aggregate initialisation goes by position, so these values must follow the declaration order
  // of SkillProposal's members. Two neighbours of the same type, such as name and body, could be
  // swapped without a compile error.
  return SkillProposal{std::move(agent_id),          std::move(skill_id),
                       std::move(name),              std::move(body),
                       std::move(keywords).value_or(std::vector<std::string>{}),
                       std::move(tool_overlay).value_or(std::vector<std::string>{}),
                       priority.value,               std::move(rationale),
                       success_rate};
}
std::string proposal_to_markdown(const SkillProposal& p) { return p.to_markdown(); }

// Missing keywords are passed on as an empty vector, so the engine does not see the difference
// between none given and an empty list.
HostResult<fsys::path> scaffold_skill_fn(Val<AgentPathsClass> paths, std::string skill_id, std::string name,
                                         Or<std::uint8_t, 5> priority,
                                         std::optional<std::vector<std::string>> keywords) {
  return host::skills::scaffold_skill(paths.value, skill_id, name, priority.value,
                                      keywords.value_or(std::vector<std::string>{}));
}

// There are two levels of outcome. A failure in r fails the whole call, while trouble found in a
// single skill travels inside its report, through errors, warnings and ok.
HostResult<std::vector<Obj<SkillValidationReportClass>>> validate_skills_fn(Val<AgentPathsClass> paths) {
  auto r = host::skills::validate_skills(paths.value);
  if (!r) return host::fail(std::move(r.error()));
  std::vector<Obj<SkillValidationReportClass>> out;
  for (auto& report : *r) out.push_back(Obj<SkillValidationReportClass>{std::move(report)});
  return out;
}

// Unwraps the Python arguments into plain engine values, runs the selection on them and wraps the
// chosen ones again. The order of the engine's result is kept. The returned objects are newly made
// wrappers, so callers should not expect identity with the objects they passed in.
std::vector<Obj<SkillDefinitionClass>> select_skills_for_fn(std::vector<Val<SkillDefinitionClass>> skills,
                                                            std::string user_message) {
  std::vector<SkillDefinition> in;
  in.reserve(skills.size());
  // Copies the definition, so the engine works on its own vector and not on the argument wrappers.
  for (auto& s : skills) in.push_back(s.value);
  std::vector<Obj<SkillDefinitionClass>> out;
  for (auto& s : host::skills::select_skills_for(in, user_message)) out.push_back(Obj<SkillDefinitionClass>{std::move(s)});
  return out;
}

// The wait for another promoter lets the interpreter go, and Ctrl-C ends it unpromoted.
PyResult<HostResult<fsys::path>> promote_proposal_fn(Val<AgentPathsClass> paths, Val<SkillProposalClass> proposal,
                                                     std::size_t history_limit) {
  // The lambda captures paths, proposal and history_limit by reference, which holds because they
  // are parameters that live until this function returns. The stop callback is handed to the
  // engine so that it can poll for an interrupt while it waits.
  auto r = run_interruptible([&](const std::function<bool()>& stop) {
    return host::curator::promote_proposal(paths.value, proposal.value, history_limit, stop);
  });
  // Two results are nested here. An empty outer one means a Python exception is already pending,
  // which raised() reports. Otherwise the inner HostResult is handed on as it is, whether it holds
  // a path or an engine error.
  if (!r) return raised();
  return std::move(*r);
}
HostResult<fsys::path> write_proposal_fn(Val<AgentPathsClass> paths, Val<SkillProposalClass> proposal) {
  return host::curator::write_proposal(paths.value, proposal.value);
}
HostResult<bool> reject_proposal_fn(Val<AgentPathsClass> paths, std::string skill_id) {
  return host::curator::reject_proposal(paths.value, skill_id);
}
// Has three outcomes: an engine error, a path, or an empty optional that reaches Python as None.
// Callers must therefore check for None even when no exception was raised.
HostResult<std::optional<fsys::path>> revert_skill_fn(Val<AgentPathsClass> paths, std::string skill_id) {
  return host::curator::revert_skill(paths.value, skill_id);
}
HostResult<std::vector<std::string>> list_proposals_fn(Val<AgentPathsClass> paths) {
  return host::curator::list_proposals(paths.value);
}
PyObject* list_history_fn(Val<AgentPathsClass> paths, std::string skill_id) {
  return path_list_result(host::curator::list_history(paths.value, skill_id));
}

// ---- branches -------------------------------------------------------------------------------

Json checkpoint_memory(const Checkpoint& c) { return c.working_memory; }
// The reverse of present: an absent head is shown as a JSON null, so Python code reads the
// attribute without a separate test for whether it was set.
Json checkpoint_thread_head(const Checkpoint& c) { return c.thread_head.value_or(Json()); }
std::optional<fsys::path> checkpoint_path(const Checkpoint& c) { return c.path; }

// Lifts an engine checkpoint into its Python wrapper type and moves an error across unchanged.
// write_checkpoint_fn and fork_branch_fn share it; latest_checkpoint_fn cannot, because its value
// is also optional.
HostResult<Obj<CheckpointClass>> wrap(HostResult<Checkpoint> r) {
  if (!r) return host::fail(std::move(r.error()));
  return Obj<CheckpointClass>{std::move(*r)};
}

HostResult<Obj<CheckpointClass>> write_checkpoint_fn(Val<AgentPathsClass> paths, std::string branch_id,
                                                     Json working_memory, Json thread_head,
                                                     std::optional<std::string> parent_branch) {
  // A null thread_head goes through present and is stored as no head at all, not as a head whose
  // value is null. An omitted parent_branch stays an empty optional.
  return wrap(host::branching::write_checkpoint(paths.value, branch_id, std::move(working_memory),
                                                present(std::move(thread_head)), std::move(parent_branch)));
}
// Keeps apart a failed lookup and a branch without a checkpoint: the first is an error, the second
// a successful result holding an empty optional.
HostResult<std::optional<Obj<CheckpointClass>>> latest_checkpoint_fn(Val<AgentPathsClass> paths,
                                                                     std::string branch_id) {
  auto r = host::branching::latest_checkpoint(paths.value, branch_id);
  if (!r) return host::fail(std::move(r.error()));
  if (!*r) return std::optional<Obj<CheckpointClass>>{};
  // The first dereference opens the HostResult and the second the optional inside it. Both were
  // tested above, and the order of those tests matters, since the optional exists only when the
  // result succeeded.
  return std::optional<Obj<CheckpointClass>>{Obj<CheckpointClass>{std::move(**r)}};
}
HostResult<Obj<CheckpointClass>> fork_branch_fn(Val<AgentPathsClass> paths, std::string source, std::string new_branch) {
  return wrap(host::branching::fork_branch(paths.value, source, new_branch));
}
HostResult<std::string> current_branch_fn(Val<AgentPathsClass> paths) {
  return host::branching::current_branch(paths.value);
}
HostResult<void> switch_branch_fn(Val<AgentPathsClass> paths, std::string branch_id) {
  return host::branching::switch_branch(paths.value, branch_id);
}
// The rule on which branches may go is the engine's; force is only passed along and nothing is
// checked here.
HostResult<void> delete_branch_fn(Val<AgentPathsClass> paths, std::string branch_id, bool force) {
  return host::branching::delete_branch(paths.value, branch_id, force);
}
HostResult<std::vector<std::string>> list_branches_fn(Val<AgentPathsClass> paths) {
  return host::branching::list_branches(paths.value);
}
PyObject* list_checkpoints_fn(Val<AgentPathsClass> paths, std::string branch_id) {
  return path_list_result(host::branching::list_checkpoints(paths.value, branch_id));
}
HostResult<std::size_t> prune_branch_fn(Val<AgentPathsClass> paths, std::string branch_id, std::size_t keep) {
  return host::branching::prune_branch(paths.value, branch_id, keep);
}

// Sets d[key] = value, stealing the value; false with the error set when it is missing.
bool put(PyObject* d, const char* key, PyObject* value) {
  // PyDict_SetItemString adds its own reference, so v releases ours on return in both outcomes.
  // For a null value the && stops before the dict call, which keeps the exception from the failed
  // creation. Callers can therefore nest a creating call directly in the argument.
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

// Builds each string from pointer and length, so embedded zero bytes survive. Text that is not
// valid UTF-8 makes the creation fail, and the null return then carries Python's decode error.
PyObject* str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(items[i].data(), Py_ssize_t(items[i].size()));
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), s);
  }
  return list.release();
}

// Returns a dict with the lists added_keys, removed_keys and changed_keys. A changed entry is
// itself a dict: a key n that went from 1 to 2 appears as key "n", a 1 and b 2.
PyObject* diff_branches_fn(Val<AgentPathsClass> paths, std::string a, std::string b) {
  auto r = host::branching::diff_branches(paths.value, a, b);
  if (!r) return host_error_to_py(r.error());
  // Starts empty and grows by PyList_Append, which takes its own reference, unlike PyList_SET_ITEM
  // in the helpers above. That is why entry stays owned by its Ref and is dropped after each
  // round.
  Ref changed = Ref::steal(PyList_New(0));
  if (!changed) return nullptr;
  for (const auto& c : r->changed_keys) {
    Ref entry = Ref::steal(PyDict_New());
    // The || chain stops at the first failure, so no later value is created while an exception is
    // pending. Dropping entry and changed on the way out frees whatever was already built.
    if (!entry || !put(entry.get(), "key", PyUnicode_FromStringAndSize(c.key.data(), Py_ssize_t(c.key.size()))) ||
        !put(entry.get(), "a", json_to_py(c.a)) || !put(entry.get(), "b", json_to_py(c.b)) ||
        PyList_Append(changed.get(), entry.get()) != 0)
      return nullptr;
  }
  Ref d = Ref::steal(PyDict_New());
  // changed.release() is evaluated only when the earlier puts succeeded. If one of them fails, the
  // Ref still owns the list and frees it; once released, put owns it.
  if (!d || !put(d.get(), "added_keys", str_list(r->added_keys)) ||
      !put(d.get(), "removed_keys", str_list(r->removed_keys)) || !put(d.get(), "changed_keys", changed.release()))
    return nullptr;
  return d.release();
}

// ---- schedules ------------------------------------------------------------------------------

host::CronEntry cron_entry_new(std::string id, std::string expression, Json call, Json input, Or<bool, true> enabled) {
  // A null input is turned into an empty object, so an entry made without input shows {} in its
  // input attribute. The call value gets no such treatment and is stored as given.
  if (input.is_null()) input = Json::object();
  return host::CronEntry{std::move(id), std::move(expression), std::move(call), std::move(input), enabled.value};
}
Json cron_call(const host::CronEntry& e) { return e.call; }
Json cron_input(const host::CronEntry& e) { return e.input; }
Json fire_call(const host::CronFireResult& r) { return r.call; }
Json fire_input(const host::CronFireResult& r) { return r.input; }

host::Scheduler scheduler_new() { return host::Scheduler(); }
// The scheduler is taken by const reference although the call changes its schedule. That works
// because the state is shared between copies and is not part of the handle itself.
HostResult<std::uint64_t> scheduler_register(const host::Scheduler& s, Val<CronEntryClass> entry) {
  return s.register_entry(entry.value);
}
bool scheduler_remove(const host::Scheduler& s, std::string id) { return s.remove(id); }
// Moving out of the elements assumes that s.list() returns a container of its own. If it ever
// returned a reference into the scheduler's state, this loop would empty the registered entries.
std::vector<Obj<CronEntryClass>> scheduler_list(const host::Scheduler& s) {
  std::vector<Obj<CronEntryClass>> out;
  for (auto& e : s.list()) out.push_back(Obj<CronEntryClass>{std::move(e)});
  return out;
}
// The entries are already re-armed by the time the list is returned, so a caller that drops the
// result will not see those firings again. Carrying out the reported call is the caller's job.
std::vector<Obj<CronFireResultClass>> scheduler_fire_due(const host::Scheduler& s) {
  std::vector<Obj<CronFireResultClass>> out;
  for (auto& r : s.fire_due()) out.push_back(Obj<CronFireResultClass>{std::move(r)});
  return out;
}

// A refused expression becomes a ValueError here, not the general host error. With the form given
// in the function's help text, every:5m yields 5 * 60 = 300.
PyObject* parse_expression_fn(std::string expr) {
  auto r = host::cron::parse_expression(expr);
  if (!r) return host_error_to_value_error(r.error());
  return PyLong_FromUnsignedLongLong(*r);
}
PyObject* scaffold_cron_fn(fsys::path crons_dir, std::string cron_id, std::string expression, Json call) {
  // A refused expression is a bad argument, as in parse_expression; the engine checks it again.
  if (auto interval = host::cron::parse_expression(expression); !interval)
    return host_error_to_value_error(interval.error());
  // The expression has already parsed at this point, so a failure is no longer treated as a bad
  // argument and takes the general host error mapping.
  auto written = host::cron::scaffold_cron(crons_dir, cron_id, expression, call);
  if (!written) return host_error_to_py(written.error());
  return path_to_py(*written);
}
// One failure from the engine fails the whole call; no partial list is returned.
HostResult<std::vector<Obj<CronEntryClass>>> load_crons_fn(fsys::path crons_dir) {
  auto r = host::cron::load_crons(crons_dir);
  if (!r) return host::fail(std::move(r.error()));
  std::vector<Obj<CronEntryClass>> out;
  for (auto& e : *r) out.push_back(Obj<CronEntryClass>{std::move(e)});
  return out;
}

// ---- hooks ----------------------------------------------------------------------------------

std::string result_when(const host::HookResult& r) { return std::string(host::hook_when_text(r.when)); }
// Hooks without output read as None. The test must come before the dereference, since output is
// optional.
PyObject* result_output(const host::HookResult& r) {
  if (!r.output) Py_RETURN_NONE;
  return json_to_py(*r.output);
}

// "bad when `{}`" as a ValueError; nullopt with it set.
std::optional<host::HookWhen> when_arg(const std::string& text) {
  // Registration and dispatch both parse their moment through this function, so they accept the
  // same words and refuse others with the same message. The value of raise is ignored because the
  // empty w already signals failure to the caller.
  auto w = host::parse_hook_when(text);
  if (!w) raise(PyExc_ValueError, "bad when `" + text + "`");
  return w;
}

// The name belongs to the type object and is not copied here, so use it while the object is still
// alive, as the error messages below do.
const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

host::HookRegistry registry_new() { return host::HookRegistry(); }

// Validates everything before it touches the registry: the moment, the match dict and the handler
// name are checked in that order, and register_hook comes last. A refused argument therefore
// leaves the registered hooks as they were, and with several bad arguments the first in that order
// is reported.
PyObject* registry_register_builtin(const host::HookRegistry& reg, std::string id, std::string event, std::string when,
                                    PyObject* match_, Or<std::uint64_t, 1000u> timeout_ms) {
  auto w = when_arg(when);
  if (!w) return nullptr;
  // Stays empty when match_ is left out, which arrives as a null pointer, or is given as None.
  // Both cases skip the conversion.
  std::map<std::string, Json> match;
  if (match_ && match_ != Py_None) {
    if (!PyDict_Check(match_))
      return raise(PyExc_TypeError,
                   std::string("argument 'match_': '") + type_name(match_) + "' object cannot be converted to 'PyDict'");
    // PyDict_Next hands out borrowed references, so key and value are not released. pos is the
    // iterator's own state: it must start at 0 and be left alone, and the dict must not change
    // size during the walk.
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(match_, &pos, &key, &value)) {
      if (!PyUnicode_Check(key))
        return raise(PyExc_TypeError,
                     std::string("argument 'match_': '") + type_name(key) + "' object cannot be converted to 'PyString'");
      Py_ssize_t n = 0;
      // The buffer belongs to the str object, so it is copied into a std::string below. Using the
      // length n keeps keys with embedded zero bytes whole. A key that cannot be encoded, such as
      // one with a lone surrogate, returns null with the exception set.
      const char* k = PyUnicode_AsUTF8AndSize(key, &n);
      if (!k) return nullptr;
      std::optional<Json> j = py_to_json(value);
      if (!j) return nullptr;
      match.insert_or_assign(std::string(k, std::size_t(n)), std::move(*j));
    }
  }
  auto handler = reg.builtin(id);
  if (!handler) return raise(PyExc_ValueError, "no builtin `" + id + "`");
  // The built-in's name also serves as the hook's id, which is what list_ids shows. id is copied
  // while the other values are moved, and *w can be read because it was tested at the top.
  reg.register_hook(host::RegisteredHook{id, std::move(event), host::BuiltinTarget{"builtin", std::move(handler)},
                                         std::move(match), timeout_ms.value, *w});
  Py_RETURN_NONE;
}

std::vector<std::string> registry_list_ids(const host::HookRegistry& reg) {
  std::vector<std::string> out;
  for (const auto& h : reg.hooks()) out.push_back(h.id);
  return out;
}

host::HookDispatcher dispatcher_new(Val<HookRegistryClass> registry) { return host::HookDispatcher(registry.value); }

// Waits until the dispatched hooks have finished and then returns a list of their results. A bad
// moment is refused before the dispatch, so in that case no hook runs.
PyObject* dispatcher_dispatch(const host::HookDispatcher& d, std::string event, std::string when, Json payload) {
  auto w = when_arg(when);
  if (!w) return nullptr;
  auto task = d.dispatch(std::move(event), *w, std::move(payload));
  std::vector<host::HookResult> results = block_on_host(std::move(task));
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // The hooks are done before this conversion starts. If building the list fails, Python sees an
  // exception although the hooks' effects have already happened.
  for (auto& r : results) {
    Ref item = Ref::steal(to_result(Obj<HookResultClass>{std::move(r)}));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

HostResult<Json> redact_secrets_fn(Json payload) { return host::hooks::redact_secrets(payload); }
// The caller names the file here, so any path is theirs to choose.
HostResult<Json> record_to_jsonl_fn(Json payload) { return host::hooks::record_to_jsonl(payload, false); }

// ---- event log ------------------------------------------------------------------------------

Json event_payload(const host::EventRecord& r) { return r.payload; }
host::EventLog event_log_new(fsys::path path) { return host::EventLog(std::move(path)); }
fsys::path event_log_path(const host::EventLog& log) { return log.path(); }
// The time stamp is taken here at the moment of the call, so Python code cannot supply its own.
// The record wants agent_id before payload, while the Python signature puts the optional agent_id
// last; keep that crossing in mind when changing either order.
HostResult<void> event_log_emit(const host::EventLog& log, std::string kind, Json payload,
                                std::optional<std::string> agent_id) {
  return log.emit(host::EventRecord{now_ms(), std::move(kind), std::move(agent_id), std::move(payload)});
}
// Holds all returned records in memory at once, so a large log costs accordingly. A read error
// fails the call without returning the records read before it.
HostResult<std::vector<Obj<EventRecordClass>>> event_log_read_all(const host::EventLog& log) {
  auto r = log.read_all();
  if (!r) return host::fail(std::move(r.error()));
  std::vector<Obj<EventRecordClass>> out;
  out.reserve(r->size());
  for (auto& e : *r) out.push_back(Obj<EventRecordClass>{std::move(e)});
  return out;
}

}  // namespace

// In this file a null signature in t.doc goes with a class that has no t.init: the objects are
// handed out by other calls, here by dispatch, and cannot be constructed from Python.
void HookResultClass::define(TypeDef& raw) {
  ClassDef<HookResultClass> t(raw);
  t.doc(nullptr, "");
  t.field<&host::HookResult::hook_id>("hook_id");
  t.field<&host::HookResult::event>("event");
  t.getter<&result_when>("when");
  t.field<&host::HookResult::ok>("ok");
  t.field<&host::HookResult::error>("error");
  t.field<&host::HookResult::duration_ms>("duration_ms");
  t.getter<&result_output>("output");
}

void HookRegistryClass::define(TypeDef& raw) {
  ClassDef<HookRegistryClass> t(raw);
  t.doc("()", "");
  t.init<&registry_new>({});
  // The 3 is the count of required arguments, leaving match_ and timeout_ms optional. The default
  // of 1000 appears both in this text and in the Or type of registry_register_builtin, so change
  // the two together. CPython takes the part of the text before the -- line as the signature for
  // help and inspect.
  t.def<&registry_register_builtin>("register_builtin", {"id", "event", "when", "match_", "timeout_ms"}, 3, {},
                                    "register_builtin($self, id, event, when, match_=None, timeout_ms=1000)\n--\n\nRegister a built-in hook handler (\"redact_secrets\" or \"record_to_jsonl\") for an event.");
  t.def<&registry_list_ids>("list_ids", {}, "list_ids($self)\n--\n\nThe ids of the registered hooks, in order.");
}

void HookDispatcherClass::define(TypeDef& raw) {
  ClassDef<HookDispatcherClass> t(raw);
  t.doc("(registry)", "");
  t.init<&dispatcher_new>({"registry"});
  t.def<&dispatcher_dispatch>("dispatch", {"event", "when", "payload"}, "dispatch($self, event, when, payload)\n--\n\nRun the hooks registered for this event and moment on `payload`; returns their `HookResult`s.");
}

// Records are read-only results of read_all. To write one, Python passes the separate parts to
// emit, which assembles the record itself.
void EventRecordClass::define(TypeDef& raw) {
  ClassDef<EventRecordClass> t(raw);
  t.doc(nullptr, "");
  t.field<&host::EventRecord::ts_ms>("ts_ms");
  t.field<&host::EventRecord::kind>("kind");
  t.field<&host::EventRecord::agent_id>("agent_id");
  t.getter<&event_payload>("payload");
}

void EventLogClass::define(TypeDef& raw) {
  ClassDef<EventLogClass> t(raw);
  t.doc("(path)", "");
  t.init<&event_log_new>({"path"});
  t.getter<&event_log_path>("path");
  // Two arguments are required; a missing agent_id is recorded as an empty optional.
  t.def<&event_log_emit>("emit", {"kind", "payload", "agent_id"}, 2, {},
                         "emit($self, kind, payload, agent_id=None)\n--\n\nAppend one record (time stamp, kind, agent id, JSON payload) to the log file.");
  t.def<&event_log_read_all>("read_all", {}, "read_all($self)\n--\n\nEvery record of the log file, oldest first.");
}

void CronEntryClass::define(TypeDef& raw) {
  ClassDef<CronEntryClass> t(raw);
  t.doc("(id, expression, call, input=None, enabled=True)", "");
  // id, expression and call are required. The defaults shown in the signature above are applied in
  // cron_entry_new: a null input becomes an empty object, and enabled becomes true through its Or
  // wrapper.
  t.init<&cron_entry_new>({"id", "expression", "call", "input", "enabled"}, 3);
  t.field<&host::CronEntry::id>("id");
  t.field<&host::CronEntry::expression>("expression");
  // The JSON members go through getter functions that return copies, so editing the dict read from
  // call or input does not alter the entry.
  t.getter<&cron_call>("call");
  t.getter<&cron_input>("input");
  t.field<&host::CronEntry::enabled>("enabled");
}

void CronFireResultClass::define(TypeDef& raw) {
  ClassDef<CronFireResultClass> t(raw);
  t.doc(nullptr, "");
  t.field<&host::CronFireResult::cron_id>("cron_id");
  t.field<&host::CronFireResult::fired_at_ms>("fired_at_ms");
  t.getter<&fire_call>("call");
  t.getter<&fire_input>("input");
}

void SchedulerClass::define(TypeDef& raw) {
  ClassDef<SchedulerClass> t(raw);
  t.doc("()", "");
  t.init<&scheduler_new>({});
  // The scheduler has no thread or timer on the Python side: an entry registered here is reported
  // when the program itself calls fire_due.
  t.def<&scheduler_register>("register", {"entry"}, "register($self, entry)\n--\n\nAdd or replace a cron entry, due one interval from now; returns that due time in ms since the epoch.");
  t.def<&scheduler_remove>("remove", {"id"}, "remove($self, id)\n--\n\nRemove a cron entry; True when there was one.");
  t.def<&scheduler_list>("list", {}, "list($self)\n--\n\nCopies of the registered cron entries, in no particular order.");
  t.def<&scheduler_fire_due>("fire_due", {}, "fire_due($self)\n--\n\nReport the enabled entries that are due and re-arm each one interval from now; runs nothing.");
}

void SkillValidationReportClass::define(TypeDef& raw) {
  ClassDef<SkillValidationReportClass> t(raw);
  t.doc(nullptr, "");
  t.field<&SkillValidationReport::skill_id>("skill_id");
  t.field<&SkillValidationReport::path>("path");
  t.field<&SkillValidationReport::errors>("errors");
  t.field<&SkillValidationReport::warnings>("warnings");
  // Computed by report_ok from the report when it is read, not kept as a separate field of the
  // binding.
  t.getter<&report_ok>("ok");
}

void SkillProposalClass::define(TypeDef& raw) {
  ClassDef<SkillProposalClass> t(raw);
  t.doc("(agent_id, skill_id, name, body, keywords=None, tool_overlay=None, priority=5, rationale=None, "
        "success_rate=None)",
        "");
  // The first four arguments are required. The default of 5 for priority is written in the
  // signature text and again in the type used by proposal_new, and the two have to agree.
  t.init<&proposal_new>(
      {"agent_id", "skill_id", "name", "body", "keywords", "tool_overlay", "priority", "rationale", "success_rate"}, 4);
  t.field<&SkillProposal::agent_id>("agent_id");
  t.field<&SkillProposal::skill_id>("skill_id");
  t.field<&SkillProposal::priority>("priority");
  t.field<&SkillProposal::keywords>("keywords");
  t.field<&SkillProposal::rationale>("rationale");
  t.field<&SkillProposal::success_rate>("success_rate");
  // name, body and tool_overlay have no attribute on this class, so the rendered text is the way
  // to look at a proposal's content from Python.
  t.def<&proposal_to_markdown>("to_markdown", {}, "to_markdown($self)\n--\n\nThe proposal written out as a SKILL.md text.");
}

void CheckpointClass::define(TypeDef& raw) {
  ClassDef<CheckpointClass> t(raw);
  t.doc(nullptr, "");
  t.field<&Checkpoint::branch_id>("branch_id");
  t.field<&Checkpoint::agent_id>("agent_id");
  t.field<&Checkpoint::ts_ms>("ts_ms");
  // Returns a copy of the stored JSON. Changing the dict in Python leaves the checkpoint alone;
  // saving a change takes a new write_checkpoint call.
  t.getter<&checkpoint_memory>("working_memory");
  t.getter<&checkpoint_thread_head>("thread_head");
  t.field<&Checkpoint::parent_branch>("parent_branch");
  t.getter<&checkpoint_path>("path");
}

namespace {

// CPython keeps pointers to PyMethodDef entries for as long as the functions exist, so these
// tables must have static storage. They carry no null entry at the end, so they suit add_functions
// but not PyModule_AddFunctions, which reads on until it finds one.
PyMethodDef g_skill_fns[] = {
    function<&select_skills_for_fn>("select_skills_for", {"skills", "user_message"},
                                    "select_skills_for(skills, user_message)\n--\n\nThe skills with a keyword in `user_message`, highest priority first."),
    function<&scaffold_skill_fn>("scaffold_skill", {"paths", "skill_id", "name", "priority", "keywords"}, 3, {},
                                 "scaffold_skill(paths, skill_id, name, priority=5, keywords=None)\n--\n\nWrite a starter SKILL.md for an agent and return its path."),
    function<&validate_skills_fn>("validate_skills", {"paths"}, "validate_skills(paths)\n--\n\nCheck every skill of an agent; one report per skill."),
};

// history_limit has no default here, so callers of promote_proposal must state it.
PyMethodDef g_curator_fns[] = {
    function<&promote_proposal_fn>("promote_proposal", {"paths", "proposal", "history_limit"},
                                   "promote_proposal(paths, proposal, history_limit)\n--\n\nMake a proposal the live skill, keeping the replaced one in its history; returns the SKILL.md path."),
    function<&write_proposal_fn>("write_proposal", {"paths", "proposal"}, "write_proposal(paths, proposal)\n--\n\nStore a skill proposal for review and return its path."),
    function<&reject_proposal_fn>("reject_proposal", {"paths", "skill_id"}, "reject_proposal(paths, skill_id)\n--\n\nDelete a stored skill proposal."),
    function<&revert_skill_fn>("revert_skill", {"paths", "skill_id"}, "revert_skill(paths, skill_id)\n--\n\nPut the newest history copy of a skill back live; returns its path, or None without history."),
    function<&list_proposals_fn>("list_proposals", {"paths"}, "list_proposals(paths)\n--\n\nThe skill ids of the stored proposals, sorted."),
    function<&list_history_fn>("list_history", {"paths", "skill_id"}, "list_history(paths, skill_id)\n--\n\nThe paths of a skill's history copies, oldest first."),
};

PyMethodDef g_branch_fns[] = {
    function<&write_checkpoint_fn>(
        "write_checkpoint", {"paths", "branch_id", "working_memory", "thread_head", "parent_branch"}, 3, {},
        "write_checkpoint(paths, branch_id, working_memory, thread_head=None, parent_branch=None)\n--\n\nSave the working memory as a new checkpoint of a branch."),
    function<&latest_checkpoint_fn>("latest_checkpoint", {"paths", "branch_id"},
                                    "latest_checkpoint(paths, branch_id)\n--\n\nThe newest checkpoint of a branch."),
    function<&fork_branch_fn>("fork_branch", {"paths", "source", "new_branch"},
                              "fork_branch(paths, source, new_branch)\n--\n\nStart a branch from the newest checkpoint of `source`; returns its first checkpoint."),
    function<&current_branch_fn>("current_branch", {"paths"}, "current_branch(paths)\n--\n\nThe agent's current branch (\"main\" until switched)."),
    function<&switch_branch_fn>("switch_branch", {"paths", "branch_id"}, "switch_branch(paths, branch_id)\n--\n\nMake a branch the agent's current one."),
    function<&delete_branch_fn>("delete_branch", {"paths", "branch_id", "force"}, 2, {},
                                "delete_branch(paths, branch_id, force=False)\n--\n\nDelete a branch and its checkpoints (`main` only with `force`)."),
    function<&list_branches_fn>("list_branches", {"paths"}, "list_branches(paths)\n--\n\nThe agent's branch ids."),
    function<&list_checkpoints_fn>("list_checkpoints", {"paths", "branch_id"},
                                   "list_checkpoints(paths, branch_id)\n--\n\nThe paths of a branch's checkpoints, oldest first."),
    function<&prune_branch_fn>("prune_branch", {"paths", "branch_id", "keep"},
                               "prune_branch(paths, branch_id, keep)\n--\n\nDelete all but the newest `keep` checkpoints of a branch; returns how many went."),
    function<&diff_branches_fn>("diff_branches", {"paths", "a", "b"}, "diff_branches(paths, a, b)\n--\n\nCompare the working memories of two branches' newest checkpoints: keys added, removed and changed."),
};

// These call the engine functions directly with a payload, with no registry or dispatcher
// involved. The same two names serve as ids in HookRegistry.register_builtin, where the handler
// runs through a dispatch instead.
PyMethodDef g_hook_fns[] = {
    function<&redact_secrets_fn>("redact_secrets", {"payload"}, "redact_secrets(payload)\n--\n\nThe payload's `text` with API keys and tokens replaced by [REDACTED]."),
    function<&record_to_jsonl_fn>("record_to_jsonl", {"payload"}, "record_to_jsonl(payload)\n--\n\nAppend the payload's `entry` as one JSON line to the file at its `path`."),
};

PyMethodDef g_cron_fns[] = {
    function<&parse_expression_fn>("parse_expression", {"expr"}, "parse_expression(expr)\n--\n\nCheck a schedule expression (\"every:\", a count and s, m, h or d) and return its interval in seconds."),
    function<&scaffold_cron_fn>("scaffold_cron", {"crons_dir", "cron_id", "expression", "call"},
                                "scaffold_cron(crons_dir, cron_id, expression, call)\n--\n\nWrite a cron entry file into a folder and return its path."),
    function<&load_crons_fn>("load_crons", {"crons_dir"}, "load_crons(crons_dir)\n--\n\nRead the cron entries (one YAML file each) of a folder."),
};

}  // namespace

// Does the work of a single step per call and returns 0 on success or a negative value on failure.
// Classes are added at an earlier step than the functions that use them, for example Checkpoint at
// 21 and the branch functions at 22. Keep that order when adding a step.
int add_host_tools(PyObject* m, int step) {
  switch (step) {
    case 9: return add_class<SkillValidationReportClass>(m);
    case 10: return add_functions(m, g_skill_fns);
    case 11: {
      // The || stops at the first class that fails, so the later ones are not attempted with an
      // exception pending.
      if (add_class<HookResultClass>(m) < 0 || add_class<HookRegistryClass>(m) < 0) return -1;
      return add_class<HookDispatcherClass>(m);
    }
    case 12: return add_functions(m, g_hook_fns);
    case 13: {
      if (add_class<CronEntryClass>(m) < 0 || add_class<CronFireResultClass>(m) < 0) return -1;
      return add_class<SchedulerClass>(m);
    }
    case 14: return add_functions(m, g_cron_fns);
    case 19: {
      if (add_class<EventRecordClass>(m) < 0 || add_class<EventLogClass>(m) < 0) return -1;
      // Registered one step ahead of the curator functions, which take a SkillProposal as an
      // argument.
      return add_class<SkillProposalClass>(m);
    }
    case 20: return add_functions(m, g_curator_fns);
    case 21: return add_class<CheckpointClass>(m);
    case 22: return add_functions(m, g_branch_fns);
    // A step with nothing to add here counts as success: step 15, for instance, returns 0, so the
    // caller can run through its whole range of steps without knowing which ones apply.
    default: return 0;
  }
}

}  // namespace nuvro::py
