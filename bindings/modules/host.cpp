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
#include "bindings/frame/host_wait.hpp"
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

// This converter and the next differ just in the exception type, so the choice between them
// decides whether Python code catches a host failure as RuntimeError or as ValueError.
PyObject* host_error_to_py(const HostError& e) { return raise_caused(PyExc_RuntimeError, e); }
PyObject* host_error_to_value_error(const HostError& e) { return raise_caused(PyExc_ValueError, e); }

PyObject* path_to_py(const fsys::path& p) {
  const std::string& s = p.native();
  // A null error mode means strict, so a name that is not valid UTF-8 fails here instead of being
  // altered.
  if (PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr)) return o;
  // The decode error has to be cleared before the second attempt, since the Python API must not be
  // called with an exception pending.
  PyErr_Clear();
  return PyUnicode_DecodeFSDefaultAndSize(s.data(), Py_ssize_t(s.size()));
}

namespace {

// Sets d[key] = value, stealing both; false with the error set when either is missing.
bool put(PyObject* d, PyObject* key, PyObject* value) {
  // Both references are taken over before either is tested, so when one is null the other is still
  // released. PyDict_SetItem adds references of its own, so dropping these two afterwards is
  // right.
  Ref k = Ref::steal(key), v = Ref::steal(value);
  return k && v && PyDict_SetItem(d, k.get(), v.get()) == 0;
}

// ---- HostPaths and AgentPaths -------------------------------------------------------------

HostPaths host_paths_new(fsys::path root) { return HostPaths::make(root); }
// Goes through the host paths, so the agent's folder follows from this root and the caller does
// not have to join paths.
Obj<AgentPathsClass> host_paths_agent(const HostPaths& h, std::string agent_id) { return {h.agent(std::move(agent_id))}; }
// The path is put in without quotes or conversion: a root of /srv/host prints as
// `HostPaths(root=/srv/host)`.
std::string host_paths_repr(const HostPaths& h) { return "HostPaths(root=" + h.root().native() + ")"; }

// Builds the paths from a root and an id directly, without a HostPaths object.
AgentPaths agent_paths_new(fsys::path root, std::string agent_id) { return AgentPaths(std::move(root), std::move(agent_id)); }
std::string agent_paths_repr(const AgentPaths& a) {
  return "AgentPaths(root=" + a.root().native() + ", agent_id=" + a.agent_id() + ")";
}

}  // namespace

// Here field binds accessor methods, such as root(), and not data members. They appear in Python
// as attributes, while ensure and list_agent_ids are bound with def and have to be called.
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
  t.def<&host_paths_agent>("agent", {"agent_id"}, "agent($self, agent_id)\n--\n\nThe paths of one agent's folder under this root.");
  t.def<&HostPaths::list_agent_ids>("list_agent_ids", {}, "list_agent_ids($self)\n--\n\nThe ids of the agent folders under `agents`, sorted.");
  t.def<&HostPaths::ensure>("ensure", {}, "ensure($self)\n--\n\nCreate the host folder and its standard subfolders where missing.");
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
  t.def<&AgentPaths::ensure>("ensure", {}, "ensure($self)\n--\n\nCreate the agent's folder and its standard subfolders where missing.");
  t.repr<&agent_paths_repr>();
}

// ---- HostConfig and ProviderConfig ---------------------------------------------------------

namespace {

// A failure is passed back as a value and no Python error is set here. The same pattern recurs
// below wherever a successful result has to be wrapped in its Python class: test, forward the
// error, otherwise move the value out.
HostResult<Obj<HostConfigClass>> config_load(fsys::path root) {
  auto c = HostConfig::load(root);
  if (!c) return host::fail(std::move(c.error()));
  return Obj<HostConfigClass>{std::move(*c)};
}
// Differs from config_load just in where the root comes from, so both report errors in the same
// way.
HostResult<Obj<HostConfigClass>> config_load_default() { return config_load(host::default_root()); }
HostResult<std::string> config_to_yaml(const HostConfig& c) { return c.to_yaml_string(); }
Obj<HostPathsClass> config_paths(const HostConfig& c) { return {c.paths}; }
Json config_extra(const HostConfig& c) { return c.extra; }

// Creates a new dict on every read, so adding or removing keys in Python does not change the
// configuration. Leaving early on an error also releases the part already built.
PyObject* config_providers(const HostConfig& c) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, p] : c.providers)
    if (!put(d.get(), to_py(name), ProviderConfigClass::wrap(p))) return nullptr;
  // Gives up ownership, so the caller receives the single reference that d held.
  return d.release();
}

// The provider's extra: a dict of str keys, each value through the JSON bridge.
PyResult<Json> provider_extra(PyObject* extra) {
  // Starts as an empty object, so an omitted argument, None and an empty dict give the same
  // result.
  Json out = Json::object();
  if (!extra || extra == Py_None) return out;
  DictArg d;
  if (!extract(extra, "extra", d)) return raised();
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d.dict, &pos, &key, &value)) {
    // The key is copied to a C++ string before the value is converted. After that the borrowed key
    // pointer is no longer needed, even if the conversion runs Python code.
    std::string k;
    if (!extract(key, "extra", k)) return raised();
    Ref hold = Ref::borrow(value);  // json.dumps may run Python that changes the dict
    std::optional<Json> v = py_to_json(value);
    // One value that cannot be converted fails the whole call, so a partly filled object does not
    // leave this function.
    if (!v) return raised();
    out[k] = std::move(*v);
  }
  return out;
}

