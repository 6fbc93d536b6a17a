// The host's evaluation suites, artifact cache and MCP server descriptions. Added to the `host`
// submodule at their registration steps by add_host_suites.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/classes/host.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/host_wait.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/guest/mcp_handler.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/host/artifact.hpp"
#include "engine/host/eval.hpp"
#include "engine/host/mcp.hpp"

namespace nuvro::py {

namespace fsys = std::filesystem;
namespace asio = boost::asio;
using host::CachedArtifact;
using host::EvalCase;
using host::EvalCaseResult;
using host::EvalRun;
using host::EvalSuite;
using host::HostResult;
using host::MCPServerConfig;
using host::MCPToolSpec;
using host::McpBridge;
using host::SlugRef;

// Binds the C++ record MCPToolSpec to a Python class through three template arguments: the binding
// itself, its ClassId and the wrapped type. The binding structs below follow the same pattern.
// They add no data of their own, and their define bodies, further down, say what Python sees.
struct MCPToolSpecClass : PyClass<MCPToolSpecClass, ClassId::host_MCPToolSpec, MCPToolSpec> {
  static void define(TypeDef& t);
};
struct MCPServerConfigClass : PyClass<MCPServerConfigClass, ClassId::host_MCPServerConfig, MCPServerConfig> {
  static void define(TypeDef& t);
};
// Copies share the handler slot.
struct McpBridgeClass : PyClass<McpBridgeClass, ClassId::host_McpBridge, McpBridge> {
  static void define(TypeDef& t);
  // A Python handler is shown to the collector while this bridge alone holds it.
  static int traverse(const McpBridge& b, visitproc visit, void* arg) {
    return b.with_sole_handler([&](const host::McpMockHandler& h) -> int {
      // The handler may have no Python object behind it, in which case there is nothing to visit.
      // Py_VISIT expects variables named visit and arg in scope, and on a nonzero result it
      // returns from this lambda, so that result has to be passed back out through
      // with_sole_handler and traverse.
      if (PyObject* o = py_mcp_handler_object(h)) Py_VISIT(o);
      return 0;
    });
  }
};
struct CachedArtifactClass : PyClass<CachedArtifactClass, ClassId::host_CachedArtifact, CachedArtifact> {
  static void define(TypeDef& t);
};
struct SlugRefClass : PyClass<SlugRefClass, ClassId::host_SlugRef, SlugRef> {
  static void define(TypeDef& t);
};
struct EvalCaseClass : PyClass<EvalCaseClass, ClassId::host_EvalCase, EvalCase> {
  static void define(TypeDef& t);
};
struct EvalSuiteClass : PyClass<EvalSuiteClass, ClassId::host_EvalSuite, EvalSuite> {
  static void define(TypeDef& t);
};
struct EvalCaseResultClass : PyClass<EvalCaseResultClass, ClassId::host_EvalCaseResult, EvalCaseResult> {
  static void define(TypeDef& t);
};
struct EvalRunClass : PyClass<EvalRunClass, ClassId::host_EvalRun, EvalRun> {
  static void define(TypeDef& t);
};

namespace {

// Wraps the items of a record's member vector for Python. The source is const and keeps its items,
// and the result is a new vector on every call, so a caller that adds to or removes from the list
// it received does not change the record. An empty vector gives an empty result.
template <class C, class T>
std::vector<Obj<C>> objects(const std::vector<T>& items) {
  return {items.begin(), items.end()};
}

// Same wrapping for a host call that can fail: an error passes through unchanged, and a success
// keeps its order and length. The vector arrives by value, so its items can be moved out instead
// of copied. No items is still a success, with an empty vector.
template <class C, class T>
HostResult<std::vector<Obj<C>>> objects(HostResult<std::vector<T>> r) {
  if (!r) return host::fail(std::move(r.error()));
  std::vector<Obj<C>> out;
  out.reserve(r->size());
  for (auto& item : *r) out.push_back(Obj<C>{std::move(item)});
  return out;
}

// The single-value form: it changes only the success type, from T to Obj<C>, and hands the error
// on as it came. The functions below use it to turn a host result into something the binding layer
// can return.
template <class C, class T>
HostResult<Obj<C>> object(HostResult<T> r) {
  if (!r) return host::fail(std::move(r.error()));
  return Obj<C>{std::move(*r)};
}

// ---- MCP --------------------------------------------------------------------------------------

MCPToolSpec tool_spec_new(std::string name, std::string description, Json schema) {
  return MCPToolSpec{std::move(name), std::move(description), std::move(schema)};
}
// Returned by value, so the conversion to Python works on a copy and the stored schema stays as it
// is.
Json tool_spec_schema(const MCPToolSpec& t) { return t.schema; }

// A str is the whole command as one item; a sequence gives one item per str.
PyResult<std::vector<std::string>> command_arg(PyObject* command) {
  std::vector<std::string> out;
  // The str test has to come first because a str is itself a Python sequence. For example, "run
  // --fast" becomes one item, while ["run", "--fast"] becomes two. When extract fails, raised()
  // reports that the Python exception is already set.
  if (PyUnicode_Check(command)) {
    std::string one;
    if (!extract(command, "command", one)) return raised();
    out.push_back(std::move(one));
    return out;
  }
  if (!extract(command, "command", out)) return raised();
  return out;
}

// Turns the optional env argument into a map. A missing argument and None both give an empty map,
// while a key or value that cannot be extracted as a string fails the whole call. The map is
// sorted by key, so the dict's insertion order is not kept.
PyResult<std::map<std::string, std::string>> env_arg(PyObject* env) {
  std::map<std::string, std::string> out;
  if (!env || env == Py_None) return out;
  DictArg d;
  if (!extract(env, "env", d)) return raised();
  PyObject *key, *value;
  // PyDict_Next needs its position to start at 0 and hands out borrowed references, so key and
  // value are copied into strings and never released here.
  Py_ssize_t pos = 0;
  while (PyDict_Next(d.dict, &pos, &key, &value)) {
    std::string k, v;
    if (!extract(key, "env", k) || !extract(value, "env", v)) return raised();
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return out;
}

// Converts the arguments in order and stops at the first failure, so if both command and env are
// bad, the error for command is the one raised, and no further conversion runs with an exception
// pending. Leaving out tools gives a config with an empty tool list.
PyResult<MCPServerConfig> server_config_new(std::string id, PyObject* command, PyObject* env,
                                            std::optional<std::vector<Val<MCPToolSpecClass>>> tools) {
  auto cmd = command_arg(command);
  if (!cmd) return raised();
  auto e = env_arg(env);
  if (!e) return raised();
  MCPServerConfig c{std::move(id), std::move(*cmd), std::move(*e), {}};
  if (tools)
    for (auto& t : *tools) c.tools.push_back(std::move(t.value));
  return c;
}

// Joins the items with single spaces for display, so ["run", "a b"] reads as "run a b". The item
// boundaries are not kept: passing this text back to the constructor makes a one-item command. An
// empty command gives an empty string.
std::string server_command(const MCPServerConfig& c) {
  std::string out;
  for (std::size_t i = 0; i < c.command.size(); ++i) {
    if (i > 0) out += ' ';
    out += c.command[i];
  }
  return out;
}

// Builds a new dict on every read, so changes made to it in Python do not reach the config. A null
// return means a Python exception is set.
PyObject* server_env(const MCPServerConfig& c) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [k, v] : c.env) {
    // PyDict_SetItem takes its own references, so these two are dropped at the end of each turn.
    // On failure the half-filled dict is freed by d as well.
    Ref key = Ref::steal(to_py(k)), value = Ref::steal(to_py(v));
    if (!key || !value || PyDict_SetItem(d.get(), key.get(), value.get()) != 0) return nullptr;
  }
  return d.release();
}

std::vector<Obj<MCPToolSpecClass>> server_tools(const MCPServerConfig& c) { return objects<MCPToolSpecClass>(c.tools); }

McpBridge bridge_new(Val<MCPServerConfigClass> config) { return McpBridge(std::move(config.value)); }
std::vector<Obj<MCPToolSpecClass>> bridge_tools(const McpBridge& b) { return objects<MCPToolSpecClass>(b.tools()); }
// The bridge is const here although its handler changes: the handler sits in the slot shared by
// copies, so installing one through this bridge also affects its copies.
void bridge_set_mock(const McpBridge& b, PyObject* handler) { b.set_mock(make_py_mcp_handler(PyHandle::borrow(handler))); }

// The handler runs here, on the waiting thread, with the interpreter lock held.
PyObject* bridge_call(const McpBridge& b, std::string name, Json args) {
  auto task = b.call(std::move(name), std::move(args));
  HostResult<Json> r = block_on_host(std::move(task));
  // Host errors leave as a Python exception; otherwise the tool's JSON answer is converted to
  // Python objects.
  if (!r) return host_error_to_py(r.error());
  return json_to_py(*r);
}

HostResult<std::vector<Obj<MCPServerConfigClass>>> load_mcp_servers_fn(fsys::path mcp_dir) {
  return objects<MCPServerConfigClass>(host::mcp::load_mcp_servers(mcp_dir));
}

// ---- artifacts --------------------------------------------------------------------------------

Json artifact_payload(const CachedArtifact& a) { return a.payload; }
std::optional<fsys::path> artifact_path_get(const CachedArtifact& a) { return a.path; }
std::string artifact_slug(const CachedArtifact& a) { return a.slug(); }

// Returns a PyObject* rather than a HostResult so that it can choose the exception itself: a
// malformed slug goes through host_error_to_value_error, unlike the functions below, which leave
// their host errors to the binding layer.
PyObject* parse_slug_fn(std::string slug) {
  auto r = SlugRef::parse(slug);
  if (!r) return host_error_to_value_error(r.error());
  return to_result(Obj<SlugRefClass>{std::move(*r)});
}
// The registry calls work on the host's root folder, not on the whole host object. The payload is
// moved in because nothing here needs it afterwards; kind, id and version are passed as they are.
HostResult<Obj<CachedArtifactClass>> cache_artifact_fn(Val<HostPathsClass> host, std::string kind, std::string id,
                                                       std::string version, Json payload) {
  return object<CachedArtifactClass>(host::registry::cache_artifact(host.value.root(), kind, id, version, std::move(payload)));
}
HostResult<Obj<CachedArtifactClass>> resolve_artifact_fn(Val<HostPathsClass> host, std::string kind, std::string id,
                                                         std::string version) {
  return object<CachedArtifactClass>(host::registry::resolve_artifact(host.value.root(), kind, id, version));
}
HostResult<bool> delete_artifact_fn(Val<HostPathsClass> host, std::string kind, std::string id, std::string version) {
  return host::registry::delete_artifact(host.value.root(), kind, id, version);
}
// An omitted kind arrives as nullopt and is passed on unchanged, which asks for the artifacts of
// all kinds.
HostResult<std::vector<Obj<CachedArtifactClass>>> list_artifacts_fn(Val<HostPathsClass> host,
                                                                     std::optional<std::string> kind) {
  return objects<CachedArtifactClass>(host::registry::list_artifacts(host.value.root(), kind));
}

// ---- suites -----------------------------------------------------------------------------------

Json case_expected(const EvalCase& c) { return c.expected; }
std::vector<Obj<EvalCaseClass>> suite_cases(const EvalSuite& s) { return objects<EvalCaseClass>(s.cases); }
std::vector<Obj<EvalCaseResultClass>> run_results(const EvalRun& r) { return objects<EvalCaseResultClass>(r.results); }
double run_pass_rate(const EvalRun& r) { return r.pass_rate(); }

// Unlike the registry calls, the suite calls take the host paths object itself rather than its
// root.
HostResult<Obj<EvalSuiteClass>> load_suite_fn(Val<HostPathsClass> host, std::string suite_id) {
  return object<EvalSuiteClass>(host::evals::load_suite(host.value, suite_id));
}
// Needs no host, since the path alone names the suite file.
HostResult<Obj<EvalSuiteClass>> load_suite_at_fn(fsys::path path) {
  return object<EvalSuiteClass>(host::evals::load_suite_at(path));
}
HostResult<std::vector<std::string>> list_suites_fn(Val<HostPathsClass> host) {
  return host::evals::list_suites(host.value);
}
HostResult<fsys::path> scaffold_suite_fn(Val<HostPathsClass> host, std::string suite_id) {
  return host::evals::scaffold_suite(host.value, suite_id);
}

// Shows the current exception on stderr the interpreter's way and gives "ERROR: Type: text".
std::string report_raised() {
  PyError e = fetch_py_error();
  std::string out = "ERROR: " + e.text;
  PyObject* exc = e.exception.get();
  // Gives a new reference, or null for an exception that has no traceback; Ref covers both.
  Ref tb = Ref::steal(PyException_GetTraceback(exc));
  PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb.get());
  return out;
}

