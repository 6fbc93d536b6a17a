// Agent-SDK harness settings: a key no setting names changes nothing, and the object form read
// agrees with the same values given by position.
#include <string>

#include "engine/agent_sdk/settings.hpp"
#include "engine/base/json.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

namespace {
constexpr const char* kKeys[] = {"id", "default_model", "fallback_model", "default_permission_mode",
                                 "default_setting_sources", "default_effort", "max_concurrent_sessions",
                                 "event_channel_capacity", "default_max_turns", "default_max_cost_usd", "auth",
                                 "workspace"};
}

NUVRO_FUZZ_TARGET(agent_sdk_settings) {
  const auto value = json_parse(fuzz::as_text(data, size));
  if (!value) return 0;
  const auto spec = agent_sdk::read_agent_sdk_harness_spec(*value);
  if (!spec || !value->is_object()) return 0;
  Json extra = *value;
  extra["zz_not_a_setting"] = Json::array({1, 2});
  const auto same = agent_sdk::read_agent_sdk_harness_spec(extra);
  check(same.has_value() && *same == *spec, "an unknown key is ignored");
  // With every key given, the same values by position read as the same settings.
  bool all_given = true;
  Json list = Json::array();
  for (const char* k : kKeys) {
    if (!value->contains(k)) {
      all_given = false;
      break;
    }
    list.push_back(value->at(k));
  }
  if (all_given) {
    const auto listed = agent_sdk::read_agent_sdk_harness_spec(list);
    check(listed.has_value() && *listed == *spec, "the list form reads alike");
  }
  return 0;
}