PyResult<ProviderConfig> provider_new(std::string name, std::string kind, std::optional<std::string> api_key_env,
                                      std::optional<std::string> base_url, PyObject* extra) {
  // The extra dict is converted first, because it is the step in this body that can fail.
  auto e = provider_extra(extra);
  if (!e) return raised();
  // The order has to match that of ProviderConfig. api_key_env and base_url have the same type, so
  // exchanging them would compile without a message.
  return ProviderConfig{std::move(name), std::move(kind), std::move(api_key_env), std::move(base_url), std::move(*e)};
}
Json provider_extra_get(const ProviderConfig& p) { return p.extra; }

}  // namespace

// There is no constructor, so Python gets a configuration from load or load_default. The fields,
// paths and providers are exposed for reading through the getters above.
void HostConfigClass::define(TypeDef& raw) {
  ClassDef<HostConfigClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&config_load>("load", {"root"}, "load(root)\n--\n\nRead the host configuration of the folder `root` (its config.yaml, defaults where absent).");
  t.def_static<&config_load_default>("load_default", {}, "load_default()\n--\n\nRead the host configuration of $NUVRO_HOST_ROOT, else of ~/.nuvro/host.");
  t.def<&config_to_yaml>("to_yaml_string", {}, "to_yaml_string($self)\n--\n\nThe configuration written out as YAML text.");
  t.getter<&config_paths>("paths");
  t.field<&HostConfig::version>("version");
  t.field<&HostConfig::default_agent>("default_agent");
  t.field<&HostConfig::default_model>("default_model");
  // Each access runs config_providers again; code that reads it in a loop does better to keep the
  // dict.
  t.getter<&config_providers>("providers");
  t.getter<&config_extra>("extra");
}

void ProviderConfigClass::define(TypeDef& raw) {
  ClassDef<ProviderConfigClass> t(raw);
  t.doc("(name, kind, api_key_env=None, base_url=None, extra=None)", "");
  // Name and kind are required, the other three may be omitted.
  t.init<&provider_new>({"name", "kind", "api_key_env", "base_url", "extra"}, 2);
  t.field<&ProviderConfig::name>("name");
  t.field<&ProviderConfig::kind>("kind");
  t.field<&ProviderConfig::api_key_env>("api_key_env");
  t.field<&ProviderConfig::base_url>("base_url");
  t.getter<&provider_extra_get>("extra");
}

// ---- MarkdownDoc and routing rules -----------------------------------------------------------

namespace {

// Reads from a file, so a failure may come from the file itself as well as from its contents.
HostResult<Obj<MarkdownDocClass>> markdown_read(fsys::path path) {
  auto d = MarkdownDoc::read(path);
  if (!d) return host::fail(std::move(d.error()));
  return Obj<MarkdownDocClass>{std::move(*d)};
}
// Parses text already in memory, yet still returns a result, because the text itself can be
// rejected.
HostResult<Obj<MarkdownDocClass>> markdown_parse_str(std::string text) {
  auto d = MarkdownDoc::parse_str(text);
  if (!d) return host::fail(std::move(d.error()));
  return Obj<MarkdownDocClass>{std::move(*d)};
}
Json markdown_frontmatter(const MarkdownDoc& d) { return d.frontmatter; }

// Builds a new dict from channel to agent. Editing it in Python does not change the rules.
PyObject* rules_channel_pins(const AgentsRoutingRules& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [channel, agent] : r.channel_pins)
    if (!put(d.get(), to_py(channel), to_py(agent))) return nullptr;
  return d.release();
}

// Like the channel pins, but the keys are pairs, so Python sees tuples: a pin for the pair
// ("chat", "ana") is found with `pins[("chat", "ana")]`.
PyObject* rules_peer_pins(const AgentsRoutingRules& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [pair, agent] : r.peer_pins) {
    // The N format hands both new references to the tuple, so they are not released here. If a
    // conversion failed, the result is null and put reports the failure.
    PyObject* key = Py_BuildValue("(NN)", to_py(pair.first), to_py(pair.second));
    if (!put(d.get(), key, to_py(agent))) return nullptr;
  }
  return d.release();
}

}  // namespace

// Instances come from read and parse_str. The frontmatter goes through a getter as JSON, while the
// body is bound as a field.
void MarkdownDocClass::define(TypeDef& raw) {
  ClassDef<MarkdownDocClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&markdown_read>("read", {"path"}, "read(path)\n--\n\nRead a Markdown file with optional YAML frontmatter.");
  t.def_static<&markdown_parse_str>("parse_str", {"text"}, "parse_str(text)\n--\n\nParse Markdown text with optional YAML frontmatter.");
  t.field<&MarkdownDoc::body>("body");
  t.getter<&markdown_frontmatter>("frontmatter");
  t.field<&MarkdownDoc::source_path>("source_path");
  t.def<&MarkdownDoc::is_empty>("is_empty", {}, "is_empty($self)\n--\n\nTrue when the document has neither frontmatter nor body text.");
}

