// Cron expressions and schedule files: an accepted expression names a positive interval that
// reads back from its seconds form; an accepted file writes back as YAML that reads the same.
#include <string>

#include "engine/base/yaml_writer.hpp"
#include "engine/host/cron.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(host_cron) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto seconds = host::cron::parse_expression(text)) {
    check(*seconds > 0 && text.starts_with("every:"), "an interval is positive and prefixed");
    auto again = host::cron::parse_expression("every:" + std::to_string(*seconds) + "s");
    check(again && *again == *seconds, "the seconds form reads back as the same interval");
  }
  auto entry = host::cron::parse_cron_file(text);
  if (!entry) return 0;
  JsonOrdered doc = JsonOrdered::object();
  doc["id"] = entry->id;
  doc["expression"] = entry->expression;
  doc["call"] = JsonOrdered::parse(json_dump(entry->call));
  doc["input"] = JsonOrdered::parse(json_dump(entry->input));
  doc["enabled"] = entry->enabled;
  auto written = yaml::write_block(doc);
  if (!written) return 0;  // text the writer refuses (not UTF-8 after conversion)
  auto back = host::cron::parse_cron_file(*written);
  check(back && back->id == entry->id && back->expression == entry->expression && back->enabled == entry->enabled,
        "a schedule writes back and reads as the same");
  return 0;
}
