/*
 * Reads the host's YAML configuration into typed fields and writes it back as YAML. Loading finds
 * the file and hands its text to the parser, which sorts the top-level keys: known ones go to
 * their fields, the rest are kept as JSON in extra. Each provider is read the same way one level
 * down. One node budget belongs to the loaded document and is passed by reference into each
 * conversion, so all parts of the document draw on the same allowance.
 */
#include "engine/host/config.hpp"

#include <limits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "engine/base/files.hpp"
#include "engine/base/yaml.hpp"
#include "engine/base/yaml_writer.hpp"

namespace nuvro::host {

namespace {

HostResult<ProviderConfig> read_provider(std::string name, const YAML::Node& value, std::size_t& budget,
                                         const std::filesystem::path& where) {
  // The name is still intact for this message; it is moved into the record just below.
  if (!value.IsMap()) return fail(HostError::config(fmt::format("provider `{}` must be a mapping", name)));
  ProviderConfig p;
  p.name = std::move(name);
  // Held apart until the loop ends because keys come in any order. A kind that is not a string
  // also leaves it empty and is reported as missing.
  std::optional<std::string> kind;
  for (const auto& kv : value) {
    std::optional<std::string> key = yaml::string_scalar(kv.first);
    if (!key) continue;
    if (*key == "kind") {
      kind = yaml::string_scalar(kv.second);
    } else if (*key == "api_key_env") {
      p.api_key_env = yaml::string_scalar(kv.second);
    } else if (*key == "base_url") {
      p.base_url = yaml::string_scalar(kv.second);
    } else {
      // Unknown keys are kept instead of refused, so to_yaml_string can write them out again.
      auto v = yaml_to_json(kv.second, budget, where);
      if (!v) return fail(std::move(v.error()));
      p.extra[*key] = std::move(*v);
    }
  }
  if (!kind) return fail(HostError::config(fmt::format("provider `{}` is missing a string `kind`", p.name)));
  p.kind = std::move(*kind);
  return p;
}

HostResult<void> read_providers(HostConfig& c, const YAML::Node& value, std::size_t& budget,
                                const std::filesystem::path& where) {
  if (!value.IsMap()) return fail(HostError::config("`providers` must be a mapping of name \u2192 provider config"));
  for (const auto& kv : value) {
    std::optional<std::string> name = yaml::string_scalar(kv.first);
    // A provider needs a name to be stored under, so a key that is not a string is an error here,
    // while the other mappings skip such keys.
    if (!name) return fail(HostError::config("provider key must be a string"));
    auto p = read_provider(*name, kv.second, budget, where);
    if (!p) return fail(std::move(p.error()));
    c.providers[*name] = std::move(*p);
  }
  return {};
}

// A non-negative integer, saturated at 32 bits.
std::optional<std::uint32_t> version_of(const YAML::Node& value) {
  if (!value.IsScalar()) return std::nullopt;
  const yaml::Scalar s = yaml::resolve_scalar(value);
  // Null unless the scalar resolved to an unsigned integer, so text or a fraction gives no version
  // and the caller keeps its default.
  const auto* n = std::get_if<std::uint64_t>(&s);
  if (!n) return std::nullopt;
  // Without the cap the cast would wrap: 4294967296 would turn into 0 and not 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The path serves only to name the file in the error.
HostResult<Json> yaml_to_json(const YAML::Node& node, std::size_t& node_budget, const std::filesystem::path& where) {
  auto v = yaml::to_json_lenient(node, node_budget);
  if (!v) return fail(HostError::yaml(where, std::move(v.error())));
  return std::move(*v);
}

HostResult<HostConfig> HostConfig::load(const std::filesystem::path& root) {
  HostConfig c;
  c.paths = HostPaths::make(root);
  const std::filesystem::path file = c.paths.config_yaml();
  if (auto ok = check_path(file); !ok) return fail(ok.error());
  // A missing file is not an error: the result holds the defaults, with the paths already set.
  if (!names_regular_file(file)) return c;
  auto text = read_document(file);
  if (!text) return fail(std::move(text.error()));
  return parse(std::move(c.paths), *text);
}

HostResult<HostConfig> HostConfig::parse(HostPaths paths, std::string_view text) {
  HostConfig c;
  c.paths = std::move(paths);
  const std::filesystem::path file = c.paths.config_yaml();
  auto doc = yaml::load_document(text);
  if (!doc) return fail(HostError::yaml(file, std::move(doc.error())));
  const YAML::Node& top = *doc->root;
  // A foreign tag changes what a node means, so a tagged null is not taken for an empty document
  // and falls through to the mapping error.
  const bool foreign = yaml::has_foreign_tag(top);
  if (yaml::is_null(top) && !foreign) return c;
  if (!top.IsMap() || foreign)
    return fail(HostError::config(fmt::format("{}: top-level must be a YAML mapping", file.native())));
  for (const auto& kv : top) {
    std::optional<std::string> key = yaml::string_scalar(kv.first);
    if (!key) continue;
    if (*key == "version") {
      // A value that is no usable version is passed over, leaving the default. The two names below
      // behave differently: a value that is not a string clears them.
      if (auto v = version_of(kv.second)) c.version = *v;
    } else if (*key == "default_agent") {
      c.default_agent = yaml::string_scalar(kv.second);
    } else if (*key == "default_model") {
      c.default_model = yaml::string_scalar(kv.second);
    } else if (*key == "providers") {
      if (auto ok = read_providers(c, kv.second, doc->node_budget, file); !ok) return fail(std::move(ok.error()));
    } else {
      auto v = yaml_to_json(kv.second, doc->node_budget, file);
      if (!v) return fail(std::move(v.error()));
      c.extra[*key] = std::move(*v);
    }
  }
  return c;
}

HostResult<HostConfig> HostConfig::load_default() { return load(default_root()); }

// The version is written each time, while unset names and an empty provider list are left out, so
// parsing the text leaves those at their defaults.
HostResult<std::string> HostConfig::to_yaml_string() const {
  JsonOrdered doc = JsonOrdered::object();
  doc["version"] = version;
  if (default_agent) doc["default_agent"] = *default_agent;
  if (default_model) doc["default_model"] = *default_model;
  if (!providers.empty()) {
    JsonOrdered all = JsonOrdered::object();
    for (const auto& [name, p] : providers) {
      JsonOrdered one = JsonOrdered::object();
      one["kind"] = p.kind;
      if (p.api_key_env) one["api_key_env"] = *p.api_key_env;
      if (p.base_url) one["base_url"] = *p.base_url;
      // Extras follow the fixed keys, and an equal name would overwrite one. A parsed config has
      // no such clash, because read_provider keeps the fixed keys out of extra.
      for (const auto& [k, v] : p.extra.items()) one[k] = JsonOrdered(v);
      all[name] = std::move(one);
    }
    doc["providers"] = std::move(all);
  }
  // The same holds at the top level, where parse sends only unknown keys to extra.
  for (const auto& [k, v] : extra.items()) doc[k] = JsonOrdered(v);
  auto text = yaml::write_block(doc);
  if (!text) return fail(HostError::yaml(paths.config_yaml(), std::move(text.error())));
  return std::move(*text);
}

}  // namespace nuvro::host