// The Python responder's answer to one input. Only an Exception becomes an "ERROR: " answer;
// anything else raised (KeyboardInterrupt, SystemExit) stays set and ends the run: nullopt.
std::optional<std::string> ask_responder(PyObject* responder, const std::string& input) {
  // Every failure below ends the same way: result is null or yields no text, an exception is set,
  // and control reaches the check at the end. A failed conversion of the input takes this path
  // too, without calling the responder.
  Ref arg = Ref::steal(to_py(input));
  Ref result = arg ? Ref::steal(PyObject_CallOneArg(responder, arg.get())) : Ref();
  if (result && PyCoro_CheckExact(result.get())) {
    // Never awaited here: closed, and taken as a raised TypeError.
    Ref closed = Ref::steal(PyObject_CallMethod(result.get(), "close", nullptr));
    // Reports and clears an error raised by close, so that the TypeError below is set on a clean
    // slate. The coroutine object is still needed for that report, which is why result is dropped
    // only afterwards.
    if (!closed) PyErr_WriteUnraisable(result.get());
    result = Ref();
    PyErr_SetString(PyExc_TypeError, "responder returned a coroutine");
  }
  // Other return values are scored by their str() text, so 42 is taken as "42" and None as "None".
  // If str() itself raises, result becomes null and the error is handled below.
  if (result && !PyUnicode_Check(result.get())) result = Ref::steal(PyObject_Str(result.get()));
  if (result) {
    Py_ssize_t n = 0;
    // Uses the explicit length, so text with embedded NUL characters is kept whole. A str that has
    // no UTF-8 form, such as one with a lone surrogate, gives null with an exception set and falls
    // through.
    if (const char* s = PyUnicode_AsUTF8AndSize(result.get(), &n)) return std::string(s, std::size_t(n));
  }
  // The type has to be tested before report_raised, which takes the exception away. On nullopt it
  // remains set for the caller to pass on.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
  return report_raised();
}