// Has no constructor: rules are made by parse_agents_md and load_agents_md, and build_router turns
// them into a router.
void AgentsRoutingRulesClass::define(TypeDef& raw) {
  ClassDef<AgentsRoutingRulesClass> t(raw);
  t.doc(nullptr, "");
  t.field<&AgentsRoutingRules::default_agent>("default_agent");
  t.getter<&rules_channel_pins>("channel_pins");
  t.getter<&rules_peer_pins>("peer_pins");
}

// ---- agent definitions and loaded agents ----------------------------------------------------

namespace {

using host::AgentDefinition;
using host::AgentLoader;
using host::HookDefinition;
using host::LoadedAgent;
using host::SkillDefinition;
using LoadedRef = std::shared_ptr<const LoadedAgent>;

// The three hook getters return JSON by value, so the binding can turn it into ordinary Python
// objects and the definition stays as it was.
Json hook_match(const HookDefinition& h) { return h.match; }
Json hook_call(const HookDefinition& h) { return h.call; }
Json hook_budget(const HookDefinition& h) { return h.budget; }

Obj<AgentPathsClass> definition_paths(const AgentDefinition& d) { return {d.paths}; }
// Given to Python as text, as the harness spec does with its version.
std::string definition_skillset_version(const AgentDefinition& d) { return d.skillset_version().to_string(); }
// The member pointer is a template argument, so one body serves the soul, rules, memory and user
// documents, while the getter table still gets a distinct function for each.
template <MarkdownDoc AgentDefinition::*Doc>
Obj<MarkdownDocClass> definition_doc(const AgentDefinition& d) {
  return {d.*Doc};
}
// The iterator pair selects the vector's range constructor, which converts each definition to its
// Python holder and keeps the order. An agent without skills gives an empty list.
std::vector<Obj<SkillDefinitionClass>> definition_skills(const AgentDefinition& d) {
  return {d.skills.begin(), d.skills.end()};
}
std::vector<Obj<HookDefinitionClass>> definition_hooks(const AgentDefinition& d) { return {d.hooks.begin(), d.hooks.end()}; }
Json definition_spec(const AgentDefinition& d) { return d.spec; }

// LoadedAgentClass wraps a shared pointer and not the agent itself, so member pointers cannot be
// bound directly and each attribute has a small function that goes through the pointer.
Obj<AgentDefinitionClass> loaded_definition(const LoadedRef& a) { return {a->definition}; }
std::string loaded_agent_id(const LoadedRef& a) { return a->agent_id; }
std::string loaded_model(const LoadedRef& a) { return a->model; }
std::uint32_t loaded_max_iterations(const LoadedRef& a) { return a->max_iterations; }
std::uint32_t loaded_token_budget(const LoadedRef& a) { return a->token_budget; }
std::uint64_t loaded_time_budget_ms(const LoadedRef& a) { return a->time_budget_ms; }
double loaded_money_budget_usd(const LoadedRef& a) { return a->money_budget_usd; }
std::vector<std::string> loaded_rules(const LoadedRef& a) { return a->rules; }
std::vector<std::string> loaded_memory_facts(const LoadedRef& a) { return a->memory_facts; }
std::string loaded_user_profile(const LoadedRef& a) { return a->user_profile; }
// Counts the same list that loaded_skill_ids walks, so the number equals the length of
// `skill_ids`.
std::size_t loaded_skill_count(const LoadedRef& a) { return a->skills.skills.size(); }
// Collects the ids in the order the skills are stored. A new list is built on each call.
std::vector<std::string> loaded_skill_ids(const LoadedRef& a) {
  std::vector<std::string> ids;
  for (const auto& s : a->skills.skills) ids.push_back(s.id);
  return ids;
}
// The persona is optional, so it is tested before it is followed; an agent without one gives an
// empty optional.
std::optional<std::string> loaded_persona_identity(const LoadedRef& a) {
  if (!a->persona) return std::nullopt;
  return a->persona->identity;
}
// The tone sits one level deeper, in the persona's style, and needs the same test first.
std::optional<std::string> loaded_persona_tone(const LoadedRef& a) {
  if (!a->persona) return std::nullopt;
  return a->persona->style.tone;
}

// The loader takes its configuration by value, so the Python config object and the loader need not
// live equally long.
AgentLoader loader_new(Val<HostConfigClass> config) { return AgentLoader(std::move(config.value)); }
// First half of loading: returns the definition as read from the folder. It is useful for
// inspection, while running and rendering need the result of loader_load.
HostResult<Obj<AgentDefinitionClass>> loader_parse(const AgentLoader& l, std::string agent_id) {
  auto d = l.parse(agent_id);
  if (!d) return host::fail(std::move(d.error()));
  return Obj<AgentDefinitionClass>{std::move(*d)};
}
HostResult<Obj<LoadedAgentClass>> loader_load(const AgentLoader& l, std::string agent_id) {
  auto a = l.load(agent_id);
  if (!a) return host::fail(std::move(a.error()));
  // The agent is moved into a shared, const object, so the Python wrapper and later users can hold
  // the same one and none of them can change it through this pointer.
  return Obj<LoadedAgentClass>{std::make_shared<const LoadedAgent>(std::move(*a))};
}

}  // namespace

