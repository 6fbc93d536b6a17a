// The `host` submodule: the host root on disk, its configuration and documents, in the fixed
// registration order of its classes and functions.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/classes/host.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/modules/modules.hpp"

namespace nuvro::py {

namespace fsys = std::filesystem;
using host::AgentPaths;
using host::AgentsRoutingRules;
using host::HostConfig;
using host::HostError;
using host::HostPaths;
using host::HostResult;
using host::MarkdownDoc;
using host::ProviderConfig;

PyObject* host_error_to_py(const HostError& e) { return raise(PyExc_RuntimeError, e.display()); }
PyObject* host_error_to_value_error(const HostError& e) { return raise(PyExc_ValueError, e.display()); }

PyObject* path_to_py(const fsys::path& p) {
  const std::string& s = p.native();
  if (PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr)) return o;
  PyErr_Clear();
  return PyUnicode_DecodeFSDefaultAndSize(s.data(), Py_ssize_t(s.size()));
}

namespace {

// Sets d[key] = value, stealing both; false with the error set when either is missing.
bool put(PyObject* d, PyObject* key, PyObject* value) {
  Ref k = Ref::steal(key), v = Ref::steal(value);
  return k && v && PyDict_SetItem(d, k.get(), v.get()) == 0;
}

// ---- HostPaths and AgentPaths -------------------------------------------------------------

HostPaths host_paths_new(fsys::path root) { return HostPaths::make(root); }
Obj<AgentPathsClass> host_paths_agent(const HostPaths& h, std::string agent_id) { return {h.agent(std::move(agent_id))}; }
std::string host_paths_repr(const HostPaths& h) { return "HostPaths(root=" + h.root().native() + ")"; }

AgentPaths agent_paths_new(fsys::path root, std::string agent_id) { return AgentPaths(std::move(root), std::move(agent_id)); }
std::string agent_paths_repr(const AgentPaths& a) {
  return "AgentPaths(root=" + a.root().native() + ", agent_id=" + a.agent_id() + ")";
}

}  // namespace

void HostPathsClass::define(TypeDef& raw) {
  ClassDef<HostPathsClass> t(raw);
  t.doc("(root)", "");
  t.init<&host_paths_new>({"root"});
  t.field<&HostPaths::root>("root");
  t.field<&HostPaths::config_yaml>("config_yaml");
  t.field<&HostPaths::agents_md>("agents_md");
  t.field<&HostPaths::agents_dir>("agents_dir");
  t.field<&HostPaths::channels_dir>("channels_dir");
  t.field<&HostPaths::crons_dir>("crons_dir");
  t.field<&HostPaths::tools_dir>("tools_dir");
  t.field<&HostPaths::registry_dir>("registry_dir");
  t.field<&HostPaths::evals_dir>("evals_dir");
  t.field<&HostPaths::mcp_dir>("mcp_dir");
  t.field<&HostPaths::events_jsonl>("events_jsonl");
  t.def<&host_paths_agent>("agent", {"agent_id"}, "agent($self, agent_id)\n--\n\n");
  t.def<&HostPaths::list_agent_ids>("list_agent_ids", {}, "list_agent_ids($self)\n--\n\n");
  t.def<&HostPaths::ensure>("ensure", {}, "ensure($self)\n--\n\n");
  t.repr<&host_paths_repr>();
}

void AgentPathsClass::define(TypeDef& raw) {
  ClassDef<AgentPathsClass> t(raw);
  t.doc("(root, agent_id)", "");
  t.init<&agent_paths_new>({"root", "agent_id"});
  t.field<&AgentPaths::root>("root");
  t.field<&AgentPaths::agent_id>("agent_id");
  t.field<&AgentPaths::dir>("dir");
  t.field<&AgentPaths::agent_yaml>("agent_yaml");
  t.field<&AgentPaths::soul_md>("soul_md");
  t.field<&AgentPaths::rules_md>("rules_md");
  t.field<&AgentPaths::memory_md>("memory_md");
  t.field<&AgentPaths::user_md>("user_md");
  t.field<&AgentPaths::skills_dir>("skills_dir");
  t.field<&AgentPaths::hooks_dir>("hooks_dir");
  t.field<&AgentPaths::state_dir>("state_dir");
  t.field<&AgentPaths::threads_dir>("threads_dir");
  t.field<&AgentPaths::checkpoints_dir>("checkpoints_dir");
  t.field<&AgentPaths::memory_db>("memory_db");
  t.def<&AgentPaths::ensure>("ensure", {}, "ensure($self)\n--\n\n");
  t.repr<&agent_paths_repr>();
}

// ---- HostConfig and ProviderConfig ---------------------------------------------------------

namespace {

HostResult<Obj<HostConfigClass>> config_load(fsys::path root) {
  auto c = HostConfig::load(root);
  if (!c) return host::fail(std::move(c.error()));
  return Obj<HostConfigClass>{std::move(*c)};
}
HostResult<Obj<HostConfigClass>> config_load_default() { return config_load(host::default_root()); }
HostResult<std::string> config_to_yaml(const HostConfig& c) { return c.to_yaml_string(); }
Obj<HostPathsClass> config_paths(const HostConfig& c) { return {c.paths}; }
Json config_extra(const HostConfig& c) { return c.extra; }

PyObject* config_providers(const HostConfig& c) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, p] : c.providers)
    if (!put(d.get(), to_py(name), ProviderConfigClass::wrap(p))) return nullptr;
  return d.release();
}

