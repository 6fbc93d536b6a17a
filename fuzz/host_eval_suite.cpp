// Suite files: a suite either reader accepts writes back in the JSON object form and reads
// again as the same suite; a starter suite reads back with the id it was made for.
#include <string>

#include "engine/base/text.hpp"
#include "engine/host/eval.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

namespace {

std::string as_json(const host::EvalSuite& s) {
  JsonOrdered doc = JsonOrdered::object();
  doc["id"] = s.id;
  doc["scorer"] = s.scorer;
  doc["description"] = s.description ? JsonOrdered(*s.description) : JsonOrdered();
  JsonOrdered cases = JsonOrdered::array();
  for (const auto& c : s.cases) {
    JsonOrdered one = JsonOrdered::object();
    one["id"] = c.id;
    one["input"] = c.input;
    one["expected"] = JsonOrdered::parse(json_dump(c.expected));
    cases.push_back(std::move(one));
  }
  doc["cases"] = std::move(cases);
  return json_dump(doc);
}

void round_trip(const host::EvalSuite& s) {
  if (!is_valid_utf8(s.id) || !is_valid_utf8(s.scorer)) return;  // YAML text the JSON writer refuses
  std::string text;
  try {
    text = as_json(s);
  } catch (const std::exception&) {
    return;  // strings that are not UTF-8 inside a case
  }
  auto back = host::evals::parse_suite_json(text);
  check(back.has_value() && *back == s, "a suite writes back as JSON and reads as the same");
}

}  // namespace

NUVRO_FUZZ_TARGET(host_eval_suite) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto s = host::evals::parse_suite_yaml(text)) round_trip(*s);
  if (auto s = host::evals::parse_suite_json(text)) round_trip(*s);
  if (is_valid_utf8(text) && text.find('\0') == std::string_view::npos) {
    auto starter = host::evals::parse_suite_yaml(host::evals::starter_suite_text(text));
    check(starter.has_value() && starter->id == text && starter->cases.size() == 1,
          "a starter suite reads back with its id");
  }
  return 0;
}