// These attributes bind straight to members, unlike those of the agent definition, some of which
// need conversion.
void SkillDefinitionClass::define(TypeDef& raw) {
  ClassDef<SkillDefinitionClass> t(raw);
  t.doc(nullptr, "");
  t.field<&SkillDefinition::id>("id");
  t.field<&SkillDefinition::name>("name");
  t.field<&SkillDefinition::instruction_fragment>("instruction_fragment");
  t.field<&SkillDefinition::priority>("priority");
  t.field<&SkillDefinition::keywords>("keywords");
  t.field<&SkillDefinition::tool_overlay>("tool_overlay");
  t.field<&SkillDefinition::memory_namespace>("memory_namespace");
  t.field<&SkillDefinition::source_path>("source_path");
}

void HookDefinitionClass::define(TypeDef& raw) {
  ClassDef<HookDefinitionClass> t(raw);
  t.doc(nullptr, "");
  t.field<&HookDefinition::event>("event");
  t.field<&HookDefinition::when>("when");
  // The Python name has a trailing underscore, while the C++ member is plain `match`.
  t.getter<&hook_match>("match_");
  t.getter<&hook_call>("call");
  t.getter<&hook_budget>("budget");
  t.field<&HookDefinition::source_path>("source_path");
}

// Simple values are bound as fields. Members that become Python objects of their own, such as
// paths, documents, skills and hooks, go through getters that wrap them when read.
void AgentDefinitionClass::define(TypeDef& raw) {
  ClassDef<AgentDefinitionClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&definition_paths>("paths");
  t.field<&AgentDefinition::agent_id>("agent_id");
  t.field<&AgentDefinition::model>("model");
  t.field<&AgentDefinition::max_iterations>("max_iterations");
  t.field<&AgentDefinition::token_budget>("token_budget");
  t.field<&AgentDefinition::time_budget_ms>("time_budget_ms");
  t.field<&AgentDefinition::money_budget_usd>("money_budget_usd");
  t.field<&AgentDefinition::skillset_id>("skillset_id");
  t.getter<&definition_skillset_version>("skillset_version");
  // `rules` and `memory` here are Markdown documents; on a loaded agent, `rules` is a list of
  // strings and the memory is `memory_facts`.
  t.getter<&definition_doc<&AgentDefinition::soul>>("soul");
  t.getter<&definition_doc<&AgentDefinition::rules>>("rules");
  t.getter<&definition_doc<&AgentDefinition::memory>>("memory");
  t.getter<&definition_doc<&AgentDefinition::user>>("user");
  t.getter<&definition_skills>("skills");
  t.getter<&definition_hooks>("hooks");
  // The Python name is `spec_yaml`, but the value is the parsed spec delivered as JSON data and
  // not YAML text.
  t.getter<&definition_spec>("spec_yaml");
}

// Has no constructor: an instance comes from the loader's load. The render functions and
// build_system_prompt take this type as their argument.
void LoadedAgentClass::define(TypeDef& raw) {
  ClassDef<LoadedAgentClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&loaded_definition>("definition");
  t.getter<&loaded_agent_id>("agent_id");
  t.getter<&loaded_model>("model");
  t.getter<&loaded_max_iterations>("max_iterations");
  t.getter<&loaded_token_budget>("token_budget");
  t.getter<&loaded_time_budget_ms>("time_budget_ms");
  t.getter<&loaded_money_budget_usd>("money_budget_usd");
  t.getter<&loaded_rules>("rules");
  t.getter<&loaded_memory_facts>("memory_facts");
  t.getter<&loaded_user_profile>("user_profile");
  t.getter<&loaded_skill_count>("skill_count");
  t.getter<&loaded_skill_ids>("skill_ids");
  t.getter<&loaded_persona_identity>("persona_identity");
  t.getter<&loaded_persona_tone>("persona_tone");
}

// The usual path is config, then loader, then load(agent_id). A failed load is reported for that
// one call and leaves the loader usable, since load is const.
void AgentLoaderClass::define(TypeDef& raw) {
  ClassDef<AgentLoaderClass> t(raw);
  t.doc("(config)", "");
  t.init<&loader_new>({"config"});
  t.def<&loader_load>("load", {"agent_id"}, "load($self, agent_id)\n--\n\nLoad an agent's folder into a `LoadedAgent` ready to run (model, budgets, rules, memory, skills).");
  t.def<&loader_parse>("parse", {"agent_id"}, "parse($self, agent_id)\n--\n\nRead an agent's folder into its `AgentDefinition`, without resolving defaults.");
  t.def<&AgentLoader::agent_ids>("agent_ids", {}, "agent_ids($self)\n--\n\nThe ids of the agents this loader can load.");
}