// The provider's extra: a dict of str keys, each value through the JSON bridge.
PyResult<Json> provider_extra(PyObject* extra) {
  Json out = Json::object();
  if (!extra || extra == Py_None) return out;
  DictArg d;
  if (!extract(extra, "extra", d)) return raised();
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d.dict, &pos, &key, &value)) {
    std::string k;
    if (!extract(key, "extra", k)) return raised();
    Ref hold = Ref::borrow(value);  // json.dumps may run Python that changes the dict
    std::optional<Json> v = py_to_json(value);
    if (!v) return raised();
    out[k] = std::move(*v);
  }
  return out;
}

PyResult<ProviderConfig> provider_new(std::string name, std::string kind, std::optional<std::string> api_key_env,
                                      std::optional<std::string> base_url, PyObject* extra) {
  auto e = provider_extra(extra);
  if (!e) return raised();
  return ProviderConfig{std::move(name), std::move(kind), std::move(api_key_env), std::move(base_url), std::move(*e)};
}
Json provider_extra_get(const ProviderConfig& p) { return p.extra; }

}  // namespace

void HostConfigClass::define(TypeDef& raw) {
  ClassDef<HostConfigClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&config_load>("load", {"root"}, "load(root)\n--\n\n");
  t.def_static<&config_load_default>("load_default", {}, "load_default()\n--\n\n");
  t.def<&config_to_yaml>("to_yaml_string", {}, "to_yaml_string($self)\n--\n\n");
  t.getter<&config_paths>("paths");
  t.field<&HostConfig::version>("version");
  t.field<&HostConfig::default_agent>("default_agent");
  t.field<&HostConfig::default_model>("default_model");
  t.getter<&config_providers>("providers");
  t.getter<&config_extra>("extra");
}

void ProviderConfigClass::define(TypeDef& raw) {
  ClassDef<ProviderConfigClass> t(raw);
  t.doc("(name, kind, api_key_env=None, base_url=None, extra=None)", "");
  t.init<&provider_new>({"name", "kind", "api_key_env", "base_url", "extra"}, 2);
  t.field<&ProviderConfig::name>("name");
  t.field<&ProviderConfig::kind>("kind");
  t.field<&ProviderConfig::api_key_env>("api_key_env");
  t.field<&ProviderConfig::base_url>("base_url");
  t.getter<&provider_extra_get>("extra");
}

// ---- MarkdownDoc and routing rules -----------------------------------------------------------

namespace {

HostResult<Obj<MarkdownDocClass>> markdown_read(fsys::path path) {
  auto d = MarkdownDoc::read(path);
  if (!d) return host::fail(std::move(d.error()));
  return Obj<MarkdownDocClass>{std::move(*d)};
}
HostResult<Obj<MarkdownDocClass>> markdown_parse_str(std::string text) {
  auto d = MarkdownDoc::parse_str(text);
  if (!d) return host::fail(std::move(d.error()));
  return Obj<MarkdownDocClass>{std::move(*d)};
}
Json markdown_frontmatter(const MarkdownDoc& d) { return d.frontmatter; }

PyObject* rules_channel_pins(const AgentsRoutingRules& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [channel, agent] : r.channel_pins)
    if (!put(d.get(), to_py(channel), to_py(agent))) return nullptr;
  return d.release();
}

PyObject* rules_peer_pins(const AgentsRoutingRules& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [pair, agent] : r.peer_pins) {
    PyObject* key = Py_BuildValue("(NN)", to_py(pair.first), to_py(pair.second));
    if (!put(d.get(), key, to_py(agent))) return nullptr;
  }
  return d.release();
}

}  // namespace

void MarkdownDocClass::define(TypeDef& raw) {
  ClassDef<MarkdownDocClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&markdown_read>("read", {"path"}, "read(path)\n--\n\n");
  t.def_static<&markdown_parse_str>("parse_str", {"text"}, "parse_str(text)\n--\n\n");
  t.field<&MarkdownDoc::body>("body");
  t.getter<&markdown_frontmatter>("frontmatter");
  t.field<&MarkdownDoc::source_path>("source_path");
  t.def<&MarkdownDoc::is_empty>("is_empty", {}, "is_empty($self)\n--\n\n");
}

void AgentsRoutingRulesClass::define(TypeDef& raw) {
  ClassDef<AgentsRoutingRulesClass> t(raw);
  t.doc(nullptr, "");
  t.field<&AgentsRoutingRules::default_agent>("default_agent");
  t.getter<&rules_channel_pins>("channel_pins");
  t.getter<&rules_peer_pins>("peer_pins");
}

// ---- module functions and registration ------------------------------------------------------

