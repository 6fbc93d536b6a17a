// config.yaml: whatever loads writes back as text that loads as the same configuration.
#include <string>

#include "engine/base/json.hpp"
#include "engine/host/config.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

namespace {

// Loads the input as a configuration, writes it as YAML, loads that text and compares both results
// through same(). Input that does not load, or a configuration that cannot be written, ends the
// run early. The comparison goes field by field, so a field same() does not name could change
// unnoticed.
bool same(const host::HostConfig& a, const host::HostConfig& b) {
  if (a.version != b.version || a.default_agent != b.default_agent || a.default_model != b.default_model ||
      !json_strict_equal(a.extra, b.extra) || a.providers.size() != b.providers.size())
    return false;
  // Equal sizes were checked above, so looking up a's names in b is enough: {x} against {x, y} has
  // already returned false.
  for (const auto& [name, p] : a.providers) {
    auto it = b.providers.find(name);
    if (it == b.providers.end()) return false;
    const host::ProviderConfig& q = it->second;
    if (p.name != q.name || p.kind != q.kind || p.api_key_env != q.api_key_env || p.base_url != q.base_url ||
        !json_strict_equal(p.extra, q.extra))
      return false;
  }
  return true;
}

}  // namespace

NUVRO_FUZZ_TARGET(host_config) {
  const auto paths = host::HostPaths::exact("/fuzz");
  const auto config = host::HostConfig::parse(paths, fuzz::as_text(data, size));
  if (!config) return 0;
  const auto text = config->to_yaml_string();
  if (!text) return 0;  // nesting the reader would refuse
  const auto back = host::HostConfig::parse(paths, *text);
  check(back.has_value(), "written configuration loads");
  check(same(*config, *back), "written configuration loads as the same configuration");
  return 0;
}
