/*
 * Reads an agent's folder into an AgentDefinition and turns that into a LoadedAgent and its prompt
 * text. AgentLoader::parse gathers the YAML spec, the four Markdown documents, the skills and the
 * hooks, passing any reader's error straight up. AgentLoader::load calls parse, settles the model
 * and the budgets, and derives the persona, rules and memory facts. The render functions work only
 * on the finished LoadedAgent and touch no files. Spec values of the wrong type mostly fall back
 * to defaults, while a malformed document or string list fails the load.
 */
#include "engine/host/agent.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "engine/base/files.hpp"
#include "engine/base/text.hpp"
#include "engine/base/yaml.hpp"

namespace nuvro::host {

namespace {

// Used when a skill's frontmatter gives no usable priority; it matches the default in
// SkillDefinition.
constexpr std::uint8_t kDefaultPriority = 5;

// The pointer refers into `object` and lives no longer than it. A key holding null gives a pointer
// to that null, so callers that treat null as missing must test for it themselves, as string_list
// does.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as missing: a number under "name" is not converted to text, and
// the caller's fallback applies.
std::optional<std::string> string_at(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative integer, saturated at `max`.
std::optional<std::uint64_t> count_at(const Json& object, const char* key, std::uint64_t max) {
  const Json* v = member(object, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  // Saturating here keeps the callers' narrowing casts from wrapping: with a `max` of 255, a
  // priority of 300 becomes 255, not 44.
  return std::min(v->get<std::uint64_t>(), max);
}

// Tests for White_Space only, so text holding nothing but a YAML comment is not blank and still
// goes through the parser.
bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// The folder's entries sorted by name; Io for the folder when it cannot be listed.
HostResult<std::vector<std::filesystem::directory_entry>> sorted_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(HostError::io(dir, ec.message()));
  std::vector<std::filesystem::directory_entry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  // Directory iteration has no specified order, so sorting is what makes the order of skills and
  // hooks repeatable, and with it which broken file is reported first. The comparison is on the
  // raw names, so "B" sorts before "a".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return out;
}

// A YAML file's top-level mapping: blank text or a null document give none (an empty node);
// `not_mapping` is the error for any other shape.
HostResult<std::shared_ptr<YAML::Node>> read_mapping_file(const std::filesystem::path& path, std::size_t& budget,
                                                          const HostError& not_mapping) {
  auto text = read_document(path);
  if (!text) return fail(std::move(text.error()));
  // The null pointer is how callers learn that there is no mapping; they must test it before
  // dereferencing.
  if (blank(*text)) return std::shared_ptr<YAML::Node>();
  auto doc = yaml::load_document(*text);
  if (!doc) return fail(HostError::yaml(path, std::move(doc.error())));
  const YAML::Node& top = *doc->root;
  // Looked at before the null test, so that a null carrying a foreign tag is refused as not a
  // mapping instead of passing for an empty document.
  const bool foreign = yaml::has_foreign_tag(top);
  if (yaml::is_null(top) && !foreign) return std::shared_ptr<YAML::Node>();
  if (!top.IsMap() || foreign) return fail(not_mapping);
  // Set only when a mapping is returned. The caller passes the same variable on to string_keyed
  // for converting the values.
  budget = doc->node_budget;
  return doc->root;
}

// The entries of a mapping node with string keys, later duplicates winning.
HostResult<Json> string_keyed(const YAML::Node& map, std::size_t& budget, const std::filesystem::path& where) {
  Json out = Json::object();
  for (const auto& kv : map) {
    std::optional<std::string> key = yaml::string_scalar(kv.first);
    // Entries whose key is not a string are dropped without an error, and their values are never
    // converted, so a bad value under such a key cannot fail the file.
    if (!key) continue;
    auto v = yaml_to_json(kv.second, budget, where);
    if (!v) return fail(std::move(v.error()));
    out[*key] = std::move(*v);
  }
  return out;
}

// A missing key or a null gives an empty list. Otherwise the value must be a list made up of
// strings: one item of another type fails the whole call, and no partial list is returned.
HostResult<std::vector<std::string>> string_list(const Json& fm, const char* key, const std::filesystem::path& where) {
  std::vector<std::string> out;
  const Json* v = member(fm, key);
  if (!v || v->is_null()) return out;
  const HostError bad = HostError::markdown(where, fmt::format("`{}` must be a list of strings", key));
  if (!v->is_array()) return fail(bad);
  for (const Json& item : *v) {
    if (!item.is_string()) return fail(bad);
    out.push_back(item.get<std::string>());
  }
  return out;
}

HostResult<SkillDefinition> read_skill(std::string id, const std::filesystem::path& file) {
  auto doc = MarkdownDoc::read(file);
  if (!doc) return fail(std::move(doc.error()));
  SkillDefinition s;
  const Json& fm = doc->frontmatter;
  s.name = string_at(fm, "name").value_or(id);
  // A priority of 300 is stored as 255; a missing, negative or textual one becomes 5.
  s.priority = static_cast<std::uint8_t>(count_at(fm, "priority", 255).value_or(kDefaultPriority));
  // Each pair ties a frontmatter key to the member it fills, so another string list needs only one
  // more pair. A malformed list fails the skill, and through load_skills the whole load.
  for (auto [key, out] : {std::pair{"keywords", &s.keywords}, std::pair{"tool_overlay", &s.tool_overlay},
                          std::pair{"memory_namespace", &s.memory_namespace}}) {
    auto list = string_list(fm, key, file);
    if (!list) return fail(std::move(list.error()));
    *out = std::move(*list);
  }
  // Moved only at this point, because the fallback for the name above still reads `id`.
  s.id = std::move(id);
  s.instruction_fragment = std::move(doc->body);
  s.source_path = file;
  return s;
}

HostResult<HookDefinition> read_hook(const std::filesystem::path& file) {
  HookDefinition h;
  // The defaults come first, so that a blank file or a missing key still yields a usable hook: a
  // blank "audit.yaml" gives the event "audit" and the time "post". A stem that is not valid UTF-8
  // is replaced by "hook", which keeps invalid text out of `event`.
  const std::string stem = file.stem().native();
  h.event = is_valid_utf8(stem) ? stem : "hook";
  h.when = "post";
  h.source_path = file;
  std::size_t budget = 0;
  auto top = read_mapping_file(file, budget, HostError::hook(file, "top-level must be a YAML mapping"));
  if (!top) return fail(std::move(top.error()));
  // No mapping means nothing to override, so the hook is returned with its defaults.
  if (!*top) return h;
  // The last entry of each key counts, as in the other host readers.
  YAML::Node event, when, match, call, hook_budget;
  for (const auto& kv : **top) {
    std::optional<std::string> key = yaml::string_scalar(kv.first);
    // Keys that are not strings, like names not listed below, are ignored without an error.
    if (!key) continue;
    if (*key == "event") event = kv.second;
    else if (*key == "when") when = kv.second;
    else if (*key == "match") match = kv.second;
    else if (*key == "call") call = kv.second;
    else if (*key == "budget") hook_budget = kv.second;
  }
  // A value that is not a string scalar leaves the default taken from the file name in place;
  // `when` below behaves the same way with "post".
  if (event.IsDefined())
    if (auto s = yaml::string_scalar(event)) h.event = std::move(*s);
  if (when.IsDefined())
    if (auto s = yaml::string_scalar(when)) h.when = std::move(*s);
  // The three mappings draw on one `budget` variable, the one read_mapping_file set for this
  // document, instead of starting afresh for each.
  for (auto [node, out] : {std::pair{&match, &h.match}, std::pair{&call, &h.call}, std::pair{&hook_budget, &h.budget}}) {
    // A null leaves the member as the empty object it started as. Other shapes that are not
    // mappings, such as a list, are an error, unlike a wrong `event` or `when`.
    if (!node->IsDefined() || (yaml::is_null(*node) && !node->IsMap())) continue;
    if (!node->IsMap()) return fail(HostError::agent_spec("match/call/budget must be mappings"));
    auto m = string_keyed(*node, budget, file);
    if (!m) return fail(std::move(m.error()));
    *out = std::move(*m);
  }
  return h;
}

}  // namespace

// ---- derived values ---------------------------------------------------------------------------

std::string AgentDefinition::agent_id() const { return string_at(spec, "id").value_or(paths.agent_id()); }
std::optional<std::string> AgentDefinition::model() const { return string_at(spec, "model"); }
std::uint32_t AgentDefinition::max_iterations() const {
  return static_cast<std::uint32_t>(count_at(spec, "max_iterations", std::numeric_limits<std::uint32_t>::max()).value_or(8));
}
std::uint32_t AgentDefinition::token_budget() const {
  return static_cast<std::uint32_t>(count_at(spec, "token_budget", std::numeric_limits<std::uint32_t>::max()).value_or(8000));
}
std::uint64_t AgentDefinition::time_budget_ms() const {
  return count_at(spec, "time_budget_ms", std::numeric_limits<std::uint64_t>::max()).value_or(60000);
}
// Whole and fractional numbers are both accepted; text such as "2.5" in quotes is not a number and
// gives 1.0.
double AgentDefinition::money_budget_usd() const {
  const Json* v = member(spec, "money_budget_usd");
  if (!v || !v->is_number()) return 1.0;
  return v->get<double>();
}
// The fallback builds on agent_id(), so an `id` in the spec wins over the folder name: folder "a1"
// with the id "helper" gives "helper-skills".
std::string AgentDefinition::skillset_id() const {
  return string_at(spec, "skillset_id").value_or(agent_id() + "-skills");
}
Version AgentDefinition::skillset_version() const {
  if (auto text = string_at(spec, "skillset_version"))
    if (auto v = parse_version(*text)) return *v;
  // Reached both when the text is missing and when it does not parse, so a malformed version does
  // not fail the load.
  return Version{0, 1, 0, {}, {}};
}

// ---- reading the folder -----------------------------------------------------------------------

HostResult<std::vector<SkillDefinition>> AgentLoader::load_skills(const std::filesystem::path& dir) {
  std::vector<SkillDefinition> out;
  if (auto ok = check_path(dir); !ok) return fail(ok.error());
  // The folder is optional: a path that names no folder means no skills, while a path that
  // check_path refuses has already been returned as an error.
  if (!names_folder(dir)) return out;
  auto entries = sorted_entries(dir);
  if (!entries) return fail(std::move(entries.error()));
  for (const auto& e : *entries) {
    std::string id = e.path().filename().native();
    // Names starting with a dot are passed over, and so are names that are not valid UTF-8, since
    // the folder name becomes the skill's id.
    if (id.starts_with('.') || !is_valid_utf8(id)) continue;
    if (!names_folder(e.path())) continue;
    const std::filesystem::path file = e.path() / "SKILL.md";
    // A folder without SKILL.md is skipped, but once the file is there, a failure to read it ends
    // the load instead of dropping that one skill.
    if (!names_regular_file(file)) continue;
    auto s = read_skill(std::move(id), file);
    if (!s) return fail(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

HostResult<std::vector<HookDefinition>> AgentLoader::load_hooks(const std::filesystem::path& dir) {
  std::vector<HookDefinition> out;
  if (auto ok = check_path(dir); !ok) return fail(ok.error());
  if (!names_folder(dir)) return out;
  auto entries = sorted_entries(dir);
  if (!entries) return fail(std::move(entries.error()));
  for (const auto& e : *entries) {
    const std::string name = e.path().filename().native();
    // Other files may sit beside the hooks; they are passed over before being opened. Both
    // spellings are separate files, so "a.yaml" and "a.yml" yield two hooks.
    if (!fs::has_extension(name, "yaml") && !fs::has_extension(name, "yml")) continue;
    if (!names_regular_file(e.path())) continue;
    auto h = read_hook(e.path());
    if (!h) return fail(std::move(h.error()));
    out.push_back(std::move(*h));
  }
  return out;
}

HostResult<AgentDefinition> AgentLoader::parse(const std::string& agent_id) const {
  // This has to come before the paths are built, because the id becomes a component of them.
  if (!is_plain_component(agent_id)) return fail(HostError::agent_spec(fmt::format("invalid agent id `{}`", agent_id)));
  AgentDefinition d;
  d.paths = config_.paths.agent(agent_id);
  const std::filesystem::path dir = d.paths.dir();
  if (auto ok = check_path(dir); !ok) return fail(ok.error());
  if (!names_folder(dir)) return fail(HostError::agent_not_found(agent_id, dir));
  const std::filesystem::path spec_file = d.paths.agent_yaml();
  if (!names_regular_file(spec_file)) return fail(HostError::agent_spec(fmt::format("missing {}", spec_file.native())));
  std::size_t budget = 0;
  // A blank agent.yaml is accepted: `spec` stays an empty object and the derived values take their
  // defaults. Only a missing file or a top level of another shape is an error.
  auto top = read_mapping_file(spec_file, budget,
                               HostError::agent_spec(fmt::format("{}: top-level must be a YAML mapping", spec_file.native())));
  if (!top) return fail(std::move(top.error()));
  if (*top) {
    auto spec = string_keyed(**top, budget, spec_file);
    if (!spec) return fail(std::move(spec.error()));
    d.spec = std::move(*spec);
  }
  // Each pair joins a member of `d` to the file that fills it. The pointers stay valid because `d`
  // is a local that is not moved during the loop.
  for (auto [doc, file] : {std::pair{&d.soul, d.paths.soul_md()}, std::pair{&d.rules, d.paths.rules_md()},
                           std::pair{&d.memory, d.paths.memory_md()}, std::pair{&d.user, d.paths.user_md()}}) {
    auto read = MarkdownDoc::read(file);
    if (!read) return fail(std::move(read.error()));
    *doc = std::move(*read);
  }
  auto skills = load_skills(d.paths.skills_dir());
  if (!skills) return fail(std::move(skills.error()));
  d.skills = std::move(*skills);
  auto hooks = load_hooks(d.paths.hooks_dir());
  if (!hooks) return fail(std::move(hooks.error()));
  d.hooks = std::move(*hooks);
  return d;
}

std::optional<prompt::PersonaValue> persona_from_soul(const MarkdownDoc& soul, const std::string& agent_id) {
  const Json& fm = soul.frontmatter;
  // Either part is enough. With a body but no frontmatter, a persona is still made, with the agent
  // id as its identity; the body's text itself is not copied into it.
  if (fm.empty() && blank(soul.body)) return std::nullopt;
  prompt::PersonaValue p;
  p.identity = string_at(fm, "identity").value_or(agent_id);
  if (const Json* style = member(fm, "style"); style && style->is_object()) {
    p.style.tone = string_at(*style, "tone");
    p.style.register_ = string_at(*style, "register");
    // Assigned only when a count is present, so a missing verbosity keeps the default of the
    // persona type; 300 is stored as 255.
    if (auto v = count_at(*style, "verbosity", 255)) p.style.verbosity = static_cast<std::uint8_t>(*v);
  }
  if (const Json* traits = member(fm, "traits"); traits && traits->is_array()) {
    for (const Json& t : *traits) {
      // An entry that is not an object, such as a bare string, is skipped, while an empty object
      // still becomes a trait with an empty label and description and the weight 1.0.
      if (!t.is_object()) continue;
      prompt::TraitFragment f;
      f.label = string_at(t, "label").value_or("");
      const Json* w = member(t, "weight");
      f.weight = w && w->is_number() ? static_cast<float>(w->get<double>()) : 1.0f;
      f.description = string_at(t, "description").value_or("");
      p.salient_traits.push_back(std::move(f));
    }
  }
  if (const Json* meta = member(fm, "metadata"); meta && meta->is_object()) p.metadata.framework = string_at(*meta, "framework");
  return p;
}

// Stricter than parse, which accepts a folder with no model; loading needs one from the spec or
// the configuration.
HostResult<LoadedAgent> AgentLoader::load(const std::string& agent_id) const {
  auto parsed = parse(agent_id);
  if (!parsed) return fail(std::move(parsed.error()));
  LoadedAgent a;
  // A reference into `parsed`, not a copy; the values below are read through it until the
  // definition is moved out at the end.
  AgentDefinition& d = *parsed;
  // The spec's `id` may differ from the requested folder name. From here on the error text,
  // persona fallback and prompts use this one, while `definition.paths` keeps the folder asked
  // for.
  a.agent_id = d.agent_id();
  std::optional<std::string> model = d.model();
  if (!model) model = config_.default_model;
  if (!model)
    return fail(HostError::agent_spec(
        fmt::format("agent {}: no `model` in agent.yaml and no `default_model` in config.yaml", a.agent_id)));
  a.model = std::move(*model);
  a.max_iterations = d.max_iterations();
  a.token_budget = d.token_budget();
  a.time_budget_ms = d.time_budget_ms();
  a.money_budget_usd = d.money_budget_usd();
  a.skills.id = d.skillset_id();
  a.skills.version = d.skillset_version();
  // The fields are copied, not moved, because the definition keeps its own skills. The memory
  // namespace and the source path are not carried over, so they are found only in `definition`.
  for (const SkillDefinition& s : d.skills) {
    prompt::Skill k;
    k.id = s.id;
    k.name = s.name;
    k.instruction_fragment = s.instruction_fragment;
    k.tool_overlay = s.tool_overlay;
    k.keywords = s.keywords;
    k.priority = s.priority;
    a.skills.skills.push_back(std::move(k));
  }
  // Needs `a.agent_id` to be set already, since that is the identity when SOUL.md gives none.
  a.persona = persona_from_soul(d.soul, a.agent_id);
  // Rules and memory facts come from the Markdown bodies alone; the frontmatter of those two files
  // is not consulted here.
  a.rules = split_bullets(d.rules.body);
  a.memory_facts = split_bullets(d.memory.body);
  a.user_profile = d.user.body;
  // Must stay last: it empties `d`, which the lines above read from.
  a.definition = std::move(d);
  return a;
}

// ---- prompt text ------------------------------------------------------------------------------

namespace {

std::optional<std::string> list_block(const char* title, const std::vector<std::string>& items) {
  // An empty list gives no block at all, so a title never stands in the prompt without items. With
  // the title "rules" and one item "be brief", the text is "rules:" followed by the line "  - be
  // brief".
  if (items.empty()) return std::nullopt;
  std::string out = title;
  out += ":\n";
  for (const auto& item : items) out += "  - " + item + "\n";
  return out;
}

}  // namespace

// Only the identity is sure to appear; tone, register and traits are added when present.
// Verbosity, trait descriptions and the framework are held in the persona but not written here.
std::optional<std::string> render_persona_block(const LoadedAgent& a) {
  if (!a.persona) return std::nullopt;
  const prompt::PersonaValue& p = *a.persona;
  std::string out = "identity: " + p.identity + "\n";
  if (p.style.tone) out += "tone: " + *p.style.tone + "\n";
  if (p.style.register_) out += "register: " + *p.style.register_ + "\n";
  if (!p.salient_traits.empty()) {
    out += "traits:\n";
    for (const auto& t : p.salient_traits)
      out += "  - " + t.label + " (" + float_fixed(static_cast<double>(t.weight), 2) + ")\n";
  }
  return out;
}

std::optional<std::string> render_rules_block(const LoadedAgent& a) { return list_block("rules", a.rules); }
std::optional<std::string> render_memory_block(const LoadedAgent& a) { return list_block("memory facts", a.memory_facts); }

std::optional<std::string> render_user_block(const LoadedAgent& a) {
  // The view points into `a.user_profile`, so it is copied into a string for the result. Trimming
  // affects only the prompt; the stored profile keeps its white space.
  const std::string_view profile = trim_white_space(a.user_profile);
  if (profile.empty()) return std::nullopt;
  return "user profile:\n" + std::string(profile) + "\n";
}

std::string build_system_prompt(const LoadedAgent& a) {
  std::string out;
  // The extra line feed leaves a blank line after each block that is present, and an absent block
  // leaves no gap. With no blocks at all the prompt is an empty string.
  for (const auto& block : {render_persona_block(a), render_rules_block(a), render_memory_block(a)})
    if (block) out += *block + "\n";
  if (auto user = render_user_block(a)) out += *user;
  return out;
}

std::string render_chat_preview(const LoadedAgent& a, std::string_view user_message) {
  const std::string& name = a.persona ? a.persona->identity : a.agent_id;
  // "neutral" appears only in this preview; the persona block leaves the tone line out when none
  // is set.
  const std::string tone = a.persona && a.persona->style.tone ? *a.persona->style.tone : "neutral";
  return fmt::format("[{} | model={} | rules:{} memory facts:{} skills:{} tone:{}]\nuser: {}", name, a.model,
                     a.rules.size(), a.memory_facts.size(), a.skills.skills.size(), tone, user_message);
}

}  // namespace nuvro::host