// ---- routing ----------------------------------------------------------------------------------

namespace {

using host::AgentRouter;

// Without a default, a message that matches no pin has no agent, and route returns None.
AgentRouter router_new(std::optional<std::string> default_agent) { return AgentRouter(std::move(default_agent)); }
// An empty result is a normal answer, not an error, so Python callers have to test for None before
// they use the id.
std::optional<std::string> router_route(const AgentRouter& r, std::string channel_id, std::string peer_id) {
  return r.route(channel_id, peer_id);
}
// The router is const in this signature although a pin is added; pin_peer can be called on a const
// router.
void router_pin_peer(const AgentRouter& r, std::string channel_id, std::string peer_id, std::string agent_id) {
  r.pin_peer(std::move(channel_id), std::move(peer_id), std::move(agent_id));
}
// Applies to a whole channel. According to the route documentation, a pin on a single peer is
// considered before it.
void router_pin_channel(const AgentRouter& r, std::string channel_id, std::string agent_id) {
  r.pin_channel(std::move(channel_id), std::move(agent_id));
}
std::optional<std::string> router_default(const AgentRouter& r) { return r.default_agent(); }

}  // namespace

void AgentRouterClass::define(TypeDef& raw) {
  ClassDef<AgentRouterClass> t(raw);
  t.doc("(default_agent=None)", "");
  // The 0 makes the one argument optional, so `AgentRouter()` is valid.
  t.init<&router_new>({"default_agent"}, 0);
  t.def<&router_route>("route", {"channel_id", "peer_id"}, "route($self, channel_id, peer_id)\n--\n\nThe agent id for a message: the peer's pin, else the channel's pin, else the default (None when none).");
  t.def<&router_pin_peer>("pin_peer", {"channel_id", "peer_id", "agent_id"},
                          "pin_peer($self, channel_id, peer_id, agent_id)\n--\n\nSend this peer's messages on this channel to `agent_id`.");
  t.def<&router_pin_channel>("pin_channel", {"channel_id", "agent_id"},
                             "pin_channel($self, channel_id, agent_id)\n--\n\nSend every message of this channel to `agent_id`, unless its peer is pinned.");
  t.getter<&router_default>("default_agent");
}

// ---- the running host -------------------------------------------------------------------------

namespace {

using host::AgentHandle;
using host::Gateway;
using host::HostRuntime;
using host::IdentitySnapshot;
using host::StatusSnapshot;

// The waits: each task is made first, then driven on this thread with the lock held.
HostResult<Obj<HostRuntimeClass>> runtime_start(Val<HostConfigClass> config) {
  // The configuration is moved into the task, so the task does not depend on the argument holder
  // while it is being driven.
  auto task = HostRuntime::start(std::move(config.value));
  auto r = block_on_host(std::move(task));
  if (!r) return host::fail(std::move(r.error()));
  // Wraps the started runtime. A failed start has already returned above, so Python does not
  // receive a runtime that did not start.
  return Obj<HostRuntimeClass>{std::move(*r)};
}
// Common ending of spawn_agent and reload, which differ just in the task they run: it forwards the
// error or wraps the handle.
HostResult<Obj<AgentHandleClass>> handle_result(HostResult<AgentHandle> r) {
  if (!r) return host::fail(std::move(r.error()));
  return Obj<AgentHandleClass>{std::move(*r)};
}
// Waits until the runtime has answered, so the handle that Python receives belongs to a spawn that
// succeeded.
HostResult<Obj<AgentHandleClass>> runtime_spawn_agent(const HostRuntime& h, std::string agent_id) {
  auto task = h.spawn_agent(std::move(agent_id));
  return handle_result(block_on_host(std::move(task)));
}
// Follows the same steps as the spawn. The caller should go on with the handle returned here.
HostResult<Obj<AgentHandleClass>> runtime_reload(const HostRuntime& h, std::string agent_id) {
  auto task = h.reload(std::move(agent_id));
  return handle_result(block_on_host(std::move(task)));
}
// No task and no waiting: this is a plain query. An agent that is not found gives an empty
// optional, whereas a failed spawn gives an error.
std::optional<Obj<AgentHandleClass>> runtime_lookup(const HostRuntime& h, std::string agent_id) {
  auto found = h.lookup(agent_id);
  if (!found) return std::nullopt;
  return Obj<AgentHandleClass>{std::move(*found)};
}
// Unlike spawn and reload, this does not go through block_on_host, and Python gets no result back.
void runtime_stop_agent(const HostRuntime& h, std::string agent_id) { h.stop_agent(agent_id); }
void runtime_shutdown(const HostRuntime& h) {
  // Waits for the shutdown task, so the call does not return to Python while that task is still
  // being driven.
  auto task = h.shutdown();
  block_on_host(std::move(task));
}

// Asks the agent and waits for the answer. This can fail even with a valid handle object, so the
// result carries an error that the caller must expect.
HostResult<Obj<IdentitySnapshotClass>> handle_identify(const AgentHandle& a) {
  auto task = a.identify();
  auto r = block_on_host(std::move(task));
  if (!r) return host::fail(std::move(r.error()));
  return Obj<IdentitySnapshotClass>{std::move(*r)};
}
// Same round trip as identify, with a fuller snapshot. The values are those of the moment of the
// reply and do not follow later changes.
HostResult<Obj<StatusSnapshotClass>> handle_status(const AgentHandle& a) {
  auto task = a.status();
  auto r = block_on_host(std::move(task));
  if (!r) return host::fail(std::move(r.error()));
  return Obj<StatusSnapshotClass>{std::move(*r)};
}
// The reply is plain text, so the result goes back as it is, without the test and wrapping that
// the snapshots need.
HostResult<std::string> handle_preview(const AgentHandle& a, std::string user_message) {
  auto task = a.preview(std::move(user_message));
  return block_on_host(std::move(task));
}
// Like the runtime's stop_agent, it starts no wait here.
void handle_stop(const AgentHandle& a) { a.stop(); }
std::string handle_agent_id(const AgentHandle& a) { return a.agent_id(); }

// Joins the two halves: the router picks the agent id, and the runtime supplies the agent that
// answers.
Gateway gateway_new(Val<HostRuntimeClass> runtime, Val<AgentRouterClass> router) {
  return Gateway(std::move(runtime.value), std::move(router.value));
}
// Reports the routing decision alone, without running a task, so it can be used to test pins
// before a message is sent.
std::optional<std::string> gateway_route(const Gateway& g, std::string channel_id, std::string peer_id) {
  return g.route(channel_id, peer_id);
}
HostResult<std::string> gateway_handle(const Gateway& g, std::string channel_id, std::string peer_id,
                                       std::string user_message) {
  // The three strings are moved into the task, which may need them until the wait is over.
  auto task = g.handle(std::move(channel_id), std::move(peer_id), std::move(user_message));
  return block_on_host(std::move(task));
}

}  // namespace