// Spawn, then preview: the outer error is the spawn's, the inner one the preview's.
asio::awaitable<HostResult<HostResult<std::string>>> ask_agent(host::HostRuntime runtime, std::string agent_id,
                                                               std::string input) {
  // The coroutine takes its arguments by value, so its frame owns them across both waits and they
  // may be moved onwards here.
  auto spawn = runtime.spawn_agent(std::move(agent_id));
  HostResult<host::AgentHandle> handle = co_await std::move(spawn);
  if (!handle) co_return host::fail(std::move(handle.error()));
  auto preview = handle->preview(std::move(input));
  HostResult<std::string> reply = co_await std::move(preview);
  // A failed preview is still a success of the outer result, with the error inside. The caller
  // depends on this to tell an agent that could not be spawned from one that could not answer.
  co_return reply;
}

// Runs the cases one after another in suite order and scores each output. If both responder and
// runtime are given, the responder answers and the runtime is not used. Any early return drops the
// results gathered so far, so Python gets either a complete EvalRun or an exception.
PyObject* run_suite_sync_fn(const SharedRef<EvalSuiteClass>& suite, std::string agent_id, PyObject* responder,
                            std::optional<Val<HostRuntimeClass>> runtime) {
  if (responder == Py_None) responder = nullptr;
  if (!responder && !runtime)
    return raise(PyExc_ValueError, "run_suite_sync requires either `responder` callable or `runtime` HostRuntime");
  const EvalSuite& s = *suite;
  // Looked up before the first case, so an unknown scorer name fails before any responder or agent
  // is called.
  auto scorer = host::evals::scorer_by_name(s.scorer);
  if (!scorer) return host_error_to_py(scorer.error());
  // The total is fixed from the suite at the start, and only passed grows in the loop. With four
  // cases of which three pass, the run ends with total 4, passed 3 and four results. An empty
  // suite gives zeros and no results.
  EvalRun run{s.id, agent_id, 0, s.cases.size(), {}};
  run.results.reserve(s.cases.size());
  for (const EvalCase& c : s.cases) {
    std::string output;
    if (responder) {
      auto answer = ask_responder(responder, c.input);
      // The exception is still set by ask_responder, so a null return is enough to raise it in
      // Python.
      if (!answer) return nullptr;
      output = std::move(*answer);
    } else {
      // The agent is spawned again for each case. agent_id is copied, not moved, because later
      // cases need it too.
      auto task = ask_agent(runtime->value, agent_id, c.input);
      auto r = block_on_host(std::move(task));
      // A missing or broken agent ends the run; this is the host's error, not a panic.
      if (!r) return raise(PyExc_RuntimeError, "spawn agent: " + r.error().display());
      // A preview error becomes the output text and the run goes on. It is scored like any other
      // answer, so whether the case passes is up to the scorer.
      output = *r ? std::move(**r) : "ERROR: " + r->error().display();
    }
    // Scoring has to come before the result is built, because output is moved into it.
    host::CaseScore score = (*scorer)(c.expected, output);
    if (score.passed) ++run.passed;
    run.results.push_back(EvalCaseResult{c.id, score.passed, score.score, std::move(score.note), std::move(output)});
  }
  return to_result(Obj<EvalRunClass>{std::move(run)});
}

}  // namespace