namespace {

fsys::path default_root_fn() { return host::default_root(); }
std::vector<std::string> split_bullets_fn(std::string body) { return host::split_bullets(body); }
Obj<AgentsRoutingRulesClass> parse_agents_md_fn(std::string text) { return {host::parse_agents_md(text)}; }
HostResult<Obj<AgentsRoutingRulesClass>> load_agents_md_fn(fsys::path path) {
  auto r = host::load_agents_md(path);
  if (!r) return host::fail(std::move(r.error()));
  return Obj<AgentsRoutingRulesClass>{std::move(*r)};
}

PyMethodDef g_default_root = function<&default_root_fn>("default_root", {}, "default_root()\n--\n\n");
PyMethodDef g_split_bullets = function<&split_bullets_fn>("split_bullets", {"body"}, "split_bullets(body)\n--\n\n");
PyMethodDef g_parse_agents_md =
    function<&parse_agents_md_fn>("parse_agents_md", {"text"}, "parse_agents_md(text)\n--\n\n");
PyMethodDef g_load_agents_md =
    function<&load_agents_md_fn>("load_agents_md", {"path"}, "load_agents_md(path)\n--\n\n");

using Add = int (*)(PyObject*);
template <class C>
int cls(PyObject* m) {
  return add_class<C>(m);
}
template <ClassId Id>
int todo(PyObject* m) {
  return add_placeholder_class(m, Id);
}
template <PyMethodDef* Def>
int fn(PyObject* m) {
  return add_function(m, Def);
}

// The registration order, step by step. A class not bound yet goes in as its placeholder; a
// step's functions join it as they are built.
struct Step {
  int number;
  Add add;
};
constexpr Step kOrder[] = {
    {1, cls<HostPathsClass>}, {1, cls<AgentPathsClass>}, {1, cls<HostConfigClass>}, {1, cls<ProviderConfigClass>},
    {2, fn<&g_default_root>},
    {3, cls<MarkdownDocClass>},
    {4, fn<&g_split_bullets>},
    {5, todo<ClassId::host_SkillDefinition>}, {5, todo<ClassId::host_HookDefinition>},
    {5, todo<ClassId::host_AgentDefinition>}, {5, todo<ClassId::host_LoadedAgent>},
    {5, todo<ClassId::host_AgentLoader>}, {5, todo<ClassId::host_HostRuntime>},
    {5, todo<ClassId::host_AgentHandle>}, {5, todo<ClassId::host_IdentitySnapshot>},
    {5, todo<ClassId::host_StatusSnapshot>},
    // 6: render_chat_preview
    {7, todo<ClassId::host_AgentRouter>},
    // 8: render_persona_block, render_rules_block, render_memory_block, render_user_block,
    //    build_system_prompt
    {9, todo<ClassId::host_SkillValidationReport>},
    // 10: select_skills_for, scaffold_skill, validate_skills
    {11, todo<ClassId::host_HookResult>}, {11, todo<ClassId::host_HookRegistry>},
    {11, todo<ClassId::host_HookDispatcher>},
    // 12: redact_secrets, record_to_jsonl
    {13, todo<ClassId::host_CronEntry>}, {13, todo<ClassId::host_CronFireResult>},
    {13, todo<ClassId::host_Scheduler>},
    // 14: parse_expression, scaffold_cron, load_crons
    {15, cls<AgentsRoutingRulesClass>},
    {16, fn<&g_parse_agents_md>}, {16, fn<&g_load_agents_md>},  // build_router to come
    {17, todo<ClassId::host_Gateway>}, {17, todo<ClassId::host_MCPToolSpec>},
    {17, todo<ClassId::host_MCPServerConfig>}, {17, todo<ClassId::host_McpBridge>},
    // 18: load_mcp_servers
    {19, todo<ClassId::host_EventRecord>}, {19, todo<ClassId::host_EventLog>},
    {19, todo<ClassId::host_SkillProposal>},
    // 20: promote_proposal, write_proposal, reject_proposal, revert_skill, list_proposals,
    //     list_history
    {21, todo<ClassId::host_Checkpoint>},
    // 22: write_checkpoint, latest_checkpoint, fork_branch, current_branch, switch_branch,
    //     delete_branch, list_branches, list_checkpoints, prune_branch, diff_branches
    {23, todo<ClassId::host_CachedArtifact>}, {23, todo<ClassId::host_SlugRef>},
    // 24: parse_slug, cache_artifact, resolve_artifact, delete_artifact, list_artifacts
    {25, todo<ClassId::host_EvalCase>}, {25, todo<ClassId::host_EvalSuite>},
    {25, todo<ClassId::host_EvalCaseResult>}, {25, todo<ClassId::host_EvalRun>},
    // 26: load_suite, load_suite_at, list_suites, scaffold_suite, run_suite_sync
};

constexpr bool steps_in_order() {
  for (std::size_t i = 1; i < std::size(kOrder); ++i)
    if (kOrder[i].number < kOrder[i - 1].number) return false;
  return true;
}
static_assert(steps_in_order(), "the registration steps go in ascending order");

}  // namespace

int register_host_module(PyObject* parent) {
  Ref m = new_submodule("host");
  if (!m) return -1;
  for (const Step& s : kOrder)
    if (s.add(m.get()) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