// A runtime comes from the static start and has no constructor, because starting it can fail and
// has to be waited for.
void HostRuntimeClass::define(TypeDef& raw) {
  ClassDef<HostRuntimeClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&runtime_start>("start", {"config"}, "start(config)\n--\n\nStart a host runtime over `config` (the host's threads start on first use).");
  t.def<&runtime_spawn_agent>("spawn_agent", {"agent_id"}, "spawn_agent($self, agent_id)\n--\n\nLoad an agent and start it as an actor; returns its handle.");
  t.def<&runtime_lookup>("lookup", {"agent_id"}, "lookup($self, agent_id)\n--\n\nThe handle of a running agent.");
  t.def<&runtime_reload>("reload", {"agent_id"}, "reload($self, agent_id)\n--\n\nLoad an agent's folder again and hand it to the running agent (or start it); returns its handle.");
  t.def<&runtime_stop_agent>("stop_agent", {"agent_id"}, "stop_agent($self, agent_id)\n--\n\nStop a running agent.");
  t.def<&runtime_shutdown>("shutdown", {}, "shutdown($self)\n--\n\nStop every agent and the runtime.");
}

// Handles come from spawn_agent, reload and lookup. `agent_id` is an attribute, while identify,
// status and preview are calls that wait for the agent.
void AgentHandleClass::define(TypeDef& raw) {
  ClassDef<AgentHandleClass> t(raw);
  t.doc(nullptr, "");
  t.getter<&handle_agent_id>("agent_id");
  t.def<&handle_identify>("identify", {}, "identify($self)\n--\n\nAsk the agent who it is: an `IdentitySnapshot` (waits for the reply).");
  t.def<&handle_status>("status", {}, "status($self)\n--\n\nAsk the agent for its state: a `StatusSnapshot` (waits for the reply).");
  t.def<&handle_preview>("preview", {"user_message"}, "preview($self, user_message)\n--\n\nThe prompt the agent would send for `user_message`, as text; no model is called.");
  t.def<&handle_stop>("stop", {}, "stop($self)\n--\n\nStop this agent.");
}

// A small value object without methods, filled from the reply to identify.
void IdentitySnapshotClass::define(TypeDef& raw) {
  ClassDef<IdentitySnapshotClass> t(raw);
  t.doc(nullptr, "");
  t.field<&IdentitySnapshot::agent_id>("agent_id");
  t.field<&IdentitySnapshot::model>("model");
  t.field<&IdentitySnapshot::persona_identity>("persona_identity");
}

// Starts with the same three attributes as the identity snapshot and adds sizes: it gives counts
// and a length, not the rules, facts or profile themselves.
void StatusSnapshotClass::define(TypeDef& raw) {
  ClassDef<StatusSnapshotClass> t(raw);
  t.doc(nullptr, "");
  t.field<&StatusSnapshot::agent_id>("agent_id");
  t.field<&StatusSnapshot::model>("model");
  t.field<&StatusSnapshot::persona_identity>("persona_identity");
  t.field<&StatusSnapshot::rules_count>("rules_count");
  t.field<&StatusSnapshot::memory_facts_count>("memory_facts_count");
  t.field<&StatusSnapshot::user_profile_len>("user_profile_len");
  t.field<&StatusSnapshot::skills_count>("skills_count");
}