// Plain members are exposed with field, while values that need converting or building go through a
// getter function. Other define bodies follow the same split.
void MCPToolSpecClass::define(TypeDef& raw) {
  ClassDef<MCPToolSpecClass> t(raw);
  t.doc("(name, description=..., schema=None)", "");
  // The trailing number is how many leading arguments are required: only name here, so description
  // and schema may be left out.
  t.init<&tool_spec_new>({"name", "description", "schema"}, 1);
  t.field<&MCPToolSpec::name>("name");
  t.field<&MCPToolSpec::description>("description");
  t.getter<&tool_spec_schema>("schema");
}

void MCPServerConfigClass::define(TypeDef& raw) {
  ClassDef<MCPServerConfigClass> t(raw);
  t.doc("(id, command, env=None, tools=None)", "");
  t.init<&server_config_new>({"id", "command", "env", "tools"}, 2);
  t.field<&MCPServerConfig::id>("id");
  // Reads back as the joined string even when a sequence was passed in, so the value differs in
  // type from that argument.
  t.getter<&server_command>("command");
  t.getter<&server_env>("env");
  t.getter<&server_tools>("tools");
}

void McpBridgeClass::define(TypeDef& raw) {
  ClassDef<McpBridgeClass> t(raw);
  t.doc("(config)", "");
  t.init<&bridge_new>({"config"});
  t.def<&bridge_set_mock>("set_mock", {"handler"}, "set_mock($self, handler)\n--\n\nInstall the Python callable `handler(name, args)` that answers this bridge's tool calls.");
  t.def<&bridge_call>("call", {"name", "args"}, "call($self, name, args)\n--\n\nCall a tool of the server through the installed mock handler and return its answer.");
  t.getter<&bridge_tools>("tools");
}

