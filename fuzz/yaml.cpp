// YAML typing and to_json: every document that converts gives JSON the JSON reader reads back
// as the same value, and a plain scalar's type survives its own canonical text.
#include <cmath>
#include <string>
#include <variant>

#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/base/yaml.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using namespace nuvro::yaml;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(yaml) {
  const std::string_view text = fuzz::as_text(data, size);

  const Scalar s = resolve_plain(text);
  if (const auto* u = std::get_if<std::uint64_t>(&s)) {
    check(resolve_plain(std::to_string(*u)) == s, "an unsigned integer reads back");
  } else if (const auto* i = std::get_if<std::int64_t>(&s)) {
    check(*i < 0, "only negative integers are signed");
    check(resolve_plain(std::to_string(*i)) == s, "a signed integer reads back");
  } else if (const auto* d = std::get_if<double>(&s); d && std::isfinite(*d)) {
    const Scalar back = resolve_plain(float_debug(*d));
    check(std::holds_alternative<double>(back) && std::get<double>(back) == *d, "a float reads back");
  }

  // A small budget keeps each run quick; the limit itself is what is being exercised.
  const auto converted = parse_to_json(text, YamlLimits{.min_node_budget = 20'000, .nodes_per_own_node = 10});
  if (!converted) return 0;
  const auto back = json_parse(json_dump(*converted));
  check(back.has_value(), "converted YAML is JSON the reader accepts");
  check(json_strict_equal(*back, *converted), "converted YAML reads back as the same value");
  return 0;
}