// Both constructor arguments are required, so a runtime has to be started before a gateway can be
// made.
void GatewayClass::define(TypeDef& raw) {
  ClassDef<GatewayClass> t(raw);
  t.doc("(runtime, router)", "");
  t.init<&gateway_new>({"runtime", "router"});
  t.def<&gateway_route>("route", {"channel_id", "peer_id"}, "route($self, channel_id, peer_id)\n--\n\nThe agent id the gateway's router picks for this channel and peer (None when none).");
  t.def<&gateway_handle>("handle", {"channel_id", "peer_id", "user_message"},
                         "handle($self, channel_id, peer_id, user_message)\n--\n\nRoute a message to its agent (spawned on first use) and return the agent's reply: its prompt preview.");
}

// ---- module functions and registration ------------------------------------------------------

namespace {

fsys::path default_root_fn() { return host::default_root(); }
std::vector<std::string> split_bullets_fn(std::string body) { return host::split_bullets(body); }
// Returns the rules directly, with no error path: the text parser gives a value for whatever text
// it is handed, whereas load_agents_md_fn can fail.
Obj<AgentsRoutingRulesClass> parse_agents_md_fn(std::string text) { return {host::parse_agents_md(text)}; }
HostResult<Obj<AgentsRoutingRulesClass>> load_agents_md_fn(fsys::path path) {
  auto r = host::load_agents_md(path);
  if (!r) return host::fail(std::move(r.error()));
  return Obj<AgentsRoutingRulesClass>{std::move(*r)};
}

// Follows the shared pointer inside the wrapper. Unlike AgentHandle.preview, this needs no running
// agent and does not wait.
std::string render_chat_preview_fn(Val<LoadedAgentClass> loaded, std::string user_message) {
  return host::render_chat_preview(*loaded.value, user_message);
}
// The renderer is a template argument, so the four section functions share this body. Its type
// must match exactly, which is why build_system_prompt, returning a plain string, has its own
// wrapper. An empty optional means that the section is absent.
template <std::optional<std::string> (*Render)(const host::LoadedAgent&)>
std::optional<std::string> render_block(Val<LoadedAgentClass> loaded) {
  return Render(*loaded.value);
}
std::string build_system_prompt_fn(Val<LoadedAgentClass> loaded) { return host::build_system_prompt(*loaded.value); }

// Each definition is a variable of its own, because the order table below places them in different
// steps and takes their addresses as template arguments, which requires static storage.
PyMethodDef g_render_chat_preview = function<&render_chat_preview_fn>(
    "render_chat_preview", {"loaded", "user_message"}, "render_chat_preview(loaded, user_message)\n--\n\nThe chat prompt of a loaded agent for `user_message`, as text.");
PyMethodDef g_render_persona_block = function<&render_block<&host::render_persona_block>>(
    "render_persona_block", {"loaded"}, "render_persona_block(loaded)\n--\n\nThe persona section of a loaded agent's system prompt.");
PyMethodDef g_render_rules_block = function<&render_block<&host::render_rules_block>>(
    "render_rules_block", {"loaded"}, "render_rules_block(loaded)\n--\n\nThe rules section of a loaded agent's system prompt.");
PyMethodDef g_render_memory_block = function<&render_block<&host::render_memory_block>>(
    "render_memory_block", {"loaded"}, "render_memory_block(loaded)\n--\n\nThe memory section of a loaded agent's system prompt.");
PyMethodDef g_render_user_block = function<&render_block<&host::render_user_block>>(
    "render_user_block", {"loaded"}, "render_user_block(loaded)\n--\n\nThe user-profile section of a loaded agent's system prompt.");
PyMethodDef g_build_system_prompt = function<&build_system_prompt_fn>(
    "build_system_prompt", {"loaded"}, "build_system_prompt(loaded)\n--\n\nA loaded agent's whole system prompt: persona, rules, memory and user sections.");

// The second argument is just a fallback: it comes into play when the rules name no default agent
// themselves.
Obj<AgentRouterClass> build_router_fn(Val<AgentsRoutingRulesClass> rules, std::optional<std::string> default_from_config) {
  return {host::build_router(rules.value, std::move(default_from_config))};
}
// One required argument; the fallback agent may be left out.
PyMethodDef g_build_router = function<&build_router_fn>("build_router", {"rules", "default_from_config"}, 1, {},
                                                        "build_router(rules, default_from_config=None)\n--\n\nAn `AgentRouter` with the pins of `rules`; its default is the rules' default, else `default_from_config`.");

PyMethodDef g_default_root = function<&default_root_fn>("default_root", {}, "default_root()\n--\n\nThe host folder used when none is given: $NUVRO_HOST_ROOT, else ~/.nuvro/host.");
PyMethodDef g_split_bullets = function<&split_bullets_fn>("split_bullets", {"body"}, "split_bullets(body)\n--\n\nThe items of the bullet lines (\"- \", \"* \" or \"+ \") of a Markdown body, in order.");
PyMethodDef g_parse_agents_md =
    function<&parse_agents_md_fn>("parse_agents_md", {"text"}, "parse_agents_md(text)\n--\n\nRead routing rules (default agent, channel and peer pins) from AGENTS.md text.");
PyMethodDef g_load_agents_md =
    function<&load_agents_md_fn>("load_agents_md", {"path"}, "load_agents_md(path)\n--\n\nRead routing rules (default agent, channel and peer pins) from an AGENTS.md file.");

using Add = int (*)(PyObject*);
// The adapters from here on give classes, functions and groups from other files the one signature
// Add, so the order table can hold them side by side as plain function pointers.
template <class C>
int cls(PyObject* m) {
  return add_class<C>(m);
}
// Passes its number to add_host_tools, which uses it to choose what to add. The number is thus
// more than a label.
template <int Step>
int tools(PyObject* m) {
  return add_host_tools(m, Step);
}
template <int Step>
int suites(PyObject* m) {
  return add_host_suites(m, Step);
}
// Binds the address of a definition at compile time, so the table entry needs no extra data beside
// the function pointer.
template <PyMethodDef* Def>
int fn(PyObject* m) {
  return add_function(m, Def);
}

// The registration order, step by step. A class not bound yet goes in as its placeholder; a
// step's functions join it as they are built.
struct Step {
  // Position in the sequence. Entries that belong together share a number, such as the four
  // classes of step 1.
  int number;
  // Adds its part to the module; a negative return means failure, as for the other registration
  // functions.
  Add add;
};
// The loop in register_host_module runs this from top to bottom, so position decides the order and
// the numbers let the compiler check it. In `{9, tools<9>}` both numbers have to be changed
// together, since the check compares just the first.
constexpr Step kOrder[] = {
    {1, cls<HostPathsClass>}, {1, cls<AgentPathsClass>}, {1, cls<HostConfigClass>}, {1, cls<ProviderConfigClass>},
    {2, fn<&g_default_root>},
    {3, cls<MarkdownDocClass>},
    {4, fn<&g_split_bullets>},
    {5, cls<SkillDefinitionClass>}, {5, cls<HookDefinitionClass>}, {5, cls<AgentDefinitionClass>},
    {5, cls<LoadedAgentClass>}, {5, cls<AgentLoaderClass>}, {5, cls<HostRuntimeClass>},
    {5, cls<AgentHandleClass>}, {5, cls<IdentitySnapshotClass>}, {5, cls<StatusSnapshotClass>},
    {6, fn<&g_render_chat_preview>},
    {7, cls<AgentRouterClass>},
    {8, fn<&g_render_persona_block>}, {8, fn<&g_render_rules_block>}, {8, fn<&g_render_memory_block>},
    {8, fn<&g_render_user_block>}, {8, fn<&g_build_system_prompt>},
    {9, tools<9>},
    {10, tools<10>},  // select_skills_for, scaffold_skill, validate_skills
    {11, tools<11>},  // HookResult, HookRegistry, HookDispatcher
    {12, tools<12>},  // redact_secrets, record_to_jsonl
    {13, tools<13>},  // CronEntry, CronFireResult, Scheduler
    {14, tools<14>},  // parse_expression, scaffold_cron, load_crons
    {15, cls<AgentsRoutingRulesClass>},
    {16, fn<&g_parse_agents_md>}, {16, fn<&g_load_agents_md>}, {16, fn<&g_build_router>},
    {17, cls<GatewayClass>}, {17, suites<17>},  // MCPToolSpec, MCPServerConfig, McpBridge
    {18, suites<18>},  // load_mcp_servers
    {19, tools<19>},  // EventRecord, EventLog, SkillProposal
    {20, tools<20>},  // promote_proposal, write_proposal, reject_proposal, revert_skill, ...
    {21, tools<21>},  // Checkpoint
    {22, tools<22>},  // write_checkpoint, latest_checkpoint, fork_branch, ... diff_branches
    {23, suites<23>},  // CachedArtifact, SlugRef
    {24, suites<24>},  // parse_slug, cache_artifact, resolve_artifact, delete_artifact, list_artifacts
    {25, suites<25>},  // EvalCase, EvalSuite, EvalCaseResult, EvalRun
    {26, suites<26>},  // load_suite, load_suite_at, list_suites, scaffold_suite, run_suite_sync
};

// Runs at compile time and costs nothing when the module loads.
constexpr bool steps_in_order() {
  // Starts at 1 because each entry is compared with the one before it. Equal numbers pass, so 5
  // after 5 is fine, while a 5 placed after a 6 makes the result false.
  for (std::size_t i = 1; i < std::size(kOrder); ++i)
    if (kOrder[i].number < kOrder[i - 1].number) return false;
  return true;
}
// Turns an entry put in the wrong place into a build error instead of a changed module order.
static_assert(steps_in_order(), "the registration steps go in ascending order");

}  // namespace

int register_host_module(PyObject* parent) {
  Ref m = new_submodule("host");
  if (!m) return -1;
  // The first entry that fails ends the registration with its Python error still set. The new
  // module is then released by m.
  for (const Step& s : kOrder)
    if (s.add(m.get()) < 0) return -1;
  // The last step, so `host` appears on the parent after every entry of the table has succeeded.
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py