// No init is declared: these records are produced by cache_artifact, resolve_artifact and
// list_artifacts.
void CachedArtifactClass::define(TypeDef& raw) {
  ClassDef<CachedArtifactClass> t(raw);
  t.doc(nullptr, "");
  t.field<&CachedArtifact::kind>("kind");
  t.field<&CachedArtifact::id>("id");
  t.field<&CachedArtifact::version>("version");
  t.getter<&artifact_payload>("payload");
  t.field<&CachedArtifact::cached_at_ms>("cached_at_ms");
  t.getter<&artifact_path_get>("path");
  t.getter<&artifact_slug>("slug");
}

// Also without an init; parse_slug produces these objects.
void SlugRefClass::define(TypeDef& raw) {
  ClassDef<SlugRefClass> t(raw);
  t.doc(nullptr, "");
  t.field<&SlugRef::kind>("kind");
  t.field<&SlugRef::id>("id");
  t.field<&SlugRef::version>("version");
}

void EvalCaseClass::define(TypeDef& raw) {
  ClassDef<EvalCaseClass> t(raw);
  t.doc(nullptr, "");
  t.field<&EvalCase::id>("id");
  t.field<&EvalCase::input>("input");
  t.getter<&case_expected>("expected");
}

void EvalSuiteClass::define(TypeDef& raw) {
  ClassDef<EvalSuiteClass> t(raw);
  t.doc(nullptr, "");
  t.field<&EvalSuite::id>("id");
  t.field<&EvalSuite::scorer>("scorer");
  // Goes through a getter because the cases must be wrapped one by one; each read builds a new
  // list.
  t.getter<&suite_cases>("cases");
  t.field<&EvalSuite::description>("description");
}

void EvalCaseResultClass::define(TypeDef& raw) {
  ClassDef<EvalCaseResultClass> t(raw);
  t.doc(nullptr, "");
  t.field<&EvalCaseResult::case_id>("case_id");
  t.field<&EvalCaseResult::output>("output");
  t.field<&EvalCaseResult::passed>("passed");
  t.field<&EvalCaseResult::score>("score");
  t.field<&EvalCaseResult::reason>("reason");
}

