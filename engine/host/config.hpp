#pragma once
// The host configuration, config.yaml at the root: default agent and model, model providers,
// and every other top-level key kept as JSON for callers.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json.hpp"
#include "engine/host/error.hpp"
#include "engine/host/paths.hpp"

namespace YAML {
class Node;
}  // namespace YAML

namespace nuvro::host {

struct ProviderConfig {
  std::string name;
  std::string kind;
  std::optional<std::string> api_key_env;  // the variable's name only; never read here
  std::optional<std::string> base_url;
  Json extra = Json::object();

  bool operator==(const ProviderConfig&) const = default;
};

struct HostConfig {
  HostPaths paths;
  std::uint32_t version = 1;
  std::optional<std::string> default_agent;
  std::optional<std::string> default_model;
  std::map<std::string, ProviderConfig> providers;
  Json extra = Json::object();

  // Reads root/config.yaml (root "~"-expanded). Not a regular file, an empty document or
  // null: the defaults. Io when it cannot be read, Yaml when it does not parse (or holds two
  // documents), Config when it is not a mapping or a provider is malformed. Values of the
  // wrong type under version, default_agent, default_model, api_key_env and base_url are
  // ignored; a version beyond 32 bits saturates.
  static HostResult<HostConfig> load(const std::filesystem::path& root);
  static HostResult<HostConfig> load_default();
  // The text of config.yaml as load reads it; errors name paths.config_yaml().
  static HostResult<HostConfig> parse(HostPaths paths, std::string_view text);

  // Block YAML: version, default_agent, default_model, providers (by name: kind, api_key_env,
  // base_url, extra), then extra; loads back as an equal configuration.
  HostResult<std::string> to_yaml_string() const;

  bool operator==(const HostConfig&) const = default;
};

// A YAML value as the host reads it (yaml::to_json_lenient), spending `node_budget`; a
// failure is Yaml at `where`.
HostResult<Json> yaml_to_json(const YAML::Node& node, std::size_t& node_budget, const std::filesystem::path& where);

}  // namespace nuvro::host