// Filled by run_suite_sync, which keeps one result per case in suite order. The pass rate is a
// method in Python, not an attribute, so it has to be called.
void EvalRunClass::define(TypeDef& raw) {
  ClassDef<EvalRunClass> t(raw);
  t.doc(nullptr, "");
  t.field<&EvalRun::suite_id>("suite_id");
  t.field<&EvalRun::agent_id>("agent_id");
  t.field<&EvalRun::total>("total");
  t.field<&EvalRun::passed>("passed");
  t.getter<&run_results>("results");
  t.def<&run_pass_rate>("pass_rate", {}, "pass_rate($self)\n--\n\nThe share of passed cases, from 0.0 to 1.0.");
}

namespace {

// The function tables have static lifetime because CPython function objects keep a pointer to
// their PyMethodDef instead of copying it. They must not become locals.
PyMethodDef g_mcp_fns[] = {
    function<&load_mcp_servers_fn>("load_mcp_servers", {"mcp_dir"}, "load_mcp_servers(mcp_dir)\n--\n\nRead the MCP server configurations (one YAML file each) of a folder."),
};

PyMethodDef g_artifact_fns[] = {
    function<&parse_slug_fn>("parse_slug", {"slug"}, "parse_slug(slug)\n--\n\nSplit an artifact slug \"kind:id@version\" into a `SlugRef`; raises ValueError when malformed."),
    function<&cache_artifact_fn>("cache_artifact", {"host", "kind", "id", "version", "payload"},
                                 "cache_artifact(host, kind, id, version, payload)\n--\n\nStore an artifact's JSON payload in the host's registry cache and return its record."),
    function<&resolve_artifact_fn>("resolve_artifact", {"host", "kind", "id", "version"},
                                   "resolve_artifact(host, kind, id, version)\n--\n\nRead a cached artifact back."),
    function<&delete_artifact_fn>("delete_artifact", {"host", "kind", "id", "version"},
                                  "delete_artifact(host, kind, id, version)\n--\n\nDelete a cached artifact."),
    function<&list_artifacts_fn>("list_artifacts", {"host", "kind"}, 1, {}, "list_artifacts(host, kind=None)\n--\n\nThe cached artifacts, of one kind or of all."),
};

// Only suite and agent_id are required by run_suite_sync at this level. That at least one of
// responder and runtime is present is checked inside the function.
PyMethodDef g_suite_fns[] = {
    function<&load_suite_fn>("load_suite", {"host", "suite_id"}, "load_suite(host, suite_id)\n--\n\nRead an eval suite from the host's `evals` folder."),
    function<&load_suite_at_fn>("load_suite_at", {"path"}, "load_suite_at(path)\n--\n\nRead an eval suite from a YAML file."),
    function<&list_suites_fn>("list_suites", {"host"}, "list_suites(host)\n--\n\nThe ids of the eval suites in the host's `evals` folder."),
    function<&scaffold_suite_fn>("scaffold_suite", {"host", "suite_id"}, "scaffold_suite(host, suite_id)\n--\n\nWrite a starter eval suite file and return its path."),
    function<&run_suite_sync_fn>("run_suite_sync", {"suite", "agent_id", "responder", "runtime"}, 2, {},
                                 "run_suite_sync(suite, agent_id, responder=None, runtime=None)\n--\n\nRun every case of a suite against an agent (or a Python responder) and score it; returns an `EvalRun`."),
};

}  // namespace

// Adds the part that belongs to the given step and returns 0 on success or -1 with the failure
// left to the caller. Steps not listed, such as 19 to 22, add nothing and succeed, so this can be
// called for every step. In each group the classes have a lower step than the functions that
// return them: 17 before 18, 23 before 24, 25 before 26.
int add_host_suites(PyObject* m, int step) {
  switch (step) {
    case 17: {
      // The first failing class stops the step, so no later class is added while an error is
      // pending.
      if (add_class<MCPToolSpecClass>(m) < 0 || add_class<MCPServerConfigClass>(m) < 0) return -1;
      return add_class<McpBridgeClass>(m);
    }
    case 18: return add_functions(m, g_mcp_fns);
    case 23: {
      if (add_class<CachedArtifactClass>(m) < 0) return -1;
      return add_class<SlugRefClass>(m);
    }
    case 24: return add_functions(m, g_artifact_fns);
    case 25: {
      if (add_class<EvalCaseClass>(m) < 0 || add_class<EvalSuiteClass>(m) < 0) return -1;
      if (add_class<EvalCaseResultClass>(m) < 0) return -1;
      return add_class<EvalRunClass>(m);
    }
    case 26: return add_functions(m, g_suite_fns);
    default: return 0;
  }
}

}  // namespace nuvro::py
